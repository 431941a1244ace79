/*
 * Checks the X11 back end by comparing its answers with those of separate tools: wmctrl, xwininfo,
 * xprop, xmodmap and xev. The cases share one X session started for the whole suite, so a case
 * that opens windows or changes the key map has to undo that before it ends. Windows are created
 * over a second client connection, described by properties, then mapped, and the back end is asked
 * about them once the window manager lists them. Waiting is done by polling against a deadline,
 * because the window manager and xev act on their own time. The last two cases drive the same
 * features through the quib-cmd program and its line protocol.
 */
#include "computer/x11.hpp"

#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <sstream>
#include <thread>

#include "process.hpp"
#include "temp_dir.hpp"
#include "x_session.hpp"

namespace quib::test {
namespace {

using namespace std::chrono_literals;

// Runs a program of the X display; its standard output.
std::string x_tool(const XSession& x, std::vector<std::string> argv) {
  // A program that isn't found keeps its bare name, so the failure message can still say which one
  // it was.
  ProcessOptions options;
  for (const auto& [key, value] : x.env()) options.env[key] = value;
  argv[0] = find_program(argv[0]).value_or(argv[0]);
  const ProcessResult result = run_process(argv, options);
  // EXPECT rather than ASSERT, because ASSERT can't be used in a function that returns a value.
  // After a failure the caller still gets whatever was printed.
  EXPECT_EQ(result.status, 0) << argv[0] << ": " << result.err;
  return result.out;
}

// Stops at the first absent program and stores its name; `missing` is left untouched when all are
// found.
bool have(std::initializer_list<const char*> programs, std::string* missing) {
  for (const char* program : programs)
    if (!find_program(program)) {
      *missing = program;
      return false;
    }
  return true;
}

// Windows of the test's own client connection, with the properties a test
// gives them.
class Windows {
 public:
  explicit Windows(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    // The iterator starts at the first screen, whatever screen number the display name carries.
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
  }
  ~Windows() { xcb_disconnect(c_); }

  // The id is chosen on the client side, so no round trip is needed. The request may wait in the
  // output buffer, and the window stays unmapped, which leaves time to set its properties.
  std::uint32_t open(std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h) {
    const std::uint32_t id = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, id, screen_->root, x, y, w, h, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, 0, nullptr);
    return id;
  }
  // The length comes from the view, not from a terminator, so values with NUL bytes inside arrive
  // whole.
  void text(std::uint32_t window, std::uint32_t property, std::uint32_t type, std::string_view value) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window, property, type, 8,
                        static_cast<std::uint32_t>(value.size()), value.data());
  }
  void cardinal(std::uint32_t window, std::string_view property, std::uint32_t value) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window, atom(property), XCB_ATOM_CARDINAL, 32, 1, &value);
  }
  // Makes a round trip to the server. The 0 argument has the atom created if it doesn't exist yet;
  // a failed request gives 0.
  std::uint32_t atom(std::string_view name) {
    auto* reply = xcb_intern_atom_reply(
        c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr);
    const std::uint32_t atom = reply ? reply->atom : 0;
    // xcb hands the reply over to the caller; freeing null after a failure is harmless.
    std::free(reply);
    return atom;
  }
  // The flush also sends the create and property requests queued before it. The server handles
  // them in order, so the properties are in place when the window manager learns of the window.
  void map(std::uint32_t window) {
    xcb_map_window(c_, window);
    xcb_flush(c_);
  }
  void destroy(std::uint32_t window) {
    xcb_destroy_window(c_, window);
    xcb_flush(c_);
  }

 private:
  xcb_connection_t* c_;
  // Points into the setup data of the connection, so it is valid only until the disconnect.
  xcb_screen_t* screen_;
};

