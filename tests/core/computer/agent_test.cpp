#include "computer/agent.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "computer/connection.hpp"
#include "computer/portal.hpp"
#include "computer/x11.hpp"
#include "process.hpp"
#include "temp_dir.hpp"
#include "x_session.hpp"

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
    // Shot pixels per screen pixel, 1280 / 2560. Actions take shot coordinates and divide by it,
    // so (10, 20) in a shot is (20, 40) on the screen.
    context_.scale = 0.5;
    context_.screen_width = 2560;
    context_.screen_height = 1600;
    context_.shot_width = 1280;
    context_.shot_height = 800;
    // Stands in for starting applications: one name is known, and any other fails with a sentence
    // that the action must pass on unchanged.
    context_.launcher = [](std::string_view name) -> Result<std::string> {
      if (name == "Text Editor") return std::string("Text Editor");
      return fail(CoreError::plain("No installed application is called that."));
    };
  }

  std::filesystem::path helper(const std::string& name) {
    const auto program = dir_.path() / name;
    // Each script appends to a file named after itself, so wlrctl writes wlrctl.calls. The
    // arguments are joined by spaces, so the record doesn't show where one argument ends.
    write_file(program, "#!/bin/sh\necho \"$*\" >> \"$0.calls\"\n");
    ::chmod(program.c_str(), 0755);
    return program;
  }
  // Reads and then removes the record, so each call returns the runs since the last one, or an
  // empty string if the helper never ran.
  std::string calls(const std::string& name) {
    const auto path = dir_.path() / (name + ".calls");
    if (!std::filesystem::exists(path)) return "";
    const std::string text = read_file(path);
    std::filesystem::remove(path);
    return text;
  }
  // The sleep callback adds up the durations instead of waiting, so a long wait costs no time and
  // its length can be checked.
  ActionResult run(std::string_view action, const char* input) {
    return execute_computer_action(context_, action, json::parse(input),
                                   [this](std::chrono::milliseconds d) { slept_ += d; });
  }

  TempDir dir_{"quib-actions"};
  ComputerContext context_;
  std::chrono::milliseconds slept_{0};
};

// An ActionResult holds either a string, which is the refusal, or an ActionOutput. Anything but a
// single content item with a text gives "?", which matches none of the expected sentences.
std::string text_of(const ActionResult& result) {
  if (const auto* error = std::get_if<std::string>(&result)) return "error: " + *error;
  const auto& content = std::get<ActionOutput>(result).content;
  return content.size() == 1 ? content[0].value("text", "?") : "?";
}

TEST_F(ComputerActions, RunTheHelpersOrRefuseWithTheirSentence) {
  struct Case {
    // For the two helpers the fields hold the expected record; an empty one means that the helper
    // must not run at all.
    const char* action;
    const char* input;
    std::string result;
    std::string wlrctl;
    std::string wtype;
  };
  // wlrctl moves the pointer by an offset, so a huge negative move first pins it to the top left
  // corner and the second move then acts as a position. A scroll step is 15: amount 0 counts as 1,
  // 2.5 as 3 (45) and 500 is capped at 50 (750). A bad modifier is noticed after the pointer has
  // moved. cursor_position runs no helper: it answers with the point of the last click that moved
  // the pointer, so its row depends on those above.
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
      {"zoom", R"({"region":[1,2,3]})", "error: `region` must be [x0, y0, x1, y1]", "", ""},
      {"zoom", R"({"region":["a",0,10,10]})",
       "error: the region must lie inside the 1280×800 screen, top-left before bottom-right", "", ""},
      {"zoom", R"({"region":[100,100,100,200]})",
       "error: the region must lie inside the 1280×800 screen, top-left before bottom-right", "", ""},
      {"zoom", R"({"region":[0,0,1280,801]})",
       "error: the region must lie inside the 1280×800 screen, top-left before bottom-right", "", ""},
      {"run_command", "{}", "error: Running commands is turned off in Settings.", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + c.input);
    EXPECT_EQ(text_of(run(c.action, c.input)), c.result);
    // Both records are fetched for every row, even where none is expected, so that a stray run
    // can't spill into the next row.
    EXPECT_EQ(calls("wlrctl"), c.wlrctl);
    EXPECT_EQ(calls("wtype"), c.wtype);
  }
}

