/*
 * Exercises previews, thumbnails and saving of text on real files in a temporary folder. Fixture
 * sets up the portable root, a work folder, MIME rows and the database, and its helpers turn a
 * result into the page's JSON or an error sentence, so tables of cases can compare plain strings.
 * The picture helpers make inputs with GdkPixbuf and zlib and decode the data URLs that come back.
 * After a save, the tests look at the file, at the names left in its folder and at the activity
 * log.
 */
#include "files/preview.hpp"

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "base/json_text.hpp"
#include "base/layout.hpp"
#include "files/naming.hpp"
#include "glib/handles.hpp"
#include "root_child.hpp"
#include "scoped_env.hpp"
#include "scoped_umask.hpp"
#include "small_fs.hpp"
#include "store/activity.hpp"
#include "store/db.hpp"
#include "temp_dir.hpp"

namespace quib {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// A session's files service on a portable root beside the folders under
// test, with its database for the activity log; the mount table is empty and
// the MIME data is the host's with a few rows of the test's own in front
// (the picture library finds formats through the host's).
struct Fixture {
  // The order of these members matters: the paths build on dir, and data_home must have set
  // XDG_DATA_HOME before the constructor body makes the service. Destruction runs backwards, so
  // the database and the service go before the variable and the folder.
  TempDir dir;
  fs::path base = fs::canonical(dir.path());
  fs::path root = base / "QuibOS";
  fs::path work = base / "work";
  test::ScopedEnv data_home{"XDG_DATA_HOME", (base / "share").native()};
  std::unique_ptr<FilesService> files;
  std::unique_ptr<Db> db;

  Fixture() {
    // Each row is a weight, a type and a name pattern. The extensions are made up so the host's
    // own rows shouldn't claim them, and the .qnotes type is tied to text/plain only by the
    // subclasses row written next.
    write_file(base / "share" / "mime" / "globs2",
               "60:application/octet-stream:*.qbin\n60:application/x-quib-notes:*.qnotes\n"
               "60:application/x-subrip:*.qsub\n");
    write_file(base / "share" / "mime" / "subclasses", "application/x-quib-notes text/plain\n");
    for (std::string_view folder : Layout::folder_names()) fs::create_directories(root / folder);
    fs::create_directories(work);
    write_file(base / "mountinfo", "");
    files = std::make_unique<FilesService>(Layout(root), std::nullopt, std::nullopt,
                                           MountRoots{.mount_table = base / "mountinfo"});
    auto opened = open_db(Layout(root).database_file());
    // An ASSERT can't be used in a constructor because it returns a value-less expression, so a
    // failure is only recorded and db stays null. Saving and reading the log need it set.
    EXPECT_TRUE(opened) << opened.error().display();
    if (opened) db = std::move(*opened);
  }
  // The preview as the page gets it, or "error: " and the sentence. The
  // text written in one piece is the value tree's text.
  static std::string text_of(const FilePreview& preview) {
    const std::string text = json_text_of(preview);
    // Running this comparison inside the helper means each case that turns a preview into text
    // also checks that the two JSON writers agree.
    EXPECT_EQ(text, dump_json(nlohmann::ordered_json(preview)));
    return text;
  }
  // A JSON answer starts with a brace, so it can't be mistaken for an "error: " text and one table
  // can hold both kinds of outcome.
  std::string preview(const fs::path& path) const {
    auto result = preview_file(*files, path.native());
    return result ? text_of(*result) : "error: " + result.error().display();
  }
  nlohmann::json preview_json(const fs::path& path) const {
    auto result = preview_file(*files, path.native());
    EXPECT_TRUE(result) << result.error().display();
    return result ? nlohmann::json::parse(text_of(*result)) : nlohmann::json();
  }
  // The expected value is the modification time, in whole seconds, that the editor saw when it
  // opened the file. Leaving it out skips the comparison.
  std::string save(const fs::path& path, std::string_view content,
                   std::optional<std::int64_t> expected = std::nullopt) const {
    auto result = save_text(*files, *db, path.native(), content, expected);
    return result ? text_of(*result) : "error: " + result.error().display();
  }
  std::vector<std::string> logged() const {
    std::vector<std::string> out;
    auto entries = action_log(*db, 100);
    EXPECT_TRUE(entries);
    if (entries) {
      for (const auto& e : *entries) out.push_back(e.action + " " + e.detail + " " + e.outcome);
    }
    return out;
  }
};

// Follows symbolic links, so for a link this is the time of its target, cut to whole seconds.
std::int64_t mtime_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mtim.tv_sec;
}

