// What Claude is offered in Computer mode and how careful a task is: the
// facilities of the control back end a task connected, the tool list built
// from them, and the computer settings read at the start of every task.
// Everything here is pure except read_computer_settings, which reads the
// settings store.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "store/db.hpp"

namespace quib {

// What a connected control back end can do (backend_capabilities).
struct BackendCapabilities {
  bool pointer = false;           // move the pointer, click and scroll
  bool keyboard = false;          // type text and press keys
  bool windows = false;           // list windows and bring one to the front
  bool pointer_position = false;  // read where the pointer is
  bool press_hold = false;        // press and release a button as separate steps
  friend bool operator==(const BackendCapabilities&, const BackendCapabilities&) = default;
};

// The versioned type of the computer toolset.
inline constexpr std::string_view kComputerToolsetType = "computer_toolset_20260801";

// The toolset's actions that each missing capability switches off.
inline constexpr std::string_view kPointerActions[] = {
    "left_click",      "right_click", "middle_click",    "double_click",  "triple_click",
    "left_click_drag", "mouse_move",  "left_mouse_down", "left_mouse_up", "scroll"};
inline constexpr std::string_view kPressHoldActions[] = {"left_click_drag", "left_mouse_down",
                                                         "left_mouse_up"};
inline constexpr std::string_view kKeyboardActions[] = {"type", "key", "hold_key"};

// The tool list of a Computer-mode request: the toolset with the actions
// the back end lacks switched off ("configs" only when one is), then
// list_windows and focus_window (windows), open_application (always),
// read_ui (reading the interface allowed and the accessibility bus
// reachable) and run_command (commands allowed).
std::vector<nlohmann::json> computer_tool_definitions(const BackendCapabilities& capabilities,
                                                      bool commands_allowed, bool read_ui_allowed,
                                                      bool accessibility);

// Sets {"enabled": false} under each name of `configs`.
void disable_actions(nlohmann::json& configs, std::span<const std::string_view> names);

// Appends {"name", "description", "input_schema", "eager_input_streaming": true}.
void custom_tool_definition(std::vector<nlohmann::json>& tools, std::string_view name,
                            std::string_view description, nlohmann::json input_schema);

struct ComputerSettings {
  std::uint32_t max_steps = 60;        // computer.maxSteps, 5 to 300
  bool observe_ask = false;            // computer.observe is "ask"
  bool interact_once_per_task = true;  // computer.interact is not "ask"
  bool commands_allowed = false;       // computer.commands
  bool read_ui_allowed = true;         // computer.readUi
  bool pause_on_user_input = true;     // computer.pauseOnUserInput
  friend bool operator==(const ComputerSettings&, const ComputerSettings&) = default;
};

// Never fails: each setting that is absent, unreadable or of another kind
// gives its default.
ComputerSettings read_computer_settings(Db& db);

}  // namespace quib
