// How one action Claude asks for is shown and classed before it may run:
// its one-line summary, the warning of a risky step and its risk class,
// which decides whether the user is asked first.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "computer/events.hpp"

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

}  // namespace quib