// Sets access and modification time alike, with no nanoseconds, so the tests can compare exact
// numbers. A failed ASSERT here leaves just this helper; the calling test carries on.
void set_mtime(const fs::path& path, std::int64_t seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The names in a folder.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  // Hidden names are listed too, which is how a leftover temporary file would show. The iterator
  // gives no fixed order, so the names are sorted before they are compared.
  for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// A picture of the given size, encoded as "png" or "jpeg".
std::string encoded_picture(int width, int height, const char* format) {
  glib::Ref<GdkPixbuf> pixbuf(gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height));
  // The colour is read as red, green, blue and alpha; the last byte has no effect because the
  // picture has no alpha channel.
  gdk_pixbuf_fill(pixbuf.get(), 0x3366aaff);
  gchar* buffer = nullptr;
  gsize length = 0;
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf.get(), &buffer, &length, format, nullptr, nullptr));
  // The bytes are copied with their length, since encoded pictures contain NULs, and only then is
  // the GLib buffer freed.
  std::string out(buffer, length);
  g_free(buffer);
  return out;
}

// A JPEG with an EXIF orientation tag saying "turn 90 degrees clockwise to
// show", put in place right after the start-of-image marker.
std::string jpeg_turned_clockwise(int width, int height) {
  const std::string plain = encoded_picture(width, height, "jpeg");
  // The segment's length counts its own two bytes but not the marker: 2 + 6 + 8 + 2 + 10 + 6 = 34,
  // the 0x22 in the first row. Adding or dropping bytes means changing that number too.
  static const unsigned char exif[] = {
      0xFF, 0xE1, 0x00, 0x22,                                      // APP1, 34 bytes
      'E',  'x',  'i',  'f',  0,    0,                             // EXIF header
      'M',  'M',  0x00, 0x2A, 0x00, 0x00, 0x00, 0x08,              // big-endian TIFF, IFD at 8
      0x00, 0x01,                                                  // one entry
      0x01, 0x12, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x06,  // Orientation = 6
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00,                          // value padding, no next IFD
  };
  // The first two bytes are the start-of-image marker. The segment goes between them and the rest,
  // which stays as it was encoded.
  return plain.substr(0, 2) + std::string(reinterpret_cast<const char*>(exif), sizeof exif) + plain.substr(2);
}

