/*
 * Exercises screen capture from its small parts up to a running X server: the size of the shot,
 * the conversion of server pixels to RGB, and the checks on the location and file a portal hands
 * back. Whole captures then go through a ComputerContext, which takes its scale, sizes and last
 * picture from a capture that succeeds and keeps the old ones when it fails. The X11 picture is
 * compared with one taken independently by xwd, and the portal is a fake on a private bus. The
 * last test feeds commands to the quib-cmd program and checks its JSON replies and the image files
 * it writes.
 */
#include "computer/capture.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "computer/connection.hpp"
#include "computer/x11.hpp"
#include "fake_portal.hpp"
#include "process.hpp"
#include "scoped_env.hpp"
#include "session_bus.hpp"
#include "temp_dir.hpp"
#include "x_session.hpp"

namespace quib::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ScreenCapture, TheShotIsAtMostAMillionPixelsAnd1568Wide) {
  struct Case {
    std::uint32_t width, height, shot_width, shot_height;
    double scale;
  };
  // The smaller of two factors wins. For 1920×1080 it is the pixel count: 0.744709² × 1920 × 1080
  // is about 1.15 million, and 1429.8 × 804.3 is cut to 1429 × 804. For 5120×1440 it is the width:
  // 1568 / 5120 = 0.30625. Small screens are never enlarged, and a side never falls below 1, as
  // the 100000×1 row shows.
  const Case cases[] = {
      {1920, 1080, 1429, 804, 0.744709}, {2560, 1440, 1429, 804, 0.558532},
      {3840, 2160, 1429, 804, 0.372355}, {5120, 1440, 1568, 441, 0.30625},
      {1024, 768, 1024, 768, 1.0},       {1280, 800, 1280, 800, 1.0},
      {3000, 2000, 1313, 875, 0.437797}, {1, 1, 1, 1, 1.0},
      {100000, 1, 1568, 1, 0.01568},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    const ShotGeometry geometry = screenshot_geometry(c.width, c.height);
    EXPECT_NEAR(geometry.scale, c.scale, 1e-6);
    EXPECT_EQ(geometry.width, c.shot_width);
    EXPECT_EQ(geometry.height, c.shot_height);
  }
  // Screenshot points and screen pixels, half away from zero both ways.
  EXPECT_EQ(shot_to_screen(100, 0.5), 200);
  EXPECT_EQ(shot_to_screen(5, 1.0), 5);
  // 201 × 0.5 = 100.5 becomes 101, and the negative value mirrors it with -101 rather than -100.
  EXPECT_EQ(screen_to_shot(201, 0.5), 101);
  EXPECT_EQ(screen_to_shot(-201, 0.5), -101);
}

