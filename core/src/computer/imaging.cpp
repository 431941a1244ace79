/*
 * Turns a PNG screenshot into packed RGB pixels, and RGB pixels into small JPEG thumbnails. A
 * step's thumbnail runs through a marked crop or the whole screen, then the fit into the thumbnail
 * box, then the JPEG encoder. libpng and libjpeg report errors by a long jump, so the code that
 * calls them is split: an inner function holds the jump target and plain data, while its caller
 * owns the buffers and releases them on success and failure alike. Cropping, resizing and marking
 * work on plain memory and rely on images at least one pixel wide and high.
 */
#include "computer/imaging.hpp"

#include <fmt/format.h>
#include <jpeglib.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numbers>

namespace quib {

namespace {

// ---- PNG ----

struct PngRead {
  std::span<const std::uint8_t> data;
  // Bytes already handed to libpng; it stays at or below the size of the data, which the check in
  // png_read_bytes relies on.
  std::size_t offset = 0;
  char message[256] = {};
};

// libpng requires that its error handler does not return, hence the jump back into decode(). The
// text is copied first, cut to 255 characters if longer, into the PngRead of the caller, where it
// can still be read after the jump.
void png_fail(png_structp png, png_const_charp message) {
  auto* read = static_cast<PngRead*>(png_get_error_ptr(png));
  std::snprintf(read->message, sizeof read->message, "%s", message ? message : "unknown error");
  png_longjmp(png, 1);
}

// Replaces the default handler, which would print warnings to stderr.
void png_ignore_warning(png_structp, png_const_charp) {}

// Feeds libpng from memory. Comparing against the remaining bytes avoids an overflow in offset +
// length: with 100 bytes of data and offset 96, a request for 8 finds 4 left and fails instead of
// reading past the end.
void png_read_bytes(png_structp png, png_bytep out, png_size_t length) {
  auto* read = static_cast<PngRead*>(png_get_io_ptr(png));
  if (read->data.size() - read->offset < length) png_error(png, "the data ends early");
  std::memcpy(out, read->data.data() + read->offset, length);
  read->offset += length;
}

// The frame as libpng hands it over after the transforms; filled inside the
// jump scope of decode(), which must hold nothing with a destructor.
struct Frame {
  std::uint32_t width = 0, height = 0;
  int color_type = 0;
  std::size_t row_bytes = 0;
  std::uint8_t* pixels = nullptr;  // malloc'ed, owned by the caller
  // Points at a vector of the caller, so a jump out of decode() doesn't skip its destructor.
  std::vector<png_bytep>* rows = nullptr;
};

// HeaderFailed and FrameFailed tell whether an error came before or after the header was read;
// both are reported with libpng's message, while TooLarge has a text of its own.
enum class Step { Done, HeaderFailed, TooLarge, FrameFailed };

// Runs the whole read with setjmp as its error exit: a png_error raised below, by libpng or by
// this function, lands at the setjmp line and returns a failure step from there. What must outlive
// the jump is stored in frame, which belongs to the caller.
Step decode(png_structp png, png_infop info, Frame& frame) {
  // Volatile because it changes between setjmp and the jump; an ordinary local would have an
  // indeterminate value afterwards.
  volatile bool header_done = false;
  if (setjmp(png_jmpbuf(png))) return header_done ? Step::FrameFailed : Step::HeaderFailed;
  // Limits each side to 16,777,216 pixels; the memory check below bounds the product of the two.
  png_set_user_limits(png, 1u << 24, 1u << 24);
  png_set_chunk_malloc_max(png, kPngMemoryLimit);
  png_read_info(png, info);
  png_set_expand(png);  // palette → RGB(A), grey < 8 bits → 8, tRNS → alpha
  png_set_strip_16(png);
  png_set_interlace_handling(png);
  // Makes the getters below describe the rows after the transforms. A 1-bit grey row of 100 pixels
  // takes 13 bytes in the file but 100 once expanded, and the buffer must have the larger size.
  png_read_update_info(png, info);
  header_done = true;
  frame.width = png_get_image_width(png, info);
  frame.height = png_get_image_height(png, info);
  frame.color_type = png_get_color_type(png, info);
  frame.row_bytes = png_get_rowbytes(png, info);
  // Dividing first proves that the product on the next lines can't overflow.
  if (frame.width == 0 || frame.height == 0 || frame.row_bytes == 0 ||
      frame.row_bytes > std::numeric_limits<std::size_t>::max() / frame.height)
    return Step::TooLarge;
  // The limit itself is allowed: 4096x4096 with four channels is exactly 64 MiB and passes,
  // 5120x4096 needs 80 MiB and fails.
  if (frame.row_bytes * frame.height > kPngMemoryLimit) png_error(png, "the image needs more than 64 MiB");
  // Stored in frame at once, so the caller can free it even if a later read jumps out.
  frame.pixels = static_cast<std::uint8_t*>(std::malloc(frame.row_bytes * frame.height));
  if (!frame.pixels) png_error(png, "out of memory");
  frame.rows->resize(frame.height);
  for (std::uint32_t y = 0; y < frame.height; ++y) (*frame.rows)[y] = frame.pixels + y * frame.row_bytes;
  png_read_image(png, frame.rows->data());
  // Reads on to the end chunk, so a file cut off after its pixel data is still an error.
  png_read_end(png, nullptr);
  return Step::Done;
}

// ---- JPEG ----

struct JpegError {
  // Must stay the first member: libjpeg hands back a pointer to it, and jpeg_fail casts that
  // pointer to the whole JpegError.
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = {};
};

// Replaces libjpeg's default error exit, which would end the process. The message is formatted
// before the jump, while the error state is still at hand.
void jpeg_fail(j_common_ptr info) {
  auto* error = reinterpret_cast<JpegError*>(info->err);
  info->err->format_message(info, error->message);
  std::longjmp(error->jump, 1);
}

void jpeg_silent(j_common_ptr, int) {}

// Compresses inside the jump scope; nothing here has a destructor.
bool compress(jpeg_compress_struct& info, JpegError& error, const RgbImage& image, int quality,
              unsigned char** out, unsigned long* size) {
  // Set before the first libjpeg call because creating the compressor can fail too. On false the
  // caller still destroys the compressor and frees the output.
  if (setjmp(error.jump)) return false;
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, out, size);
  info.image_width = image.width;
  info.image_height = image.height;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);  // YCbCr, luma 2×2 (4:2:0), the standard Huffman tables
  // Has to follow jpeg_set_defaults, which installs quantization tables of its own and would
  // overwrite these; the defaults in turn need the input colour space set above.
  jpeg_set_quality(&info, quality, TRUE);
  info.write_JFIF_header = TRUE;
  info.JFIF_major_version = 1;
  info.JFIF_minor_version = 2;
  info.density_unit = 0;
  info.X_density = 1;
  info.Y_density = 1;
  info.optimize_coding = FALSE;
  jpeg_start_compress(&info, TRUE);
  const std::size_t stride = static_cast<std::size_t>(image.width) * 3;
  // jpeg_write_scanlines advances next_scanline, which ends the loop. The const_cast is there
  // because the API takes a non-const row, though it just reads it.
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<JSAMPLE*>(image.bytes.data() + info.next_scanline * stride);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  return true;
}

