#include "computer/step.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>

#include "computer/keys.hpp"

namespace quib {
namespace {

using nlohmann::json;

std::optional<std::string> text_member(const json& input, std::string_view key) {
  if (!input.is_object()) return std::nullopt;
  const auto it = input.find(key);
  if (it == input.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

const json* member(const json& input, std::string_view key) {
  if (!input.is_object()) return nullptr;
  const auto it = input.find(key);
  return it == input.end() ? nullptr : &*it;
}

std::string holding(const json& input) {
  const auto text = text_member(input, "text");
  return text && !text->empty() ? " holding " + *text : std::string();
}

std::string point_of(const json& input, std::string_view key) {
  return or_question_mark(format_point(read_point(input, key)));
}

std::string duration_of(const json& input) {
  const json* value = member(input, "duration");
  if (!value || !value->is_number()) return "1";
  if (value->is_number_unsigned()) return std::to_string(value->get<std::uint64_t>());
  if (value->is_number_integer()) return std::to_string(value->get<std::int64_t>());
  return fmt::format("{}", value->get<double>());
}

std::string scroll_amount_of(const json& input) {
  const json* value = member(input, "scroll_amount");
  if (!value || !value->is_number_integer()) return "3";
  if (value->is_number_unsigned()) {
    const auto n = value->get<std::uint64_t>();
    return n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? "3" : std::to_string(n);
  }
  return std::to_string(value->get<std::int64_t>());
}

std::string repeat_suffix(const json& input) {
  const json* value = member(input, "repeat");
  if (!value || !value->is_number_integer()) return "";
  if (value->is_number_unsigned()) {
    const auto n = value->get<std::uint64_t>();
    return n > 1 ? fmt::format(" ×{}", n) : "";
  }
  const auto n = value->get<std::int64_t>();
  return n > 1 ? fmt::format(" ×{}", n) : "";
}

// Key combinations that end the session or close a window are flagged.
void classify_keys(std::string_view text, StepDescription& step) {
  std::string compact;
  for (char c : text) {
    if (c == ' ' || c == '\t') continue;
    compact += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  constexpr std::array<std::string_view, 7> kSession = {
      "ctrl+alt+delete", "ctrl+alt+backspace", "ctrl+alt+del", "super+l",
      "ctrl+alt+f1",     "ctrl+alt+f2",        "ctrl+alt+f3"};
  constexpr std::array<std::string_view, 5> kClosing = {"alt+f4", "ctrl+q", "ctrl+w", "ctrl+shift+w",
                                                        "super+q"};
  step.category = RiskCategory::Interact;
  for (std::string_view combination : kSession)
    if (compact == combination) {
      step.category = RiskCategory::Consequential;
      step.warning = "This key combination can lock or end your session.";
      return;
    }
  for (std::string_view combination : kClosing)
    if (compact == combination) {
      step.warning = "This closes a window or app — unsaved work could be lost.";
      return;
    }
}

}  // namespace

StepDescription describe_computer_step(std::string_view name, const json& input) {
  StepDescription step;
  const auto observe = [&](std::string summary) {
    step.summary = std::move(summary);
    step.category = RiskCategory::Observe;
    return step;
  };
  const auto interact = [&](std::string summary) {
    step.summary = std::move(summary);
    step.category = RiskCategory::Interact;
    return step;
  };
  if (name == "screenshot") return observe("Look at the screen");
  if (name == "zoom") return observe("Zoom in on part of the screen");
  if (name == "wait") return observe(fmt::format("Wait {} s", duration_of(input)));
  if (name == "read_ui") return observe("Read the buttons and fields of the active window");
  if (name == "cursor_position") return observe("Check where the pointer is");
  if (name == "list_windows") return observe("List the open windows");
  struct Click {
    std::string_view name, verb;
  };
  constexpr Click kClicks[] = {{"left_click", "Click"},
                               {"right_click", "Right-click"},
                               {"middle_click", "Middle-click"},
                               {"double_click", "Double-click"},
                               {"triple_click", "Triple-click"}};
  for (const Click& click : kClicks)
    if (name == click.name)
      return interact(fmt::format("{}{}{}", click.verb, point_suffix(input), holding(input)));
  if (name == "mouse_move") return interact("Move the pointer" + point_suffix(input));
  if (name == "left_click_drag")
    return interact(fmt::format("Drag from {} to {}{}", point_of(input, "start_coordinate"),
                                point_of(input, "coordinate"), holding(input)));
  if (name == "left_mouse_down") return interact("Press and hold the left button");
  if (name == "left_mouse_up") return interact("Release the left button");
  if (name == "scroll")
    return interact(fmt::format("Scroll {} {}×{}{}", text_member(input, "scroll_direction").value_or("down"),
                                scroll_amount_of(input), point_suffix(input), holding(input)));
  if (name == "type") {
    const std::string text = text_member(input, "text").value_or("");
    interact(fmt::format("Type “{}”", shorten_for_display(text, 80)));
    if (is_consequential_command(text)) {
      step.category = RiskCategory::Consequential;
      step.warning =
          "This looks like a command that could delete files, change the system or ask for admin rights.";
    }
    return step;
  }
  if (name == "key" || name == "hold_key") {
    const std::string text = text_member(input, "text").value_or("");
    step.summary = name == "key" ? fmt::format("Press {}{}", text, repeat_suffix(input))
                                 : fmt::format("Hold {} for {} s", text, duration_of(input));
    classify_keys(text, step);
    return step;
  }
  if (name == "focus_window")
    return interact(fmt::format("Switch to window {}", text_member(input, "window_id").value_or("?")));
  if (name == "open_application")
    return interact(fmt::format("Open “{}”", text_member(input, "name").value_or("?")));
  if (name == "run_command") {
    step.summary =
        "Run in a terminal: " + shorten_for_display(text_member(input, "command").value_or(""), 200);
    step.category = RiskCategory::Consequential;
    step.warning = reason_or_default(claude_says(text_member(input, "reason")));
    return step;
  }
  step.summary = fmt::format("Unknown action “{}”", name);
  step.category = RiskCategory::Consequential;
  step.warning = "QuibOS doesn't know this action.";
  return step;
}

}  // namespace quib
