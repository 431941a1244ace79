/*
 * Tests image handling from raw bytes to encoded thumbnails, using inputs whose right output can
 * be worked out by hand. Small helpers build a flat colour, an image whose pixels hold their own
 * position, and PNG files written to memory through libpng. The tests pass these to the code under
 * test and compare sizes, single pixels or error texts. For JPEG, the same picture also goes
 * through cjpeg, and a small segment reader picks out the tables of both files for comparison;
 * without cjpeg that test is skipped. The tests share no state and can run in any order.
 */
#include "computer/imaging.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "process.hpp"
#include "temp_dir.hpp"
#include "x_session.hpp"

namespace quib::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Fills the whole image with one colour, so a pixel that differs in a result was changed by the
// code under test. The width is widened before multiplying, which keeps the byte count from
// wrapping at 32 bits.
RgbImage solid(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  RgbImage image{Bytes(static_cast<std::size_t>(width) * height * 3), width, height};
  for (std::size_t i = 0; i < image.bytes.size(); i += 3) {
    image.bytes[i] = r;
    image.bytes[i + 1] = g;
    image.bytes[i + 2] = b;
  }
  return image;
}

// Each pixel carries its own position: red = x, green = y (both mod 256).
RgbImage positions(std::uint32_t width, std::uint32_t height) {
  RgbImage image{Bytes(static_cast<std::size_t>(width) * height * 3), width, height};
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      // Rows are packed with no padding, so pixel (x, y) starts at byte (y × width + x) × 3; in an
      // image 1000 wide, (2, 1) starts at 3006.
      std::uint8_t* p = image.bytes.data() + (static_cast<std::size_t>(y) * width + x) * 3;
      p[0] = static_cast<std::uint8_t>(x);
      p[1] = static_cast<std::uint8_t>(y);
      // Blue is the same everywhere, so a mix-up of the channels shows as a 7 in red or green.
      p[2] = 7;
    }
  return image;
}

// Does no bounds check: x must be below the width and y below the height. The colour comes back by
// value, so it can be compared directly and stays valid after the image is gone.
std::array<std::uint8_t, 3> pixel(const RgbImage& image, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = image.bytes.data() + (static_cast<std::size_t>(y) * image.width + x) * 3;
  return {p[0], p[1], p[2]};
}