// Halves move away from zero, 4.5 to 5 and -4.5 to -5, which keeps the marker rings symmetric
// around their centre.
std::int64_t round_half_away(double value) {
  return static_cast<std::int64_t>(std::round(value));
}

}  // namespace

Result<RgbImage> rgb_image_from_raw(std::uint32_t width, std::uint32_t height,
                                    std::vector<std::uint8_t> bytes) {
  // The product is taken in 64 bits; in 32 bits 65536 × 65536 would wrap to 0 and match an empty
  // buffer.
  if (width == 0 || height == 0 ||
      bytes.size() != static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * 3)
    return fail(CoreError::plain(fmt::format("bad image buffer for {}x{}", width, height)));
  return RgbImage{std::move(bytes), width, height};
}

// Sets up libpng, lets decode() fill a malloc'ed frame, then copies that frame into three packed
// channels. The libpng structs are released right after decode() and before the result is
// examined, so the returns that follow need no cleanup of their own.
Result<RgbImage> decode_png_screenshot(std::span<const std::uint8_t> data) {
  PngRead read{data};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &read, png_fail, png_ignore_warning);
  if (!png) return fail(CoreError::plain("couldn't read the screenshot: out of memory"));
  png_infop info = png_create_info_struct(png);
  std::vector<png_bytep> rows;
  Frame frame;
  frame.rows = &rows;
  // Stands when the info struct can't be allocated and decode() never runs; the message is then
  // written by hand.
  Step step = Step::HeaderFailed;
  if (info) {
    png_set_read_fn(png, &read, png_read_bytes);
    step = decode(png, info, frame);
  } else {
    std::snprintf(read.message, sizeof read.message, "out of memory");
  }
  png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  std::unique_ptr<std::uint8_t, decltype(&std::free)> pixels(frame.pixels, &std::free);
  if (step == Step::TooLarge) return fail(CoreError::plain("screenshot is too large"));
  if (step != Step::Done)
    return fail(CoreError::plain(fmt::format("couldn't read the screenshot: {}", read.message)));

  int channels = 0;
  switch (frame.color_type) {
    case PNG_COLOR_TYPE_GRAY:
      channels = 1;
      break;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      channels = 2;
      break;
    case PNG_COLOR_TYPE_RGB:
      channels = 3;
      break;
    case PNG_COLOR_TYPE_RGB_ALPHA:
      channels = 4;
      break;
    case PNG_COLOR_TYPE_PALETTE:
      return fail(CoreError::plain("unexpected palette image"));
    default:
      return fail(CoreError::plain("unexpected screenshot format"));
  }
  // The copy below walks the buffer as one unbroken run of 8-bit samples, so a row with padding or
  // wider samples has to be refused here.
  if (frame.row_bytes != static_cast<std::size_t>(frame.width) * static_cast<std::size_t>(channels))
    return fail(CoreError::plain("unexpected screenshot format"));
  std::vector<std::uint8_t> out(static_cast<std::size_t>(frame.width) * frame.height * 3);
  std::uint8_t* to = out.data();
  const std::uint8_t* from = pixels.get();
  const std::size_t count = static_cast<std::size_t>(frame.width) * frame.height;
  for (std::size_t i = 0; i < count; ++i, from += channels, to += 3) {
    // With one or two channels the first sample is the grey value and is repeated three times; a
    // second or fourth channel is alpha and is stepped over.
    if (channels <= 2) {
      to[0] = to[1] = to[2] = from[0];
    } else {
      to[0] = from[0];
      to[1] = from[1];
      to[2] = from[2];
    }
  }
  return rgb_image_from_raw(frame.width, frame.height, std::move(out));
}

