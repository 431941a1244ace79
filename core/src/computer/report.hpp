// What Computer mode can do on this computer, found without taking control
// of anything: the session, the back end a task would choose, that back
// end's harmless probe and the accessibility bus. Needs no core session.
#pragma once

#include <gio/gio.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>

#include "base/waiting.hpp"

namespace quib {

inline constexpr std::chrono::milliseconds kPortalProbeLimit{3000};

// Runs `work` on a thread of its own and waits for it on the clock at most
// `limit`; on time-out it cancels the work (which must then end soon) and
// answers false.
bool run_within(claude::Clock& clock, std::chrono::milliseconds limit,
                const std::function<void(GCancellable*)>& work);

// {supported, session {kind, desktop, xDisplay}, backend, backendLabel,
// items [{id, label, available, via, note}], notes}. Never fails.
nlohmann::ordered_json computer_report(std::shared_ptr<claude::Clock> clock = claude::system_clock());

}  // namespace quib
