/*
 * Tests how pointer, button and key requests reach each kind of desktop connection. Two tests call
 * the pure mapping functions, from a screen point to a stream and from a keysym to wtype
 * arguments. The wlroots tests put shell scripts in place of the helper programs and read back the
 * arguments these logged. The last test drives a real X server under Xvfb and is skipped where
 * that or xmodmap is missing. Where a test inspects a backend after handing it to a connection, it
 * keeps a raw pointer, which is valid only while that connection lives.
 */
#include "computer/input.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "computer/connection.hpp"
#include "computer/x11.hpp"
#include "process.hpp"
#include "temp_dir.hpp"
#include "x_session.hpp"

namespace quib::test {
namespace {

using Desktop = std::optional<std::pair<std::uint32_t, std::uint32_t>>;

TEST(PointerInput, PortalPointsLandOnTheStreamThatHoldsThem) {
  const std::vector<StreamRect> one_big{{0, 0, 2560, 1440, 7}};
  const std::vector<StreamRect> side_by_side{{0, 0, 1920, 1080, 7}, {1920, 0, 1920, 1080, 8}};
  // Streams that report no size.
  const std::vector<StreamRect> unsized{{0, 0, 0, 0, 9}, {0, 0, 0, 0, 10}};
  struct Case {
    const char* name;
    std::vector<StreamRect> streams;
    Desktop desktop;
    std::int32_t x, y;
    std::optional<StreamPoint> expected;
  };
  // With a 1280 × 720 desktop over a 2560 × 1440 stream, 640 doubles to 1280. Otherwise the
  // stream's origin is subtracted: 2000 - 1920 = 80 on stream 8. A point outside all streams goes
  // to the one with the nearest centre and is clamped to it, so (3000, 2000) becomes (1080, 1079).
  // Without sizes the first stream is taken, and with no streams there is no point.
  const Case cases[] = {
      {"scaled to the stream", one_big, Desktop{{1280, 720}}, 640, 360, StreamPoint{7, 1280, 720}},
      {"second stream", side_by_side, std::nullopt, 2000, 10, StreamPoint{8, 80, 10}},
      {"beyond the right edge", {{0, 0, 1920, 1080, 7}}, std::nullopt, 5000, 10, StreamPoint{7, 1919, 10}},
      {"nearest centre", side_by_side, std::nullopt, 3000, 2000, StreamPoint{8, 1080, 1079}},
      {"no sizes", unsized, std::nullopt, 100, 2000, StreamPoint{9, 100, 1079}},
      {"no streams", {}, std::nullopt, 1, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(portal_stream_point(c.streams, c.desktop, c.x, c.y), c.expected);
  }
}

TEST(KeyboardInput, WtypeNamesEachKey) {
  struct Case {
    Keysym keysym;
    bool down;
    std::pair<std::string, std::string> expected;
  };
  // Modifiers use -M and -m, other keys -P and -p, with the capital for a press. Left and right
  // modifiers share one name. Keysyms above 0x1000000 carry a Unicode code point, so 0x1000416
  // becomes U0416. A keysym with no name falls back to hexadecimal: 0xFF14 + 0x100 is 0x10014.
  const Case cases[] = {
      {0xFFEB, true, {"-M", "logo"}},
      {0xFFE4, false, {"-m", "ctrl"}},
      {0xFFE2, true, {"-M", "shift"}},
      {0xFFEA, true, {"-M", "alt"}},
      {0xFFC2, true, {"-P", "F5"}},
      {0x1000416, true, {"-P", "U0416"}},
      {0xFF0D, false, {"-p", "return"}},
      {0xFFB3, true, {"-P", "KP_3"}},
      {0x61, true, {"-P", "a"}},
      {0xE9, true, {"-P", "é"}},
      {0x2B, true, {"-P", "plus"}},
      {0x10020AC, true, {"-P", "U20AC"}},
      {0xFE20, true, {"-P", "iso_left_tab"}},
      {0xFF14 + 0x100, true, {"-P", "0x10014"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keysym);
    EXPECT_EQ(wtype_key_args(c.keysym, c.down), c.expected);
  }
}

// A helper program that records its arguments, one run a line.
std::filesystem::path recording_program(const TempDir& dir, const std::string& name, int status = 0) {
  const auto program = dir.path() / name;
  // The script appends to a file named after itself, so several runs add up in order. It prints
  // "failed" to standard error even with status 0; success has to be judged by the exit status
  // alone.
  write_file(program, "#!/bin/sh\necho \"$*\" >> \"$0.calls\"\necho failed >&2\nexit " +
                          std::to_string(status) + "\n");
  ::chmod(program.c_str(), 0755);
  return program;
}

TEST(PointerInput, WlrootsRunsTheHelpersWithTheseArguments) {
  TempDir dir("quib-input");
  auto tools = std::make_unique<WlrootsTools>();
  tools->wlrctl = recording_program(dir, "wlrctl");
  tools->wtype = recording_program(dir, "wtype");
  // Taken before the move, which passes on ownership but leaves the object where it is.
  WlrootsTools* raw = tools.get();
  const DesktopConnection connection{std::move(tools)};

  ASSERT_TRUE(move_pointer(connection, 200, -100));
  EXPECT_EQ(raw->last_pointer(), (ScreenPoint{200, -100}));
  ASSERT_TRUE(press_key(connection, 0xFFE3, true));
  ASSERT_TRUE(press_key(connection, 0xFF0D, false));
  // wlrctl moves the pointer relative to where it is, so a large negative move first pushes it
  // into the top-left corner, and the second move then counts from there. The order of the two
  // lines matters.
  EXPECT_EQ(read_file(dir.path() / "wlrctl.calls"), "pointer move -100000 -100000\npointer move 200 -100\n");
  EXPECT_EQ(read_file(dir.path() / "wtype.calls"), "-M ctrl\n-p return\n");

  // wlrctl has no separate press and release, so holding a button must fail with a reason instead
  // of turning into a click.
  const auto pressed = press_mouse_button(connection, MouseButton::Left, true);
  ASSERT_FALSE(pressed);
  EXPECT_EQ(
      pressed.error().display(),
      "Not available on this system: pressing and holding a mouse button isn't possible on this desktop "
      "(wlrctl can only click)");
}

TEST(PointerInput, FailuresLeaveTheLastPointerAndGiveTheirSentences) {
  TempDir dir("quib-input");
  auto failing = std::make_unique<WlrootsTools>();
  failing->wlrctl = recording_program(dir, "wlrctl", 1);
  WlrootsTools* raw = failing.get();
  const DesktopConnection wlroots{std::move(failing)};
  // No helper paths are set here, which stands for a computer without the programs.
  const DesktopConnection missing{std::make_unique<WlrootsTools>()};
  const DesktopConnection none{NoDesktop{"no desktop session was found"}};
  // Both flags are false: neither pointer nor keyboard control was granted.
  const DesktopConnection portal{std::make_unique<PortalSession>(glib::Ref<GDBusConnection>(), "", "",
                                                                 std::vector<StreamRect>{}, false, false)};
  struct Case {
    const char* name;
    Result<void> result;
    std::string expected;
  };
  // The calls run while this table is built, so by the time of the loop they have all happened and
  // only their results are compared.
  const Case cases[] = {
      {"helper fails", move_pointer(wlroots, 1, 2), "Not available on this system: wlrctl failed: failed"},
      {"no wlrctl", move_pointer(missing, 1, 2),
       "Not available on this system: Moving the pointer needs “wlrctl”, which isn't installed on this "
       "computer"},
      {"no wtype", press_key(missing, 0x61, true),
       "Not available on this system: Pressing keys needs “wtype”, which isn't installed on this computer"},
      {"no desktop", press_key(none, 0x61, true),
       "Not available on this system: no desktop session was found"},
      {"no desktop button", press_mouse_button(none, MouseButton::Right, false),
       "Not available on this system: no desktop session was found"},
      {"pointer not granted", move_pointer(portal, 1, 2),
       "Not available on this system: pointer control wasn't granted in the system dialog"},
      {"keyboard not granted", press_key(portal, 0x61, true),
       "Not available on this system: keyboard control wasn't granted in the system dialog"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.result);
    EXPECT_EQ(c.result.error().display(), c.expected);
  }
  // The failed move to the corner ends the attempt: the second move isn't run, and no position is
  // remembered, since the pointer's real place is unknown.
  EXPECT_EQ(raw->last_pointer(), std::nullopt);
  EXPECT_EQ(read_file(dir.path() / "wlrctl.calls"), "pointer move -100000 -100000\n");
}

// A real X server: the pointer stays on the screen, and a key the keyboard
// lacks is mapped for its press only.
TEST(X11Input, MovesClampedAndGivesBorrowedKeycodesBack) {
  if (!XSession::available() || !find_program("xmodmap")) GTEST_SKIP() << "needs Xvfb and xmodmap";
  const auto x = XSession::start();
  ASSERT_TRUE(x);
  auto backend = quib::X11Backend::connect(x->display());
  ASSERT_TRUE(backend) << backend.error().display();
  quib::X11Backend* raw = backend->get();
  const DesktopConnection connection{std::move(*backend)};
  // Prints the server's whole key table. The session's environment is passed on so that xmodmap
  // asks the test server and not the desktop the tests run on.
  const auto keymap = [&] {
    ProcessOptions options;
    for (const auto& [key, value] : x->env()) options.env[key] = value;
    return run_process({*find_program("xmodmap"), "-pke"}, options).out;
  };
  const std::string before = keymap();

  // Both axes are clamped: -5 becomes 0 and 4000 becomes 1079, the last row of a screen 1080 high.
  ASSERT_TRUE(move_pointer(connection, -5, 4000));
  EXPECT_EQ(query_pointer(*raw), (std::pair<std::int32_t, std::int32_t>{0, 1079}));
  // The euro sign's keysym has no key on this keyboard, so the press has to change the table. The
  // release must restore it exactly, or each such character would use up a keycode.
  ASSERT_TRUE(press_key(connection, 0x10020AC, true));
  EXPECT_NE(keymap(), before);
  ASSERT_TRUE(press_key(connection, 0x10020AC, false));
  EXPECT_EQ(keymap(), before);
  ASSERT_TRUE(press_mouse_button(connection, MouseButton::Right, true));
  ASSERT_TRUE(press_mouse_button(connection, MouseButton::Right, false));
}

}  // namespace
}  // namespace quib::test