// Clamps the start into the image, then the end. In an image 100 wide, x = -20 with width 50 gives
// columns 0 to 29, so the part outside is cut off rather than shifted in. With x = 120 the start
// becomes 99 and one column remains; with x = -80 the rectangle ends before column 0 and the first
// branch keeps that column.
RgbImage crop_rgb(const RgbImage& image, std::int64_t x, std::int64_t y, std::int64_t width,
                  std::int64_t height) {
  const std::int64_t w = image.width, h = image.height;
  const std::int64_t left = std::clamp<std::int64_t>(x, 0, w - 1);
  const std::int64_t top = std::clamp<std::int64_t>(y, 0, h - 1);
  const std::int64_t right = left >= x + width ? left + 1 : std::min(x + width, w);
  const std::int64_t bottom = top >= y + height ? top + 1 : std::min(y + height, h);
  RgbImage out;
  out.width = static_cast<std::uint32_t>(right - left);
  out.height = static_cast<std::uint32_t>(bottom - top);
  out.bytes.resize(static_cast<std::size_t>(out.width) * out.height * 3);
  const std::size_t row = static_cast<std::size_t>(out.width) * 3;
  for (std::int64_t r = top; r < bottom; ++r)
    std::memcpy(
        out.bytes.data() + static_cast<std::size_t>(r - top) * row,
        image.bytes.data() + (static_cast<std::size_t>(r) * image.width + static_cast<std::size_t>(left)) * 3,
        row);
  return out;
}