// A valid grey PNG of the given size, all black, compressed: small on disk
// however many pixels its header promises.
std::string huge_grey_png(std::uint32_t width, std::uint32_t height) {
  // PNG stores its numbers with the highest byte first: 8000 is 0x1F40 and becomes the bytes 00 00
  // 1F 40.
  const auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  // The length field counts the data alone, while the checksum covers the type and the data.
  // Mixing these up would make the file invalid.
  const auto chunk = [&](const std::string& type, const std::string& data) {
    const std::string body = type + data;
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
    return be32(static_cast<std::uint32_t>(data.size())) + body + be32(crc);
  };
  // Zeroing the struct leaves its allocator fields null, which tells zlib to use its default ones.
  // They must be set before deflateInit reads them.
  z_stream z{};
  deflateInit(&z, Z_BEST_SPEED);
  // One row is reused for the whole picture, so the pixels are never held in memory together. At
  // 8000 by 7000, 7000 rows of 8001 bytes pass through the compressor.
  const std::string row(width + 1, '\0');  // filter byte 0 and the pixels
  std::string compressed;
  char out[1 << 16];
  for (std::uint32_t y = 0; y < height; ++y) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(row.data()));
    z.avail_in = static_cast<uInt>(row.size());
    // Only the last row finishes the stream, which writes out what is still buffered and the
    // closing checksum.
    const int flush = y + 1 == height ? Z_FINISH : Z_NO_FLUSH;
    // A completely filled output buffer may mean that more is waiting, so deflate runs again.
    // Space left over means that this row has been taken in, or for the last row that the stream
    // has ended.
    do {
      z.next_out = reinterpret_cast<Bytef*>(out);
      z.avail_out = sizeof out;
      deflate(&z, flush);
      compressed.append(out, sizeof out - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  const std::string header = be32(width) + be32(height) + std::string{8, 0, 0, 0, 0};  // 8-bit grey
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", compressed) +
         chunk("IEND", "");
}

// An empty mime means that the URL wasn't in the expected form. Sizes still at zero mean that the
// picture couldn't be decoded.
struct Picture {
  std::string mime;
  std::string format;  // the library's name of the encoding
  int width = 0;
  int height = 0;
};

// What a data URL holds, read back by the picture library.
Picture picture_of(const std::string& url) {
  Picture picture;
  const auto comma = url.find(',');
  const auto semicolon = url.find(';');
  // A missing semicolon gives npos, which is larger than any position, so the last test catches it
  // too. In "data:image/png;base64," the semicolon is at 14 and the comma at 21, and the type is
  // the 9 characters from position 5.
  if (!url.starts_with("data:") || comma == std::string::npos || semicolon > comma) return picture;
  picture.mime = url.substr(5, semicolon - 5);
  gsize length = 0;
  // The decoded buffer was allocated by GLib, and raw takes it over so it is freed on every
  // return. The length is kept apart because the data may contain NULs.
  const glib::String raw(reinterpret_cast<gchar*>(g_base64_decode(url.c_str() + comma + 1, &length)));
  glib::Ref<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
  // Closing the loader is part of the check: the picture is complete only then, and data that ends
  // too early can be reported at that point.
  if (!gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(raw.get()), length, nullptr) ||
      !gdk_pixbuf_loader_close(loader.get(), nullptr))
    return picture;
  // The pixbuf still belongs to the loader, so it is used without taking a reference and only
  // while the loader lives. The format name below is a fresh copy and does need an owner.
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  const glib::String name(gdk_pixbuf_format_get_name(gdk_pixbuf_loader_get_format(loader.get())));
  picture.format = name.get();
  // These are the stored dimensions, as the loader doesn't apply an orientation tag. A turned
  // photo has the right size here only if its pixels were turned.
  picture.width = gdk_pixbuf_get_width(pixbuf);
  picture.height = gdk_pixbuf_get_height(pixbuf);
  return picture;
}

TEST(FilePreview, SmallHelpersFollowTheirRules) {
  struct TextCase {
    std::string sample;
    bool text;
  };
  // The sample may be the start of a longer file, so a character cut off by its end is accepted as
  // long as further bytes could complete it. After E0 80 no byte could, so that is not text. The
  // NUL case passes its length because a plain literal would stop at the NUL.
  const TextCase texts[] = {
      {"", true},
      {"plain words\n", true},
      {"caf\xC3\xA9", true},
      {std::string("a\0b", 3), false},
      {"caf\xC3", true},                   // a two-byte character cut by the end
      {"\xE2\x82", true},                  // a three-byte character cut after two
      {"x\xF0\x9F\x98", true},             // a four-byte character cut after three
      {"caf\xC3 more", false},             // cut in the middle
      {"end\x80", false},                  // a lone continuation byte
      {"end\xFF", false},                  // never valid
      {"end\xE0\x80", false},              // an overlong start, not a cut character
      {"\xC3\xA9\xF0\x9F\x98\x80", true},  // whole
  };
  for (const auto& c : texts) {
    SCOPED_TRACE(testing::PrintToString(c.sample));
    EXPECT_EQ(looks_like_text(c.sample), c.text);
  }

  struct SizeCase {
    std::uint64_t bytes;
    std::string text;
  };
  // The unit is chosen before rounding: 1048575 is one byte short of a megabyte, so it stays in KB
  // and rounds up to 1024.0. Plain bytes get no decimal, and TB is the last unit, so 2048 TB isn't
  // carried further.
  const SizeCase sizes[] = {
      {0, "0 B"},
      {512, "512 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {20971520, "20.0 MB"},
      {1048575, "1024.0 KB"},
      {5ull << 30, "5.0 GB"},
      {3ull << 40, "3.0 TB"},
      {2048ull << 40, "2048.0 TB"},
  };
  for (const auto& c : sizes) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(format_size(c.bytes), c.text);
  }

  EXPECT_EQ(data_url("image/png", ""), "data:image/png;base64,");
  EXPECT_EQ(data_url("text/plain", "f"), "data:text/plain;base64,Zg==");
  EXPECT_EQ(data_url("text/plain", "foob"), "data:text/plain;base64,Zm9vYg==");
  // These three bytes encode to both + and /, which pins the standard base64 alphabet rather than
  // the URL one, and the NUL at the end must be encoded like any other byte.
  EXPECT_EQ(data_url("a/b", std::string("\xFB\xFF\0", 3)), "data:a/b;base64,+/8A");

  for (std::string_view type : {"image/png", "image/jpeg", "image/gif", "image/bmp", "image/webp",
                                "image/avif", "image/svg+xml", "image/x-icon", "image/vnd.microsoft.icon"}) {
    EXPECT_TRUE(is_previewable_image(type)) << type;
  }
  // The type must match exactly: another case or a trailing space is refused, and so is TIFF,
  // although it is an image type.
  for (std::string_view type : {"image/tiff", "image/PNG", "image/png ", "image", "text/plain", ""})
    EXPECT_FALSE(is_previewable_image(type)) << type;
}