// The ids wmctrl lists; none while it fails (it gives up on a window that
// goes away while it reads the list).
std::optional<std::vector<std::uint32_t>> wmctrl_ids(const XSession& x) {
  ProcessOptions options;
  for (const auto& [key, value] : x.env()) options.env[key] = value;
  const ProcessResult result = run_process({find_program("wmctrl").value_or("wmctrl"), "-l"}, options);
  // A failure must not look like an empty list, or waiting for zero windows would end too early.
  if (result.status != 0) return std::nullopt;
  std::vector<std::uint32_t> ids;
  std::istringstream lines(result.out);
  // The id is the text before the first space: "0x01400003  0 host title" gives 0x1400003. Base 16
  // accepts the 0x prefix.
  for (std::string line; std::getline(lines, line);)
    ids.push_back(static_cast<std::uint32_t>(std::stoul(line.substr(0, line.find(' ')), nullptr, 16)));
  return ids;
}

// Waits, on a clock, until the window manager lists `count` windows.
void wait_for_windows(const XSession& x, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto ids = wmctrl_ids(x);
    // The count must match exactly, so a window left over from an earlier case makes this wait run
    // out.
    if (ids && ids->size() == count) return;
    std::this_thread::sleep_for(25ms);
  }
  // Not fatal: the calling test goes on and may report further failures.
  ADD_FAILURE() << "the window manager never listed " << count << " windows";
}

// Lower case and without padding, as in "0x1400003" for 20971523. Tests compare window ids with
// this text directly, so the form matters.
std::string id_text(std::uint32_t id) {
  return "0x" + (std::ostringstream() << std::hex << id).str();
}

class X11Backend : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string missing;
    // Leaves `x_` null when something is needed and absent; SetUp turns that into a skip of each
    // case.
    if (!XSession::available() ||
        !have({"openbox", "wmctrl", "xwininfo", "xprop", "xmodmap", "xev", "stdbuf"}, &missing))
      return;
    // Started once it manages windows, so the cases can map theirs at once.
    x_ = XSession::start(true).release();
  }
  static void TearDownTestSuite() {
    delete x_;
    x_ = nullptr;
  }
  void SetUp() override {
    std::string missing;
    // The name in the message stays empty when the listed programs are there but the session
    // isn't.
    if (!x_ || !have({"openbox", "wmctrl", "xwininfo", "xprop", "xmodmap", "xev", "stdbuf"}, &missing))
      GTEST_SKIP() << "needs Xvfb, openbox, wmctrl, xwininfo, xprop, xmodmap, xev and stdbuf (missing: "
                   << missing << ")";
  }

  // Returns null after recording the failure, so callers assert on the pointer before they use it.
  std::unique_ptr<quib::X11Backend> connect() {
    Result<std::unique_ptr<quib::X11Backend>> backend = quib::X11Backend::connect(x_->display());
    EXPECT_TRUE(backend) << backend.error().display();
    return backend ? std::move(*backend) : nullptr;
  }

  // Owned by the suite from set-up to tear-down; null means the cases are skipped.
  static XSession* x_;
};
XSession* X11Backend::x_ = nullptr;