// Weights for shrinking or enlarging n pixels to m. For 4 to 2 the ratio and the support are 2;
// the first output pixel is centred at 1.0 and covers source pixels 0 to 2 with raw weights 0.75,
// 0.75 and 0.25, which become about 0.43, 0.43 and 0.14 after division by their sum.
std::vector<ResizeWeights> resize_weights(std::size_t n, std::size_t m) {
  std::vector<ResizeWeights> all(m);
  const double ratio = static_cast<double>(n) / static_cast<double>(m);
  // Grows with the ratio when shrinking, so no source pixel is skipped; when enlarging it stays at
  // 1, which blends neighbouring pixels linearly.
  const double support = std::max(ratio, 1.0);
  for (std::size_t i = 0; i < m; ++i) {
    const double centre = (static_cast<double>(i) + 0.5) * ratio;
    const auto start = static_cast<std::size_t>(std::max(0.0, std::floor(centre - support)));
    const auto end = static_cast<std::size_t>(std::min(static_cast<double>(n), std::ceil(centre + support)));
    ResizeWeights& entry = all[i];
    entry.start = start;
    float sum = 0;
    for (std::size_t j = start; j < end; ++j) {
      const double weight = std::max(0.0, 1.0 - std::abs(static_cast<double>(j) + 0.5 - centre) / support);
      entry.weights.push_back(static_cast<float>(weight));
      sum += static_cast<float>(weight);
    }
    // Weights that add up to 1 keep the brightness unchanged, also at the borders, where part of
    // the triangle is cut off. If they sum to nothing, the pixel under the centre takes the full
    // weight.
    if (sum > 0) {
      for (float& weight : entry.weights) weight /= sum;
    } else if (!entry.weights.empty()) {
      const std::size_t at = std::clamp(static_cast<std::size_t>(centre), start, end - 1);
      std::fill(entry.weights.begin(), entry.weights.end(), 0.0f);
      entry.weights[at - start] = 1.0f;
    }
  }
  return all;
}

// Filters along the rows first, then down the columns. The image between the passes stays in
// floating point, so rounding happens once, at the end. An unchanged size returns a copy and skips
// both passes.
RgbImage resize_rgb(const RgbImage& image, std::uint32_t width, std::uint32_t height) {
  width = std::max(width, 1u);
  height = std::max(height, 1u);
  if (width == image.width && height == image.height) return image;
  const std::vector<ResizeWeights> across = resize_weights(image.width, width);
  const std::vector<ResizeWeights> down = resize_weights(image.height, height);
  // Horizontal pass into a width × H floating-point image.
  std::vector<float> middle(static_cast<std::size_t>(width) * image.height * 3);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const std::uint8_t* row = image.bytes.data() + static_cast<std::size_t>(y) * image.width * 3;
    float* out = middle.data() + static_cast<std::size_t>(y) * width * 3;
    for (std::uint32_t x = 0; x < width; ++x, out += 3) {
      const ResizeWeights& entry = across[x];
      const std::uint8_t* from = row + entry.start * 3;
      float r = 0, g = 0, b = 0;
      for (const float weight : entry.weights) {
        r += weight * from[0];
        g += weight * from[1];
        b += weight * from[2];
        from += 3;
      }
      out[0] = r;
      out[1] = g;
      out[2] = b;
    }
  }
  RgbImage result;
  result.width = width;
  result.height = height;
  result.bytes.resize(static_cast<std::size_t>(width) * height * 3);
  const std::size_t stride = static_cast<std::size_t>(width) * 3;
  // One output row, summed from whole rows of the middle image and cleared again for the next.
  std::vector<float> sums(stride);
  for (std::uint32_t y = 0; y < height; ++y) {
    const ResizeWeights& entry = down[y];
    std::fill(sums.begin(), sums.end(), 0.0f);
    for (std::size_t k = 0; k < entry.weights.size(); ++k) {
      const float weight = entry.weights[k];
      const float* from = middle.data() + (entry.start + k) * stride;
      for (std::size_t i = 0; i < stride; ++i) sums[i] += weight * from[i];
    }
    std::uint8_t* out = result.bytes.data() + static_cast<std::size_t>(y) * stride;
    for (std::size_t i = 0; i < stride; ++i)
      out[i] = static_cast<std::uint8_t>(std::clamp(std::round(sums[i]), 0.0f, 255.0f));
  }
  return result;
}

// Uses the smaller of the two scales, so both sides fit. A 1920x1080 screen gives 0.208 by height
// and 0.1875 by width; the latter wins, and 1080 × 0.1875 = 202.5 rounds to 360x203.
RgbImage fit_within_thumbnail(const RgbImage& image) {
  double s = static_cast<double>(kThumbnailHeight) / image.height;
  const double across = static_cast<double>(kThumbnailWidth) / image.width;
  if (std::isnan(s) || across < s) s = across;
  s = std::min(s, 1.0);
  const auto side = [s](std::uint32_t length) {
    const double scaled =
        std::clamp<double>(std::round(length * s), 0, std::numeric_limits<std::uint32_t>::max());
    const auto value = static_cast<std::uint32_t>(scaled);
    // Keeps a very flat image at least one pixel high: 10000x10 scales by 0.036, and its height of
    // 0.36 would round to 0.
    return value < 2 ? 1u : value;
  };
  return resize_rgb(image, side(image.width), side(image.height));
}

