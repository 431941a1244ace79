// Times the X11 window list of 100 windows (Xvfb + openbox), a whole program
// run each (start, connect, list, print), against `wmctrl -lpG`, A B then
// B A, and prints the medians and the ratio ours/reference last.
//
//   bench-x11_windows [ROUNDS]   the benchmark
//   bench-x11_windows --list     one listing on DISPLAY, to standard output
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "bench_files.hpp"
#include "computer/x11.hpp"
#include "x_session.hpp"

namespace {

int list_once() {
  quib::Result<std::unique_ptr<quib::X11Backend>> backend = quib::X11Backend::connect(std::nullopt);
  if (!backend) {
    std::fprintf(stderr, "%s\n", backend.error().display().c_str());
    return 1;
  }
  const quib::Result<std::vector<quib::WindowInfo>> windows = quib::x11_list_windows(**backend);
  if (!windows) {
    std::fprintf(stderr, "%s\n", windows.error().display().c_str());
    return 1;
  }
  std::puts(nlohmann::ordered_json(*windows).dump().c_str());
  return 0;
}

// Windows of a client of its own, named and classed like applications'.
void open_windows(const std::string& display, int count, xcb_connection_t*& c) {
  c = xcb_connect(display.c_str(), nullptr);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  auto* pid_reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 11, "_NET_WM_PID"), nullptr);
  const xcb_atom_t pid_atom = pid_reply->atom;
  std::free(pid_reply);
  for (int i = 0; i < count; ++i) {
    const xcb_window_t w = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, static_cast<std::int16_t>(10 * (i % 50)),
                      static_cast<std::int16_t>(8 * (i / 2)), 320, 240, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, 0, nullptr);
    const std::string title = "Window " + std::to_string(i);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(title.size()), title.data());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, 12,
                        "bench\0Bench\0");
    const std::uint32_t pid = 1000 + static_cast<std::uint32_t>(i);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, pid_atom, XCB_ATOM_CARDINAL, 32, 1, &pid);
    xcb_map_window(c, w);
  }
  xcb_flush(c);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--list") return list_once();
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
  const std::string self = "/proc/self/exe";
  char path[4096];
  const ssize_t n = ::readlink(self.c_str(), path, sizeof path - 1);
  if (n <= 0) return 1;
  const std::string program(path, static_cast<std::size_t>(n));

  auto x = quib::test::XSession::start(true);
  if (!x) {
    std::fprintf(stderr, "couldn't start Xvfb and openbox\n");
    return 1;
  }
  x->enter();
  constexpr int kWindows = 100;
  // Openbox publishes its client list a moment after it took the screen.
  for (int i = 0; i < 400; ++i) {
    quib::Result<std::unique_ptr<quib::X11Backend>> backend = quib::X11Backend::connect(x->display());
    if (backend && quib::x11_list_windows(**backend)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  xcb_connection_t* client = nullptr;
  open_windows(x->display(), kWindows, client);
  // Until openbox manages every window.
  bool ready = false;
  for (int i = 0; i < 400 && !ready; ++i) {
    quib::Result<std::unique_ptr<quib::X11Backend>> backend = quib::X11Backend::connect(x->display());
    if (backend) {
      const auto windows = quib::x11_list_windows(**backend);
      ready = windows && windows->size() == kWindows;
    }
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  if (!ready) {
    std::fprintf(stderr, "openbox didn't list %d windows\n", kWindows);
    xcb_disconnect(client);
    return 1;
  }
  // One unmeasured run each.
  quib::bench::time_program({program, "--list"});
  quib::bench::time_program({"wmctrl", "-lpG"});
  std::printf("windows=%d rounds=%d\n", kWindows, rounds);
  const bool done = quib::bench::compare(
      rounds, "wmctrl",
      [&] {
        return quib::bench::time_program({program, "--list"});
      },
      [&] {
        return quib::bench::time_program({"wmctrl", "-lpG"});
      });
  xcb_disconnect(client);
  return done ? 0 : 1;
}