TEST_F(X11Backend, WindowListAgreesWithTheWindowManagerAndTheServer) {
  Windows windows(x_->display());
  const std::uint32_t wm_name_only = windows.open(100, 120, 300, 200);
  windows.text(wm_name_only, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, "Only WM_NAME");
  // The explicit length keeps both NULs: 5 + 1 + 5 + 1 = 12 bytes. WM_CLASS holds the instance and
  // then the class, and the class "XTerm" is what the back end should report as the app.
  windows.text(wm_name_only, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, std::string_view("xterm\0XTerm\0", 12));
  windows.cardinal(wm_name_only, "_NET_WM_PID", 4242);
  const std::uint32_t utf8 = windows.open(400, 300, 250, 150);
  // The byte ff is never valid in UTF-8, so the title should come back with U+FFFD in its place.
  // This property must also win over the WM_NAME set next.
  windows.text(utf8, windows.atom("_NET_WM_NAME"), windows.atom("UTF8_STRING"), "Caf\xc3\xa9 \xff");
  windows.text(utf8, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, "ignored");
  // Only an instance name and no class, so no app is expected.
  windows.text(utf8, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, std::string_view("xterm\0", 6));
  const std::uint32_t unterminated = windows.open(700, 50, 120, 90);
  // Two empty parts come first and no NUL ends the last: 1 + 1 + 4 + 1 + 3 = 10 bytes. "Cls"
  // should still be found as the class.
  windows.text(unterminated, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, std::string_view("\0\0inst\0Cls", 10));
  for (std::uint32_t w : {wm_name_only, utf8, unterminated}) windows.map(w);
  wait_for_windows(*x_, 3);

  auto backend = connect();
  ASSERT_TRUE(backend);
  const Result<std::vector<WindowInfo>> listed = x11_list_windows(*backend);
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->size(), 3u);

  // wmctrl -lp: id, desktop, pid, host, title.
  std::istringstream lines(x_tool(*x_, {"wmctrl", "-lp"}));
  // Entries are compared by position, so the back end must also keep the order wmctrl shows.
  std::size_t i = 0;
  for (std::string line; std::getline(lines, line); ++i) {
    SCOPED_TRACE(line);
    ASSERT_LT(i, listed->size());
    const WindowInfo& window = (*listed)[i];
    std::istringstream fields(line);
    std::string id, desktop, pid;
    fields >> id >> desktop >> pid;
    // Compared as numbers, because wmctrl pads its ids with zeros and the back end doesn't.
    EXPECT_EQ(std::stoul(window.id, nullptr, 16), std::stoul(id, nullptr, 16));
    // wmctrl prints 0 for a window without a process id, where the back end gives no value.
    EXPECT_EQ(window.pid ? std::to_string(*window.pid) : "0", pid);
    // xwininfo: the window's place on the screen and its size.
    const std::string info = x_tool(*x_, {"xwininfo", "-id", window.id});
    // Takes the first number after the label; the sign is allowed because a position can lie left
    // of or above the screen.
    const auto number = [&](const char* label) {
      std::smatch m;
      EXPECT_TRUE(std::regex_search(info, m, std::regex(std::string(label) + ":\\s+(-?\\d+)"))) << label;
      return std::stol(m[1]);
    };
    EXPECT_EQ(window.x, number("Absolute upper-left X"));
    EXPECT_EQ(window.y, number("Absolute upper-left Y"));
    EXPECT_EQ(window.width, number("Width"));
    EXPECT_EQ(window.height, number("Height"));
  }
  // Catches the case where wmctrl printed fewer lines than the back end listed.
  EXPECT_EQ(i, listed->size());

  struct Expect {
    std::uint32_t id;
    const char* title;
    std::optional<std::string> app;
    std::optional<std::uint32_t> pid;
  };
  const Expect expected[] = {
      {wm_name_only, "Only WM_NAME", "XTerm", 4242},
      {utf8, "Caf\xc3\xa9 \xef\xbf\xbd", std::nullopt, std::nullopt},
      {unterminated, "", "Cls", std::nullopt},
  };
  for (const Expect& e : expected) {
    SCOPED_TRACE(e.title);
    // Looked up by id, because the order in which the window manager lists the three isn't fixed
    // here.
    const auto it = std::find_if(listed->begin(), listed->end(),
                                 [&](const WindowInfo& w) { return w.id == id_text(e.id); });
    ASSERT_NE(it, listed->end());
    EXPECT_EQ(it->title, e.title);
    EXPECT_EQ(it->app, e.app);
    EXPECT_EQ(it->pid, e.pid);
    EXPECT_FALSE(it->hidden);
  }
  for (std::uint32_t w : {wm_name_only, utf8, unterminated}) windows.destroy(w);
  wait_for_windows(*x_, 0);
}

