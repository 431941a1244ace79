// The computer action executor: one tool call of Claude in Computer mode,
// its arguments checked, the capability of the connected desktop checked,
// and the desktop driven through the input operations. Every action
// releases what it pressed, in reverse order, on every path.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "computer/capture.hpp"
#include "computer/keys.hpp"
#include "computer/windows.hpp"

namespace quib {

// A successful action: content blocks for Claude and the step's thumbnail.
struct ActionOutput {
  std::vector<nlohmann::json> content;
  std::optional<std::vector<std::uint8_t>> thumb;
};
using ActionResult = std::variant<ActionOutput, std::string>;

// How the executor pauses between input events; tests pass one that only
// records the pauses.
using ActionSleep = std::function<void(std::chrono::milliseconds)>;
void real_sleep(std::chrono::milliseconds duration);

inline constexpr std::string_view kStoppedText = "Not executed: the user stopped the task.";

// Carries out the action on the context's desktop; the error sentence of a
// failure. Blocks while it drives the desktop and while it pauses.
ActionResult execute_computer_action(ComputerContext& context, std::string_view action,
                                     const nlohmann::json& input, const ActionSleep& sleep = real_sleep);

// Sleeps the seconds (clamped to 0…300) in short slices; false when the stop
// flag ended the wait early.
bool wait_interruptible(const std::atomic<bool>& stop, double seconds, const ActionSleep& sleep);

// The window lines of list_windows in screenshot pixels, one a line; "No
// windows are open." for none.
std::string format_window_lines(const std::vector<WindowInfo>& windows, double scale);

// Lets up a left button that a left_mouse_down left held; for the task's
// end. Never fails.
void release_held_input(ComputerContext& context);

// The keysym that types one character.
Keysym keysym_for_character(char32_t c);

}  // namespace quib
