// The X11 back end: one client connection to the X server of a computer
// task, which injects pointer and keyboard events through the XTEST
// extension, reads the pointer position, and lists and activates windows
// through the window manager's EWMH properties.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "computer/imaging.hpp"
#include "computer/windows.hpp"

struct xcb_connection_t;

namespace quib {

// Core event types for xtest_fake_input.
inline constexpr std::uint8_t kKeyPress = 2;
inline constexpr std::uint8_t kKeyRelease = 3;
inline constexpr std::uint8_t kButtonPress = 4;
inline constexpr std::uint8_t kButtonRelease = 5;
inline constexpr std::uint8_t kMotionNotify = 6;

class X11Backend {
 public:
  // Connects to the display (the library's default when absent); the server
  // must offer XTEST.
  static Result<std::unique_ptr<X11Backend>> connect(const std::optional<std::string>& display);

  // Gives back a borrowed keycode, then closes the connection.
  ~X11Backend();
  X11Backend(const X11Backend&) = delete;
  X11Backend& operator=(const X11Backend&) = delete;

  xcb_connection_t* connection() const { return connection_; }
  std::uint32_t root() const { return root_; }
  std::uint16_t width() const { return width_; }
  std::uint16_t height() const { return height_; }

  // The atom of a name, interned once per connection.
  Result<std::uint32_t> atom(std::string_view name);
  // The connection has failed for good (the server went away).
  bool broken() const;

 private:
  friend Result<std::pair<std::uint8_t, bool>> keycode_for_keysym(X11Backend&, std::uint32_t);
  friend void restore_spare_keycode(X11Backend&);

  X11Backend(xcb_connection_t* connection, std::uint32_t root, std::uint16_t width, std::uint16_t height)
      : connection_(connection), root_(root), width_(width), height_(height) {}

  xcb_connection_t* connection_;
  std::uint32_t root_;
  std::uint16_t width_, height_;
  std::mutex atoms_mutex_;
  std::map<std::string, std::uint32_t, std::less<>> atoms_;
  std::mutex spare_mutex_;
  bool borrowed_ = false;
  std::uint8_t spare_keycode_ = 0;
};

Result<std::vector<WindowInfo>> x11_list_windows(X11Backend& backend);
// Sends one XTEST FakeInput; x and y are root coordinates for motion.
Result<void> xtest_fake_input(X11Backend& backend, std::uint8_t type, std::uint8_t detail, std::int16_t x,
                              std::int16_t y);
// One round trip: everything sent before has been processed.
Result<void> x11_sync(X11Backend& backend);
// The keycode that types the keysym and whether Shift is needed; a keysym
// the keyboard lacks borrows a keycode without keysyms until
// restore_spare_keycode.
Result<std::pair<std::uint8_t, bool>> keycode_for_keysym(X11Backend& backend, std::uint32_t keysym);
void restore_spare_keycode(X11Backend& backend);
std::optional<std::pair<std::int32_t, std::int32_t>> query_pointer(X11Backend& backend);
// dx steps to the right, dy steps down, at most 50 clicks each, vertical
// first, one click every `pause`.
Result<void> x11_scroll(X11Backend& backend, std::int32_t dx, std::int32_t dy);
Result<void> x11_focus_window(X11Backend& backend, std::string_view id);
// The whole screen through GetImage, its size read again (GetGeometry of
// the root) for every capture, so a new resolution never breaks it.
Result<RgbImage> x11_capture(X11Backend& backend);

// Gives the borrowed keycode back when the scope ends, on every path.
class SpareKeycodeGuard {
 public:
  explicit SpareKeycodeGuard(X11Backend& backend) : backend_(backend) {}
  ~SpareKeycodeGuard() { restore_spare_keycode(backend_); }
  SpareKeycodeGuard(const SpareKeycodeGuard&) = delete;
  SpareKeycodeGuard& operator=(const SpareKeycodeGuard&) = delete;

 private:
  X11Backend& backend_;
};

}  // namespace quib