TEST_F(X11Backend, FocusTakesHexIdsAndRefusesOthers) {
  Windows windows(x_->display());
  const std::uint32_t first = windows.open(0, 0, 200, 200);
  const std::uint32_t second = windows.open(300, 0, 200, 200);
  windows.map(first);
  windows.map(second);
  wait_for_windows(*x_, 2);
  auto backend = connect();
  ASSERT_TRUE(backend);

  // The window manager activates the window a moment after the request; a
  // loaded machine may take seconds to run the window manager and xprop.
  const auto active = [&](std::uint32_t expected) {
    // Zero is no window's id, so the property is read at least once. The last value seen is
    // returned, and a timeout then shows which window was active instead.
    unsigned long id = 0;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (id != expected && std::chrono::steady_clock::now() < deadline) {
      // "_NET_ACTIVE_WINDOW(WINDOW): window id # 0x…", or "… not found." before
      // the window manager first sets it.
      const std::string out = x_tool(*x_, {"xprop", "-root", "_NET_ACTIVE_WINDOW"});
      // For "window id # 0x1400003" the number is parsed from just after the '#'; strtoul skips
      // the space and takes the 0x prefix.
      const std::size_t hash = out.rfind('#');
      id = hash == std::string::npos ? 0 : std::strtoul(out.c_str() + hash + 1, nullptr, 16);
      if (id != expected) std::this_thread::sleep_for(25ms);
    }
    return id;
  };
  std::string upper = id_text(first);
  // Starts after "0x", so the prefix stays in lower case and only the digits change.
  std::transform(upper.begin() + 2, upper.end(), upper.begin() + 2, ::toupper);
  struct Case {
    std::string id;
    std::uint32_t window;
  };
  // The prefix appears once, not at all and twice. The targets alternate, so in the later cases a
  // request that did nothing would leave the wrong window active.
  const Case cases[] = {
      {upper, first}, {id_text(second).substr(2), second}, {"0x0x" + id_text(first).substr(2), first}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_TRUE(x11_focus_window(*backend, c.id));
    EXPECT_EQ(active(c.window), c.window);
  }
  // Words, nothing at all, a prefix or sign without digits, a value of 33 bits that no window id
  // can hold, and digits followed by a stray letter.
  for (const char* id : {"window 5", "", "0x", "+", "0x1ffffffff", "12g"}) {
    SCOPED_TRACE(id);
    const Result<void> refused = x11_focus_window(*backend, id);
    ASSERT_FALSE(refused);
    // The sentence repeats the id as given, so the empty one leaves a trailing space.
    EXPECT_EQ(refused.error(), CoreError::plain(std::string("unknown window id ") + id));
  }
  windows.destroy(first);
  windows.destroy(second);
  wait_for_windows(*x_, 0);
}

