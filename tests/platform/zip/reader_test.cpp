// The ZIP reader over archives written by zip, by Python's zipfile and by the
// raw-header writer, each checked with an independent tool before it is read.
#include "zip/reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "process.hpp"
#include "raw_zip.hpp"
#include "temp_dir.hpp"

namespace quib::zip {
namespace {

namespace fs = std::filesystem;
using test::RawEntry;
using test::run_process;
using test::write_file;

// Writes archives into a temporary directory, opens them through open_path and compares the
// entries, or the exact reason for a refusal. The tests follow the stages of reading: what sound
// archives list and return, what is refused while opening, and what shows up only once an entry's
// data is read. read_all drains one entry and turns a failure into text, so a table row can expect
// data or an error in the same string. Damaged archives come from the raw writer's overrides, or
// from cutting and patching the bytes of a sound one.
Expected<Archive> open_path(const fs::path& path) {
  // Without O_NONBLOCK, opening a FIFO for reading waits until some process opens it for writing,
  // and the FIFO case below would hang. The descriptor passes to Archive::open and isn't closed
  // here.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  return Archive::open(fd);
}

// Every byte of the entry through small reads, or the reader's reason.
std::string read_all(const Archive& archive, std::size_t index) {
  auto reader = archive.open_entry(index);
  if (!reader) return "error: " + reader.error().reason;
  std::string data;
  // Seven bytes make data span many reads: the 5000-byte entry needs at least 715 of them, so
  // state kept between reads is put to use.
  char buffer[7];
  for (;;) {
    const auto got = reader->read(buffer, sizeof buffer);
    // Data gathered before the error is thrown away, so an expected error string is compared
    // alone.
    if (!got) return "error: " + got.error().reason;
    // Zero marks the end of the entry. The loop goes on until then and doesn't stop at the
    // recorded size, because a wrong size or CRC is reported by a read.
    if (*got == 0) return data;
    data.append(buffer, *got);
  }
}

// The tool's output, after checking that it ran.
std::string tool(std::vector<std::string> argv) {
  // env looks the tool up in PATH, so the callers give bare names.
  argv.insert(argv.begin(), "/usr/bin/env");
  const auto result = run_process(argv);
  return result.out + result.err + "(exit " + std::to_string(result.status) + ")";
}

// What one entry must give back. An empty mode means that the archive records none, and the reader
// must then report none.
struct Expected1 {
  std::string name;
  std::optional<std::uint32_t> mode;
  std::string data;
};

TEST(ZipReader, ReadsTheArchivesCommonToolsAndZip64RecordsWrite) {
  test::TempDir dir;
  write_file(dir / "src/top/a.txt", std::string(5000, 'a'));
  write_file(dir / "src/top/empty", "");
  ::chmod((dir / "src/top/a.txt").c_str(), 0640);
  // With --symlinks, zip stores the link itself: its data is the target's name, a.txt, and its
  // mode has the link type.
  fs::create_symlink("a.txt", dir / "src/top/link");
  test::ProcessOptions in_src;
  // zip records names relative to its working directory, so running in src gives "top/a.txt"
  // without the temporary path.
  in_src.cwd = (dir / "src").string();
  ASSERT_EQ(
      run_process({"/usr/bin/env", "zip", "-q", "-r", "--symlinks", (dir / "tools.zip").string(), "top"},
                  in_src)
          .status,
      0);
  // force_zip64 makes Python write ZIP64 fields for five bytes, so that form is covered without a
  // file of several gigabytes. s.txt is stored, as no compression is asked for, and x.txt is
  // deflated.
  ASSERT_EQ(run_process({"/usr/bin/env", "python3", "-c",
                         "import zipfile,sys\n"
                         "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                         "  z.writestr('s.txt', 'stored')\n"
                         "  z.writestr(zipfile.ZipInfo('d/'), '')\n"
                         "  z.writestr('x.txt', 'x' * 9000, compress_type=zipfile.ZIP_DEFLATED)\n"
                         "  with z.open('big.txt', 'w', force_zip64=True) as f: f.write(b'zip64')\n",
                         (dir / "python.zip").string()})
                .status,
            0);
  test::write_raw_zip(
      dir / "raw64.zip",
      {RawEntry{.name = "one", .data = "first", .zip64 = true}, RawEntry{.name = "two",
                                                                         .data = std::string(300, 't'),
                                                                         .deflate = true,
                                                                         .unix_mode = 0100600,
                                                                         .zip64 = true}},
      {.zip64_end = true});

  struct Case {
    std::string file;
    std::vector<std::string> check;  // an independent tool's test of the archive
    std::vector<Expected1> entries;
  };
  // Modes hold the file type above the permissions: 0100640 is a regular file with 0640, 040755 a
  // folder and 0120777 a symbolic link.
  const std::vector<Case> cases = {
      {"tools.zip",
       {"unzip", "-t", "-q"},
       {{"top/", 040755, ""},
        {"top/a.txt", 0100640, std::string(5000, 'a')},
        {"top/empty", 0100644, ""},
        {"top/link", 0120777, "a.txt"}}},
      {"python.zip",
       {"python3", "-m", "zipfile", "-t"},
       {{"s.txt", 0100600, "stored"},
        {"d/", 0600, ""},
        {"x.txt", 0100600, std::string(9000, 'x')},
        {"big.txt", 0100600, "zip64"}}},
      {"raw64.zip",
       {"python3", "-m", "zipfile", "-t"},
       {{"one", std::nullopt, "first"}, {"two", 0100600, std::string(300, 't')}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::vector<std::string> check = {"/usr/bin/env"};
    check.insert(check.end(), c.check.begin(), c.check.end());
    check.push_back((dir / c.file).string());
    // The outside tool goes first, so a badly made archive fails here and isn't blamed on the
    // reader.
    const auto checked = run_process(check);
    ASSERT_EQ(checked.status, 0) << checked.out << checked.err;

    const auto archive = open_path(dir / c.file);
    ASSERT_TRUE(archive) << archive.error().reason;
    ASSERT_EQ(archive->size(), c.entries.size());
    // zip takes a folder's entries in the order the system lists them.
    for (const Expected1& want : c.entries) {
      SCOPED_TRACE(want.name);
      const std::optional<std::size_t> found = archive->find(want.name);
      ASSERT_TRUE(found);
      const std::size_t i = *found;
      const Entry& entry = archive->entry(i);
      EXPECT_EQ(entry.name, want.name);
      // For the other two archives the test fixes the order of writing, so the index must match
      // too. It comes from the distance between want and the start of the vector, which works
      // because want is a reference to the element and not a copy.
      if (c.file != "tools.zip") {
        EXPECT_EQ(i, static_cast<std::size_t>(&want - c.entries.data()));
      }
      if (want.mode && c.file == "python.zip") {
        // Python records a mode for what it made from text, without its type bits.
        EXPECT_TRUE(entry.unix_mode.has_value());
      } else {
        EXPECT_EQ(entry.unix_mode, want.mode);
      }
      EXPECT_EQ(entry.size, want.data.size());
      EXPECT_EQ(read_all(*archive, i), want.data);
      // The limit is exactly the entry's size, which must still be allowed; for an empty entry
      // that is a limit of 0.
      const auto whole = archive->read_entry(i, want.data.size());
      ASSERT_TRUE(whole) << whole.error().reason;
      EXPECT_EQ(*whole, want.data);
    }
    // In tools.zip this differs from an existing name by case alone, so lookup must respect case.
    EXPECT_EQ(archive->find("TOP/a.txt"), std::nullopt);
    EXPECT_EQ(archive->find(""), std::nullopt);
  }
}

TEST(ZipReader, RefusesArchivesWhoseDirectoryDoesNotHold) {
  test::TempDir dir;
  const RawEntry manifest{.name = "manifest.json", .data = "{}"};
  const RawEntry page{.name = "index.html", .data = std::string(100, 'p'), .deflate = true};
  const std::string good = test::raw_zip({manifest, page});

  struct Case {
    std::string label;
    std::string bytes;
    std::string reason;
  };
  // The end record is 22 bytes, so "cut in the directory" keeps it whole behind 60 bytes that stop
  // inside the second local header; the directory it points to is gone. In the last two rows,
  // header and name take 31 bytes and the data one, so the directory starts at 32. A compressed
  // size of 90 would run to 121, and a header at 31 has no room for its 30 bytes.
  std::vector<Case> cases = {
      {"empty file", "", "the file is too short to be a ZIP archive"},
      {"not an archive", std::string(400, 'x'), "there is no end of central directory record"},
      {"cut at the end", good.substr(0, good.size() - 5), "there is no end of central directory record"},
      {"cut in the directory", good.substr(0, 60) + good.substr(good.size() - 22),
       "the central directory is cut short or out of place"},
      {"directory recorded too late", test::raw_zip({manifest, page}, {.directory_shift = 3}),
       "the central directory is cut short or out of place"},
      {"directory recorded too early", test::raw_zip({manifest, page}, {.directory_shift = -3}),
       "the central directory is damaged"},
      {"one name twice", test::raw_zip({manifest, page, manifest}), "two entries have the same name"},
      {"local name differs", test::raw_zip({manifest, RawEntry{.name = "a", .data = "1", .local_name = "b"}}),
       "a local header doesn't match the central directory"},
      {"data runs into the directory",
       test::raw_zip({RawEntry{.name = "a", .data = "1", .compressed_size = 90}}),
       "the data of an entry runs into the central directory"},
      {"header past the data", test::raw_zip({RawEntry{.name = "a", .data = "1", .header_offset = 31}}),
       "a local header lies outside the archive's data"},
  };
  // Entry b's header is copied inside a's data, and the directory points
  // there: both read a valid header, but their bytes are shared.
  const RawEntry b{.name = "b", .data = "2"};
  // 30 bytes of fixed header, one of name and one of data: a complete local entry of 32 bytes.
  const std::string b_header = test::raw_zip({b}).substr(0, 30 + 1 + 1);
  RawEntry b_inside = b;
  // The data of entry a starts right after its own header and name, at 31, which is where b's
  // copied header will lie. Entry a then covers bytes 0 to 62, and b claims 31 to 62 of them.
  b_inside.header_offset = 30 + 1;
  cases.push_back({"overlapping entries", test::raw_zip({RawEntry{.name = "a", .data = b_header}, b_inside}),
                   "two entries overlap"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    write_file(dir / "case.zip", c.bytes);
    const auto archive = open_path(dir / "case.zip");
    ASSERT_FALSE(archive);
    EXPECT_EQ(archive.error().reason, c.reason);
    // Zero shows that the contents were refused and no system call failed.
    EXPECT_EQ(archive.error().os_error, 0);
  }

  // Nothing ever opens the FIFO for writing, so the reader has to turn it away by its file type
  // and not by trying to read it.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const auto fifo = open_path(dir / "fifo");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().reason, "it isn't a regular file");
}

TEST(ZipReader, ChecksEachEntrysDataAsItIsRead) {
  test::TempDir dir;
  const std::string text = "hello, plugin";
  std::string cut_stream = test::raw_deflate(std::string(20000, 'c') + text);
  // Half a stream stops before its final block is complete, so the decoder runs out of input while
  // it still expects more.
  cut_stream.resize(cut_stream.size() / 2);

  struct Case {
    std::string label;
    RawEntry entry;
    std::string read;  // what read_all gives
  };
  // The text is 13 bytes, so a declared size of 100 is missed when the data ends. In "not a
  // deflate stream", the low bits of 0xff announce a last block of the reserved type 3, which no
  // decoder can accept.
  const std::vector<Case> cases = {
      {"flipped CRC", {.name = "a", .data = text, .crc = 0x12345678}, "error: the data fails its CRC check"},
      {"flipped CRC, deflated",
       {.name = "a", .data = text, .deflate = true, .crc = 1},
       "error: the data fails its CRC check"},
      {"shorter than declared",
       {.name = "a", .data = text, .declared_size = 100},
       "error: the data doesn't have the size the archive records"},
      {"encrypted", {.name = "a", .data = text, .flags = 1}, "error: the entry is encrypted"},
      {"bzip2",
       {.name = "a", .data = text, .method = 12},
       "error: the entry uses compression method 12, which isn't supported"},
      {"not a deflate stream",
       {.name = "a", .data = std::string(40, '\xff'), .method = 8},
       "error: the compressed data is damaged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    test::write_raw_zip(dir / "case.zip", {c.entry});
    const auto archive = open_path(dir / "case.zip");
    // Opening must succeed for all these rows: the fault lies in one entry and is reported when
    // that entry is opened or read.
    ASSERT_TRUE(archive) << archive.error().reason;
    EXPECT_EQ(read_all(*archive, 0), c.read);
  }

  // A deflate stream cut short: its compressed size is what is left of it.
  std::string bytes = test::raw_zip({RawEntry{.name = "a", .data = std::string(cut_stream.size(), 'x')}});
  // The entry was built from as many x's as the cut stream has bytes, so the recorded compressed
  // size still fits after the swap. Data starts at 31, after the 30-byte header and the one-byte
  // name.
  bytes.replace(30 + 1, cut_stream.size(), cut_stream);
  // The method is at offset 8 of the local header and at offset 10 of the central one, which
  // follows the data directly. Both are changed from stored to 8, deflate, so that the two headers
  // agree.
  bytes[8] = 8;                                // local method
  bytes[30 + 1 + cut_stream.size() + 10] = 8;  // central method
  write_file(dir / "cut.zip", bytes);
  const auto cut = open_path(dir / "cut.zip");
  ASSERT_TRUE(cut) << cut.error().reason;
  EXPECT_EQ(read_all(*cut, 0), "error: the compressed data is cut short");

  // Data longer than declared is handed out before it is refused, so that the
  // reader's user sees it pass the declared size; 60 MB inflated from a few
  // kilobytes stop where the caller stops.
  test::write_raw_zip(
      dir / "long.zip",
      {RawEntry{.name = "a", .data = std::string(60'000'000, '\0'), .deflate = true, .declared_size = 10}});
  // zipinfo confirms that the archive really declares 10 bytes, without which the reads below
  // would prove nothing.
  EXPECT_NE(tool({"zipinfo", (dir / "long.zip").string()}).find("       10 "), std::string::npos);
  const auto bomb = open_path(dir / "long.zip");
  ASSERT_TRUE(bomb) << bomb.error().reason;
  auto reader = bomb->open_entry(0);
  ASSERT_TRUE(reader);
  char buffer[64];
  const auto first = reader->read(buffer, sizeof buffer);
  ASSERT_TRUE(first);
  // A full 64 bytes come back although 10 are declared, so the declared size doesn't cut the read
  // short.
  EXPECT_EQ(*first, sizeof buffer);
  // The declared 10 bytes are within the limit of 1000, so the refusal has to come from counting
  // the inflated bytes and not from the header.
  const auto limited = bomb->read_entry(0, 1000);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().reason, "the entry is larger than allowed");

  test::write_raw_zip(dir / "stored.zip", {RawEntry{.name = "a", .data = text, .declared_size = 4}});
  const auto stored = open_path(dir / "stored.zip");
  ASSERT_TRUE(stored);
  auto plain = stored->open_entry(0);
  ASSERT_TRUE(plain);
  char all[64];
  const auto got = plain->read(all, sizeof all);
  ASSERT_TRUE(got);
  // All 13 bytes are handed out against a declared 4, and the mismatch is reported by the next
  // read, where a sound entry would return 0. A caller must therefore read on to the end before
  // relying on the data.
  EXPECT_EQ(*got, text.size());
  const auto after = plain->read(all, sizeof all);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().reason, "the data doesn't have the size the archive records");
}

}  // namespace
}  // namespace quib::zip