// Synthetic GetImage data: two pixels, red-ish and blue-ish, in each layout.
TEST(ScreenCapture, ServerPixelsBecomeRgbInEveryLayout) {
  struct Case {
    const char* name;
    X11PixelFormat format;
    std::uint32_t width;
    Bytes data;
    Bytes rgb;
  };
  // The fields are bits per pixel, the scanline pad in bits, the red, green and blue masks, and
  // whether the most significant byte comes first.
  const X11PixelFormat lsb32{32, 32, 0xFF0000, 0xFF00, 0xFF, false};
  const X11PixelFormat msb32{32, 32, 0xFF0000, 0xFF00, 0xFF, true};
  const X11PixelFormat lsb24{24, 32, 0xFF0000, 0xFF00, 0xFF, false};
  const X11PixelFormat msb24{24, 32, 0xFF0000, 0xFF00, 0xFF, true};
  // Each colour is shifted down and stretched to 0–255. The second pixel below is 0x4000: red is
  // 16 of 31, and 16 × 255 / 31 = 131.6 is cut to 131.
  const X11PixelFormat five_bits{32, 32, 0x7C00, 0x3E0, 0x1F, false};
  const Case cases[] = {
      {"32-bit, least significant byte first",
       lsb32,
       2,
       {0x33, 0x22, 0x11, 0x00, 0xCC, 0xBB, 0xAA, 0xFF},
       {0x11, 0x22, 0x33, 0xAA, 0xBB, 0xCC}},
      {"32-bit, most significant byte first",
       msb32,
       2,
       {0x00, 0x11, 0x22, 0x33, 0xFF, 0xAA, 0xBB, 0xCC},
       {0x11, 0x22, 0x33, 0xAA, 0xBB, 0xCC}},
      // Three bytes a pixel, rows padded to 32 bits: 6 bytes, then 2 of padding.
      {"24-bit, least significant byte first",
       lsb24,
       2,
       {0x33, 0x22, 0x11, 0xCC, 0xBB, 0xAA, 0xEE, 0xEE},
       {0x11, 0x22, 0x33, 0xAA, 0xBB, 0xCC}},
      {"24-bit, most significant byte first",
       msb24,
       2,
       {0x11, 0x22, 0x33, 0xAA, 0xBB, 0xCC, 0xEE, 0xEE},
       {0x11, 0x22, 0x33, 0xAA, 0xBB, 0xCC}},
      // Red 31 and 16 in a 5-bit mask: 255 and 131.
      {"5-bit masks", five_bits, 2, {0x00, 0x7C, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00}, {255, 0, 0, 131, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two rows: the second must start at the padded stride.
    Bytes two_rows = c.data;
    // In the 24-bit rows the pixels take 6 bytes but the stride is 8. A reader that ignored the
    // padding would start the second row on the 0xEE bytes and give wrong colours.
    two_rows.insert(two_rows.end(), c.data.begin(), c.data.end());
    const Result<RgbImage> image = x11_pixels_to_rgb(two_rows, c.width, 2, c.format);
    ASSERT_TRUE(image) << image.error().display();
    Bytes expected = c.rgb;
    expected.insert(expected.end(), c.rgb.begin(), c.rgb.end());
    EXPECT_EQ(image->bytes, expected);
  }

  struct Refused {
    const char* name;
    X11PixelFormat format;
    std::size_t bytes;
    const char* error;
  };
  // Each entry breaks one rule only. The 16-bit one has the full 2 × 2 × 2 = 8 bytes, so the
  // format alone refuses it; the second is one byte short of 2 × 2 × 4 = 16; the third has all 16
  // bytes, but a row can't be padded to a multiple of 0.
  const Refused refused[] = {
      {"16 bits per pixel",
       {16, 32, 0xF800, 0x7E0, 0x1F, false},
       8,
       "Not available on this system: 16-bit X displays aren't supported for screenshots"},
      {"a reply shorter than its rows", lsb32, 15,
       "Not available on this system: X11: the image reply is too short"},
      {"a scanline pad of 0",
       {32, 0, 0xFF0000, 0xFF00, 0xFF, false},
       16,
       "Not available on this system: X11: the image reply is too short"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    // The pixels are all zero; the refusals depend on the length and the format, not on the
    // content.
    const Result<RgbImage> image = x11_pixels_to_rgb(Bytes(r.bytes), 2, 2, r.format);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().display(), r.error);
  }
}

TEST(ScreenCapture, OnlyLocalFileLocationsOfThePortalAreRead) {
  struct Case {
    const char* uri;
    const char* path;  // none: refused
  };
  // The host must be empty or "localhost", a path must follow, and the scheme is matched in lower
  // case only. Escapes take hex digits of either case, and a broken one such as "%2." or a lone
  // "%" at the end stays as written. "%ff" becomes a raw byte, so the path need not be valid
  // UTF-8.
  const Case cases[] = {
      {"file://localhost/tmp/Screenshot%20from%20now.png", "/tmp/Screenshot from now.png"},
      {"file:///tmp/a%2.png", "/tmp/a%2.png"},
      {"file:///tmp/%41%6a%4A%zz%", "/tmp/AjJ%zz%"},
      {"file:///tmp/%ff.png", "/tmp/\xff.png"},
      {"file://otherhost/tmp/a.png", nullptr},
      {"file://localhost", nullptr},
      {"file://", nullptr},
      {"https://example.com/a.png", nullptr},
      {"FILE:///tmp/a.png", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    const Result<std::string> path = portal_screenshot_path(c.uri);
    if (c.path) {
      ASSERT_TRUE(path) << path.error().display();
      EXPECT_EQ(*path, c.path);
    } else {
      ASSERT_FALSE(path);
      EXPECT_EQ(path.error().display(),
                "Not available on this system: the screenshot portal returned an unexpected location");
    }
  }
}

TEST(ScreenCapture, ThePortalsFileIsReadOnlyWhenItIsARegularFileOfItsOwn) {
  TempDir dir;
  write_file(dir / "shot.png", "png bytes");
  const Result<Bytes> read = take_portal_screenshot_file(dir / "shot.png");
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(std::string(read->begin(), read->end()), "png bytes");
  // Taking the file also removes it, so no screenshot stays behind in the user's folder.
  EXPECT_FALSE(std::filesystem::exists(dir / "shot.png"));

  // A link to another file is not followed, and the other file stays.
  write_file(dir / "secret", "keep me");
  std::filesystem::create_symlink(dir / "secret", dir / "link.png");
  ::mkfifo((dir / "fifo.png").c_str(), 0600);
  // Larger than 64 MiB (sparse: nothing is written to the disk).
  { std::ofstream(dir / "huge.png").put('x'); }
  // 67,108,865 bytes, a single byte over the limit, so this checks the exact edge.
  std::filesystem::resize_file(dir / "huge.png", (64u << 20) + 1);
  struct Case {
    const char* name;
    const char* starts;
  };
  // For the link and the missing file only the prefix is compared, because the rest of the text is
  // left open here. Nobody writes to the fifo, so an ordinary blocking open would hang the test
  // instead of failing.
  const Case cases[] = {
      {"link.png", "I/O error: "},
      {"fifo.png", "I/O error: the screenshot portal's file isn't a regular file"},
      {"huge.png", "I/O error: the screenshot portal's file is larger than 64 MiB"},
      {"missing.png", "I/O error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<Bytes> refused = take_portal_screenshot_file(dir / c.name);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), CoreError::Kind::Io);
    EXPECT_TRUE(refused.error().display().starts_with(c.starts)) << refused.error().display();
  }
  // Reading through the link would have exposed this file, and removing the link's target would
  // have lost it. Neither the link nor its target may change.
  EXPECT_EQ(read_file(dir / "secret"), "keep me");
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.png"));
}

TEST(ScreenCapture, AFailedCaptureLeavesTheContextAsItWas) {
  ComputerContext context;
  context.connection = std::make_shared<DesktopConnection>();
  context.connection->value = NoDesktop{"no graphical session here"};
  const Result<Capture> none = capture_screenshot(context);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "Not available on this system: no graphical session here");
  // These are the values of a fresh context, so a capture that stored anything before it failed
  // would show here.
  EXPECT_EQ(context.scale, 1.0);
  EXPECT_EQ(context.shot_width, 1u);
  EXPECT_EQ(context.screen_height, 1u);
  EXPECT_EQ(context.last_screenshot, nullptr);

  // wlroots without grim.
  auto tools = std::make_unique<WlrootsTools>();
  // A default WlrootsTools stands for a wlroots desktop on which no tool was found.
  context.connection->value = std::move(tools);
  const Result<Capture> no_grim = capture_screenshot(context);
  ASSERT_FALSE(no_grim);
  EXPECT_EQ(
      no_grim.error().display(),
      "Not available on this system: Taking screenshots needs \u201cgrim\u201d, which isn't installed on "
      "this computer");
  EXPECT_EQ(context.last_screenshot, nullptr);
}

// A PNG of a width × height image whose pixels are all (r, g, b).
std::string png_file(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
  // gdk_pixbuf_fill takes the colour as 0xRRGGBBAA. The lowest byte is left at 0, since this
  // pixbuf has no alpha channel.
  gdk_pixbuf_fill(pixbuf, static_cast<guint32>(r) << 24 | static_cast<guint32>(g) << 16 | b << 8);
  gchar* buffer = nullptr;
  gsize size = 0;
  gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr);
  // The encoded buffer belongs to the caller and holds zero bytes, so it is copied by its length
  // and then released with g_free.
  std::string bytes(buffer, size);
  g_free(buffer);
  g_object_unref(pixbuf);
  return bytes;
}

// The Screenshot portal on a private bus: only the answer of the portal's
// own name counts, so a forged answer naming another file leaves that file.
TEST(ScreenCapture, ThePortalsFileIsReadAndRemovedAndAForgedAnswerIgnored) {
  SessionBus bus{SessionBus::Secrets::None};
  if (!bus.problem().empty()) GTEST_SKIP() << "needs dbus-daemon: " << bus.problem();
  ScopedEnv address{"DBUS_SESSION_BUS_ADDRESS", bus.address()};
  TempDir dir;
  // The two pictures differ in size, 3×2 and 5×5, so the capture's width alone tells which file
  // was read.
  write_file(dir / "Screenshot from now.png", png_file(3, 2, 10, 20, 30));
  write_file(dir / "other.png", png_file(5, 5, 0, 0, 0));
  std::string encoded = (dir / "Screenshot from now.png").string();
  // 19 is the length of "Screenshot from now"; the spaces must be escaped in the URI while the
  // file on disk keeps them.
  encoded.replace(encoded.find("Screenshot from now"), 19, "Screenshot%20from%20now");
  FakePortal::Shot shot;
  shot.uri = "file://localhost" + encoded;
  shot.forged_uri = "file://" + (dir / "other.png").string();
  auto fake = std::make_unique<FakePortal>(bus.address(), FakePortal::Script{}, shot);
  ASSERT_EQ(fake->problem(), "");

  ComputerContext context;
  context.connection = std::make_shared<DesktopConnection>();
  context.connection->value = std::make_unique<quib::PortalSession>(glib::Ref<GDBusConnection>(), "", "",
                                                                    std::vector<StreamRect>{}, true, true);
  const Result<Capture> capture = capture_screenshot(context);
  ASSERT_TRUE(capture) << capture.error().display();
  EXPECT_EQ(capture->width, 3u);
  EXPECT_EQ(capture->height, 2u);
  EXPECT_EQ(Bytes(capture->image->bytes.begin(), capture->image->bytes.begin() + 3), (Bytes{10, 20, 30}));
  EXPECT_FALSE(std::filesystem::exists(dir / "Screenshot from now.png"));
  EXPECT_TRUE(std::filesystem::exists(dir / "other.png"));
  // The portal session was built with an empty list of streams, so its desktop size here comes
  // from the picture just taken.
  EXPECT_EQ(context.connection->portal()->desktop_size(), (std::pair<std::uint32_t, std::uint32_t>{3, 2}));
  EXPECT_EQ(fake->calls(), (std::vector<std::string>{"Screenshot.Screenshot interactive=false modal=false"}));

  // The user dismissed the dialog; the context keeps the earlier capture.
  shot.response = 1;
  shot.forged_uri.reset();
  // The old portal goes first: a plain assignment would build the new one while the old one still
  // held the portal's name on the bus.
  fake.reset();
  fake = std::make_unique<FakePortal>(bus.address(), FakePortal::Script{}, shot);
  ASSERT_EQ(fake->problem(), "");
  const Result<Capture> declined = capture_screenshot(context);
  ASSERT_FALSE(declined);
  EXPECT_EQ(declined.error().display(), "Screen control was declined in the system dialog.");
  // Still the width from the first capture, which shows that the declined one stored nothing.
  EXPECT_EQ(context.screen_width, 3u);
}

// The root window as xwd sees it, through ImageMagick, as RGB bytes.
std::optional<Bytes> xwd_root(const XSession& x, std::uint32_t* width, std::uint32_t* height) {
  ProcessOptions options;
  for (const auto& [key, value] : x.env()) options.env[key] = value;
  // The shell reports the status of the last command in the pipe, which is convert's. Depth 8 asks
  // for one byte per channel, so the pixels can be compared directly with an RgbImage.
  const ProcessResult ppm = run_process(
      {find_program("sh").value_or("/bin/sh"), "-c", "xwd -root -silent | convert xwd:- -depth 8 ppm:-"},
      options);
  if (ppm.status != 0) return std::nullopt;
  // "P6", width, height, maximum, each after white space or "#" comments.
  std::size_t at = 0;
  // Returns the next word of the header and leaves `at` on the white space right behind it. The
  // last line of this function relies on that position.
  const auto token = [&] {
    for (;;) {
      while (at < ppm.out.size() && std::isspace(static_cast<unsigned char>(ppm.out[at]))) ++at;
      if (at < ppm.out.size() && ppm.out[at] == '#') {
        at = ppm.out.find('\n', at);
        continue;
      }
      const std::size_t start = at;
      while (at < ppm.out.size() && !std::isspace(static_cast<unsigned char>(ppm.out[at]))) ++at;
      return ppm.out.substr(start, at - start);
    }
  };
  if (token() != "P6") return std::nullopt;
  *width = static_cast<std::uint32_t>(std::stoul(token()));
  *height = static_cast<std::uint32_t>(std::stoul(token()));
  // A maximum of 255 means one byte per channel; a larger one would mean two, and the byte
  // comparison would make no sense.
  if (token() != "255") return std::nullopt;
  // Exactly one white-space byte stands between the maximum and the pixels. Skipping more could
  // swallow pixel bytes that happen to look like white space.
  return Bytes(ppm.out.begin() + static_cast<std::ptrdiff_t>(at + 1), ppm.out.end());
}

// Xvfb with coloured xterms: the capture is the server's own picture.
TEST(ScreenCapture, X11CapturesEqualXwdPixelForPixel) {
  for (const char* program : {"xterm", "xwd", "convert"})
    if (!find_program(program)) GTEST_SKIP() << "needs xterm, xwd and ImageMagick";
  if (!XSession::available()) GTEST_SKIP() << "needs Xvfb";
  auto x = XSession::start(false);
  ASSERT_TRUE(x);
  // Holds the terminals' processes so that they stay on the screen until the vector is cleared,
  // after the capture.
  std::vector<std::unique_ptr<Child>> terms;
  for (const auto& [geometry, colour] : std::vector<std::pair<const char*, const char*>>{
           {"60x20+0+0", "red"}, {"50x15+700+300", "#12ab9c"}, {"40x10+1500+900", "yellow"}})
    terms.push_back(Child::start({"xterm", "-geometry", geometry, "-bg", colour, "-fg", "black", "-e", "sh",
                                  "-c", "echo QuibOS; sleep 600"},
                                 x->env()));
  Result<std::unique_ptr<X11Backend>> backend = X11Backend::connect(x->display());
  ASSERT_TRUE(backend) << backend.error().display();
  // Until the three terminals show (their pixels stop changing).
  std::uint32_t width = 0, height = 0;
  std::optional<Bytes> reference, previous;
  // Two equal pictures in a row mean the screen has settled, but an empty screen is settled too,
  // so more than 100,000 pixels that aren't black are required as well. After 200 rounds the test
  // goes on with the last picture.
  for (int i = 0; i < 200; ++i) {
    reference = xwd_root(*x, &width, &height);
    ASSERT_TRUE(reference) << "xwd or convert failed";
    std::size_t coloured = 0;
    for (std::size_t p = 0; p < reference->size(); p += 3)
      if ((*reference)[p] || (*reference)[p + 1] || (*reference)[p + 2]) ++coloured;
    if (coloured > 100000 && reference == previous) break;
    previous = reference;
  }
  ComputerContext context;
  context.connection = std::make_shared<DesktopConnection>();
  context.connection->value = std::move(*backend);
  const Result<Capture> capture = capture_screenshot(context);
  ASSERT_TRUE(capture) << capture.error().display();
  ASSERT_EQ(capture->width, 1920u);
  ASSERT_EQ(capture->height, 1080u);
  EXPECT_EQ(width, 1920u);
  EXPECT_EQ(height, 1080u);
  // Compared as a plain bool, so a mismatch prints this sentence and not the contents of six
  // million bytes.
  EXPECT_TRUE(capture->image->bytes == *reference) << "the capture differs from xwd's picture";
  // The capture carries the screen's size, while the context also keeps the size of the reduced
  // shot and the factor between them.
  EXPECT_EQ(context.shot_width, 1429u);
  EXPECT_EQ(context.shot_height, 804u);
  EXPECT_NEAR(context.scale, 0.744709, 1e-6);
  // The context shares the very image that the caller received, not an equal copy.
  EXPECT_EQ(context.last_screenshot, capture->image);
  terms.clear();

  // A 16-bit server is refused with its sentence.
  auto display_pipe = open_pipe();
  ASSERT_TRUE(display_pipe);
  // The server inherits the pipe's write end under this same number, which is why it is both in
  // the arguments and passed to Child::start.
  const int fd = display_pipe->write.get();
  auto shallow = Child::start(
      {"Xvfb", "-displayfd", std::to_string(fd), "-screen", "0", "640x480x16", "-nolisten", "tcp"}, {}, fd);
  // With this process's own copy closed, a server that dies early ends the pipe, and read_line
  // needn't wait out its 20 seconds.
  display_pipe->write.reset();
  // With -displayfd Xvfb picks a free display itself and writes its number, so the test can't
  // clash with a display already in use.
  const std::optional<std::string> number = read_line(display_pipe->read.get(), std::chrono::seconds(20));
  ASSERT_TRUE(number);
  Result<std::unique_ptr<X11Backend>> sixteen = X11Backend::connect(":" + *number);
  // Connecting to a 16-bit server works; only the capture is refused.
  ASSERT_TRUE(sixteen) << sixteen.error().display();
  const Result<RgbImage> refused = x11_capture(**sixteen);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "Not available on this system: 16-bit X displays aren't supported for screenshots");
}

// The width and height in a JPEG's frame header.
std::pair<int, int> jpeg_size(const std::string& jpeg) {
  // Starts behind the two-byte start marker and hops from segment to segment. The bound keeps
  // every byte read below, up to i + 8, inside the string.
  for (std::size_t i = 2; i + 9 < jpeg.size();) {
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(jpeg[at]); };
    if (byte(i) != 0xFF) break;
    // 0xC0 marks a baseline frame. After the marker come two bytes of length and one of precision,
    // then the height at i + 5 and the width at i + 7, each with its high byte first; the pair is
    // returned width first. A file without such a frame gives {0, 0}.
    if (byte(i + 1) == 0xC0) return {byte(i + 7) << 8 | byte(i + 8), byte(i + 5) << 8 | byte(i + 6)};
    // A segment's length counts its own two bytes but not the two of the marker, so the next one
    // starts at 2 + length.
    i += 2 + (byte(i + 2) << 8 | byte(i + 3));
  }
  return {0, 0};
}