TEST_F(X11Backend, ScrollingUpThreeStepsClicksButtonFourThreeTimes) {
  TempDir dir;
  const std::filesystem::path log = dir / "xev.log";
  // stdbuf makes xev write line by line; into a file it would otherwise hold output back until a
  // block fills. The exec replaces the shell, so stopping the child reaches the program itself.
  auto xev = Child::start(
      {"sh", "-c", "exec stdbuf -oL xev -geometry 400x400+0+0 -event button > '" + log.string() + "'"},
      x_->env());
  ASSERT_TRUE(xev);
  // xev selects the button events as it creates its window, before mapping it.
  wait_for_windows(*x_, 1);
  auto backend = connect();
  ASSERT_TRUE(backend);
  // The pointer over xev's window.
  const Result<std::vector<WindowInfo>> listed = x11_list_windows(*backend);
  ASSERT_TRUE(listed);
  // xev's window is the only one listed after the wait, so the front entry is it.
  const WindowInfo& window = listed->front();
  ASSERT_TRUE(xtest_fake_input(*backend, kMotionNotify, 0, static_cast<std::int16_t>(window.x + 100),
                               static_cast<std::int16_t>(window.y + 100)));
  // The sync makes sure the server has handled the motion before the pointer is queried.
  ASSERT_TRUE(x11_sync(*backend));
  const auto pointer = query_pointer(*backend);
  ASSERT_TRUE(pointer);
  EXPECT_EQ(*pointer, (std::pair<std::int32_t, std::int32_t>{window.x + 100, window.y + 100}));

  ASSERT_TRUE(x11_scroll(*backend, 0, -3));
  // A click of button 1 after the scroll marks the end: once xev printed its
  // release, every event of the scroll is in the log too.
  ASSERT_TRUE(xtest_fake_input(*backend, kButtonPress, 1, 0, 0));
  ASSERT_TRUE(xtest_fake_input(*backend, kButtonRelease, 1, 0, 0));
  ASSERT_TRUE(x11_sync(*backend));
  // [^] also matches line breaks, which a dot doesn't, and xev spreads an event over several
  // lines. The comma keeps button 10 and up from matching.
  const std::regex marker("ButtonRelease event[^]*?button 1,");
  std::string events;
  for (const auto deadline = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
    // The whole log is read again each round. If time runs out, the comparison below fails and
    // prints what was there.
    events = read_file(log);
    if (std::regex_search(events, marker)) break;
  }
  const std::regex press("ButtonPress event[^]*?button (\\d+)");
  std::vector<std::string> buttons;
  for (auto it = std::sregex_iterator(events.begin(), events.end(), press); it != std::sregex_iterator();
       ++it)
    buttons.push_back((*it)[1]);
  // Only presses are collected, in log order: three steps up give 4, 4, 4, and the marker click
  // adds the 1.
  EXPECT_EQ(buttons, (std::vector<std::string>{"4", "4", "4", "1"})) << events;
  xev->stop();
  wait_for_windows(*x_, 0);
}

TEST_F(X11Backend, ABorrowedKeycodeIsGivenBackAndAFullMapBorrowsNothing) {
  auto backend = connect();
  ASSERT_TRUE(backend);
  // The full key map as text, one line per keycode, serves as the baseline for the comparisons
  // that follow.
  const std::string before = x_tool(*x_, {"xmodmap", "-pke"});

  // 'a' and 'A' share a keycode: the second column needs Shift.
  const Result<std::pair<std::uint8_t, bool>> lower = keycode_for_keysym(*backend, 0x61);
  const Result<std::pair<std::uint8_t, bool>> upper = keycode_for_keysym(*backend, 0x41);
  ASSERT_TRUE(lower && upper);
  EXPECT_FALSE(lower->second);
  EXPECT_TRUE(upper->second);
  EXPECT_EQ(lower->first, upper->first);

  // Nothing borrowed: restoring sends nothing.
  restore_spare_keycode(*backend);
  EXPECT_EQ(x_tool(*x_, {"xmodmap", "-pke"}), before);

  // The euro sign has no key: a spare keycode carries it until restored.
  const Result<std::pair<std::uint8_t, bool>> euro = keycode_for_keysym(*backend, 0x10020AC);
  ASSERT_TRUE(euro) << euro.error().display();
  EXPECT_FALSE(euro->second);
  const std::string borrowed = x_tool(*x_, {"xmodmap", "-pke"});
  // xmodmap pads keycodes with spaces, hence the " +". The euro sign directly after "=" is the
  // first column, which is why no Shift is needed.
  EXPECT_TRUE(std::regex_search(borrowed, std::regex("keycode +" + std::to_string(euro->first) + " = U20AC")))
      << borrowed;
  restore_spare_keycode(*backend);
  EXPECT_EQ(x_tool(*x_, {"xmodmap", "-pke"}), before);

  // Dropping the back end gives a borrowed keycode back as well.
  ASSERT_TRUE(keycode_for_keysym(*backend, 0x10020AC));
  backend.reset();
  EXPECT_EQ(x_tool(*x_, {"xmodmap", "-pke"}), before);

  // Every keycode taken: nothing to borrow, nothing changed.
  std::vector<std::string> fill = {"xmodmap"};
  std::istringstream lines(before);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line.back() == '=') fill.insert(fill.end(), {"-e", line + " F35"});
  x_tool(*x_, fill);
  const std::string full = x_tool(*x_, {"xmodmap", "-pke"});
  backend = connect();
  ASSERT_TRUE(backend);
  const Result<std::pair<std::uint8_t, bool>> none = keycode_for_keysym(*backend, 0x10020AC);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(),
            "Not available on this system: X11: no free keycode to type this character");
  // Compared with the filled map, not the baseline: the refused request must leave it alone.
  EXPECT_EQ(x_tool(*x_, {"xmodmap", "-pke"}), full);
  // Back to the keyboard as it was for the other tests.
  std::vector<std::string> clear = {"xmodmap"};
  // The same lines unchanged, with nothing after "=", empty those keycodes again.
  std::istringstream again(before);
  for (std::string line; std::getline(again, line);)
    if (!line.empty() && line.back() == '=') clear.insert(clear.end(), {"-e", line});
  x_tool(*x_, clear);
}

