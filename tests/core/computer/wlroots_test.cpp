/*
 * Checks how Wayland desktops based on wlroots are driven through outside programs: wlrctl for the
 * pointer, swaymsg or hyprctl for windows, grim for pictures. Most tests put small shell scripts
 * in place of these programs and look at the arguments they receive, or at what becomes of their
 * output, exit status and running time. The tree and client parsers are also fed JSON directly.
 * The last test starts a real headless Sway with two GTK windows and compares what quib-cmd
 * reports with what swaymsg and grim say themselves; it is skipped where the programs or root
 * rights are missing.
 */
#include "computer/wlroots.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <sstream>
#include <thread>

#include "process.hpp"
#include "temp_dir.hpp"
#include "x_session.hpp"

namespace quib::test {
namespace {

using nlohmann::json;
using Args = std::vector<std::vector<std::string>>;

// Fake helper programs: each records its arguments (one call a line, the
// arguments separated by tabs) and answers with the output, error output and
// exit status set for it.
class FakeHelpers {
 public:
  // Writes the answers to name.out and name.err beside the script and returns the script's path.
  // The name ties these files and the call log together, so two helpers in one FakeHelpers need
  // different names.
  std::filesystem::path add(const std::string& name, const std::string& out = "", const std::string& err = "",
                            int status = 0) {
    write_file(dir_ / (name + ".out"), out);
    write_file(dir_ / (name + ".err"), err);
    const std::filesystem::path program = dir_ / name;
    // The script finds its directory and name from $0, so one text serves any helper. Each
    // argument is followed by a tab, the last one too, and each call appends one line to
    // name.calls. An argument holding a tab or newline would be split when read back.
    write_file(program,
               "#!/bin/sh\n"
               "d=$(dirname \"$0\"); n=$(basename \"$0\")\n"
               "line=''; for a in \"$@\"; do line=\"$line$a\t\"; done\n"
               "printf '%s\\n' \"$line\" >> \"$d/$n.calls\"\n"
               "cat \"$d/$n.out\"; cat \"$d/$n.err\" >&2\n"
               "exit " +
                   std::to_string(status) + "\n");
    ::chmod(program.c_str(), 0755);
    return program;
  }

  // The calls so far.
  Args calls(const std::string& name) const {
    // Undoes the script's format: "pointer\tscroll\t\n" becomes one call with the arguments
    // "pointer" and "scroll". Each line must end in a newline, as the script's printf writes it.
    Args calls;
    const std::string text = read_file(dir_ / (name + ".calls"));
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t end = text.find('\n', start);
      std::vector<std::string> args;
      std::size_t a = start;
      // Stops at the first tab beyond this line. When no tab is left, find gives npos, which is
      // larger than any line end and stops the loop as well.
      for (std::size_t tab; (tab = text.find('\t', a)) < end; a = tab + 1)
        args.push_back(text.substr(a, tab - a));
      calls.push_back(std::move(args));
      start = end + 1;
    }
    return calls;
  }

  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_{"quib-helpers"};
};

TEST(WlrootsTools, ScrollingAndFocusingRunTheHelperWithTheseArguments) {
  FakeHelpers helpers;
  WlrootsTools sway;
  sway.wlrctl = helpers.add("wlrctl");
  sway.compositor = Compositor::Sway;
  sway.window_tool = helpers.add("swaymsg");
  WlrootsTools hyprland;
  hyprland.compositor = Compositor::Hyprland;
  hyprland.window_tool = helpers.add("hyprctl");

  // The two numbers are horizontal and vertical steps, but wlrctl gets the vertical distance
  // first, at 15 units a step: (0, 3) becomes "45" "0", and (1, -2) becomes "-30" "15".
  ASSERT_TRUE(wlr_scroll(sway, 0, 3));
  ASSERT_TRUE(wlr_scroll(sway, 1, -2));
  EXPECT_EQ(helpers.calls("wlrctl"),
            (Args{{"pointer", "scroll", "45", "0"}, {"pointer", "scroll", "-30", "15"}}));

  // The same call is worded for each compositor: Sway gets a con_id criterion followed by the
  // command, Hyprland a dispatch with the id behind "address:".
  ASSERT_TRUE(wlr_focus_window(sway, "12"));
  EXPECT_EQ(helpers.calls("swaymsg"), (Args{{"[con_id=12]", "focus"}}));
  ASSERT_TRUE(wlr_focus_window(hyprland, "a1b2"));
  EXPECT_EQ(helpers.calls("hyprctl"), (Args{{"dispatch", "focuswindow", "address:a1b2"}}));

  // Ids that would change what the compositor runs never reach it.
  for (const char* id : {"a;b", "1] focus; exec touch x; [con_id=1", "a b", "0x1\n"}) {
    SCOPED_TRACE(id);
    // Both compositors are tried with each id, as either command line would carry it.
    for (const WlrootsTools* tools : {&sway, &hyprland}) {
      const Result<void> refused = wlr_focus_window(*tools, id);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error(), CoreError::plain(std::string("unknown window id ") + id));
    }
  }
  // Still the one call each from the accepted ids above, which shows that the refusal came before
  // a program was started.
  EXPECT_EQ(helpers.calls("swaymsg").size(), 1u);
  EXPECT_EQ(helpers.calls("hyprctl").size(), 1u);
}

