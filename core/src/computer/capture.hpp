// The screen as a computer task sees it: the task's context with the
// geometry that links the screenshot Claude is shown to the host's screen,
// and one capture of the whole desktop through the connected back end (X11
// GetImage, grim on wlroots, the Screenshot portal).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "computer/imaging.hpp"
#include "computer/tools.hpp"

namespace quib {

struct DesktopConnection;

// The record one computer task carries. Every coordinate Claude sends or
// reads is in screenshot pixels: screen pixel = value ÷ scale, screenshot
// value = pixel × scale, both rounded half away from zero.
struct ComputerContext {
  std::string conversation_id;
  // The conversations folder: the task's screenshots go to
  // <conversation_id>/shots/ under it.
  std::filesystem::path conversations;
  std::shared_ptr<DesktopConnection> connection;
  ComputerSettings settings;
  // Starts an installed application by name; its name, or an error.
  std::function<Result<std::string>(std::string_view)> launcher;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  // Screenshot pixels per screen pixel, at most 1.0; the sizes are 1 and the
  // scale 1.0 until the first capture, which writes them all together.
  double scale = 1.0;
  std::uint32_t screen_width = 1, screen_height = 1;
  std::uint32_t shot_width = 1, shot_height = 1;
  std::shared_ptr<const RgbImage> last_screenshot;
  // Where the executor last put the pointer, in screen pixels.
  std::optional<std::pair<std::int32_t, std::int32_t>> last_pointer;
  // The monotonic clock of run_command's time limit.
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
  // A left_mouse_down not yet let up; the task's end lets it up.
  bool left_button_held = false;
};

// A screenshot value as a screen pixel, and back.
std::int32_t shot_to_screen(double value, double scale);
std::int32_t screen_to_shot(double pixel, double scale);

struct ShotGeometry {
  double scale = 1.0;
  std::uint32_t width = 1, height = 1;
  friend bool operator==(const ShotGeometry&, const ShotGeometry&) = default;
};
// At most about 1.15 million pixels and 1568 along the longer edge, never
// enlarged; the sizes rounded down.
ShotGeometry screenshot_geometry(std::uint32_t width, std::uint32_t height);

// How an X server lays out the pixels of a ZPixmap image.
struct X11PixelFormat {
  std::uint8_t bits_per_pixel = 32;
  std::uint8_t scanline_pad = 32;
  std::uint32_t red_mask = 0xFF0000, green_mask = 0xFF00, blue_mask = 0xFF;
  bool msb_first = false;  // the server's image byte order
};
// The image data of a GetImage reply as RGB: 24 or 32 bits per pixel, rows
// padded to the scanline pad, each channel scaled from its mask to 0…255.
Result<RgbImage> x11_pixels_to_rgb(std::span<const std::uint8_t> data, std::uint32_t width,
                                   std::uint32_t height, const X11PixelFormat& format);

// The file path (bytes) of the Screenshot portal's "file://" answer, or
// Unavailable "the screenshot portal returned an unexpected location".
Result<std::string> portal_screenshot_path(std::string_view uri);
// Reads the portal's screenshot file without following a link: it must be
// a regular file of at most 64 MiB. Then removes it, but only while the path
// still names the file read; a failed removal is logged, never returned.
Result<std::vector<std::uint8_t>> take_portal_screenshot_file(const std::filesystem::path& path);

struct Capture {
  std::shared_ptr<const RgbImage> image;
  std::uint32_t width = 0, height = 0;
};
// One picture of the whole desktop at screen resolution. On success the
// context's geometry and latest screenshot are replaced all at once; a
// failure leaves the context as it was.
Result<Capture> capture_screenshot(ComputerContext& context);

}  // namespace quib