TEST_F(X11Backend, ServersWithoutXtestOrAWindowManagerGiveTheirSentences) {
  // Without a window manager nothing publishes the client list.
  auto bare = XSession::start(false);
  ASSERT_TRUE(bare);
  Result<std::unique_ptr<quib::X11Backend>> backend = quib::X11Backend::connect(bare->display());
  ASSERT_TRUE(backend) << backend.error().display();
  const Result<std::vector<WindowInfo>> listed = x11_list_windows(**backend);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().display(),
            "Not available on this system: the window manager doesn't publish a window list");

  auto display_pipe = open_pipe();
  ASSERT_TRUE(display_pipe);
  // With -displayfd the server picks a free display number and writes it to this descriptor once
  // it is ready, so the test needs no fixed number.
  const int fd = display_pipe->write.get();
  auto no_xtest = Child::start(
      {"Xvfb", "-displayfd", std::to_string(fd), "-extension", "XTEST", "-nolisten", "tcp"}, {}, fd);
  // With this copy closed, the read below meets end of file if the server dies, instead of waiting
  // out the 20 seconds.
  display_pipe->write.reset();
  const std::optional<std::string> number = read_line(display_pipe->read.get(), 20s);
  ASSERT_TRUE(number);
  struct Case {
    std::string display;
    std::string sentence;
  };
  // Three different refusals: a server started without XTEST, a screen number the running server
  // doesn't have, and a name with no display number after its last colon.
  const Case cases[] = {
      {":" + *number, "Not available on this system: this X server doesn't offer the XTEST extension"},
      {x_->display() + ".3", "Not available on this system: X11: no screen"},
      {"nonsense:display:", "Not available on this system: X11: the display name couldn't be parsed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display);
    const Result<std::unique_ptr<quib::X11Backend>> refused = quib::X11Backend::connect(c.display);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), c.sentence);
  }
}

