// The images of Computer mode, all 8-bit RGB in memory: decoding a PNG
// screenshot, cropping, the triangle-filter resize, fitting into the
// thumbnail box, JPEG encoding and the marked thumbnail of an action.
// Everything here is pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace quib {

// Three bytes per pixel (red, green, blue), rows top to bottom, no padding;
// width and height at least 1 (rgb_image_from_raw enforces it).
struct RgbImage {
  std::vector<std::uint8_t> bytes;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const RgbImage&, const RgbImage&) = default;
};

// One destination pixel of a resize along one axis: the first source pixel
// used and one weight per source pixel from there on.
struct ResizeWeights {
  std::size_t start = 0;
  std::vector<float> weights;
};

inline constexpr std::uint32_t kThumbnailWidth = 360;
inline constexpr std::uint32_t kThumbnailHeight = 225;
// The PNG decoder's memory bound.
inline constexpr std::size_t kPngMemoryLimit = 64u << 20;

// "bad image buffer for {}x{}" when a size is 0 or the byte count differs
// from width × height × 3.
Result<RgbImage> rgb_image_from_raw(std::uint32_t width, std::uint32_t height,
                                    std::vector<std::uint8_t> bytes);

// Palette, grey below 8 bits and transparency expanded, 16-bit samples cut
// to 8, interlacing accepted, alpha dropped (not blended).
Result<RgbImage> decode_png_screenshot(std::span<const std::uint8_t> png);

// The rectangle clamped to the image; never empty (a rectangle outside the
// image gives its nearest edge pixel).
RgbImage crop_rgb(const RgbImage& image, std::int64_t x, std::int64_t y, std::int64_t width,
                  std::int64_t height);

std::vector<ResizeWeights> resize_weights(std::size_t source, std::size_t destination);
// Separable triangle filter; a size of 0 counts as 1.
RgbImage resize_rgb(const RgbImage& image, std::uint32_t width, std::uint32_t height);
// Into 360×225 keeping the proportions, never enlarged.
RgbImage fit_within_thumbnail(const RgbImage& image);

// Baseline JPEG, JFIF 1.02 without density units, 4:2:0, the standard's
// example tables scaled by the quality (0 counts as 1, above 100 as 100).
Result<std::vector<std::uint8_t>> encode_jpeg(const RgbImage& image, std::uint8_t quality);

// The 480×300 crop of the screen around a point (in its pixels), marked
// with two pink rings and a white crosshair with a black shadow.
RgbImage marked_action_crop(const RgbImage& screen, std::pair<std::int32_t, std::int32_t> point);

// The thumbnail of a step: the whole screen (quality 70), or with a point
// the 480×300 crop around it with a ring and crosshair marker (quality 75),
// fitted into the thumbnail box. Nothing without a screen or when encoding
// fails.
std::optional<std::vector<std::uint8_t>> make_action_thumbnail(
    const RgbImage* screen, std::optional<std::pair<std::int32_t, std::int32_t>> point);

}  // namespace quib