TEST(WlrootsTools, MissingProgramsAndFailingHelpersGiveTheirSentences) {
  FakeHelpers helpers;
  // No program is set, so the calls made with it must fail with a sentence about what is missing.
  WlrootsTools none;
  struct Case {
    const char* name;
    Result<void> result;
    std::string display;
  };
  WlrootsTools failing;
  failing.wlrctl = helpers.add("wlrctl", "", "", 1);
  WlrootsTools noisy;
  // Exit status 0 with text on standard error: a warning alone must not turn a call into a
  // failure.
  noisy.wlrctl = helpers.add("noisy", "", "  careful\n", 0);
  WlrootsTools complaining;
  // Surrounding blanks and newlines are to be trimmed, and the byte \xff, which is not valid
  // UTF-8, has to come out as U+FFFD so that the message stays valid text.
  complaining.wlrctl = helpers.add("complaining", "", "\n cannot connect \xff\n", 3);
  WlrootsTools garbled;
  garbled.compositor = Compositor::Sway;
  garbled.window_tool = helpers.add("swaymsg", "{not json");

  const Result<std::vector<WindowInfo>> unparsed = wlr_list_windows(garbled);
  ASSERT_FALSE(unparsed);
  // Output that can't be parsed is a different kind of error from a missing program or a failed
  // one, so the kind is checked here and not a sentence.
  EXPECT_EQ(unparsed.error().kind(), CoreError::Kind::InvalidData);

  const Result<std::vector<WindowInfo>> no_list = wlr_list_windows(none);
  ASSERT_FALSE(no_list);
  const Case cases[] = {
      {"no wlrctl", wlr_scroll(none, 0, 1),
       "Not available on this system: Scrolling needs \u201cwlrctl\u201d, which isn't installed on this "
       "computer"},
      {"no window tool to focus with", wlr_focus_window(none, "1"),
       "Not available on this system: switching windows isn't available here"},
      {"no window tool to list with", no_list ? Result<void>() : fail(no_list.error()),
       "Not available on this system: listing windows needs Sway (swaymsg) or Hyprland (hyprctl)"},
      {"exit 1 with nothing on standard error", wlr_scroll(failing, 0, 1),
       "Not available on this system: wlrctl failed: "},
      {"standard error trimmed", wlr_scroll(complaining, 0, 1),
       "Not available on this system: complaining failed: cannot connect \uFFFD"},
      {"standard error with success is success", wlr_scroll(noisy, 0, 1), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Success is shown as an empty text, which lets one column cover both outcomes.
    EXPECT_EQ(c.result ? std::string() : c.result.error().display(), c.display);
  }
}

TEST(WlrootsTools, AHungHelperIsKilledWithItsGroupAtTheLimit) {
  FakeHelpers helpers;
  const std::filesystem::path pid_file = helpers.dir() / "sleeper.pid";
  const std::filesystem::path program = helpers.dir() / "wlrctl";
  // The script starts a sleep in the background, writes down its process id and waits for it. The
  // helper therefore hangs, and it has a child that would live on if only the shell were killed.
  write_file(program, "#!/bin/sh\nsleep 30 &\necho $! > '" + pid_file.string() + "'\nwait\n");
  ::chmod(program.c_str(), 0755);
  WlrootsTools tools;
  tools.wlrctl = program;
  // Short enough to keep the test quick, yet the shell needs this time to write the pid file that
  // is read below. It also appears in the message as 0.3 seconds.
  tools.limits.time = std::chrono::milliseconds(300);

  const auto started = std::chrono::steady_clock::now();
  const Result<void> scrolled = wlr_scroll(tools, 0, 1);
  ASSERT_FALSE(scrolled);
  EXPECT_EQ(scrolled.error().display(),
            "Not available on this system: wlrctl failed: timed out after 0.3 seconds");
  // Well below the 30 seconds of the sleep, so a call that waited for the child to finish would
  // fail here, while a slow machine still has room.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

  // The helper's own child went with it.
  const pid_t sleeper = std::stoi(read_file(pid_file));
  bool gone = false;
  // A killed process keeps its id until it has been reaped, which may happen a little later, so
  // this looks up to 200 times, 25 ms apart, about five seconds in all.
  for (int i = 0; i < 200 && !gone; ++i) {
    // Signal 0 delivers nothing and only asks whether the process exists; ESRCH is the answer that
    // it doesn't, while any other error would not prove that.
    gone = ::kill(sleeper, 0) != 0 && errno == ESRCH;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(gone);
}

TEST(WlrootsTools, OutputBeyondTheLimitIsCut) {
  FakeHelpers helpers;
  WlrootsTools tools;
  tools.compositor = Compositor::Sway;
  // The whole output is valid JSON, an empty list after 5000 spaces. Cut at 4096 bytes, only
  // spaces are left, so the parse error shows that the limit was applied.
  tools.window_tool = helpers.add("swaymsg", std::string(5000, ' ') + "[]");
  tools.limits.output_bytes = 4096;
  // The cut output is no longer the JSON text it was.
  const Result<std::vector<WindowInfo>> windows = wlr_list_windows(tools);
  ASSERT_FALSE(windows);
  EXPECT_EQ(windows.error().kind(), CoreError::Kind::InvalidData);
}

TEST(WlrootsTools, SwayTreeWindowsAreTheContainersWithAProcess) {
  // Containers 12 and 13 have no process id, or a null one, and are left out. The container with
  // the id "x" has one, though an unusable one, so it is listed with fallback values. Container 11
  // sits inside 10, which is a window too, so the search must go on below a window.
  const json tree = json::parse(R"({
    "id": 1, "type": "root", "nodes": [
      {"id": 3, "type": "output", "nodes": [
        {"id": 4, "type": "workspace", "nodes": [
          {"id": 10, "type": "con", "name": "Terminal", "app_id": "foot", "pid": 501, "focused": true,
           "rect": {"x": 0, "y": 30, "width": 960, "height": -5},
           "window_properties": {"class": "ignored"}, "nodes": [
             {"id": 11, "type": "con", "name": "inner", "pid": 7,
              "window_properties": {"class": "XTerm"}, "rect": {"x": 5}}]},
          {"id": 12, "type": "con", "name": "no pid"},
          {"id": 13, "type": "con", "name": "null pid", "pid": null},
          {"id": "x", "type": "con", "name": 5, "pid": -1, "focused": "yes"}],
         "floating_nodes": [
          {"id": 20, "type": "floating_con", "name": "Float", "pid": 502, "app_id": "calc",
           "rect": {"x": -40, "y": 2, "width": 300, "height": 200}}]}]}]})");
  const std::vector<WindowInfo> windows = sway_tree_windows(tree);
  // Parents come before their children and tiled windows before floating ones. The height of -5
  // becomes 0, missing parts of a rect count as 0, and a negative x stays, since a window may lie
  // left of the origin. app_id wins over the window class, which is used only for 11. For the id
  // "x", the id becomes "0", the numeric name an empty title, the pid -1 no pid, and "yes" is not
  // taken as focused.
  const std::vector<WindowInfo> expected = {
      {"10", "Terminal", "foot", 501, 0, 30, 960, 0, true, false},
      {"11", "inner", "XTerm", 7, 5, 0, 0, 0, false, false},
      {"0", "", std::nullopt, std::nullopt, 0, 0, 0, 0, false, false},
      {"20", "Float", "calc", 502, -40, 2, 300, 200, false, false},
  };
  EXPECT_EQ(windows, expected);

  // A process id alone is not enough: a workspace that has one is still no window.
  const json only_workspaces = json::parse(
      R"({"type": "root", "nodes": [{"type": "output", "nodes": [{"type": "workspace", "pid": 3}]}]})");
  EXPECT_TRUE(sway_tree_windows(only_workspaces).empty());
}

TEST(WlrootsTools, HyprlandClientsAreFocusedByTheActiveAddress) {
  const json clients = json::parse(R"([
    {"address": "0x55a1", "title": "Editor", "class": "gedit", "pid": 900, "at": [10, 20], "size": [800, -1],
     "hidden": true},
    {"address": "0x55b2", "title": "Files", "pid": -4, "at": [1], "size": [300, 200]},
    7])");
  // Focus comes from the address passed in, as the client entries don't carry it.
  const std::vector<WindowInfo> active = hyprland_client_windows(clients, "0x55b2");
  // A size of -1 becomes 0, the missing second coordinate 0 and the pid -4 no pid. "hidden" is
  // reported in the last field, as minimized. The bare 7 is not dropped but becomes an entry with
  // empty fields.
  const std::vector<WindowInfo> expected = {
      {"0x55a1", "Editor", "gedit", 900, 10, 20, 800, 0, false, true},
      {"0x55b2", "Files", std::nullopt, std::nullopt, 1, 0, 300, 200, true, false},
      {"", "", std::nullopt, std::nullopt, 0, 0, 0, 0, false, false},
  };
  EXPECT_EQ(active, expected);
  for (const WindowInfo& window : hyprland_client_windows(clients, "")) {
    // The entry made from the bare 7 has an empty id, equal to the empty address passed in, so the
    // check covers only the entries with a real address.
    if (!window.id.empty()) {
      EXPECT_FALSE(window.focused) << window.id;
    }
  }
  EXPECT_TRUE(hyprland_client_windows(json::object(), "").empty());
}

