/*
 * Checks which tools the model is offered and how the settings behind them are read. Connection
 * records are built by hand, without a desktop, and go through backend_capabilities and
 * backend_label; the capabilities then go with three switches into computer_tool_definitions. In
 * its result the toolset comes first, with unsupported actions switched off under "configs", and
 * the custom tools follow in a fixed order. The settings test instead writes JSON values to a
 * database through the fixture and reads them back as ComputerSettings, including after the
 * database is closed.
 */
#include "computer/tools.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "computer/connection.hpp"
#include "db_fixture.hpp"
#include "store/settings.hpp"

namespace quib::test {
namespace {

using nlohmann::json;

// The names of the custom tools after the toolset.
std::vector<std::string> custom_names(const std::vector<json>& tools) {
  // Index 0 is the toolset, which has a type but no name, so the walk starts at 1. A tool without
  // a name shows up as "?" and fails the comparison instead of being lost.
  std::vector<std::string> names;
  for (std::size_t i = 1; i < tools.size(); ++i) names.push_back(tools[i].value("name", "?"));
  return names;
}

// The switched-off actions of the toolset, in byte order; none without "configs".
std::optional<std::vector<std::string>> switched_off(const json& toolset) {
  // nullopt and an empty list are kept apart: a toolset with nothing switched off must have no
  // "configs" key at all, not an empty one.
  if (!toolset.contains("configs")) return std::nullopt;
  std::vector<std::string> names;
  // nlohmann::json stores object members in a sorted map, which is where the byte order comes
  // from; the expected lists have to be sorted the same way.
  for (const auto& [name, config] : toolset["configs"].items()) {
    EXPECT_EQ(config, json::parse(R"({"enabled":false})")) << name;
    names.push_back(name);
  }
  return names;
}

// Connection records of each kind as a connected task holds them; the X11
// kind's capabilities do not depend on its connection, so it holds none.
std::shared_ptr<const DesktopConnection> x11_connection() {
  return std::make_shared<const DesktopConnection>(DesktopConnection{std::unique_ptr<X11Backend>()});
}
std::shared_ptr<const DesktopConnection> portal_connection(bool pointer, bool keyboard) {
  // The bus connection and the two strings stay empty and there are no streams; the two device
  // flags are what the cases vary.
  return std::make_shared<const DesktopConnection>(DesktopConnection{std::make_unique<PortalSession>(
      glib::Ref<GDBusConnection>(), "", "", std::vector<StreamRect>{}, pointer, keyboard)});
}
std::shared_ptr<const DesktopConnection> wlroots_connection(
    std::optional<std::filesystem::path> wtype, std::optional<std::filesystem::path> wlrctl,
    std::optional<std::filesystem::path> window_tool) {
  // Each path decides one capability: wtype the keyboard, wlrctl the pointer, window_tool the
  // window list. The programs are not run here, so the paths need not exist.
  auto tools = std::make_unique<WlrootsTools>();
  tools->wtype = std::move(wtype);
  tools->wlrctl = std::move(wlrctl);
  tools->window_tool = std::move(window_tool);
  return std::make_shared<const DesktopConnection>(DesktopConnection{std::move(tools)});
}
std::shared_ptr<const DesktopConnection> no_connection() {
  return std::make_shared<const DesktopConnection>(DesktopConnection{NoDesktop{"no session"}});
}

// The settings are read from a real database; the rest needs none.
class ComputerTools : public DbFixture {
 protected:
  // The value is JSON text, so a string setting needs its own quotes: "\"ask\"" stores a string
  // and "true" a boolean. A failed ASSERT_TRUE leaves only this helper; the calling test goes on.
  void set(const char* key, const char* value) {
    auto done = set_setting(*db, key, json::parse(value));
    ASSERT_TRUE(done) << done.error().display();
  }
};

TEST_F(ComputerTools, EachBackendOffersWhatItCanDo) {
  using Names = std::vector<std::string>;
  // These lists are compared as vectors with the sorted result of switched_off, so they have to be
  // in byte order too.
  const Names pointer_off = {"double_click",  "left_click",   "left_click_drag", "left_mouse_down",
                             "left_mouse_up", "middle_click", "mouse_move",      "right_click",
                             "scroll",        "triple_click"};
  // Actions that need a button held down over several steps. They are switched off on their own
  // when the pointer works but press and hold does not, as with wlrctl.
  const Names press_hold_off = {"left_click_drag", "left_mouse_down", "left_mouse_up"};
  Names all_off = pointer_off;
  // Appending breaks the order, hence the sort: "hold_key" belongs between "double_click" and
  // "left_click".
  all_off.insert(all_off.end(), {"hold_key", "key", "type"});
  std::sort(all_off.begin(), all_off.end());
  Names keyboard_and_press_hold_off = press_hold_off;
  keyboard_and_press_hold_off.insert(keyboard_and_press_hold_off.end(), {"hold_key", "key", "type"});
  std::sort(keyboard_and_press_hold_off.begin(), keyboard_and_press_hold_off.end());

  struct Case {
    const char* name;
    std::shared_ptr<const DesktopConnection> backend;
    // The flags stand for pointer, keyboard, windows, pointer position, and press and hold, in
    // that order. The portal with only a keyboard is therefore {false, true, false, false, true}:
    // press and hold is still reported, but the missing pointer switches off the drag and button
    // actions anyway.
    BackendCapabilities capabilities;
    const char* label;
    // nullopt means that no "configs" is expected, as when both pointer and press and hold are
    // available along with the keyboard.
    std::optional<Names> off;
    Names tools;
  };
  const Case cases[] = {
      {"X11",
       x11_connection(),
       {true, true, true, true, true},
       "X11",
       std::nullopt,
       {"list_windows", "focus_window", "open_application"}},
      {"portal with the keyboard only",
       portal_connection(false, true),
       {false, true, false, false, true},
       "Wayland portal",
       pointer_off,
       {"open_application"}},
      {"portal with both devices",
       portal_connection(true, true),
       {true, true, false, false, true},
       "Wayland portal",
       std::nullopt,
       {"open_application"}},
      {"wlroots without a window program",
       wlroots_connection("/usr/bin/wtype", "/usr/bin/wlrctl", std::nullopt),
       {true, true, false, false, false},
       "wlroots",
       press_hold_off,
       {"open_application"}},
      {"wlroots with only a window program",
       wlroots_connection(std::nullopt, std::nullopt, "/usr/bin/swaymsg"),
       {false, false, true, false, false},
       "wlroots",
       all_off,
       {"list_windows", "focus_window", "open_application"}},
      {"wlroots with the pointer program only",
       wlroots_connection(std::nullopt, "/usr/bin/wlrctl", std::nullopt),
       {true, false, false, false, false},
       "wlroots",
       keyboard_and_press_hold_off,
       {"open_application"}},
      {"no back end", no_connection(), {}, "unavailable", all_off, {"open_application"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(backend_capabilities(*c.backend), c.capabilities);
    EXPECT_EQ(backend_label(*c.backend), c.label);
    // The definitions are built from the expected capabilities, not the computed ones, so a
    // mistake in backend_capabilities doesn't show up a second time here. The three switches are
    // off, which keeps read_ui and run_command out of the lists.
    const std::vector<json> tools = computer_tool_definitions(c.capabilities, false, false, false);
    ASSERT_FALSE(tools.empty());
    EXPECT_EQ(tools[0]["type"], "computer_toolset_20260801");
    EXPECT_EQ(switched_off(tools[0]), c.off);
    EXPECT_EQ(custom_names(tools), c.tools);
  }
}

TEST_F(ComputerTools, ReadUiNeedsItsSettingAndTheAccessibilityBus) {
  const BackendCapabilities all{true, true, true, true, true};
  struct Case {
    bool commands;
    bool read_ui;
    bool accessibility;
    std::vector<std::string> tools;
  };
  // read_ui needs both its setting and the accessibility bus, so either one alone adds nothing;
  // run_command depends on its own switch only.
  const Case cases[] = {
      {false, true, false, {"list_windows", "focus_window", "open_application"}},
      {false, false, true, {"list_windows", "focus_window", "open_application"}},
      {false, true, true, {"list_windows", "focus_window", "open_application", "read_ui"}},
      {true, false, false, {"list_windows", "focus_window", "open_application", "run_command"}},
  };
  for (const Case& c : cases) {
    // Prints the three flags as digits in the order commands, read_ui, accessibility: 011 is the
    // case that offers read_ui.
    SCOPED_TRACE(::testing::Message() << c.commands << c.read_ui << c.accessibility);
    EXPECT_EQ(custom_names(computer_tool_definitions(all, c.commands, c.read_ui, c.accessibility)), c.tools);
  }
}

TEST_F(ComputerTools, TheFullListHasTheExactDescriptionsAndSchemas) {
  const std::vector<json> tools = computer_tool_definitions({true, true, true, true, true}, true, true, true);
  const json expected = json::parse(R"([
    {"type":"computer_toolset_20260801"},
    {"name":"list_windows","eager_input_streaming":true,
     "description":"List the open windows on the user's desktop: id, application, title, whether it's active or minimized, and its position and size in screenshot coordinates.",
     "input_schema":{"type":"object","properties":{},"additionalProperties":false}},
    {"name":"focus_window","eager_input_streaming":true,
     "description":"Bring a window to the front, by its id from list_windows.",
     "input_schema":{"type":"object","properties":{"window_id":{"type":"string"}},"required":["window_id"],
                     "additionalProperties":false}},
    {"name":"open_application","eager_input_streaming":true,
     "description":"Start an installed application by its name, e.g. \"Firefox\", \"Text Editor\", \"Files\". Prefer this over hunting for icons.",
     "input_schema":{"type":"object","properties":{"name":{"type":"string"}},"required":["name"],
                     "additionalProperties":false}},
    {"name":"read_ui","eager_input_streaming":true,
     "description":"Read the accessible UI elements of the active window \u2014 buttons, fields, menus, links and labels with their names, states and center coordinates in screenshot space. More precise than reading pixels when the app supports accessibility.",
     "input_schema":{"type":"object","properties":{"max_items":{"type":"integer","minimum":10,"maximum":400}},
                     "additionalProperties":false}},
    {"name":"run_command","eager_input_streaming":true,
     "description":"Run a shell command as the user (never with sudo or admin rights) and get its output. The user must approve every command, so explain why in `reason`. Use only when the task can't reasonably be done through the screen. Times out after 60 seconds.",
     "input_schema":{"type":"object","properties":{"command":{"type":"string"},"reason":{"type":"string"}},
                     "required":["command","reason"],"additionalProperties":false}}
  ])");
  // Key order inside the objects doesn't matter to this comparison, but the order of the tools and
  // of the names in "required" does.
  EXPECT_EQ(json(tools), expected);
}

TEST_F(ComputerTools, SettingsAreReadOrTakeTheirDefaults) {
  // Nothing has been stored yet, so the defaults must come back.
  EXPECT_EQ(read_computer_settings(*db), ComputerSettings{});

  struct Case {
    const char* value;
    std::uint32_t max_steps;
  };
  // Whole numbers from 0 up are clamped to 5..300: 3 becomes 5, 1000 becomes 300, and the largest
  // 64-bit value also ends at 300 without wrapping. Everything else gives 60. That includes -1,
  // which is not raised to 5, and 42.0 and 1e3, which JSON parsing turns into floating-point
  // values although they are whole.
  const Case steps[] = {{"3", 5},
                        {"1000", 300},
                        {"60.5", 60},
                        {"-1", 60},
                        {"\"60\"", 60},
                        {"5", 5},
                        {"300", 300},
                        {"42", 42},
                        {"0", 5},
                        {"42.0", 60},
                        {"true", 60},
                        {"1e3", 60},
                        {"18446744073709551615", 300}};
  for (const Case& c : steps) {
    SCOPED_TRACE(c.value);
    set("computer.maxSteps", c.value);
    EXPECT_EQ(read_computer_settings(*db).max_steps, c.max_steps);
  }

  struct Words {
    const char* value;
    bool asks;
  };
  // Only the exact string "ask" asks; a capital, a leading space or a boolean counts as not
  // asking.
  const Words words[] = {{"\"ask\"", true},   {"\"Ask\"", false},  {"\" ask\"", false},
                         {"\"auto\"", false}, {"\"task\"", false}, {"true", false}};
  for (const Words& w : words) {
    SCOPED_TRACE(w.value);
    set("computer.observe", w.value);
    set("computer.interact", w.value);
    // One word is stored under both keys but read in opposite senses: "ask" sets observe_ask and
    // clears interact_once_per_task, and any other value here does the reverse.
    const ComputerSettings read = read_computer_settings(*db);
    EXPECT_EQ(read.observe_ask, w.asks);
    EXPECT_EQ(read.interact_once_per_task, !w.asks);
  }

  set("computer.commands", "true");
  set("computer.readUi", "false");
  set("computer.pauseOnUserInput", "\"false\"");
  // pauseOnUserInput holds the string "false", not the boolean, so it must not turn pausing off.
  const ComputerSettings read = read_computer_settings(*db);
  EXPECT_TRUE(read.commands_allowed);
  EXPECT_FALSE(read.read_ui_allowed);
  EXPECT_TRUE(read.pause_on_user_input);

  // With the database closed, the values stored above can't be read, and the result must be the
  // plain defaults, not an error or a mixture.
  close(/*drive_lost=*/false);
  EXPECT_EQ(read_computer_settings(*db), ComputerSettings{});
}

}  // namespace
}  // namespace quib::test