// Both helpers share one run counter and fail at the n-th run; whatever the
// action pressed before is let up again, in reverse order.
TEST_F(ComputerActions, AFailureAtAnyRunLeavesNothingPressed) {
  // Each script logs its run before its last test sets the exit status, so the failing run is in
  // the list too. That test fails exactly when the counter equals fail_at.
  for (const char* name : {"wlrctl", "wtype"})
    write_file(dir_.path() / name,
               "#!/bin/sh\nd=$(dirname \"$0\"); n=$(($(cat \"$d/count\" 2>/dev/null || echo 0) + 1))\n"
               "echo $n > \"$d/count\"\necho \"$(basename \"$0\") $*\" >> \"$d/runs\"\n"
               "[ \"$n\" != \"$(cat \"$d/fail_at\")\" ]\n");
  // A full click at (1, 1) with two modifiers takes seven runs: two moves, two presses, the click
  // and two releases.
  const std::string all =
      "wlrctl pointer move -100000 -100000\nwlrctl pointer move 2 2\nwtype -M shift\nwtype -M ctrl\n"
      "wlrctl pointer click left\nwtype -m ctrl\nwtype -m shift\n";
  // A press that fails doesn't count as held: at 3 nothing is let up, at 4 shift alone. At 5 the
  // click fails and both keys are let up, which gives the same list as success. At 6 letting up
  // ctrl fails, and shift must still be let up. 99 is never reached.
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
    // Without this the counter would carry on from the last case and fail_at would name the wrong
    // run.
    std::filesystem::remove(dir_.path() / "count");
    std::filesystem::remove(dir_.path() / "runs");
    const auto result = run("left_click", R"({"coordinate":[1,1],"text":"shift+ctrl"})");
    // From 6 on the click itself has been made, and a failure in letting a key up doesn't turn the
    // action into an error.
    EXPECT_EQ(std::holds_alternative<ActionOutput>(result), fail_at >= 6);
    EXPECT_EQ(read_file(dir_.path() / "runs"), runs);
  }
}

