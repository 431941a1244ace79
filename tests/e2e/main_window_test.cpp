// The real main window on a private X display, driven through WebKitWebDriver:
// title, size, minimum size, maximised on first show, the page's first
// command, a screenshot.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "desktop_run.hpp"
#include "process.hpp"
#include "temp_dir.hpp"

namespace quib::test {
namespace {

using nlohmann::json;

// The visible top-level X window titled exactly "QuibOS".
std::string main_window_id(const XSession& x) {
  // Tries up to 500 times with 20 ms between tries, so the wait lasts at least 10 seconds before
  // the empty string reports failure.
  for (int i = 0; i < 500; ++i) {
    const std::string id = x_tool(x, "xdotool search --onlyvisible --name '^QuibOS$'");
    // A line break inside the answer means several ids matched, and the loop goes on until exactly
    // one window is left to choose.
    if (!id.empty() && id.find('\n') == std::string::npos) return id;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {};
}

// Reads the size from the text of xwininfo. If either number is missing the result is 0 by 0,
// which fails a comparison with a real size.
std::pair<int, int> size_of(const XSession& x, const std::string& id) {
  const std::string info = x_tool(x, "xwininfo -id " + id);
  std::smatch w, h;
  const bool found = std::regex_search(info, w, std::regex(R"(Width: (\d+))")) &&
                     std::regex_search(info, h, std::regex(R"(Height: (\d+))"));
  return found ? std::pair(std::stoi(w[1]), std::stoi(h[1])) : std::pair(0, 0);
}

// x and driver point into the object that run owns, so they are valid only while run lives.
// Returning or moving the struct keeps them good, because the DesktopRun itself stays where it is
// on the heap. Both stay null when the start failed.
struct Running {
  std::unique_ptr<DesktopRun> run;
  XSession* x = nullptr;
  WebDriver* driver = nullptr;
  std::string window;
};

// Uses EXPECT and an early return because GoogleTest's ASSERT macros need a function returning
// void. Callers must therefore check that window is not empty before they touch x or driver: a
// failed start leaves it empty too.
Running start_main_window(bool window_manager) {
  Running r;
  r.run = DesktopRun::start(window_manager);
  EXPECT_NE(r.run, nullptr) << "the X display or WebKitWebDriver did not start";
  if (!r.run) return r;
  EXPECT_FALSE(r.run->open_error().has_value()) << r.run->open_error().value_or("");
  r.x = &r.run->x();
  r.driver = &r.run->driver();
  r.window = main_window_id(*r.x);
  EXPECT_FALSE(r.window.empty()) << "no window titled QuibOS";
  return r;
}

TEST(MainWindow, OpensMaximisedWithItsMinimumSizeAndShowsTheFirstAnswer) {
  QUIB_REQUIRE_E2E_TOOLS();
  Running r = start_main_window(/*window_manager=*/true);
  ASSERT_FALSE(r.window.empty());
  WebDriver& d = *r.driver;

  const std::string hints = x_tool(*r.x, "xprop -id " + r.window + " WM_NORMAL_HINTS");
  EXPECT_NE(hints.find("program specified minimum size: 1024 by 640"), std::string::npos) << hints;
  // Asks the X server afresh on each call, so it can serve as a loop condition. Both directions
  // must be set; a window maximised only in height does not count.
  auto maximized = [&] {
    const std::string state = x_tool(*r.x, "xprop -id " + r.window + " _NET_WM_STATE");
    return state.find("_NET_WM_STATE_MAXIMIZED_VERT") != std::string::npos &&
           state.find("_NET_WM_STATE_MAXIMIZED_HORZ") != std::string::npos;
  };
  EXPECT_TRUE(maximized());
  EXPECT_EQ(d.execute("return document.title"), "QuibOS");
  EXPECT_EQ(d.call("GET", "/url"), "app://localhost/index.html");

  // The page boots on the answer of its first command, boot_status, through to the desktop.
  ASSERT_TRUE(d.wait_for("return document.querySelector('.desktop .dock') !== null", true));
  // The script gets no arguments of its own, so the callback is arguments[0]. A rejected promise
  // also calls it, and the comparison then fails with the error's text instead of waiting for a
  // timeout.
  EXPECT_EQ(d.execute_async("const done = arguments[0];"
                            "window.__quibos.window.isMaximized().then(done, (e) => done(e.message));"),
            true);

  // The page's maximise toggle reaches the window manager both ways.
  EXPECT_EQ(d.execute_async(
                "const done = arguments[0];"
                "window.__quibos.window.toggleMaximize().then(() => done('ok'), (e) => done(e.message));"),
            "ok");
  // The window manager changes the state in its own time, so the property is polled for about 5
  // seconds rather than read once after the promise resolves.
  for (int i = 0; i < 250 && maximized(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(maximized());
  EXPECT_EQ(d.execute_async("const done = arguments[0]; window.__quibos.window.isMaximized().then(done);"),
            false);
  d.execute_async("const done = arguments[0]; window.__quibos.window.toggleMaximize().then(() => done(1));");
  for (int i = 0; i < 250 && !maximized(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(maximized());

  // The resized page paints again before it is photographed.
  d.execute_async(
      "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(1)));");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const json shot = d.call("GET", "/screenshot");
  ASSERT_TRUE(shot.is_string()) << shot.dump();
  const std::string png = base64_decode(shot.get<std::string>());
  // The size check comes before substr, which throws when its start lies past the end. A PNG
  // starts with one non-text byte, so the letters sit at offsets 1 to 3.
  ASSERT_GT(png.size(), 1000u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  std::filesystem::create_directories(std::string(QUIB_BUILD_DIR) + "/e2e");
  std::ofstream(std::string(QUIB_BUILD_DIR) + "/e2e/main-window.png", std::ios::binary) << png;
}

TEST(MainWindow, Is1440By900WithoutAWindowManager) {
  QUIB_REQUIRE_E2E_TOOLS();
  Running r = start_main_window(/*window_manager=*/false);
  ASSERT_FALSE(r.window.empty());
  EXPECT_EQ(size_of(*r.x, r.window), std::pair(1440, 900));
  // The page's viewport equals the X window's size only while nothing else takes room in the
  // window and the page is not zoomed.
  EXPECT_EQ(r.driver->execute("return [window.innerWidth, window.innerHeight]"), json({1440, 900}));
}

TEST(MainWindow, WithoutADisplayTheWindowCannotStart) {
  TempDir dir("quib-no-display");
  std::filesystem::create_directories(dir.path() / "run");
  ProcessOptions options;
  options.env = {{"DISPLAY", std::nullopt},
                 {"WAYLAND_DISPLAY", std::nullopt},
                 {"GDK_BACKEND", "x11"},
                 {"QUIBOS_HOME", (dir.path() / "root").string()},
                 {"XDG_RUNTIME_DIR", (dir.path() / "run").string()}};
  // The program is run directly, since DesktopRun would bring up a display. With GDK_BACKEND set
  // to x11, GDK does not turn to Wayland instead.
  const ProcessResult result = run_process({QUIBOS_E2E_BIN}, options);
  EXPECT_NE(result.status, 0);
  // Compares the whole error output, so even one additional warning line fails the test.
  EXPECT_EQ(result.err, "failed to start the QuibOS window: cannot open the display\n");
}

}  // namespace
}  // namespace quib::test