TEST(WlrootsTools, HyprlandListingAsksForTheActiveWindowToo) {
  FakeHelpers helpers;
  // One program answers both queries: the clients, then (as not JSON for
  // the clients query's parser) the active window.
  const std::filesystem::path hyprctl = helpers.dir() / "hyprctl";
  // The second argument tells the two queries apart: "clients" gets the list, and anything else
  // gets the active window, here 0xb.
  write_file(hyprctl,
             "#!/bin/sh\n"
             "if [ \"$2\" = clients ]; then echo '[{\"address\":\"0xa\"},{\"address\":\"0xb\"}]';\n"
             "else echo '{\"address\":\"0xb\"}'; fi\n");
  ::chmod(hyprctl.c_str(), 0755);
  WlrootsTools tools;
  tools.compositor = Compositor::Hyprland;
  tools.window_tool = hyprctl;
  const Result<std::vector<WindowInfo>> windows = wlr_list_windows(tools);
  ASSERT_TRUE(windows) << windows.error().display();
  ASSERT_EQ(windows->size(), 2u);
  EXPECT_FALSE((*windows)[0].focused);
  EXPECT_TRUE((*windows)[1].focused);

  // An active-window answer that is not JSON means none is active.
  write_file(
      hyprctl,
      "#!/bin/sh\nif [ \"$2\" = clients ]; then echo '[{\"address\":\"0xa\"}]'; else echo 'Invalid'; fi\n");
  // Not knowing the active window must not cost the caller the list: the call still succeeds, with
  // nothing focused.
  const Result<std::vector<WindowInfo>> none_active = wlr_list_windows(tools);
  ASSERT_TRUE(none_active) << none_active.error().display();
  ASSERT_EQ(none_active->size(), 1u);
  EXPECT_FALSE((*none_active)[0].focused);
}

