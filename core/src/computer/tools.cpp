/*
 * Builds the list of tools offered to the model in Computer mode and reads the settings that
 * decide how a task runs. computer_tool_definitions first turns missing back-end capabilities into
 * switched-off toolset actions, then appends custom tools whose input schemas come from the small
 * JSON helpers at the top. read_computer_settings takes stored values that may be absent or
 * malformed and gives usable ones. The two halves share no state: the caller carries
 * commands_allowed and read_ui_allowed from the settings into the tool list.
 */
#include "computer/tools.hpp"

#include <string>

#include "store/settings.hpp"

namespace quib {

namespace {

using nlohmann::json;

// The custom tools' exact descriptions.
constexpr std::string_view kListWindows =
    "List the open windows on the user's desktop: id, application, title, whether it's active or minimized, "
    "and its position and size in screenshot coordinates.";
// The model learns from this text where a window_id comes from, so focus_window is of use only
// together with list_windows; one capability adds both.
constexpr std::string_view kFocusWindow = "Bring a window to the front, by its id from list_windows.";
constexpr std::string_view kOpenApplication =
    "Start an installed application by its name, e.g. \"Firefox\", \"Text Editor\", \"Files\". Prefer this "
    "over hunting for icons.";
constexpr std::string_view kReadUi =
    "Read the accessible UI elements of the active window \u2014 buttons, fields, menus, links and labels "
    "with their names, states and center coordinates in screenshot space. More precise than reading pixels "
    "when the app supports accessibility.";
constexpr std::string_view kRunCommand =
    "Run a shell command as the user (never with sudo or admin rights) and get its output. The user must "
    "approve every command, so explain why in `reason`. Use only when the task can't reasonably be done "
    "through the screen. Times out after 60 seconds.";

// The same number is the initial value of ComputerSettings::max_steps, so a change here belongs
// there too.
constexpr std::uint32_t kDefaultMaxSteps = 60;
constexpr std::uint32_t kMinSteps = 5;
constexpr std::uint32_t kMaxSteps = 300;

// An object schema of the given properties, none of them required.
json object_schema(json properties) {
  json schema = json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  // Tells the model that arguments outside the listed properties are not part of the tool.
  schema["additionalProperties"] = false;
  return schema;
}

// Builds on the overload above and adds the "required" array. The names must match keys of the
// properties, as nothing here compares the two.
json object_schema(json properties, std::initializer_list<const char*> required) {
  json schema = object_schema(std::move(properties));
  json names = json::array();
  for (const char* name : required) names.push_back(name);
  schema["required"] = std::move(names);
  return schema;
}

json typed(const char* type) {
  json property = json::object();
  property["type"] = type;
  return property;
}

// Gives every named property the plain string type, so {"command", "reason"} becomes two string
// properties.
json string_properties(std::initializer_list<const char*> names) {
  json properties = json::object();
  for (const char* name : names) properties[name] = typed("string");
  return properties;
}

// The match is exact and case-sensitive: "Ask" or an absent value counts as not asking.
bool is_ask(const std::optional<std::string>& text) {
  return text && *text == "ask";
}

// A usable integer is clamped, while an unusable value gives the default: 3 becomes 5, 1000
// becomes 300, but -4 becomes 60 and not 5.
std::uint32_t max_steps_of(const std::optional<json>& value) {
  // Only an integer counts: 60.5 and 60.0 are numbers of another kind.
  if (!value || !value->is_number_integer()) return kDefaultMaxSteps;
  // The sign is tested before the unsigned read below, where -4 would turn into a huge number and
  // be clamped to 300.
  if (!value->is_number_unsigned() && value->get<std::int64_t>() < 0) return kDefaultMaxSteps;
  const std::uint64_t n = value->get<std::uint64_t>();
  return n < kMinSteps ? kMinSteps : n > kMaxSteps ? kMaxSteps : static_cast<std::uint32_t>(n);
}

}  // namespace

void disable_actions(json& configs, std::span<const std::string_view> names) {
  for (std::string_view name : names) {
    json off = json::object();
    off["enabled"] = false;
    // Assignment by key replaces what was there, so a name that is switched off twice, such as
    // left_click_drag in both the pointer and the press-hold lists, still gives one entry.
    configs[std::string(name)] = std::move(off);
  }
}

void custom_tool_definition(std::vector<json>& tools, std::string_view name, std::string_view description,
                            json input_schema) {
  json tool = json::object();
  tool["name"] = name;
  tool["description"] = description;
  tool["input_schema"] = std::move(input_schema);
  tool["eager_input_streaming"] = true;
  // Tools are appended, so the order of calls is the order in the request.
  tools.push_back(std::move(tool));
}

std::vector<json> computer_tool_definitions(const BackendCapabilities& capabilities, bool commands_allowed,
                                            bool read_ui_allowed, bool accessibility) {
  // Stays an empty object when the back end can do everything; that emptiness is what later leaves
  // "configs" out.
  json configs = json::object();
  if (!capabilities.pointer) disable_actions(configs, kPointerActions);
  if (!capabilities.press_hold) disable_actions(configs, kPressHoldActions);
  if (!capabilities.keyboard) disable_actions(configs, kKeyboardActions);

  std::vector<json> tools;
  json toolset = json::object();
  toolset["type"] = kComputerToolsetType;
  if (!configs.empty()) toolset["configs"] = std::move(configs);
  tools.push_back(std::move(toolset));

  if (capabilities.windows) {
    custom_tool_definition(tools, "list_windows", kListWindows, object_schema(json::object()));
    custom_tool_definition(tools, "focus_window", kFocusWindow,
                           object_schema(string_properties({"window_id"}), {"window_id"}));
  }
  custom_tool_definition(tools, "open_application", kOpenApplication,
                         object_schema(string_properties({"name"}), {"name"}));
  if (read_ui_allowed && accessibility) {
    // max_items is left out of "required", so the model may call read_ui with no arguments; the
    // bounds are only stated in the schema, not enforced here.
    json max_items = typed("integer");
    max_items["minimum"] = 10;
    max_items["maximum"] = 400;
    json properties = json::object();
    properties["max_items"] = std::move(max_items);
    custom_tool_definition(tools, "read_ui", kReadUi, object_schema(std::move(properties)));
  }
  if (commands_allowed)
    custom_tool_definition(tools, "run_command", kRunCommand,
                           object_schema(string_properties({"command", "reason"}), {"command", "reason"}));
  return tools;
}

ComputerSettings read_computer_settings(Db& db) {
  ComputerSettings settings;
  settings.observe_ask = is_ask(get_string_setting(db, "computer.observe"));
  // The sense is the reverse of observe_ask: an absent or unknown value gives true, and only "ask"
  // gives false.
  settings.interact_once_per_task = !is_ask(get_string_setting(db, "computer.interact"));
  Result<std::optional<json>> steps = get_setting(db, "computer.maxSteps");
  // A failed read is folded into the absent case, so a store error gives 60 steps and does not
  // stop the task.
  settings.max_steps = max_steps_of(steps ? *steps : std::nullopt);
  // Without a stored value commands stay off, so run_command is not offered until the setting is
  // turned on; the two settings below start as on.
  settings.commands_allowed = get_bool_setting(db, "computer.commands", false);
  settings.read_ui_allowed = get_bool_setting(db, "computer.readUi", true);
  settings.pause_on_user_input = get_bool_setting(db, "computer.pauseOnUserInput", true);
  return settings;
}

}  // namespace quib
