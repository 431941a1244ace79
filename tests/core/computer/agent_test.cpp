#include "computer/agent.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "computer/connection.hpp"
#include "temp_dir.hpp"

namespace quib::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A wlroots desktop whose helper programs only record their arguments (one
// run a line); the screenshot was 1280×800 of a 2560×1600 screen.
class ComputerActions : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tools = std::make_unique<WlrootsTools>();
    tools->wlrctl = helper("wlrctl");
    tools->wtype = helper("wtype");
    context_.connection = std::make_shared<DesktopConnection>(DesktopConnection{std::move(tools)});
    context_.scale = 0.5;
    context_.screen_width = 2560;
    context_.screen_height = 1600;
    context_.shot_width = 1280;
    context_.shot_height = 800;
    context_.launcher = [](std::string_view name) -> Result<std::string> {
      if (name == "Text Editor") return std::string("Text Editor");
      return fail(CoreError::plain("No installed application is called that."));
    };
  }

  std::filesystem::path helper(const std::string& name) {
    const auto program = dir_.path() / name;
    write_file(program, "#!/bin/sh\necho \"$*\" >> \"$0.calls\"\n");
    ::chmod(program.c_str(), 0755);
    return program;
  }
  std::string calls(const std::string& name) {
    const auto path = dir_.path() / (name + ".calls");
    if (!std::filesystem::exists(path)) return "";
    const std::string text = read_file(path);
    std::filesystem::remove(path);
    return text;
  }
  ActionResult run(std::string_view action, const char* input) {
    return execute_computer_action(context_, action, json::parse(input),
                                   [this](std::chrono::milliseconds d) { slept_ += d; });
  }

  TempDir dir_{"quib-actions"};
  ComputerContext context_;
  std::chrono::milliseconds slept_{0};
};

std::string text_of(const ActionResult& result) {
  if (const auto* error = std::get_if<std::string>(&result)) return "error: " + *error;
  const auto& content = std::get<ActionOutput>(result).content;
  return content.size() == 1 ? content[0].value("text", "?") : "?";
}

TEST_F(ComputerActions, RunTheHelpersOrRefuseWithTheirSentence) {
  struct Case {
    const char* action;
    const char* input;
    std::string result;
    std::string wlrctl;
    std::string wtype;
  };
  const Case cases[] = {
      {"Left_click", "{}", "error: QuibOS doesn't support the action “Left_click”.", "", ""},
      {"left_mouse_down", "{}", "error: Holding a mouse button isn't available on this desktop.", "", ""},
      {"left_click_drag", R"({"start_coordinate":[1,1],"coordinate":[2,2]})",
       "error: Dragging isn't available on this desktop.", "", ""},
      {"left_click", R"({"coordinate":[1280,10]})", "error: (1280, 10) is outside the 1280×800 screen", "",
       ""},
      {"left_click", R"({"coordinate":"5,1"})", "error: `coordinate` must be [x, y]", "", ""},
      {"left_click", R"({"coordinate":[10,20],"text":"a"})",
       "error: “a” isn't a modifier (use shift, ctrl, alt or super)",
       "pointer move -100000 -100000\npointer move 20 40\n", ""},
      {"middle_click", "{}", "OK", "pointer click middle\n", ""},
      {"double_click", R"({"coordinate":[12.5,3]})", "OK",
       "pointer move -100000 -100000\npointer move 25 6\npointer click left\npointer click left\n", ""},
      {"left_click", R"({"coordinate":[1,1],"text":"shift"})", "OK",
       "pointer move -100000 -100000\npointer move 2 2\npointer click left\n", "-M shift\n-m shift\n"},
      {"mouse_move", "[]", "error: `coordinate` is required", "", ""},
      {"scroll", R"({"scroll_amount":0})", "OK", "pointer scroll 15 0\n", ""},
      {"scroll", R"({"scroll_amount":500,"scroll_direction":"up"})", "OK", "pointer scroll -750 0\n", ""},
      {"scroll", R"({"scroll_amount":2.5,"scroll_direction":"left"})", "OK", "pointer scroll 0 -45\n", ""},
      {"scroll", R"({"scroll_direction":"Down"})", "error: unknown scroll direction “Down”", "", ""},
      {"type", R"({"text":"héllo"})", "OK", "", "-- héllo\n"},
      {"type", "{}", "error: `text` is required", "", ""},
      {"key", R"({"text":"ctrl+a"})", "OK", "", "-M ctrl -P a -p a -m ctrl\n"},
      {"key", R"({"text":"Return","repeat":2})", "OK", "", "-P return -p return\n-P return -p return\n"},
      {"key", R"({"text":"ctrl+ +c"})", "error: couldn't understand the key combination “ctrl+ +c”", "", ""},
      {"hold_key", R"({"text":"shift","duration":2.5})", "OK", "", "-M shift -s 2500 -m shift\n"},
      {"cursor_position", "{}", "X=1, Y=1", "", ""},
      {"focus_window", R"({"window_id":7})", "error: `window_id` is required", "", ""},
      {"open_application", R"({"name":"Text Editor"})",
       "Started Text Editor. Take a screenshot to see it once it has opened.", "", ""},
      {"open_application", R"({"name":"Nope"})", "error: No installed application is called that.", "", ""},
      {"open_application", "{}", "error: `name` is required", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + c.input);
    EXPECT_EQ(text_of(run(c.action, c.input)), c.result);
    EXPECT_EQ(calls("wlrctl"), c.wlrctl);
    EXPECT_EQ(calls("wtype"), c.wtype);
  }
}

