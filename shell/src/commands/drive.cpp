#include "commands/drive.hpp"

#include <nlohmann/json.hpp>

#include "commands/session.hpp"
#include "session/runtime.hpp"

namespace quibos {

namespace {

// Immediate, on the main thread: reads the state the last check published,
// so it never waits for a check that a failing drive holds up.
quib::Result<JsonText> drive_status(Invocation& call) {
  const quib::DriveState state = call.runtime->drive().current();
  call.runtime.reset();
  return json_text(quib::serialize_drive_state(state));
}

// On the blocking pool. After a success the program exits a moment later,
// once the reply is on its way.
quib::Result<JsonText> drive_restart_elsewhere(Invocation& call) {
  const std::filesystem::path folder = TRY(call.runtime->restart_elsewhere());
  exit_later(call.runtime, call.app, kRestartExitDelay);
  return json_text(nlohmann::ordered_json(quib::display_path(folder)));
}

}  // namespace

void add_drive_commands(HandlerTable& table) {
  table.set("drive_status", ResultBody(drive_status));
  table.set("drive_restart_elsewhere", ResultBody(drive_restart_elsewhere));
}

quib::DriveEventSink drive_event_sender(std::shared_ptr<WindowEvents> events) {
  return [events = std::move(events)](const quib::DriveEvent& event) {
    if (events)
      events->emit_all(std::string(kDriveEvent), json_text(quib::serialize_drive_event(event)).text);
  };
}

quib::SessionSource session_of(AppStateSource state) {
  return [state = std::move(state)]() -> std::shared_ptr<quib::Runtime> {
    const std::shared_ptr<const AppState> app = state ? state() : nullptr;
    if (!app) return nullptr;
    AppState::Core core = app->core();
    if (auto* runtime = std::get_if<std::shared_ptr<quib::Runtime>>(&core)) return std::move(*runtime);
    return nullptr;
  };
}

quib::Result<void> start_drive_watch(AppStateSource state, std::shared_ptr<WindowEvents> events,
                                     quib::DriveWatchEnv env) {
  return quib::start_drive_watch(session_of(std::move(state)), std::move(env),
                                 drive_event_sender(std::move(events)));
}

}  // namespace quibos