TEST(FilePreview, PreviewsImagesTextAndFactsByTypeAndContent) {
  Fixture f;
  const fs::path& w = f.work;
  write_file(w / "empty", "");
  write_file(w / "notes.txt", "hello\n");
  write_file(w / "blob.qbin", "plain text in a binary-typed file");
  write_file(w / "data", "key = value\n");
  // The literal is split because the E of ELF is a hex digit and would otherwise be read as part
  // of the \x7F escape. With the three NULs it is 7 bytes long.
  write_file(w / "raw", std::string("\x7F"
                                    "ELF\0\0\0",
                                    7));
  write_file(w / "doc.pdf", "%PDF-1.4 text-looking");
  write_file(w / "lines.qsub", "1\n00:00:01,000 --> 00:00:02,000\nHi\n");
  write_file(w / "list.qnotes", "- one\n");
  // These files sit on both sides of the 8192-byte sample. Here the NUL is the last byte inside
  // it, so the file isn't text; in late-zero.txt it is the first byte after it and goes unnoticed.
  // In cut.txt the sample ends between the two bytes of one character.
  write_file(w / "zero.txt", std::string(8191, 'a') + '\0');
  write_file(w / "late-zero.txt", std::string(8192, 'a') + '\0');
  write_file(w / "late-bad.txt", std::string(8192, 'a') + "\xFF" + "z");
  write_file(w / "cut.txt", std::string(8191, 'a') + "\xC3\xA9");
  write_file(w / "dot.png", "not really a picture");
  fs::create_directory(w / "x.txt");
  fs::create_symlink("notes.txt", w / "link.txt");
  write_file(f.root / "logs" / "notes.txt", "log line\n");
  set_mtime(f.root / "logs" / "notes.txt", 1700000000);
  // Times are set once everything is written, since a later write would change them. The link
  // isn't in the list because its preview shows the time of its target.
  for (const char* name :
       {"empty", "notes.txt", "blob.qbin", "data", "raw", "doc.pdf", "lines.qsub", "list.qnotes", "zero.txt",
        "late-zero.txt", "late-bad.txt", "cut.txt", "dot.png", "x.txt"})
    set_mtime(w / name, 1700000000);
  struct stat folder_stat {};
  // The size of a folder depends on the file system, so the expected text takes it from stat.
  ASSERT_EQ(::stat((w / "x.txt").c_str(), &folder_stat), 0);
  const std::string folder_size = std::to_string(folder_stat.st_size);

  struct Case {
    fs::path path;
    std::string expected;
  };
  const std::string none_tail = R"("dataUrl":null,"text":null,"truncated":false,"editable":false})";
  // A type that says nothing, missing or octet-stream, leaves the decision to the content, while
  // the PDF gets no text preview although its bytes read as text. The .png is taken as an image by
  // name and sent without being decoded. The log file can be read but not edited, as it lies in
  // QuibOS's own folder.
  const Case cases[] = {
      {w / "empty",
       R"({"kind":"text","mime":null,"size":0,"modified":1700000000,"dataUrl":null,"text":"","truncated":false,"editable":true})"},
      {w / "notes.txt",
       R"({"kind":"text","mime":"text/plain","size":6,"modified":1700000000,"dataUrl":null,"text":"hello\n","truncated":false,"editable":true})"},
      {w / "blob.qbin",
       R"({"kind":"text","mime":"application/octet-stream","size":33,"modified":1700000000,"dataUrl":null,"text":"plain text in a binary-typed file","truncated":false,"editable":true})"},
      {w / "data",
       R"({"kind":"text","mime":null,"size":12,"modified":1700000000,"dataUrl":null,"text":"key = value\n","truncated":false,"editable":true})"},
      {w / "raw", R"({"kind":"none","mime":null,"size":7,"modified":1700000000,)" + none_tail},
      {w / "doc.pdf",
       R"({"kind":"none","mime":"application/pdf","size":21,"modified":1700000000,)" + none_tail},
      {w / "lines.qsub",
       R"({"kind":"text","mime":"application/x-subrip","size":35,"modified":1700000000,"dataUrl":null,"text":"1\n00:00:01,000 --> 00:00:02,000\nHi\n","truncated":false,"editable":true})"},
      {w / "list.qnotes",
       R"({"kind":"text","mime":"application/x-quib-notes","size":6,"modified":1700000000,"dataUrl":null,"text":"- one\n","truncated":false,"editable":true})"},
      {w / "zero.txt",
       R"({"kind":"none","mime":"text/plain","size":8192,"modified":1700000000,)" + none_tail},
      {w / "x.txt", R"({"kind":"none","mime":"text/plain","size":)" + folder_size +
                        R"(,"modified":1700000000,)" + none_tail},
      {w / "dot.png",
       R"({"kind":"image","mime":"image/png","size":20,"modified":1700000000,"dataUrl":"data:image/png;base64,bm90IHJlYWxseSBhIHBpY3R1cmU=","text":null,"truncated":false,"editable":false})"},
      {w / "link.txt",
       R"({"kind":"text","mime":"text/plain","size":6,"modified":1700000000,"dataUrl":null,"text":"hello\n","truncated":false,"editable":true})"},
      {f.root / "logs" / "notes.txt",
       R"({"kind":"text","mime":"text/plain","size":9,"modified":1700000000,"dataUrl":null,"text":"log line\n","truncated":false,"editable":false})"},
      {w / "gone", "error: Couldn't open “gone”: it no longer exists."},
      {"relative.txt", "error: paths must be absolute"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(f.preview(c.path), c.expected);
  }

  // A NUL beyond the sample and bytes that are not UTF-8 beyond it: text,
  // with the replacement character for what cannot be read.
  const auto late_zero = f.preview_json(w / "late-zero.txt");
  EXPECT_EQ(late_zero["kind"], "text");
  EXPECT_EQ(late_zero["text"], std::string(8192, 'a') + std::string(1, '\0'));
  const auto late_bad = f.preview_json(w / "late-bad.txt");
  EXPECT_EQ(late_bad["kind"], "text");
  // The single bad byte becomes one U+FFFD, which is EF BF BD in UTF-8, and the z after it
  // survives.
  EXPECT_EQ(late_bad["text"], std::string(8192, 'a') + "\xEF\xBF\xBDz");
  // A character cut by the sample's end is still text, and read whole.
  EXPECT_EQ(f.preview_json(w / "cut.txt")["text"], std::string(8191, 'a') + "\xC3\xA9");
}

TEST(FilePreview, TextIsEditableOnlyWhenTheRunningUserMayWriteIt) {
  Fixture f;
  // The child runs as another user, who has to pass through both folders to reach the file.
  test::make_traversable(f.base);
  test::make_traversable(f.work);
  // The mode set next lets everyone read and nobody write. Root could write regardless, so the
  // question is put from a child running as an ordinary user.
  write_file(f.work / "mine.txt", "x");
  ::chmod((f.work / "mine.txt").c_str(), 0444);
  const fs::path path = f.work / "mine.txt";
  (void)f.files->mime().get();  // loaded before the child is made
  // The outcome comes back as a string and is compared in the parent, because a failed expectation
  // inside the child wouldn't count for this test.
  const std::string answer = test::run_in_child({.as_nobody = true}, [&] {
    auto preview = preview_file(*f.files, path.native());
    if (!preview) return "error: " + preview.error().display();
    return std::string(preview->kind == PreviewKind::Text ? "text" : "other") +
           (preview->editable ? " editable" : " read-only");
  });
  EXPECT_EQ(answer, "text read-only");
}

TEST(FilePreview, ThumbnailsScaleLargeRasterPicturesAndSendOthersWhole) {
  Fixture f;
  const fs::path& w = f.work;
  write_file(w / "wide.png", encoded_picture(1200, 800, "png"));
  write_file(w / "photo.jpg", encoded_picture(900, 300, "jpeg"));
  write_file(w / "turned.jpg", jpeg_turned_clockwise(400, 200));
  write_file(w / "small.png", encoded_picture(256, 100, "png"));
  write_file(w / "huge.png", huge_grey_png(8000, 7000));
  write_file(w / "broken.png", "\x89PNG but nothing after");
  write_file(
      w / "drawing.svg",
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="1000" height="1000"><rect width="1000" height="1000"/></svg>)");
  // Named as the type the page goes by, whatever the bytes are.
  write_file(w / "png-named.gif", encoded_picture(600, 600, "png"));
  write_file(w / "notes.txt", "text");
  fs::create_directory(w / "folder.png");

  struct Case {
    std::string name;
    Picture expected;  // of the answer; empty mime for a whole file
  };
  // The longer side becomes 256 and the other follows, rounded: 800 * 256 / 1200 is 170.7, so 171,
  // and 300 * 256 / 900 is 85.3, so 85. The turned photo is stored as 400 by 200 and must come out
  // upright as 128 by 256. The PNG named .gif is answered as a PNG, going by its bytes.
  const Case scaled[] = {
      {"wide.png", {"image/png", "png", 256, 171}},
      {"photo.jpg", {"image/jpeg", "jpeg", 256, 85}},
      {"turned.jpg", {"image/jpeg", "jpeg", 128, 256}},
      {"png-named.gif", {"image/png", "png", 256, 256}},
  };
  for (const auto& c : scaled) {
    SCOPED_TRACE(c.name);
    auto url = file_thumbnail(*f.files, (w / c.name).native());
    ASSERT_TRUE(url) << url.error().display();
    // There are two layers to check before the double dereference below: the call may fail, or
    // succeed with no thumbnail to give.
    ASSERT_TRUE(url->has_value());
    const Picture got = picture_of(**url);
    EXPECT_EQ(got.mime, c.expected.mime);
    EXPECT_EQ(got.format, c.expected.format);
    EXPECT_EQ(got.width, c.expected.width);
    EXPECT_EQ(got.height, c.expected.height);
  }

  struct WholeCase {
    std::string name;
    std::string mime;
  };
  // Each has its own reason to go unscaled: a longer side already at 256, 56 million pixels behind
  // a small file, data that can't be decoded, and a vector drawing. The answer must hold the
  // file's exact bytes, so nothing is encoded again.
  const WholeCase whole[] = {
      {"small.png", "image/png"},
      {"huge.png", "image/png"},
      {"broken.png", "image/png"},
      {"drawing.svg", "image/svg+xml"},
  };
  for (const auto& c : whole) {
    SCOPED_TRACE(c.name);
    auto url = file_thumbnail(*f.files, (w / c.name).native());
    ASSERT_TRUE(url) << url.error().display();
    EXPECT_EQ(*url, data_url(c.mime, read_file(w / c.name)));
  }

  // The last name doesn't exist, yet gives no error: without a picture extension the answer is
  // settled before the file matters. The missing gone.png further down has one and does fail.
  for (const char* name : {"notes.txt", "folder.png", "unknown-gone"}) {
    SCOPED_TRACE(name);
    auto url = file_thumbnail(*f.files, (w / name).native());
    ASSERT_TRUE(url) << url.error().display();
    EXPECT_EQ(*url, std::nullopt);
  }
  auto gone = file_thumbnail(*f.files, (w / "gone.png").native());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().display(), "Couldn't open “gone.png”: it no longer exists.");
}