// Both helpers share one run counter and fail at the n-th run; whatever the
// action pressed before is let up again, in reverse order.
TEST_F(ComputerActions, AFailureAtAnyRunLeavesNothingPressed) {
  for (const char* name : {"wlrctl", "wtype"})
    write_file(dir_.path() / name,
               "#!/bin/sh\nd=$(dirname \"$0\"); n=$(($(cat \"$d/count\" 2>/dev/null || echo 0) + 1))\n"
               "echo $n > \"$d/count\"\necho \"$(basename \"$0\") $*\" >> \"$d/runs\"\n"
               "[ \"$n\" != \"$(cat \"$d/fail_at\")\" ]\n");
  const std::string all =
      "wlrctl pointer move -100000 -100000\nwlrctl pointer move 2 2\nwtype -M shift\nwtype -M ctrl\n"
      "wlrctl pointer click left\nwtype -m ctrl\nwtype -m shift\n";
  const std::pair<int, std::string> cases[] = {
      {3, "wlrctl pointer move -100000 -100000\nwlrctl pointer move 2 2\nwtype -M shift\n"},
      {4,
       "wlrctl pointer move -100000 -100000\nwlrctl pointer move 2 2\nwtype -M shift\nwtype -M ctrl\n"
       "wtype -m shift\n"},
      {5, all},
      {6, all},
      {99, all},
  };
  for (const auto& [fail_at, runs] : cases) {
    SCOPED_TRACE(fail_at);
    write_file(dir_.path() / "fail_at", std::to_string(fail_at));
    std::filesystem::remove(dir_.path() / "count");
    std::filesystem::remove(dir_.path() / "runs");
    const auto result = run("left_click", R"({"coordinate":[1,1],"text":"shift+ctrl"})");
    EXPECT_EQ(std::holds_alternative<ActionOutput>(result), fail_at >= 6);
    EXPECT_EQ(read_file(dir_.path() / "runs"), runs);
  }
}

TEST_F(ComputerActions, TypingCountsCharactersAndStopsBetweenBlocks) {
  std::string accents;
  for (int i = 0; i < 10'000; ++i) accents += "é";
  EXPECT_EQ(text_of(run("type", json{{"text", accents}}.dump().c_str())), "OK");
  EXPECT_EQ(calls("wtype").size(), 157 * 4 + 20'000);  // 157 runs: "-- ", the block, a line feed
  EXPECT_EQ(text_of(run("type", json{{"text", std::string(10'001, 'x')}}.dump().c_str())),
            "error: that's too much text to type at once (10,000 characters max)");
  context_.stop->store(true);
  EXPECT_EQ(text_of(run("type", R"({"text":"x"})")), "error: Not executed: the user stopped the task.");
  EXPECT_EQ(text_of(run("wait", R"({"duration":5})")), "error: Not executed: the user stopped the task.");
  EXPECT_EQ(calls("wtype"), "");
  context_.stop->store(false);
  EXPECT_EQ(text_of(run("wait", R"({"duration":400})")), "OK");
  EXPECT_EQ(slept_, 300s);
}

TEST(ComputerActionsKeys, TypedCharactersMapToKeysyms) {
  const std::pair<char32_t, Keysym> cases[] = {{U'a', 0x61},      {U'\t', 0xFF09},     {U'\n', 0xFF0D},
                                               {U'\r', 0xFF0D},   {U'ü', 0xFC},        {U'€', 0x10020AC},
                                               {0x7F, 0x100007F}, {U'\x01', 0x1000001}};
  for (const auto& [c, keysym] : cases) {
    SCOPED_TRACE(static_cast<std::uint32_t>(c));
    EXPECT_EQ(keysym_for_character(c), keysym);
  }
}

}  // namespace
}  // namespace quib::test
