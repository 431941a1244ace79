// How one action Claude asks for is shown and classed before it may run:
// its one-line summary, the warning of a risky step and its risk class,
// which decides whether the user is asked first.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "computer/agent.hpp"
#include "computer/events.hpp"
#include "computer/tool_results.hpp"
#include "store/db.hpp"

namespace quib {

struct StepDescription {
  std::string summary;
  std::optional<std::string> warning;
  RiskCategory category = RiskCategory::Observe;
  friend bool operator==(const StepDescription&, const StepDescription&) = default;
};

// Never fails: an unknown action is consequential, an input that is not an
// object has every member missing.
StepDescription describe_computer_step(std::string_view name, const nlohmann::json& input);

// The flags of a task's steps: trust for the whole task, and for the
// actions of one reply whether a stop or a failure came first.
struct StepFlags {
  bool trusted_for_task = false;
  bool stopped = false;
  bool failed = false;
};

// What one step reaches besides its context.
struct StepServices {
  ComputerAgent& agent;
  Db& db;  // the activity log
  ComputerEventSink events;
  // Stops the whole task through its conversation's cancel signal.
  std::function<void()> cancel_task;
  // The reply's tool_use ids whose streamed input was not valid JSON.
  std::vector<std::string> invalid_input_ids;
  ActionSleep sleep = real_sleep;
};

inline constexpr std::string_view kEarlierFailureText =
    "Not executed: an earlier computer action in this turn failed.";

// One tool_use block of a Computer-mode reply: described, checked against
// the flags, paused for the user's pointer, asked for when its risk needs
// it, run, logged and reported as step events. The tool_result that answers
// it; never fails. The context's stop flag is the task's cancel signal.
nlohmann::json handle_computer_step(ComputerContext& context, StepServices& services, StepFlags& flags,
                                    const nlohmann::json& block);

}  // namespace quib