Result<std::vector<std::uint8_t>> encode_jpeg(const RgbImage& image, std::uint8_t quality) {
  // A JPEG header stores each side in 16 bits.
  if (image.width >= 65536 || image.height >= 65536)
    return fail(CoreError::plain("image too large to encode"));
  const int q = std::clamp<int>(quality, 1, 100);
  jpeg_compress_struct info{};
  JpegError error{};
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = jpeg_fail;
  error.manager.emit_message = jpeg_silent;
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const bool done = compress(info, error, image, q, &out, &size);
  // Releases the compressor but not the output buffer, which libjpeg allocated with malloc and
  // which is freed separately below, after its bytes are copied into the result.
  jpeg_destroy_compress(&info);
  std::unique_ptr<unsigned char, decltype(&std::free)> owned(out, &std::free);
  if (!done) return fail(CoreError::plain(fmt::format("couldn't encode the screenshot: {}", error.message)));
  return std::vector<std::uint8_t>(out, out + size);
}

// For the point (100, 500) on a 1920x1080 screen the crop starts at column 0 and row 350 and is
// 340x300, so the marker centre lies at (100, 150) within it, not in the middle.
RgbImage marked_action_crop(const RgbImage& screen, std::pair<std::int32_t, std::int32_t> point) {
  const std::int64_t x = point.first, y = point.second;
  const std::int64_t w = screen.width, h = screen.height;
  RgbImage crop = crop_rgb(screen, x - 240, y - 150, 480, 300);
  // Must repeat the clamping of crop_rgb, or the marker would drift away from the point near the
  // screen's edges.
  const std::int64_t left = x < 240 ? 0 : std::min(x - 240, w - 1);
  const std::int64_t top = y < 150 ? 0 : std::min(y - 150, h - 1);
  const std::int64_t cx = x - left, cy = y - top;
  const auto paint = [&crop](std::int64_t px, std::int64_t py, std::uint8_t r, std::uint8_t g,
                             std::uint8_t b) {
    // Near an edge parts of the marker fall outside the crop and are dropped.
    if (px < 0 || py < 0 || px >= crop.width || py >= crop.height) return;
    std::uint8_t* at =
        crop.bytes.data() + (static_cast<std::size_t>(py) * crop.width + static_cast<std::size_t>(px)) * 3;
    at[0] = r;
    at[1] = g;
    at[2] = b;
  };
  // The two radii make a ring two pixels thick. The larger has a circumference of about 63 pixels,
  // so 64 steps leave hardly a gap.
  for (const double radius : {9.0, 10.0})
    for (int j = 0; j < 64; ++j) {
      const double angle = 2 * std::numbers::pi * j / 64;
      paint(cx + round_half_away(std::cos(angle) * radius), cy + round_half_away(std::sin(angle) * radius),
            236, 72, 153);
    }
  for (int i = -16; i <= 16; ++i) {
    // Leaves the middle of the cross open, so the spot that was acted on stays visible.
    if (std::abs(i) <= 4) continue;
    paint(cx + i, cy, 255, 255, 255);
    paint(cx, cy + i, 255, 255, 255);
    paint(cx + i, cy + 1, 0, 0, 0);
    paint(cx + 1, cy + i, 0, 0, 0);
  }
  return crop;
}

// The marker is drawn before scaling and shrinks with the crop: a full 480x300 crop is scaled by
// 0.75 to 360x225, and the outer radius of 10 becomes 7.5. An encoding error is dropped here, and
// the step simply has no thumbnail.
std::optional<std::vector<std::uint8_t>> make_action_thumbnail(
    const RgbImage* screen, std::optional<std::pair<std::int32_t, std::int32_t>> point) {
  if (!screen || screen->width == 0 || screen->height == 0) return std::nullopt;
  Result<std::vector<std::uint8_t>> jpeg =
      point ? encode_jpeg(fit_within_thumbnail(marked_action_crop(*screen, *point)), 75)
            : encode_jpeg(fit_within_thumbnail(*screen), 70);
  return jpeg ? std::optional(std::move(*jpeg)) : std::nullopt;
}

}  // namespace quib