TEST(FilePreview, SaveRefusesInTheOrderOfItsChecksAndChangesNothing) {
  Fixture f;
  write_file(f.work / "doc.txt", "old");
  set_mtime(f.work / "doc.txt", 1700000000);
  write_file(f.root / "logs" / "quibos.log", "log");
  fs::create_directory(f.work / "folder");
  fs::create_symlink("missing.txt", f.work / "dangling.txt");
  // One byte over the limit, the smallest content that must be refused for its size.
  const std::string too_big(kEditorSaveLimit + 1, 'x');

  struct Case {
    std::string what;
    fs::path path;
    std::string content;
    std::optional<std::int64_t> expected;
    std::string error;
  };
  // The log file case breaks two rules at once, so its message shows that protection is checked
  // before size. The stale case is off by a single second. A missing file is an error in both
  // forms, as saving doesn't create files.
  const Case cases[] = {
      {"stale", f.work / "doc.txt", "new", 1699999999,
       "This file changed on disk after you opened it. Reopen it to see the new version before saving."},
      {"read-only before size", f.root / "logs" / "quibos.log", too_big, std::nullopt,
       "“quibos.log” holds QuibOS's own data and is read-only here, so a stray click can't break your "
       "session."},
      {"size", f.work / "doc.txt", too_big, std::nullopt, "The built-in editor handles files up to 1 MB."},
      {"folder", f.work / "folder", "new", std::nullopt, "Only files can be edited."},
      {"vanished", f.work / "gone.txt", "new", std::nullopt,
       "Couldn't save “gone.txt”: it no longer exists."},
      {"dangling link", f.work / "dangling.txt", "new", std::nullopt,
       "Couldn't save “dangling.txt”: it no longer exists."},
      {"relative", "doc.txt", "new", std::nullopt, "paths must be absolute"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(f.save(c.path, c.content, c.expected), "error: " + c.error);
  }
  EXPECT_EQ(read_file(f.work / "doc.txt"), "old");
  EXPECT_EQ(read_file(f.root / "logs" / "quibos.log"), "log");
  // The dangling link is still there and its target hasn't been created, nor has any temporary
  // file been left behind.
  EXPECT_EQ(names_in(f.work), (std::vector<std::string>{"dangling.txt", "doc.txt", "folder"}));
  EXPECT_EQ(f.logged(), std::vector<std::string>{});
}

TEST(FilePreview, SaveReplacesTheTargetOfALinkKeepingTheLinkAndTheMode) {
  Fixture f;
  fs::create_directory(f.work / "real");
  write_file(f.work / "real" / "doc.txt", "old text");
  ::chmod((f.work / "real" / "doc.txt").c_str(), 0640);
  set_mtime(f.work / "real" / "doc.txt", 1700000000);
  fs::create_symlink("real/doc.txt", f.work / "link.txt");
  // With this mask a new file asked for as 0640 would end up as 0600, so the check of the mode
  // below passes only if the save restores the bits explicitly.
  const test::ScopedUmask umask(077);

  const std::string link = (f.work / "link.txt").native();
  // The time given is that of the target, while the link itself was made just now, so the
  // comparison must look through the link.
  auto saved = save_text(*f.files, *f.db, link, "new text", 1700000000);
  ASSERT_TRUE(saved) << saved.error().display();
  EXPECT_EQ(saved->kind, PreviewKind::Text);
  EXPECT_EQ(saved->text, "new text");
  EXPECT_EQ(saved->size, 8u);
  // The answer carries the time after the save, so the next save can be compared with it and isn't
  // taken for stale.
  EXPECT_EQ(saved->modified, mtime_of(f.work / "real" / "doc.txt"));
  EXPECT_NE(saved->modified, 1700000000);
  EXPECT_TRUE(saved->editable);

  EXPECT_TRUE(fs::is_symlink(f.work / "link.txt"));
  EXPECT_EQ(fs::read_symlink(f.work / "link.txt"), "real/doc.txt");
  EXPECT_EQ(read_file(f.work / "real" / "doc.txt"), "new text");
  EXPECT_EQ(test::permission_bits((f.work / "real" / "doc.txt").c_str()), 0640);
  EXPECT_EQ(names_in(f.work / "real"), std::vector<std::string>{"doc.txt"});
  // Without a time to compare, the save goes ahead whatever the file's.
  set_mtime(f.work / "real" / "doc.txt", 1600000000);
  // Empty content is a valid save and empties the file.
  ASSERT_TRUE(save_text(*f.files, *f.db, link, "", std::nullopt));
  EXPECT_EQ(read_file(f.work / "real" / "doc.txt"), "");
  // The log names the path that was asked for, the link, and not the file behind it.
  EXPECT_EQ(f.logged(), (std::vector<std::string>{"file.edit " + link + " ok", "file.edit " + link + " ok"}));
}

TEST(FilePreview, ConcurrentSavesInOneFolderAllLandAndLeaveNoTemporaryFile) {
  Fixture f;
  constexpr int kPairs = 20;
  for (int i = 0; i < 2 * kPairs; ++i) write_file(f.work / ("doc-" + std::to_string(i)), "old");
  for (int pair = 0; pair < kPairs; ++pair) {
    // Holds each thread until both have arrived, so the two saves overlap as closely as possible.
    // A new latch is needed for each pair because it can't be reset.
    std::latch start(2);
    std::string answers[2];
    std::vector<std::thread> threads;
    for (int side = 0; side < 2; ++side) {
      // The side is copied because the loop changes it while the thread starts. The rest is
      // captured by reference, which works because both threads are joined before the pair ends.
      // Pair 3 saves doc-6 and doc-7.
      threads.emplace_back([&, side] {
        const int i = 2 * pair + side;
        start.arrive_and_wait();
        auto saved = save_text(*f.files, *f.db, (f.work / ("doc-" + std::to_string(i))).native(),
                               "content " + std::to_string(i), std::nullopt);
        // Each thread writes to its own slot, so no lock is needed, and the checks wait until
        // after the join.
        answers[side] = saved ? "ok" : saved.error().display();
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(answers[0], "ok") << pair;
    EXPECT_EQ(answers[1], "ok") << pair;
  }
  for (int i = 0; i < 2 * kPairs; ++i)
    EXPECT_EQ(read_file(f.work / ("doc-" + std::to_string(i))), "content " + std::to_string(i));
  // Exactly the 40 documents remain; one leftover temporary file would make the count 41.
  EXPECT_EQ(names_in(f.work).size(), 2u * kPairs);
}

TEST(FilePreview, SaveNeverTouchesTemporaryNamesItDidNotCreate) {
  Fixture f;
  write_file(f.work / "doc.txt", "old");
  // The next names this process would take, left by an earlier process of
  // the same id.
  const std::string taken = next_temp_name();
  const std::string prefix = taken.substr(0, taken.rfind('-') + 1);
  // Asking for a name used up its number, so the next save starts one higher. If the name ends in
  // -7, the leftovers are 8, 9 and 10, and the save must pass over all three to find a free one.
  const int next = std::stoi(taken.substr(taken.rfind('-') + 1)) + 1;
  std::vector<std::string> leftovers;
  for (int n = next; n < next + 3; ++n) {
    leftovers.push_back(prefix + std::to_string(n));
    write_file(f.work / leftovers.back(), "someone else's " + std::to_string(n));
  }
  // Compares just the first 15 characters, enough to tell a text preview from an error, because
  // the modification time in the rest varies.
  EXPECT_EQ(f.save(f.work / "doc.txt", "new").substr(0, 15), R"({"kind":"text",)");
  EXPECT_EQ(read_file(f.work / "doc.txt"), "new");
  for (int n = next; n < next + 3; ++n)
    EXPECT_EQ(read_file(f.work / (prefix + std::to_string(n))), "someone else's " + std::to_string(n));
  std::vector<std::string> expected = leftovers;
  expected.push_back("doc.txt");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(f.work), expected);
}

TEST(FilePreview, AFailedWriteLeavesTheFileAndRemovesItsTemporaryFile) {
  Fixture f;
  fs::create_directory(f.work / "drive");
  // Declared after the fixture, so it goes away before the temporary folder that contains it. The
  // new content of 100000 bytes is larger than the whole 65536-byte drive, and the test is skipped
  // where such a drive can't be set up.
  const test::SmallFilesystem drive(f.work / "drive", 64 * 1024);
  if (!drive.problem().empty()) GTEST_SKIP() << drive.problem();
  write_file(f.work / "drive" / "doc.txt", "old");
  // The document has to be written before this, as afterwards there is no room for it. The filler
  // stays behind and appears among the names expected below.
  ASSERT_TRUE(drive.fill());
  EXPECT_EQ(f.save(f.work / "drive" / "doc.txt", std::string(100000, 'n')),
            "error: Couldn't save “doc.txt”: the drive is full.");
  EXPECT_EQ(read_file(f.work / "drive" / "doc.txt"), "old");
  EXPECT_EQ(names_in(f.work / "drive"), (std::vector<std::string>{".filler", "doc.txt"}));
  // The failed save isn't recorded in the log at all, not even with a different outcome.
  EXPECT_EQ(f.logged(), std::vector<std::string>{});
}

}  // namespace
}  // namespace quib
