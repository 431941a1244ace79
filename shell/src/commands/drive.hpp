// The drive's presence: the commands drive_status and
// drive_restart_elsewhere, and the thread quib-drive that watches the drive
// and tells every window with the event `drive`.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "app_state.hpp"
#include "base/error.hpp"
#include "registry.hpp"
#include "session/runtime.hpp"
#include "window_events.hpp"

namespace quibos {

// The name of the window event the watch sends.
inline constexpr std::string_view kDriveEvent = "drive";
// How long the program lives on after a successful restart reply, so that
// the reply reaches the page.
inline constexpr std::chrono::milliseconds kRestartExitDelay{600};

// drive_status and drive_restart_elsewhere.
CommandTable drive_commands();

// The event `drive` with its payload, sent to every window.
quib::DriveEventSink drive_event_sender(std::shared_ptr<WindowEvents> events);

// The application's state for one pass of the watch; null once the
// application is gone.
using AppStateSource = std::function<std::shared_ptr<const AppState>()>;

// The session of the application's state: null when the application is
// gone or its core session did not start.
quib::SessionSource session_of(AppStateSource state);

// Starts quib-drive over the application's state, with events to every
// window. The setup hook calls it; a failure stops the start-up.
quib::Result<void> start_drive_watch(AppStateSource state, std::shared_ptr<WindowEvents> events,
                                     quib::DriveWatchEnv env = {});

}  // namespace quibos