TEST(WlrootsTools, DetectFindsTheWindowToolOfTheCompositor) {
  FakeHelpers helpers;
  for (const char* name : {"grim", "wtype", "swaymsg"}) helpers.add(name);
  // The first PATH entry is a relative directory, and the programs must still be found in the
  // second. The search uses this map, so programs installed on the machine don't affect the
  // result.
  const EnvMap env = {{"PATH", "relative:" + helpers.dir().string()}};
  struct Case {
    const char* desktop;
    Compositor compositor;
    bool window_tool;
  };
  // Sway is recognised inside a longer desktop name, as in "SwayFX" or a list separated by colons.
  // Recognising the compositor and finding its tool are separate: Hyprland is detected although
  // hyprctl is absent, and the swaymsg that is there must not be used for it.
  const Case cases[] = {
      {"sway:wlroots", Compositor::Sway, true},
      {"Hyprland", Compositor::Hyprland, false},  // no hyprctl here
      {"river", Compositor::Other, false},
      {"SwayFX", Compositor::Sway, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.desktop);
    const WlrootsTools tools = WlrootsTools::detect(c.desktop, env);
    EXPECT_EQ(tools.compositor, c.compositor);
    EXPECT_EQ(tools.window_tool.has_value(), c.window_tool);
    EXPECT_EQ(tools.grim, helpers.dir() / "grim");
    EXPECT_EQ(tools.wtype, helpers.dir() / "wtype");
    EXPECT_FALSE(tools.wlrctl);
    // Nothing has moved the pointer through these fresh tools, so there is no last position to
    // give.
    EXPECT_FALSE(wlr_last_pointer(tools));
  }
}

