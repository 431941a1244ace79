/*
 * Takes one picture of the whole desktop and works out the scale that links it to the smaller
 * picture Claude is shown. capture_screenshot gets the image from grab, derives the geometry from
 * its size and writes both into the ComputerContext. shot_to_screen and screen_to_shot convert
 * coordinates with that scale, so a capture has to come first for the numbers to fit the screen. A
 * portal picture takes a longer path: its URI is decoded to a file path, and the file is read
 * under a size limit, removed and decoded as a PNG.
 */
#include "computer/capture.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <limits>

#include "base/logging.hpp"
#include "computer/connection.hpp"
#include "posix/fd.hpp"

namespace quib {

namespace {

constexpr std::string_view kPortalTarget = "quib_core::computer::portal";
constexpr std::size_t kPortalFileLimit = 64u << 20;

// NaN is handled first because clamp would let it through, and converting it to an integer is
// undefined. Clamping before the cast covers values out of range in the same way: 3e9 becomes
// 2147483647.
std::int32_t saturate(double value) {
  if (std::isnan(value)) return 0;
  return static_cast<std::int32_t>(std::clamp<double>(
      std::round(value), std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// Shifts the masked bits down and stretches them to 0…255, rounding down. With mask 0x3FF00000 the
// shift is 20 and the maximum 1023, so a field of 512 gives 512 × 255 / 1023 = 127. A zero mask
// yields 0; its shift is forced to 0 because countr_zero would return 32, too far for a 32-bit
// shift, and the maximum of 1 avoids dividing by zero.
std::uint8_t channel(std::uint32_t value, std::uint32_t mask) {
  const int shift = mask == 0 ? 0 : std::countr_zero(mask);
  const std::uint32_t maximum = std::max<std::uint32_t>(1, mask >> shift);
  return static_cast<std::uint8_t>(((value & mask) >> shift) * 255u / maximum);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Tries the back ends in turn; the connection holds at most one, so the order doesn't change the
// result. When none is held, the error carries the NoDesktop reason if there is one.
Result<std::shared_ptr<const RgbImage>> grab(DesktopConnection& connection) {
  if (X11Backend* x11 = connection.x11()) return std::make_shared<const RgbImage>(TRY(x11_capture(*x11)));
  if (WlrootsTools* tools = connection.wlroots()) {
    const std::filesystem::path grim = TRY(require_program(tools->grim, "grim", "Taking screenshots"));
    const std::string png = TRY(run_program(grim, {"-t", "png", "-"}, tools->limits));
    return std::make_shared<const RgbImage>(
        TRY(decode_png_screenshot(std::span(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()))));
  }
  // The portal steps depend on each other: bus, URI, path, bytes, image. The file is already
  // consumed when decoding starts, so a PNG that fails to decode isn't left behind for a second
  // try.
  if (PortalSession* session = connection.portal()) {
    const glib::Ref<GDBusConnection> bus = TRY(portal_bus());
    const std::string uri = TRY(portal_screenshot_uri(bus.get()));
    const std::string path = TRY(portal_screenshot_path(uri));
    const std::vector<std::uint8_t> bytes = TRY(take_portal_screenshot_file(path));
    auto image = std::make_shared<const RgbImage>(TRY(decode_png_screenshot(bytes)));
    // The session learns the desktop's size from the decoded picture, so it is set anew on every
    // portal capture.
    session->set_desktop_size({image->width, image->height});
    return image;
  }
  const auto* none = std::get_if<NoDesktop>(&connection.value);
  return fail(CoreError::unavailable(none ? none->reason : "no desktop connection"));
}

}  // namespace

// At a scale of 0.7447, screenshot x 1429 becomes 1429 / 0.7447 = 1918.9, so screen pixel 1919;
// screen_to_shot turns 1919 back into 1429. Shrinking merges neighbouring screen pixels, so not
// every screen pixel survives the round trip.
std::int32_t shot_to_screen(double value, double scale) {
  return saturate(value / scale);
}

std::int32_t screen_to_shot(double pixel, double scale) {
  return saturate(pixel * scale);
}

ShotGeometry screenshot_geometry(std::uint32_t w, std::uint32_t h) {
  // The area limit applies to both sides at once, hence the square root. For 1920×1080, a is about
  // 0.7447 and b is 1568 / 1920 = 0.8167; the smaller one wins and the sizes become 1429×804.
  const double a = std::sqrt(1'150'000.0 / (static_cast<double>(w) * static_cast<double>(h)));
  const double b = 1568.0 / std::max(w, h);
  double scale = std::isnan(a) ? b : std::min(a, b);
  scale = std::min(scale, 1.0);
  const auto side = [scale](std::uint32_t length) {
    const double down =
        std::clamp<double>(std::floor(length * scale), 0, std::numeric_limits<std::uint32_t>::max());
    // A very thin screen could round down to nothing: 10000×1 has scale 0.1568, which floors the
    // height to 0, so it is raised to 1.
    return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(down));
  };
  return {scale, side(w), side(h)};
}

Result<RgbImage> x11_pixels_to_rgb(std::span<const std::uint8_t> data, std::uint32_t width,
                                   std::uint32_t height, const X11PixelFormat& format) {
  const unsigned bpp = format.bits_per_pixel;
  if (bpp != 24 && bpp != 32)
    return fail(
        CoreError::unavailable(fmt::format("{}-bit X displays aren't supported for screenshots", bpp)));
  const std::uint64_t pad = format.scanline_pad;
  // Checked before the stride is computed, which divides by the pad.
  if (pad == 0) return fail(CoreError::unavailable("X11: the image reply is too short"));
  // Rounds the row's bits up to a whole number of pads, then converts to bytes. Five pixels at 24
  // bits with a 32-bit pad are 120 bits, rounded up to 128, so a row takes 16 bytes, the last one
  // padding.
  const std::uint64_t stride = pad * ((bpp * static_cast<std::uint64_t>(width) + pad - 1) / pad) / 8;
  if (static_cast<std::uint64_t>(data.size()) < stride * height)
    return fail(CoreError::unavailable("X11: the image reply is too short"));
  const unsigned bytes_per_pixel = bpp / 8;
  std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * height * 3);
  std::uint8_t* to = out.data();
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* p = data.data() + y * stride;
    for (std::uint32_t x = 0; x < width; ++x, p += bytes_per_pixel, to += 3) {
      std::uint32_t value;
      if (bytes_per_pixel == 4) {
        value = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
        // The bytes were assembled least significant first, whatever the host's own order, so a
        // reply in the other order needs exactly one swap before the masks apply.
        if (format.msb_first) value = std::byteswap(value);
      } else if (format.msb_first) {
        value = static_cast<std::uint32_t>(p[0]) << 16 | static_cast<std::uint32_t>(p[1]) << 8 | p[2];
      } else {
        value = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                static_cast<std::uint32_t>(p[2]) << 16;
      }
      to[0] = channel(value, format.red_mask);
      to[1] = channel(value, format.green_mask);
      to[2] = channel(value, format.blue_mask);
    }
  }
  return rgb_image_from_raw(width, height, std::move(out));
}

Result<std::string> portal_screenshot_path(std::string_view uri) {
  const CoreError unexpected =
      CoreError::unavailable("the screenshot portal returned an unexpected location");
  if (!uri.starts_with("file://")) return fail(unexpected);
  uri.remove_prefix(7);
  if (uri.size() >= 9 && uri.starts_with("localhost")) uri.remove_prefix(9);
  if (uri.empty() || uri[0] != '/') return fail(unexpected);
  std::string path;
  path.reserve(uri.size());
  for (std::size_t i = 0; i < uri.size(); ++i) {
    // A percent sign without two hex digits after it, such as a trailing "%2", is kept literally
    // instead of failing.
    if (uri[i] == '%' && i + 2 < uri.size() && hex_digit(uri[i + 1]) >= 0 && hex_digit(uri[i + 2]) >= 0) {
      path.push_back(static_cast<char>(hex_digit(uri[i + 1]) * 16 + hex_digit(uri[i + 2])));
      i += 2;
    } else {
      path.push_back(uri[i]);
    }
  }
  return path;
}

Result<std::vector<std::uint8_t>> take_portal_screenshot_file(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from waiting on a FIFO with no writer, and O_NOCTTY keeps a terminal
  // from becoming the controlling one. The type is then checked on the descriptor, so it describes
  // the very file that was opened.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd) return fail(CoreError::io_errno(errno));
  struct stat read_stat {};
  if (::fstat(fd.get(), &read_stat) != 0) return fail(CoreError::io_errno(errno));
  if (!S_ISREG(read_stat.st_mode))
    return fail(CoreError::io(IoError::custom("the screenshot portal's file isn't a regular file")));
  if (static_cast<std::uint64_t>(read_stat.st_size) > kPortalFileLimit)
    return fail(CoreError::io(IoError::custom("the screenshot portal's file is larger than 64 MiB")));
  std::vector<std::uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(read_stat.st_size));
  std::uint8_t buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(CoreError::io_errno(errno));
    if (n == 0) break;
    // Counted again while reading, since the file can grow after fstat reported its size.
    if (bytes.size() + static_cast<std::size_t>(n) > kPortalFileLimit)
      return fail(CoreError::io(IoError::custom("the screenshot portal's file is larger than 64 MiB")));
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  // Removed only while the path still names the file that was read.
  struct stat now {};
  // lstat doesn't follow links, so a symbolic link put at the path shows its own inode and fails
  // the comparison. The bytes are already in memory, so trouble here doesn't spoil the capture.
  if (::lstat(path.c_str(), &now) != 0) {
    log::warn(kPortalTarget, "couldn't remove the portal's screenshot file: {}",
              IoError::from_errno(errno).text());
  } else if (now.st_dev != read_stat.st_dev || now.st_ino != read_stat.st_ino) {
    log::warn(kPortalTarget, "couldn't remove the portal's screenshot file: {}",
              "the path names another file now");
  } else if (::unlink(path.c_str()) != 0) {
    log::warn(kPortalTarget, "couldn't remove the portal's screenshot file: {}",
              IoError::from_errno(errno).text());
  }
  return bytes;
}

Result<Capture> capture_screenshot(ComputerContext& context) {
  if (!context.connection) return fail(CoreError::unavailable("no desktop connection"));
  std::shared_ptr<const RgbImage> image = TRY(grab(*context.connection));
  const ShotGeometry geometry = screenshot_geometry(image->width, image->height);
  // Everything that can fail has run by now, so these assignments can't leave the scale of one
  // picture beside the sizes of another.
  context.scale = geometry.scale;
  context.screen_width = image->width;
  context.screen_height = image->height;
  context.shot_width = geometry.width;
  context.shot_height = geometry.height;
  context.last_screenshot = image;
  return Capture{image, image->width, image->height};
}

}  // namespace quib