TEST_F(ComputerActions, TypingCountsCharactersAndStopsBetweenBlocks) {
  std::string accents;
  // Each é is two bytes in UTF-8, so these 10,000 characters are 20,000 bytes; a limit that
  // counted bytes would refuse them.
  for (int i = 0; i < 10'000; ++i) accents += "é";
  EXPECT_EQ(text_of(run("type", json{{"text", accents}}.dump().c_str())), "OK");
  // Blocks of 64 characters give 10,000 / 64 = 156.25, so 157 runs. Each adds four bytes to the
  // text, 20,628 in all. A block cut by bytes could split an é.
  EXPECT_EQ(calls("wtype").size(), 157 * 4 + 20'000);  // 157 runs: "-- ", the block, a line feed
  EXPECT_EQ(text_of(run("type", json{{"text", std::string(10'001, 'x')}}.dump().c_str())),
            "error: that's too much text to type at once (10,000 characters max)");
  // The flag stays set in the context until it is cleared below, so both actions are refused
  // before they begin.
  context_.stop->store(true);
  EXPECT_EQ(text_of(run("type", R"({"text":"x"})")), "error: Not executed: the user stopped the task.");
  EXPECT_EQ(text_of(run("wait", R"({"duration":5})")), "error: Not executed: the user stopped the task.");
  EXPECT_EQ(calls("wtype"), "");
  context_.stop->store(false);
  EXPECT_EQ(text_of(run("wait", R"({"duration":400})")), "OK");
  // A wait of 400 seconds is capped at 300. The total also shows that the stopped wait above slept
  // for no time, since it would have been added here.
  EXPECT_EQ(slept_, 300s);
}

// The width, height and centre pixel of a stored JPEG.
std::tuple<int, int, std::uint8_t, std::uint8_t, std::uint8_t> jpeg_summary(
    const std::filesystem::path& file) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
  // An unreadable file gives zeros, so the caller's size comparison fails instead of the test
  // crashing.
  if (!pixbuf) return {0, 0, 0, 0, 0};
  const int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
  // Rows may be padded, so the step from row to row is the rowstride and not the width times the
  // channels.
  const guchar* centre = gdk_pixbuf_get_pixels(pixbuf) + (h / 2) * gdk_pixbuf_get_rowstride(pixbuf) +
                         (w / 2) * gdk_pixbuf_get_n_channels(pixbuf);
  // The values are copied out before the unref, which may free the pixels that centre points into.
  std::tuple<int, int, std::uint8_t, std::uint8_t, std::uint8_t> out{w, h, centre[0], centre[1], centre[2]};
  g_object_unref(pixbuf);
  return out;
}

// grim gives a 3136×1400 screen (shown at half size), black but for a red
// square at (20, 20) to (40, 40): the shots are stored in the conversation at
// screenshot size, a zoom enlarges its crop at most four times.
TEST_F(ComputerActions, ScreenshotsAndZoomsAreStoredInTheConversation) {
  GdkPixbuf* screen = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 3136, 1400);
  gdk_pixbuf_fill(screen, 0x000000ff);
  // The sub-pixbuf shares its pixels with the screen, so filling it paints the square into the
  // screen itself.
  GdkPixbuf* square = gdk_pixbuf_new_subpixbuf(screen, 20, 20, 20, 20);
  gdk_pixbuf_fill(square, 0xff0000ff);
  g_object_unref(square);
  ASSERT_TRUE(gdk_pixbuf_save(screen, (dir_.path() / "screen.png").c_str(), "png", nullptr, nullptr));
  g_object_unref(screen);
  // The script ignores its arguments and sends the whole screen as PNG to its output, so any
  // cropping is left to the code under test.
  write_file(dir_.path() / "grim", "#!/bin/sh\ncat \"$(dirname \"$0\")/screen.png\"\n");
  ::chmod((dir_.path() / "grim").c_str(), 0755);
  context_.connection->wlroots()->grim = dir_.path() / "grim";
  context_.conversations = dir_.path() / "conversations";
  context_.conversation_id = "c0ffee0000004000800000000001";

  struct Case {
    const char* action;
    const char* input;
    std::tuple<int, int, std::uint8_t, std::uint8_t, std::uint8_t> shot;  // the centre roughly red or black
  };
  // Half of 3136×1400 is 1568×700. The second row has to follow the screenshot, because its region
  // is checked against the last shot size and 1568 lies outside the 1280 set at first. Region (10,
  // 10) to (20, 20) is the 20 pixel wide square on the screen, and four times that is 80.
  const Case cases[] = {
      {"screenshot", "{}", {1568, 700, 0, 0, 0}},
      {"zoom", R"({"region":[0,0,1568,700]})", {1568, 700, 0, 0, 0}},
      {"zoom", R"({"region":[10,10,20,20]})", {80, 80, 255, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + c.input);
    const ActionResult result = run(c.action, c.input);
    ASSERT_TRUE(std::holds_alternative<ActionOutput>(result)) << std::get<std::string>(result);
    const ActionOutput& out = std::get<ActionOutput>(result);
    ASSERT_EQ(out.content.size(), 1u);
    EXPECT_EQ(out.content[0]["type"], "quibos_screenshot");
    const auto file = context_.conversations / context_.conversation_id / "shots" /
                      (out.content[0]["id"].get<std::string>() + ".jpg");
    auto [w, h, r, g, b] = jpeg_summary(file);
    auto [ew, eh, er, eg, eb] = c.shot;
    EXPECT_EQ(std::pair(w, h), std::pair(ew, eh));
    // JPEG is lossy, so the colours are compared with some room.
    EXPECT_NEAR(r, er, 40);
    EXPECT_NEAR(g, eg, 40);
    EXPECT_NEAR(b, eb, 40);
    ASSERT_TRUE(out.thumb);
    // The new screen and shot widths must replace those from SetUp, or later clicks would be
    // checked and placed by the old screen.
    EXPECT_EQ(context_.scale, 0.5);
    EXPECT_EQ(std::pair(context_.screen_width, context_.shot_width), std::pair(3136u, 1568u));
  }
}

TEST_F(ComputerActions, CommandsAndTheInterfaceListingFollowTheirSettings) {
  context_.settings.read_ui_allowed = false;
  context_.settings.commands_allowed = true;
  struct Case {
    const char* action;
    std::string input;
    std::string result;
  };
  // A command that isn't a string counts as missing. The length limit is 4000: 4001 spaces are
  // refused, while 3996 spaces and "true" make exactly 4000 and run, with both output sections
  // empty.
  const Case cases[] = {
      {"read_ui", "{}", "error: Reading UI elements is turned off in Settings."},
      {"run_command", R"({"command":5})", "error: `command` is required"},
      {"run_command", json{{"command", std::string(4001, ' ')}}.dump(), "error: command too long"},
      {"run_command", json{{"command", std::string(3996, ' ') + "true"}}.dump(),
       "Exit code 0.\n--- output ---\n\n--- errors ---\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + c.input.substr(0, 40));
    EXPECT_EQ(text_of(run(c.action, c.input.c_str())), c.result);
  }
  // A stop ends a running command at once, its whole group killed.
  context_.stop->store(true);
  // Unlike typing or waiting, a command isn't refused when the flag is already set: it is started,
  // then ended by a signal, and the result is ordinary output rather than an error.
  EXPECT_EQ(text_of(run("run_command", R"({"command":"sleep 300"})")),
            "Ended by a signal.\n--- output ---\n\n--- errors ---\n");
}

TEST(ComputerActionsWindows, WindowLinesAreInShotPixelsOneWindowALine) {
  // The title carries a line break followed by what looks like another window's line. It must be
  // flattened to a space, or a window could add a false entry to the list.
  WindowInfo editor{
      "0x1a00003", "notes\n0x99 · evil — fake", std::string("gedit"), 42, 100, 51, 800, 601, true, false};
  WindowInfo other{"7", "tab\tand \xC2\x85next", std::nullopt, std::nullopt, -3, 0, 1, 1, false, true};
  // Halves round away from zero: 51 becomes 25.5 and then 26, 601 becomes 301, and -3 becomes -1.5
  // and then -2. A missing application name shows as "?". The tab and the U+0085 control character
  // each become a space, which leaves two spaces before "next".
  EXPECT_EQ(format_window_lines({editor, other}, 0.5),
            "0x1a00003 · gedit — notes 0x99 · evil — fake · at (50, 26) size 400×301 [active]\n"
            "7 · ? — tab and  next · at (-2, 0) size 1×1 [minimized]");
  EXPECT_EQ(format_window_lines({}, 1.0), "No windows are open.");

  ComputerContext context;
  context.connection = std::make_shared<DesktopConnection>();
  // The kind of session held is what decides this refusal, so empty values are enough to build
  // one.
  context.connection->value = std::make_unique<PortalSession>(glib::Ref<GDBusConnection>(), "", "",
                                                              std::vector<StreamRect>{}, true, true);
  const ActionResult listed = execute_computer_action(context, "list_windows", json::object());
  ASSERT_TRUE(std::holds_alternative<std::string>(listed));
  EXPECT_EQ(std::get<std::string>(listed),
            "Not available on this system: Wayland doesn't let apps list other windows; use alt+Tab or the "
            "activities overview");
}

// The input events xev printed, one a line: "KeyPress Shift_L",
// "ButtonPress 1 (100,80)", "MotionNotify (210,200)".
std::vector<std::string> xev_events(const std::string& output) {
  // The patterns use [\s\S] because a dot doesn't match a line break here and an event spans
  // several lines. Each is tried on one event's block, so a lazy match can't reach into the next
  // event.
  static const std::regex kKey(R"(^(KeyPress|KeyRelease) event[\s\S]*?keysym 0x[0-9a-f]+, ([^)]+)\))");
  static const std::regex kButton(
      R"(^(ButtonPress|ButtonRelease) event[\s\S]*?root:\((-?\d+),(-?\d+)\)[\s\S]*?button (\d+))");
  static const std::regex kMotion(R"(^MotionNotify event[\s\S]*?root:\((-?\d+),(-?\d+)\))");
  std::vector<std::string> events;
  std::size_t start = 0;
  // Blank lines separate the events. The last block may lack one and then runs to the end of the
  // output, where start passes the size and ends the loop.
  while (start < output.size()) {
    std::size_t end = output.find("\n\n", start);
    if (end == std::string::npos) end = output.size();
    std::string block = output.substr(start, end - start);
    start = end + 2;
    // xev writes the blank line before each event.
    block.erase(0, block.find_first_not_of('\n'));
    std::smatch m;
    // Other events, such as Expose, match no pattern and are dropped. So is a block that xev has
    // half written, which a later read of the log picks up whole.
    if (std::regex_search(block, m, kKey))
      events.push_back(m[1].str() + " " + m[2].str());
    else if (std::regex_search(block, m, kButton))
      events.push_back(m[1].str() + " " + m[4].str() + " (" + m[2].str() + "," + m[3].str() + ")");
    else if (std::regex_search(block, m, kMotion))
      events.push_back("MotionNotify (" + m[1].str() + "," + m[2].str() + ")");
  }
  return events;
}

// A real X server with xev's window over the whole screen, at scale 0.5:
// the events the actions make, as xev sees them, and nothing held after.
TEST(ComputerActionsX11, XevSeesTheClicksDragsAndKeysAtTheirPoints) {
  if (!XSession::available() || !find_program("xev") || !find_program("xdotool") || !find_program("xmodmap"))
    GTEST_SKIP() << "needs Xvfb, xev, xdotool and xmodmap";
  const auto x = XSession::start();
  ASSERT_TRUE(x);
  TempDir dir{"quib-xev"};
  const auto log = dir.path() / "xev.log";
  Env env = x->env();
  // stdbuf turns off buffering, without which xev would hold back its events when writing to a
  // file. exec replaces the shell, so the child being kept is xev itself.
  auto xev =
      Child::start({"sh", "-c", "exec stdbuf -o0 xev -geometry 1920x1080+0+0 > '" + log.string() + "'"}, env);
  ASSERT_TRUE(xev);
  const auto read_log = [&] {
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  // Waits up to four seconds for the window to be shown; input sent earlier would not reach it.
  for (int i = 0; i < 400 && read_log().find("Expose event") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(read_log().find("Expose event"), std::string::npos);
  ProcessOptions options;
  for (const auto& [key, value] : env) options.env[key] = value;
  const auto tool = [&](std::vector<std::string> argv) {
    // The dereference relies on the check at the top of the test, which skips unless the tools are
    // found.
    argv[0] = *find_program(argv[0]);
    return run_process(argv, options).out;
  };
  // Kept for comparison after typing, which borrows keycodes for a while.
  const std::string keymap = tool({"xmodmap", "-pke"});

  auto backend = X11Backend::connect(x->display());
  ASSERT_TRUE(backend) << backend.error().display();
  ComputerContext context;
  context.connection = std::make_shared<DesktopConnection>(DesktopConnection{std::move(*backend)});
  context.scale = 0.5;
  context.screen_width = 1920;
  context.screen_height = 1080;
  context.shot_width = 960;
  context.shot_height = 540;
  // Runs the action, then waits until xev printed `presses` key and button
  // events: those, and every event with the motions.
  const auto collect = [&](std::size_t before, std::size_t presses) {
    // before is the log's length when the action began, so older events are left out. The log is
    // read again every 10 ms for up to three seconds; if too few events arrive, the short list is
    // returned and the caller's comparison fails. Motions don't count, as their number varies.
    std::vector<std::string> pressed, all;
    for (int i = 0; i < 300 && pressed.size() < presses; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      all = xev_events(read_log().substr(before));
      pressed.clear();
      for (const std::string& event : all)
        if (!event.starts_with("MotionNotify")) pressed.push_back(event);
    }
    return std::pair(pressed, all);
  };
  const auto act = [&](std::string_view action, const char* input, std::size_t presses) {
    // The mark must be taken before the action runs, or events printed quickly would be missed.
    const std::size_t before = read_log().size();
    const ActionResult result =
        execute_computer_action(context, action, json::parse(input), [](std::chrono::milliseconds) {});
    EXPECT_EQ(text_of(result), "OK") << action;
    return collect(before, presses);
  };

  // Shot point (50, 40) is screen point (100, 80). Four events are awaited, since presses and
  // releases both count, and shift has to enclose the click.
  EXPECT_EQ(act("left_click", R"({"coordinate":[50,40],"text":"shift"})", 4).first,
            (std::vector<std::string>{"KeyPress Shift_L", "ButtonPress 1 (100,80)",
                                      "ButtonRelease 1 (100,80)", "KeyRelease Shift_L"}));

  const auto [buttons, all] =
      act("left_click_drag", R"({"start_coordinate":[100,100],"coordinate":[160,100]})", 2);
  EXPECT_EQ(buttons, (std::vector<std::string>{"ButtonPress 1 (200,200)", "ButtonRelease 1 (320,200)"}));
  std::vector<std::string> held_moves, expected_moves;
  bool down = false;
  for (const std::string& event : all) {
    // The flag leaves out the motion that brings the pointer to the start of the drag, before the
    // button goes down.
    if (event.starts_with("ButtonPress")) down = true;
    if (event.starts_with("ButtonRelease")) down = false;
    if (down && event.starts_with("MotionNotify")) held_moves.push_back(event);
  }
  // The drag goes from (200, 200) to (320, 200) in steps of 10 pixels, so twelve motions are
  // expected while the button is held, the last one at the target.
  for (int px = 210; px <= 320; px += 10)
    expected_moves.push_back("MotionNotify (" + std::to_string(px) + ",200)");
  EXPECT_EQ(held_moves, expected_moves);

  // A character off the keyboard map is typed on a borrowed keycode that is
  // given back at its release; xev looks the keysym up only when it prints
  // the event, by then maybe from the map given back, so for those only the
  // press and release pairs are compared.
  std::vector<std::string> typed;
  // Six characters make twelve events. The first eight belong to a, Tab, b and Return and are
  // compared whole; for the last four the text after the first space is cut off.
  for (std::string event : act("type", R"({"text":"a\tb\n€é"})", 12).first) {
    if (typed.size() >= 8) event = event.substr(0, event.find(' '));
    typed.push_back(event);
  }
  EXPECT_EQ(typed,
            (std::vector<std::string>{"KeyPress a", "KeyRelease a", "KeyPress Tab", "KeyRelease Tab",
                                      "KeyPress b", "KeyRelease b", "KeyPress Return", "KeyRelease Return",
                                      "KeyPress", "KeyRelease", "KeyPress", "KeyRelease"}));
  // The keyboard map must be just as it was before typing, with no borrowed keycode left changed.
  EXPECT_EQ(tool({"xmodmap", "-pke"}), keymap);

  // The pointer is moved behind the context's back, so the right answer has to come from the
  // server. 301 halves to 150.5 and rounds to 151, and 101 to 51.
  tool({"xdotool", "mousemove", "301", "101"});
  EXPECT_EQ(text_of(execute_computer_action(context, "cursor_position", json::object())), "X=151, Y=51");

  // A button a task left held is let up at its end.
  EXPECT_EQ(act("left_mouse_down", "{}", 1).first, (std::vector<std::string>{"ButtonPress 1 (301,101)"}));
  EXPECT_TRUE(context.left_button_held);
  // release_held_input isn't an action and can't go through act, so the mark in the log is taken
  // by hand.
  const std::size_t before = read_log().size();
  release_held_input(context);
  EXPECT_EQ(collect(before, 1).first, (std::vector<std::string>{"ButtonRelease 1 (301,101)"}));
  EXPECT_FALSE(context.left_button_held);
}

// Each wtype run is a keyboard of its own, so a hold is one long run: a
// stop kills it, and the keys die with it.
TEST_F(ComputerActions, AStopEndsAHoldThatIsRunning) {
  // exec keeps the process id, so the id written to the file is that of the sleep which stands for
  // the held key.
  write_file(dir_.path() / "wtype", "#!/bin/sh\necho $$ > \"$0.pid\"\nexec sleep 30\n");
  // The pid file shows that the hold is running. Setting the flag earlier would test the refusal
  // before the start instead of the kill.
  std::thread stopper([this] {
    for (int i = 0; i < 1000 && !std::filesystem::exists(dir_.path() / "wtype.pid"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    context_.stop->store(true);
  });
  EXPECT_EQ(text_of(run("hold_key", R"({"text":"shift","duration":20})")),
            "error: Not executed: the user stopped the task.");
  stopper.join();
  const std::string pid = read_file(dir_.path() / "wtype.pid");
  std::ifstream stat("/proc/" + pid.substr(0, pid.find('\n')) + "/stat");
  std::string line;
  // A process that is gone has no stat file, which passes as well; one that is still listed must
  // be a zombie.
  if (std::getline(stat, line)) {
    // The program's name stands in brackets and may hold spaces or brackets of its own, so the
    // state letter is looked for after the last one.
    EXPECT_EQ(line.substr(line.rfind(')') + 2, 1), "Z") << line;
  }
}

TEST(ComputerActionsKeys, TypedCharactersMapToKeysyms) {
  // Printable Latin-1 characters are their own keysym, as ü is 0xFC. Others get 0x1000000 plus the
  // code point, so € (0x20AC) gives 0x10020AC, and so do control characters without a key, such as
  // 0x7F. Line feed and carriage return both map to Return, 0xFF0D.
  const std::pair<char32_t, Keysym> cases[] = {{U'a', 0x61},      {U'\t', 0xFF09},     {U'\n', 0xFF0D},
                                               {U'\r', 0xFF0D},   {U'ü', 0xFC},        {U'€', 0x10020AC},
                                               {0x7F, 0x100007F}, {U'\x01', 0x1000001}};
  for (const auto& [c, keysym] : cases) {
    // The cast makes the trace print the code point as a number.
    SCOPED_TRACE(static_cast<std::uint32_t>(c));
    EXPECT_EQ(keysym_for_character(c), keysym);
  }
}

}  // namespace
}  // namespace quib::test