// quib-cmd's ops capture on the kept connection; the thumbnails of the last
// capture fit the step box.
TEST(ScreenCapture, TheOpsOfQuibCmdCaptureAndThumbnailTheKeptConnection) {
  if (!XSession::available()) GTEST_SKIP() << "needs Xvfb";
  auto x = XSession::start(false);
  ASSERT_TRUE(x);
  TempDir dir;
  ProcessOptions options;
  for (const auto& [key, value] : x->env()) options.env[key] = value;
  options.env["QUIBOS_HOME"] = (dir / "root").string();
  options.env["XDG_SESSION_TYPE"] = "x11";
  // One process handles all four commands, one a line, because the thumbnails are made from the
  // picture that its capture keeps. The first thumbnail is asked for too early on purpose; the
  // third command names the last pixel of the screen and the fourth names no point.
  options.input = "@thumb {}\n@capture {\"ppm\": \"" + (dir / "screen.ppm").string() +
                  "\"}\n@thumb {\"x\": 1919, \"y\": 1079, \"jpeg\": \"" + (dir / "point.jpg").string() +
                  "\"}\n@thumb {\"jpeg\": \"" + (dir / "whole.jpg").string() + "\"}\n";
  const ProcessResult run = run_process({std::string(QUIB_BUILD_DIR) + "/quib-cmd"}, options);
  std::vector<nlohmann::json> replies;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) replies.push_back(nlohmann::json::parse(line));
  // One reply for each command, in the order sent; the indices below depend on it.
  ASSERT_EQ(replies.size(), 4u) << run.out << run.err;
  EXPECT_EQ(replies[0], (nlohmann::json{{"ok", nullptr}})) << "a thumbnail before any capture";
  ASSERT_TRUE(replies[1].contains("ok")) << replies[1];
  EXPECT_EQ(replies[1]["ok"]["width"], 1920);
  EXPECT_EQ(replies[1]["ok"]["height"], 1080);
  EXPECT_EQ(replies[1]["ok"]["shotWidth"], 1429);
  EXPECT_EQ(replies[1]["ok"]["shotHeight"], 804);
  EXPECT_NEAR(replies[1]["ok"]["scale"].get<double>(), 0.744709, 1e-6);
  // A 17-byte header and three bytes per pixel, 6,220,817 bytes in all: the PPM holds the full
  // screen, not the reduced shot.
  EXPECT_EQ(read_file(dir / "screen.ppm").size(),
            std::string("P6\n1920 1080\n255\n").size() + 1920u * 1080 * 3);
  // The corner's crop is 241×151, fitted to 360×225 it stays as it is.
  EXPECT_EQ(jpeg_size(read_file(dir / "point.jpg")), (std::pair{241, 151}));
  // Without a point the whole screen is fitted into 360×225. The width decides: 360 / 1920 =
  // 0.1875, and 1080 × 0.1875 = 202.5 rounds up to 203.
  EXPECT_EQ(jpeg_size(read_file(dir / "whole.jpg")), (std::pair{360, 203}));
}

}  // namespace
}  // namespace quib::test