// The kept connection as quib-cmd's ops reach it.
TEST_F(X11Backend, TheOpsOfQuibCmdWorkOnTheKeptConnection) {
  Windows windows(x_->display());
  const std::uint32_t window = windows.open(50, 60, 200, 100);
  windows.text(window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, "Kept");
  windows.map(window);
  wait_for_windows(*x_, 1);
  const std::string keyboard = x_tool(*x_, {"xmodmap", "-pke"});

  TempDir root;
  ProcessOptions options;
  for (const auto& [key, value] : x_->env()) options.env[key] = value;
  options.env["QUIBOS_HOME"] = root.path().string();
  options.env["XDG_SESSION_TYPE"] = "x11";
  // Nine commands, each answered by one line in the same order. JSON has no hexadecimal, so
  // 16785580 stands for 0x10020AC, the euro sign.
  options.input = "@connect\n@connect\n@windows\n@focus {\"id\": \"" + id_text(window) +
                  "\"}\n@scroll {\"dx\": 1, \"dy\": 0}\n@pointer\n@keycode {\"keysym\": 16785580}\n@restore\n"
                  "@focus {\"id\": \"window 5\"}\n";
  const ProcessResult run = run_process({std::string(QUIB_BUILD_DIR) + "/quib-cmd"}, options);
  std::vector<nlohmann::json> replies;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) replies.push_back(nlohmann::json::parse(line));
  // Fatal, because the checks below index the replies.
  ASSERT_EQ(replies.size(), 9u) << run.out << run.err;
  EXPECT_EQ(replies[0]["ok"]["backend"], "x11");
  EXPECT_EQ(replies[0]["ok"]["label"], "X11");
  EXPECT_EQ(replies[0]["ok"]["reused"], false);
  // The second @connect must find the connection of the first instead of opening another.
  EXPECT_EQ(replies[1]["ok"]["reused"], true);
  ASSERT_EQ(replies[2]["ok"].size(), 1u) << replies[2];
  EXPECT_EQ(replies[2]["ok"][0]["id"], id_text(window));
  EXPECT_EQ(replies[2]["ok"][0]["title"], "Kept");
  EXPECT_EQ(replies[3], (nlohmann::json{{"ok", nullptr}}));
  EXPECT_EQ(replies[4], (nlohmann::json{{"ok", nullptr}}));
  EXPECT_TRUE(replies[5]["ok"].contains("x")) << replies[5];
  EXPECT_EQ(replies[6]["ok"]["shift"], false) << replies[6];
  EXPECT_EQ(replies[7], (nlohmann::json{{"ok", nullptr}}));
  EXPECT_EQ(replies[8], (nlohmann::json{{"err", "unknown window id window 5"}}));
  // Read after quib-cmd has ended: the borrowed keycode must be free again.
  EXPECT_EQ(x_tool(*x_, {"xmodmap", "-pke"}), keyboard);
  windows.destroy(window);
  wait_for_windows(*x_, 0);
}

// A task context of quib-cmd: its geometry maps Claude's points, and @stop
// reaches an action while it runs.
TEST_F(X11Backend, QuibCmdRunsActionsInATaskAndStopsThem) {
  TempDir root;
  ProcessOptions options;
  for (const auto& [key, value] : x_->env()) options.env[key] = value;
  options.env["QUIBOS_HOME"] = root.path().string();
  options.env["XDG_SESSION_TYPE"] = "x11";
  // The shot is half the screen in each direction, so a point is divided by 0.5: (100, 50) becomes
  // (200, 100), which @pointer should report. The sleep far outlasts the test and has to be ended
  // by @stop.
  options.input =
      "@task {\"conversationId\": \"c0ffee0000004000800000000001\", \"commands\": true, "
      "\"geometry\": {\"scale\": 0.5, \"screen\": [1920, 1080], \"shot\": [960, 540]}}\n"
      "@act {\"action\": \"mouse_move\", \"input\": {\"coordinate\": [100, 50]}}\n@pointer\n"
      "@act {\"action\": \"run_command\", \"input\": {\"command\": \"sleep 300\"}}\n@stop\n";
  const ProcessResult run = run_process({std::string(QUIB_BUILD_DIR) + "/quib-cmd"}, options);
  std::vector<nlohmann::json> replies;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) replies.push_back(nlohmann::json::parse(line));
  const nlohmann::json ok =
      nlohmann::json::parse(R"({"ok":{"content":[{"text":"OK","type":"text"}],"thumb":null}})");
  // The extra braces around the text entry keep "content" an array holding one object.
  const nlohmann::json stopped = {
      {"ok",
       {{"content", {{{"text", "Ended by a signal.\n--- output ---\n\n--- errors ---\n"}, {"type", "text"}}}},
        {"thumb", nullptr}}}};
  // @stop is answered before the action it ends, so its null comes fourth and the result of the
  // stopped command last.
  EXPECT_EQ(replies,
            (std::vector<nlohmann::json>{
                {{"ok", nullptr}}, ok, {{"ok", {{"x", 200}, {"y", 100}}}}, {{"ok", nullptr}}, stopped}))
      << run.out << run.err;
  EXPECT_EQ(run.status, 0);
}

}  // namespace
}  // namespace quib::test