// A PNG written by libpng itself from rows of raw samples.
Bytes png(std::uint32_t width, std::uint32_t height, int bit_depth, int color_type,
          const std::vector<Bytes>& rows, const std::optional<png_color_16>& transparent = std::nullopt,
          bool interlaced = false) {
  Bytes out;
  png_structp write = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(write);
  // libpng reports an error by jumping back to this point, so it has to be set up before the
  // writing calls below. ADD_FAILURE records the failure without leaving the function, hence the
  // explicit return of an empty file.
  if (setjmp(png_jmpbuf(write))) {
    png_destroy_write_struct(&write, &info);
    ADD_FAILURE() << "libpng could not write the fixture";
    return {};
  }
  // Output goes to memory: libpng hands over the file in pieces and the callback appends each to
  // `out`, reached through the pointer registered here. `out` therefore has to stay in place until
  // the last piece is written.
  png_set_write_fn(
      write, &out,
      [](png_structp p, png_bytep data, png_size_t length) {
        auto* bytes = static_cast<Bytes*>(png_get_io_ptr(p));
        bytes->insert(bytes->end(), data, data + length);
      },
      nullptr);
  png_set_IHDR(write, info, width, height, bit_depth, color_type,
               interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // The transparent colour has to be set before png_write_info, which writes the chunks that come
  // before the image data. The null list with count 0 is the palette form of transparency, which
  // isn't used here.
  if (transparent) {
    png_color_16 value = *transparent;
    png_set_tRNS(write, info, nullptr, 0, &value);
  }
  png_write_info(write, info);
  std::vector<png_bytep> pointers;
  // libpng wants an array of non-const row pointers, one per row, so `rows` needs `height`
  // entries, each long enough for a full row. png_write_image goes through the Adam7 passes by
  // itself when the file is interlaced.
  for (const Bytes& row : rows) pointers.push_back(const_cast<png_bytep>(row.data()));
  png_write_image(write, pointers.data());
  png_write_end(write, nullptr);
  png_destroy_write_struct(&write, &info);
  return out;
}

// The payloads of the JPEG segments with the marker, in file order.
std::vector<Bytes> segments(const Bytes& jpeg, std::uint8_t marker) {
  std::vector<Bytes> found;
  std::size_t i = 2;  // after SOI
  while (i + 4 <= jpeg.size() && jpeg[i] == 0xFF) {
    const std::uint8_t type = jpeg[i + 1];
    // The length is big-endian and counts its own two bytes but not the marker. A JFIF header with
    // length 16 thus has a payload of 14 bytes, from i + 4 up to i + 18, and the next segment
    // starts at i + 18.
    const std::size_t length = static_cast<std::size_t>(jpeg[i + 2]) << 8 | jpeg[i + 3];
    if (type == marker) found.emplace_back(jpeg.begin() + i + 4, jpeg.begin() + i + 2 + length);
    // Stops after the start-of-scan segment has had its chance to be collected. What follows has
    // no length fields, so walking on would read image data as segment headers.
    if (type == 0xDA) break;  // the entropy-coded data follows
    i += 2 + length;
  }
  return found;
}

TEST(Imaging, RawBuffersMustMatchTheirSize) {
  struct Case {
    std::uint32_t width, height;
    std::size_t bytes;
    // Null means the buffer is accepted.
    const char* error;
  };
  // The buffer must hold exactly width × height × 3 bytes: 2 × 2 takes 12, and 11 is refused, as
  // is 4 bytes for a single pixel. A zero side is refused even though an empty buffer would match
  // the product.
  const Case cases[] = {{2, 2, 12, nullptr},
                        {2, 2, 11, "bad image buffer for 2x2"},
                        {0, 5, 0, "bad image buffer for 0x5"},
                        {3, 0, 0, "bad image buffer for 3x0"},
                        {1, 1, 4, "bad image buffer for 1x1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    const Result<RgbImage> image = rgb_image_from_raw(c.width, c.height, Bytes(c.bytes));
    if (!c.error) {
      ASSERT_TRUE(image);
      EXPECT_EQ(image->width, c.width);
      continue;
    }
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error(), CoreError::plain(c.error));
  }
}

TEST(Imaging, CropsAreClampedToTheImageAndNeverEmpty) {
  const RgbImage image = positions(1000, 800);
  struct Case {
    std::int64_t x, y, width, height;
    // Where the crop should start in the source image, and the size left after clamping.
    std::uint32_t left, top, out_width, out_height;
  };
  // The requested box is cut to the image: from -50, a width of 100 ends at 50, so 50 columns
  // remain. A box with no overlap still gives one pixel per side, so x = 2000 in a 1000-wide image
  // becomes column 999 with width 1.
  const Case cases[] = {
      {-50, -50, 100, 100, 0, 0, 50, 50},     // the top-left corner
      {2000, 10, 480, 300, 999, 10, 1, 300},  // a strip of the right edge
      {10, 20, 30, 40, 10, 20, 30, 40},
      {-500, -500, 10, 10, 0, 0, 1, 1},  // wholly outside: the nearest pixel
      {990, 790, 100, 100, 990, 790, 10, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
    const RgbImage crop = crop_rgb(image, c.x, c.y, c.width, c.height);
    ASSERT_EQ(crop.width, c.out_width);
    ASSERT_EQ(crop.height, c.out_height);
    ASSERT_EQ(crop.bytes.size(), static_cast<std::size_t>(crop.width) * crop.height * 3);
    // Compares the four corners. Since pixels carry their position, a shifted or wrongly strided
    // crop shows there; with a side of one pixel both values are 0 and the same pixel is read
    // twice.
    for (std::uint32_t y : {0u, crop.height - 1})
      for (std::uint32_t x : {0u, crop.width - 1})
        EXPECT_EQ(pixel(crop, x, y), pixel(image, c.left + x, c.top + y));
  }
}

TEST(Imaging, ResizingKeepsASingleColourAndWeighsEachPixelOnce) {
  for (const auto& [w, h] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
           {1, 1}, {7, 3}, {360, 203}, {1429, 804}, {2000, 5}, {0, 0}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    // A flat colour survives only if the weights for each output pixel add up to 1; a sum of 0.98
    // would turn 255 into 250. The sizes cover shrinking, enlarging, strong distortion and 0 × 0,
    // which has to become 1 × 1.
    const RgbImage resized = resize_rgb(solid(640, 480, 12, 200, 255), w, h);
    ASSERT_EQ(resized.width, std::max(w, 1u));
    ASSERT_EQ(resized.height, std::max(h, 1u));
    for (std::size_t i = 0; i < resized.bytes.size(); i += 3)
      ASSERT_EQ((std::array{resized.bytes[i], resized.bytes[i + 1], resized.bytes[i + 2]}),
                (std::array<std::uint8_t, 3>{12, 200, 255}))
          << "at byte " << i;
  }
  // Halving 4 pixels: centre 1 with support 2 reaches pixels 0, 1 and 2.
  const std::vector<ResizeWeights> half = resize_weights(4, 2);
  // Pixel centres lie at 0.5, 1.5, 2.5 and 3.5. From centre 1 the distances to the first three are
  // 0.5, 0.5 and 1.5, which over a support of 2 give 0.75, 0.75 and 0.25. Dividing by their sum,
  // 1.75, makes them add up to 1. The second output pixel has centre 3 and mirrors this, starting
  // at pixel 1.
  ASSERT_EQ(half.size(), 2u);
  EXPECT_EQ(half[0].start, 0u);
  ASSERT_EQ(half[0].weights.size(), 3u);
  EXPECT_FLOAT_EQ(half[0].weights[0], 0.75f / 1.75f);
  EXPECT_FLOAT_EQ(half[0].weights[2], 0.25f / 1.75f);
  EXPECT_EQ(half[1].start, 1u);
  // A black and white edge halved blends only its neighbours.
  RgbImage edge = solid(4, 1, 0, 0, 0);
  // Bytes 6 to 11 are pixels 2 and 3, so the row is black, black, white, white.
  for (int i = 6; i < 12; ++i) edge.bytes[static_cast<std::size_t>(i)] = 255;
  const RgbImage halved = resize_rgb(edge, 2, 1);
  EXPECT_EQ(pixel(halved, 0, 0)[0], 36);   // 255 × 0.25 / 1.75 = 36.4
  EXPECT_EQ(pixel(halved, 1, 0)[0], 219);  // 255 × 1.5 / 1.75 = 218.6
  // The same size is a copy.
  EXPECT_EQ(resize_rgb(edge, 4, 1), edge);
}

TEST(Imaging, ThumbnailsFitTheBoxAndAreNeverEnlarged) {
  struct Case {
    std::uint32_t width, height, out_width, out_height;
  };
  // The box is 360 × 225 and the tighter side sets the scale. For 1920 × 1080 that is 360 / 1920 =
  // 0.1875, so the height is 202.5, rounded to 203. For 1 × 5000 the width would be 0.045 and is
  // held at 1. Images that already fit keep their size.
  const Case cases[] = {{1920, 1080, 360, 203}, {100, 100, 100, 100}, {4000, 10, 360, 1},
                        {225, 1000, 51, 225},   {360, 225, 360, 225}, {1, 5000, 1, 225}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    const RgbImage fitted = fit_within_thumbnail(solid(c.width, c.height, 1, 2, 3));
    EXPECT_EQ(fitted.width, c.out_width);
    EXPECT_EQ(fitted.height, c.out_height);
  }
}

TEST(Imaging, PngScreenshotsBecomeRgbWhateverTheirSamples) {
  // PNG stores 16-bit samples with the high byte first, whatever the machine's own order.
  const auto be16 = [](std::initializer_list<std::uint16_t> samples) {
    Bytes row;
    for (std::uint16_t s : samples)
      row.insert(row.end(), {static_cast<std::uint8_t>(s >> 8), static_cast<std::uint8_t>(s)});
    return row;
  };
  // The keys mark a colour as transparent. The matching pixels must still come out with their own
  // colour, not blended or blanked.
  png_color_16 grey_key{};
  grey_key.gray = 80;
  png_color_16 rgb_key{};
  rgb_key.red = 1;
  rgb_key.green = 2;
  rgb_key.blue = 3;
  struct Case {
    const char* name;
    Bytes file;
    Bytes rgb;  // the two pixels of the first row
  };
  // Alpha is dropped, not applied: the second 16-bit pixel has alpha 0 and keeps 1, 127, 254, the
  // high bytes of its samples. Grey is copied to all three channels. The 2-bit samples are packed
  // from the top of the byte, so 0b11010000 holds 3 and 1, which scale by 85 to 255 and 85.
  const Case cases[] = {
      {"16-bit RGBA",
       png(2, 1, 16, PNG_COLOR_TYPE_RGB_ALPHA,
           {be16({0xFFFF, 0x8000, 0x0000, 0x1234, 0x0101, 0x7F7F, 0xFEFE, 0})}),
       {255, 128, 0, 1, 127, 254}},
      {"grey with a transparent value",
       png(2, 1, 8, PNG_COLOR_TYPE_GRAY, {{80, 200}}, grey_key),
       {80, 80, 80, 200, 200, 200}},
      {"grey and alpha",
       png(2, 1, 8, PNG_COLOR_TYPE_GRAY_ALPHA, {{10, 0, 250, 255}}),
       {10, 10, 10, 250, 250, 250}},
      {"2-bit grey", png(2, 1, 2, PNG_COLOR_TYPE_GRAY, {{0b11010000}}), {255, 255, 255, 85, 85, 85}},
      {"RGB with a transparent colour",
       png(2, 1, 8, PNG_COLOR_TYPE_RGB, {{1, 2, 3, 4, 5, 6}}, rgb_key),
       {1, 2, 3, 4, 5, 6}},
      {"interlaced RGB",
       png(2, 2, 8, PNG_COLOR_TYPE_RGB, {{9, 8, 7, 6, 5, 4}, {1, 1, 1, 2, 2, 2}}, std::nullopt, true),
       {9, 8, 7, 6, 5, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<RgbImage> image = decode_png_screenshot(c.file);
    ASSERT_TRUE(image) << image.error().display();
    // Has to stop the test on a short buffer, because the next line reads six bytes from it.
    ASSERT_GE(image->bytes.size(), 6u);
    EXPECT_EQ(Bytes(image->bytes.begin(), image->bytes.begin() + 6), c.rgb);
  }

  const Bytes good = png(2, 1, 8, PNG_COLOR_TYPE_RGB, {{1, 2, 3, 4, 5, 6}});
  struct Broken {
    const char* name;
    Bytes file;
    const char* starts;
  };
  // The closing IEND chunk takes 12 bytes, so removing 20 also takes the checksum of the image
  // data chunk and the last 4 bytes of its data.
  Bytes truncated(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() - 20));
  // 8192 × 8192 RGB needs 192 MiB: more than the decoder may use.
  Bytes huge = good;
  // Width and height are big-endian at offsets 16 and 20, after the 8-byte signature and the 8
  // bytes of length and type that open the header chunk. The bytes 0, 0, 0x20, 0 read as 8192.
  for (int at : {16, 20}) {
    huge[static_cast<std::size_t>(at)] = 0;
    huge[static_cast<std::size_t>(at) + 1] = 0;
    huge[static_cast<std::size_t>(at) + 2] = 0x20;
    huge[static_cast<std::size_t>(at) + 3] = 0;
  }
  const Broken broken[] = {
      {"not a PNG", Bytes{'G', 'I', 'F', '8'}, "couldn't read the screenshot: "},
      {"cut short", truncated, "couldn't read the screenshot: "},
      {"too large for the decoder", huge, "couldn't read the screenshot: "},
  };
  for (const Broken& b : broken) {
    SCOPED_TRACE(b.name);
    const Result<RgbImage> image = decode_png_screenshot(b.file);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().kind(), CoreError::Kind::Plain);
    EXPECT_TRUE(image.error().display().starts_with(b.starts)) << image.error().display();
    // The prefix alone would pass the check above, so the text must also be longer than it.
    EXPECT_GT(image.error().display().size(), std::strlen(b.starts)) << "the decoder's message is missing";
  }
}

TEST(Imaging, JpegsCarryTheStandardTablesAndAJfif102Header) {
  std::string missing;
  if (!find_program("cjpeg")) GTEST_SKIP() << "needs cjpeg (libjpeg-turbo-progs)";
  const RgbImage image = positions(64, 48);
  TempDir dir;
  const std::filesystem::path ppm = dir / "in.ppm";
  {
    // The braces close the stream before cjpeg starts, so the file is complete on disk. A binary
    // PPM is a short text header followed by packed RGB rows, the same layout as the image buffer.
    std::ofstream out(ppm, std::ios::binary);
    out << "P6\n64 48\n255\n";
    out.write(reinterpret_cast<const char*>(image.bytes.data()),
              static_cast<std::streamsize>(image.bytes.size()));
  }
  for (const int quality : {75, 70, 80}) {
    SCOPED_TRACE(quality);
    const Result<Bytes> ours = encode_jpeg(image, static_cast<std::uint8_t>(quality));
    ASSERT_TRUE(ours) << ours.error().display();
    // With no output file named, cjpeg writes the JPEG to standard output, which is captured here.
    const ProcessResult reference =
        run_process({*find_program("cjpeg"), "-quality", std::to_string(quality), ppm.string()});
    ASSERT_EQ(reference.status, 0) << reference.err;
    const Bytes theirs(reference.out.begin(), reference.out.end());
    // Comparing the lists checks the order of the tables and how they are split into segments, as
    // well as their contents.
    EXPECT_EQ(segments(*ours, 0xDB), segments(theirs, 0xDB)) << "quantisation tables";
    EXPECT_EQ(segments(*ours, 0xC4), segments(theirs, 0xC4)) << "Huffman tables";
    // JFIF 1.02, no density units, 1:1, no thumbnail.
    const std::vector<Bytes> app0 = segments(*ours, 0xE0);
    ASSERT_EQ(app0.size(), 1u);
    EXPECT_EQ(app0[0], (Bytes{'J', 'F', 'I', 'F', 0, 1, 2, 0, 0, 1, 0, 1, 0, 0}));
    // Baseline: Y sampled 2×2, Cb and Cr 1×1.
    const std::vector<Bytes> sof = segments(*ours, 0xC0);
    ASSERT_EQ(sof.size(), 1u);
    // The payload is one byte of precision, two each for height and width, the component count at
    // index 5, then three bytes per component: 6 + 3 × 3 = 15. Sampling is the middle byte of each
    // triple, at 7, 10 and 13, with horizontal in the high four bits and vertical in the low.
    ASSERT_EQ(sof[0].size(), 15u);
    EXPECT_EQ(sof[0][5], 3);
    EXPECT_EQ(sof[0][7], 0x22);
    EXPECT_EQ(sof[0][10], 0x11);
    EXPECT_EQ(sof[0][13], 0x11);
  }
  // Low qualities keep baseline tables: every entry at most 255, 8-bit.
  for (const Bytes& table : segments(*encode_jpeg(image, 20), 0xDB)) {
    // One byte for precision and table number plus 64 one-byte entries, so each segment holds a
    // single 8-bit table.
    ASSERT_EQ(table.size(), 65u);
    EXPECT_EQ(table[0] >> 4, 0) << "16-bit precision";
  }
  // Quality 0 counts as 1.
  EXPECT_EQ(segments(*encode_jpeg(image, 0), 0xDB), segments(*encode_jpeg(image, 1), 0xDB));

  // The frame header keeps each side in 16 bits, so 65535 is the largest that fits; 70000 has to
  // be refused instead of being cut to its low bits.
  const Result<Bytes> wide = encode_jpeg(solid(70000, 1, 0, 0, 0), 75);
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error(), CoreError::plain("image too large to encode"));
}

// The marker as the thumbnail paints it, read back from the crop before it
// is fitted and encoded.
TEST(Imaging, ActionThumbnailsMarkThePointInTheirCrop) {
  const RgbImage screen = solid(1920, 1080, 40, 40, 40);
  struct Case {
    std::int32_t x, y;
    std::uint32_t width, height;  // of the crop
    std::int32_t cx, cy;          // the marker's centre in it
  };
  // The crop is 480 × 300 around the point, cut at the screen's edges without being moved back
  // inside. For x = 10 it runs from -230 to 250, which leaves 250 columns and puts the marker at
  // 10. For x = 1919 it runs from 1679 to the edge at 1920: 241 columns, with the marker at 240.
  const Case cases[] = {
      {960, 540, 480, 300, 240, 150},
      {10, 10, 250, 160, 10, 10},        // the arms left of and above the crop are skipped
      {1919, 1079, 241, 151, 240, 150},  // the arms right and below are clipped
  };
  const std::array<std::uint8_t, 3> pink{236, 72, 153}, white{255, 255, 255}, black{0, 0, 0},
      ground{40, 40, 40};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
    const RgbImage crop = marked_action_crop(screen, {c.x, c.y});
    ASSERT_EQ(crop.width, c.width);
    ASSERT_EQ(crop.height, c.height);
    // Takes an offset from the marker's centre and gives nothing when it falls outside the crop,
    // so one table of expected colours serves the centred case and both corners.
    const auto at = [&](std::int32_t dx, std::int32_t dy) -> std::optional<std::array<std::uint8_t, 3>> {
      const std::int32_t x = c.cx + dx, y = c.cy + dy;
      if (x < 0 || y < 0 || x >= static_cast<std::int32_t>(crop.width) ||
          y >= static_cast<std::int32_t>(crop.height))
        return std::nullopt;
      return pixel(crop, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
    };
    struct Expect {
      std::int32_t dx, dy;
      std::array<std::uint8_t, 3> colour;
    };
    // Along the axes the arms are white from 5 to 16 pixels out, with black one pixel beside them;
    // the centre and the pixel at 17 stay untouched. The diagonal samples between about 9 and 10
    // pixels out lie on the pink ring.
    const Expect expected[] = {
        {0, 0, ground},  {4, 0, ground},  {0, 3, ground}, {17, 0, ground}, {0, -17, ground},
        {-16, 0, white}, {16, 0, white},  {-5, 0, white}, {0, 5, white},   {0, -16, white},
        {5, 1, black},   {-16, 1, black}, {1, 5, black},  {1, -12, black}, {7, 7, pink},
        {-7, -7, pink},  {0, 9, white},   {6, -8, pink},  {-6, 7, pink},   {3, 3, ground},
    };
    for (const Expect& e : expected) {
      SCOPED_TRACE(std::to_string(e.dx) + "," + std::to_string(e.dy));
      if (const auto colour = at(e.dx, e.dy)) {
        EXPECT_EQ(*colour, e.colour);
      }
    }
    // Painted pixels: the rings and arms that fall inside the crop, nothing else.
    std::size_t painted = 0;
    // One differing channel is enough to count a pixel as painted.
    for (std::size_t i = 0; i < crop.bytes.size(); i += 3)
      if (crop.bytes[i] != 40 || crop.bytes[i + 1] != 40 || crop.bytes[i + 2] != 40) ++painted;
    EXPECT_GT(painted, 0u);
    // Runs the whole path for the same point; the result must open with FF D8, the bytes that
    // start a JPEG.
    const std::optional<Bytes> thumb = make_action_thumbnail(&screen, std::pair{c.x, c.y});
    ASSERT_TRUE(thumb);
    EXPECT_EQ((*thumb)[0], 0xFF);
    EXPECT_EQ((*thumb)[1], 0xD8);
  }
  // Without a screenshot there is no thumbnail, even if a point is given. Without a point there
  // still is one.
  EXPECT_FALSE(make_action_thumbnail(nullptr, std::pair{1, 1}));
  const std::optional<Bytes> whole = make_action_thumbnail(&screen, std::nullopt);
  ASSERT_TRUE(whole);
}

}  // namespace
}  // namespace quib::test