// A Python that can open a GTK window, for client windows on the compositor.
std::optional<std::string> python_with_gtk() {
  // The python3 found through PATH may be one without the GTK bindings, so the system's own is
  // tried as well.
  for (const std::string candidate : {"python3", "/usr/bin/python3"}) {
    const std::optional<std::string> path =
        candidate.front() == '/' ? std::optional(candidate) : find_program(candidate);
    if (!path || ::access(path->c_str(), X_OK) != 0) continue;
    // Importing Gtk is the real test, since an interpreter can be there without the bindings. The
    // first candidate that exits with 0 is taken.
    const ProcessResult probe = run_process(
        {*path, "-c", "import gi; gi.require_version('Gtk', '3.0'); from gi.repository import Gtk"});
    if (probe.status == 0) return path;
  }
  return std::nullopt;
}

// Headless Sway as the unprivileged user (it refuses root), with client
// windows, driven through quib-cmd's kept connection.
TEST(WlrootsTools, HeadlessSwayThroughTheKeptConnection) {
  // Gathers the missing programs so that the skip message names them together.
  std::string missing;
  for (const char* program : {"sway", "swaymsg", "wtype", "grim", "setpriv"})
    if (!find_program(program)) missing += std::string(" ") + program;
  const std::optional<std::string> python = python_with_gtk();
  if (!python) missing += " python3-gi";
  if (!missing.empty()) GTEST_SKIP() << "needs headless Sway and its tools; missing:" << missing;
  if (::geteuid() != 0) GTEST_SKIP() << "runs Sway as user 65534 through setpriv, which needs root";

  TempDir dir{"quib-sway"};
  // Sway puts its sockets here, so the directory must belong to the user it runs as and be closed
  // to others. The directory above it stays with root and only needs to let that user through and
  // read the config.
  const std::filesystem::path run = dir / "run";
  std::filesystem::create_directories(run);
  ASSERT_EQ(::chown(run.c_str(), 65534, 65534), 0);
  ::chmod(run.c_str(), 0700);
  ::chmod(dir.path().c_str(), 0755);
  // An empty config keeps the machine's own Sway settings, with their key bindings and startup
  // programs, out of the test.
  write_file(dir / "config", "");
  ::chmod((dir / "config").c_str(), 0644);
  // The headless backend and the pixman renderer let wlroots run without a screen or a graphics
  // card, and WLR_LIBINPUT_NO_DEVICES lets it start without input devices.
  const Env user_env = {{"HOME", run.string()},           {"XDG_RUNTIME_DIR", run.string()},
                        {"WLR_BACKENDS", "headless"},     {"WLR_RENDERER", "pixman"},
                        {"WLR_LIBINPUT_NO_DEVICES", "1"}, {"WAYLAND_DISPLAY", std::nullopt},
                        {"DISPLAY", std::nullopt},        {"SWAYSOCK", std::nullopt}};
  // Put in front of a command to run it as user and group 65534 without extra groups; "--" ends
  // setpriv's own options, so those of the command are left alone.
  const std::vector<std::string> as_user = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                            "--"};
  std::vector<std::string> sway_argv = as_user;
  sway_argv.insert(sway_argv.end(), {"sway", "-c", (dir / "config").string()});
  auto sway = Child::start(sway_argv, user_env);
  ASSERT_TRUE(sway);
  std::filesystem::path socket;
  // Waits up to ten seconds for both the IPC socket and the Wayland socket. The IPC path is
  // cleared while either is missing, so a path that is set after the loop means that both were
  // there.
  for (int i = 0; i < 400 && socket.empty(); ++i) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(run, ec))
      if (entry.path().filename().string().starts_with("sway-ipc.")) socket = entry.path();
    if (socket.empty() || !std::filesystem::exists(run / "wayland-1")) {
      socket.clear();
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  ASSERT_FALSE(socket.empty()) << "Sway didn't start";

  Env client_env = user_env;
  client_env["WAYLAND_DISPLAY"] = "wayland-1";
  client_env["GDK_BACKEND"] = "wayland";
  client_env["NO_AT_BRIDGE"] = "1";
  std::vector<std::unique_ptr<Child>> clients;
  // Two windows, so that one is without focus and can be switched to below.
  for (const char* title : {"one", "two"}) {
    std::vector<std::string> argv = as_user;
    argv.insert(argv.end(),
                {*python, "-c",
                 "import gi, sys; gi.require_version('Gtk', '3.0'); from gi.repository import Gtk; "
                 "w = Gtk.Window(title=sys.argv[1]); w.show_all(); Gtk.main()",
                 title});
    clients.push_back(Child::start(argv, client_env));
  }

  ProcessOptions swaymsg;
  swaymsg.env["SWAYSOCK"] = socket.string();
  const std::string swaymsg_path = *find_program("swaymsg");
  const auto tree_windows = [&] {
    // A failed or cut answer parses to a discarded value instead of throwing, so the waiting loop
    // below can simply ask again.
    const ProcessResult tree = run_process({swaymsg_path, "-t", "get_tree"}, swaymsg);
    return sway_tree_windows(json::parse(tree.out, nullptr, false));
  };
  // Until both windows are there and Sway has settled their layout.
  std::vector<WindowInfo> before, previous;
  // Two equal readings in a row, 200 ms apart, count as settled. As previous starts out empty, at
  // least two readings are needed; the loop gives up after about 20 seconds.
  for (int i = 0; i < 100; ++i) {
    before = tree_windows();
    if (before.size() == 2 && before == previous) break;
    previous = before;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_EQ(before.size(), 2u);
  // This iterator points into before, which must not be changed from here on, as the id is read
  // again after quib-cmd has run.
  const auto unfocused =
      std::find_if(before.begin(), before.end(), [](const WindowInfo& w) { return !w.focused; });
  ASSERT_NE(unfocused, before.end());

  // The helpers quib-cmd may find: without wlrctl, and once without grim.
  TempDir bin{"quib-sway-bin"};
  // This directory is the whole PATH of quib-cmd, so a wlrctl installed on the machine stays out
  // of reach, and grim can be taken away later by removing its link.
  for (const char* program : {"swaymsg", "wtype", "grim"})
    std::filesystem::create_symlink(*find_program(program), bin / program);
  TempDir root;
  ProcessOptions options;
  options.env = {{"QUIBOS_HOME", root.path().string()},
                 {"XDG_SESSION_TYPE", "wayland"},
                 {"XDG_CURRENT_DESKTOP", "sway"},
                 {"WAYLAND_DISPLAY", "wayland-1"},
                 {"XDG_RUNTIME_DIR", run.string()},
                 {"SWAYSOCK", socket.string()},
                 {"DISPLAY", std::nullopt},
                 {"PATH", bin.path().string()}};
  // Four commands to one process, one a line, so the later ones use the connection that the first
  // one made. Each must give one line of reply, hence the four replies expected below.
  options.input = "@connect\n@windows\n@focus {\"id\": \"" + unfocused->id + "\"}\n@windows\n";
  const ProcessResult result = run_process({std::string(QUIB_BUILD_DIR) + "/quib-cmd"}, options);
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  std::vector<json> replies;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) replies.push_back(json::parse(line));
  ASSERT_EQ(replies.size(), 4u) << result.out;
  // Follows from the links above: wtype gives the keyboard and swaymsg the windows, while without
  // wlrctl there is no pointer.
  const json capabilities = {{"pointer", false},
                             {"keyboard", true},
                             {"windows", true},
                             {"pointerPosition", false},
                             {"pressHold", false}};
  EXPECT_EQ(
      replies[0]["ok"],
      (json{
          {"backend", "wlroots"}, {"label", "wlroots"}, {"capabilities", capabilities}, {"reused", false}}));
  // The list goes through ordered_json into json, which drops the key order, so only the values
  // are compared with Sway's own tree.
  EXPECT_EQ(replies[1]["ok"], json(nlohmann::ordered_json(before)));
  EXPECT_EQ(replies[2], (json{{"ok", nullptr}}));
  const std::vector<WindowInfo> after = tree_windows();
  EXPECT_EQ(replies[3]["ok"], json(nlohmann::ordered_json(after)));
  // Exactly the requested window has the focus now: the others must have lost it, too.
  for (const WindowInfo& window : after) EXPECT_EQ(window.focused, window.id == unfocused->id) << window.id;

  // A capture is grim's own picture, pixel for pixel.
  const auto pixels = [](const std::string& ppm) {
    // Skips the three header lines of a PPM: in "P6\n1 1\n255\n" the position goes to 3, 7 and 11,
    // where the pixel bytes begin.
    std::size_t at = 0;
    for (int line = 0; line < 3 && at != std::string::npos; ++line) at = ppm.find('\n', at) + 1;
    return at == std::string::npos ? std::string() : ppm.substr(at);
  };
  options.input = "@capture {\"ppm\": \"" + (dir / "shot.ppm").string() + "\"}\n";
  const ProcessResult captured = run_process({std::string(QUIB_BUILD_DIR) + "/quib-cmd"}, options);
  ASSERT_EQ(captured.status, 0) << captured.out << captured.err;
  ProcessOptions wayland;
  wayland.env = {{"WAYLAND_DISPLAY", "wayland-1"}, {"XDG_RUNTIME_DIR", run.string()}};
  const ProcessResult grim = run_process({*find_program("grim"), "-t", "ppm", "-"}, wayland);
  ASSERT_EQ(grim.status, 0) << grim.err;
  // Two empty pictures would also be equal, so the comparison below means something only if there
  // are pixels.
  EXPECT_FALSE(pixels(grim.out).empty());
  // Compared inside EXPECT_TRUE so that a difference prints the reply of quib-cmd and not two
  // binary pictures.
  EXPECT_TRUE(pixels(read_file(dir / "shot.ppm")) == pixels(grim.out)) << captured.out;

  // Removes only the link. Connecting must now fail at once with a sentence that names grim,
  // although the other helpers are still there.
  std::filesystem::remove(bin / "grim");
  options.input = "@connect\n";
  const ProcessResult no_grim = run_process({std::string(QUIB_BUILD_DIR) + "/quib-cmd"}, options);
  EXPECT_EQ(no_grim.out,
            "{\"err\":\"Not available on this system: taking screenshots on this desktop needs "
            "\u201cgrim\u201d, which "
            "isn't installed\"}\n");
  // The clients go before the compositor that they are connected to.
  clients.clear();
  sway->stop();
}

}  // namespace
}  // namespace quib::test
