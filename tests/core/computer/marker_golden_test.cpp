// The marked crop of an action thumbnail against pictures kept beside the
// tests: every pixel of the rings, the crosshair and its shadow, and of the
// screen around them, for a point in the middle of the screen and for the
// two corners where the marker is cut by the crop's edges.
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "computer/imaging.hpp"

namespace quib::test {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

const fs::path kGoldenDir = fs::path(QUIB_SOURCE_DIR) / "tests/fixtures/computer";
// Where a crop that differs from its picture is written, to be looked at.
const fs::path kMismatchDir = fs::path(QUIB_BUILD_DIR) / "golden-mismatch";

// A dark screen with a lighter line every 16 pixels, so that a crop taken
// from the wrong place shows as a shifted grid.
RgbImage grid_screen(std::uint32_t width, std::uint32_t height) {
  RgbImage image{Bytes(static_cast<std::size_t>(width) * height * 3), width, height};
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = image.bytes.data() + (static_cast<std::size_t>(y) * width + x) * 3;
      const bool line = x % 16 == 0 || y % 16 == 0;
      p[0] = line ? 70 : 40;
      p[1] = line ? 70 : 40;
      p[2] = line ? 90 : 40;
    }
  return image;
}

Bytes read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The image as an 8-bit RGB PNG written by libpng.
bool write_png(const fs::path& file, const RgbImage& image) {
  std::FILE* out = std::fopen(file.c_str(), "wb");
  if (!out) return false;
  png_structp write = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(write);
  if (setjmp(png_jmpbuf(write))) {
    png_destroy_write_struct(&write, &info);
    std::fclose(out);
    return false;
  }
  png_init_io(write, out);
  png_set_IHDR(write, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(write, info);
  for (std::uint32_t y = 0; y < image.height; ++y)
    png_write_row(write, image.bytes.data() + static_cast<std::size_t>(y) * image.width * 3);
  png_write_end(write, nullptr);
  png_destroy_write_struct(&write, &info);
  return std::fclose(out) == 0;
}

TEST(Imaging, ActionMarkersMatchTheirGoldenPictures) {
  const RgbImage screen = grid_screen(1920, 1080);
  struct Case {
    const char* file;
    std::int32_t x, y;
  };
  const Case cases[] = {
      {"marker-centre.png", 960, 540},
      {"marker-top-left.png", 10, 10},          // the arms left of and above the crop are cut
      {"marker-bottom-right.png", 1919, 1079},  // the arms right of and below the crop are cut
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const RgbImage crop = marked_action_crop(screen, {c.x, c.y});
    const Result<RgbImage> golden = decode_png_screenshot(read_bytes(kGoldenDir / c.file));
    if (golden && *golden == crop) continue;
    std::string difference;
    if (!golden) {
      difference = "no picture to compare with: " + golden.error().display();
    } else if (golden->width != crop.width || golden->height != crop.height) {
      difference = "the picture is " + std::to_string(golden->width) + "x" + std::to_string(golden->height);
    } else {
      std::size_t differing = 0, first = 0;
      for (std::size_t i = 0; i < crop.bytes.size(); i += 3)
        if (!std::equal(crop.bytes.begin() + i, crop.bytes.begin() + i + 3, golden->bytes.begin() + i) &&
            differing++ == 0)
          first = i / 3;
      difference = std::to_string(differing) + " pixels differ, the first at " +
                   std::to_string(first % crop.width) + "," + std::to_string(first / crop.width);
    }
    std::error_code ec;
    fs::create_directories(kMismatchDir, ec);
    const bool written = write_png(kMismatchDir / c.file, crop);
    ADD_FAILURE() << difference << "; the " << crop.width << "x" << crop.height << " crop "
                  << (written ? "is in " + (kMismatchDir / c.file).string()
                              : std::string("could not be written"));
  }
}

}  // namespace
}  // namespace quib::test
