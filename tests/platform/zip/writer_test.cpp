// The streamed ZIP writer, its archives checked by unzip, Python's zipfile
// and zipinfo, and read back by our reader.
#include "zip/writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "process.hpp"
#include "temp_dir.hpp"
#include "zip/reader.hpp"

namespace quib::zip {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::run_process;

// Writes archives with Writer and has other programs and the project's own reader judge the
// result. Each entry goes through begin, any number of writes and end, and finish completes the
// archive; the last test pins the errors for calls outside that order. Writers sit in a block of
// their own, so they are destroyed before a finished file is opened again. One test looks at
// contents and attributes, another at an entry count that the plain end record can't hold.
int create_file(const fs::path& path) {
  // O_EXCL makes the open fail if the path already exists, so a test can't write over an earlier
  // archive by mistake.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  EXPECT_GE(fd, 0) << path;
  return fd;
}

std::string tool(std::vector<std::string> argv) {
  argv.insert(argv.begin(), "/usr/bin/env");
  const auto result = run_process(argv);
  // Output, errors and exit status are joined, so a check can search for "(exit 0)" and a failure
  // can print everything.
  return result.out + result.err + "(exit " + std::to_string(result.status) + ")";
}

std::string read_all(const Archive& archive, std::size_t index) {
  auto reader = archive.open_entry(index);
  if (!reader) return "error: " + reader.error().reason;
  std::string data;
  char buffer[4096];
  for (;;) {
    const auto got = reader->read(buffer, sizeof buffer);
    if (!got) return "error: " + got.error().reason;
    if (*got == 0) return data;
    data.append(buffer, *got);
  }
}

// One entry to write, and also what the listing and the reader must show for it afterwards.
struct Item {
  std::string name;
  Method method;
  std::string data;
};

TEST(ZipWriter, WritesArchivesCommonToolsAcceptWithFixedAttributes) {
  test::TempDir dir;
  const fs::path path = dir / "out.zip";
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i % 97) + " of some notes\n";
  // The fixed seed gives the same noise in every run. Random bytes hardly compress, so a deflated
  // entry is also tried with data that deflate can't shrink.
  std::mt19937 random(7);
  std::string noise(200000, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  // Empty data appears both stored and deflated, as even an empty deflated entry needs a valid
  // stream. One name holds characters outside ASCII.
  const std::vector<Item> items = {
      {"quibos-backup.json", Method::deflated, "{\n  \"formatVersion\": 1\n}"},
      {"files/Größe/notes.txt", Method::deflated, text},
      {"files/empty", Method::stored, ""},
      {"files/empty.txt", Method::deflated, ""},
      {"files/photo.jpg", Method::stored, noise},
      {"files/noise.bin", Method::deflated, noise},
      // Longer than one piece of the parallel compression: several pieces,
      // each primed with the end of the one before, make one stream.
      {"files/long.txt", Method::deflated, text + noise + text + text + noise + text + text + text + text},
  };
  {
    Writer writer(create_file(path));
    for (const Item& item : items) {
      ASSERT_TRUE(writer.begin(item.name, item.method).has_value()) << item.name;
      // In uneven pieces, as a file is read.
      for (std::size_t at = 0; at < item.data.size(); at += 70001)
        ASSERT_TRUE(writer.write(std::string_view(item.data).substr(at, 70001)).has_value());
      ASSERT_TRUE(writer.end().has_value()) << item.name;
    }
    ASSERT_TRUE(writer.finish().has_value());
  }

  EXPECT_NE(tool({"unzip", "-t", path}).find("No errors detected"), std::string::npos)
      << tool({"unzip", "-t", path});
  EXPECT_NE(tool({"python3", "-m", "zipfile", "-t", path}).find("(exit 0)"), std::string::npos)
      << tool({"python3", "-m", "zipfile", "-t", path});
  std::istringstream listing(tool({"zipinfo", "-l", path}));
  std::vector<std::string> lines;
  // In zipinfo's long listing, the lines of regular files begin with "-", which leaves out the
  // heading and the totals. They follow the archive's order, so line i belongs to item i.
  for (std::string line; std::getline(listing, line);)
    if (line.starts_with("-")) lines.push_back(line);
  ASSERT_EQ(lines.size(), items.size()) << listing.str();
  for (std::size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(items[i].name);
    EXPECT_TRUE(lines[i].starts_with("-rw-r--r--")) << lines[i];
    EXPECT_NE(lines[i].find(" unx "), std::string::npos) << lines[i];
    EXPECT_NE(lines[i].find(items[i].method == Method::stored ? " stor " : " defN "), std::string::npos)
        << lines[i];
    // 1 January 1980 is the earliest date the ZIP time field can hold. Expecting it shows that
    // neither the clock nor a file's time reaches the archive.
    EXPECT_NE(lines[i].find(" 80-Jan-01 00:00 " + items[i].name), std::string::npos) << lines[i];
  }

  auto archive = Archive::open(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(archive.has_value()) << archive.error().reason;
  ASSERT_EQ(archive->size(), items.size());
  const std::string bytes = read_file(path);
  for (std::size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(items[i].name);
    const Entry& entry = archive->entry(i);
    EXPECT_EQ(entry.name, items[i].name);
    EXPECT_EQ(entry.unix_mode, std::optional<std::uint32_t>(0100644));
    // This cast relies on the values of Method being the ZIP method numbers themselves.
    EXPECT_EQ(entry.method, static_cast<std::uint16_t>(items[i].method));
    EXPECT_EQ(read_all(*archive, i), items[i].data);
    // The local header ends with the ZIP64 field holding the real sizes.
    const std::string extra = bytes.substr(entry.data_offset - 20, 20);
    // The field has a two-byte id, a two-byte length and two eight-byte sizes, 20 bytes in all,
    // just before the data. The id is 1 and the length 16, low byte first. The explicit 4 keeps
    // the NUL bytes in the expected string.
    EXPECT_EQ(extra.substr(0, 4), std::string("\x01\x00\x10\x00", 4));
    std::uint64_t size = 0;
    // The uncompressed size follows at offset 4, low byte first, so the loop starts from the
    // highest byte. For 200000, or 0x30D40, it meets five zeros, then 03, 0d and 40.
    for (int b = 7; b >= 0; --b) size = (size << 8) | static_cast<unsigned char>(extra[4 + b]);
    EXPECT_EQ(size, items[i].data.size());
  }
}

TEST(ZipWriter, WritesTheZip64EndRecordsForManyEntries) {
  test::TempDir dir;
  const fs::path path = dir / "many.zip";
  constexpr std::size_t count = 0x10000;  // one more than the plain end record holds
  {
    Writer writer(create_file(path));
    for (std::size_t i = 0; i < count; ++i) {
      ASSERT_TRUE(writer.begin("f/" + std::to_string(i), Method::stored).has_value());
      // Only the last entry has data, so reading it back shows that the directory is right up to
      // its end.
      ASSERT_TRUE(writer.write(i == count - 1 ? "last" : "").has_value());
      ASSERT_TRUE(writer.end().has_value());
    }
    ASSERT_TRUE(writer.finish().has_value());
  }
  EXPECT_NE(tool({"unzip", "-tq", path}).find("No errors detected"), std::string::npos)
      << tool({"unzip", "-tq", path});
  EXPECT_NE(tool({"python3", "-m", "zipfile", "-t", path}).find("(exit 0)"), std::string::npos);
  auto archive = Archive::open(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(archive.has_value()) << archive.error().reason;
  ASSERT_EQ(archive->size(), count);
  EXPECT_EQ(read_all(*archive, count - 1), "last");
}

TEST(ZipWriter, RefusesMisuseAndReportsAFailedWrite) {
  test::TempDir dir;
  {
    Writer writer(create_file(dir / "a.zip"));
    // The same writer goes on through all these refusals and still completes a sound entry, so a
    // call out of order must leave its state unchanged.
    EXPECT_EQ(writer.write("x").error().reason, "no entry has begun");
    EXPECT_EQ(writer.end().error().reason, "no entry has begun");
    EXPECT_EQ(writer.begin("", Method::stored).error().reason, "an entry name is empty or too long");
    // A ZIP name's length is a 16-bit field, at most 65535, so 70000 bytes can't be recorded.
    EXPECT_EQ(writer.begin(std::string(70000, 'a'), Method::stored).error().reason,
              "an entry name is empty or too long");
    ASSERT_TRUE(writer.begin("a", Method::deflated).has_value());
    EXPECT_EQ(writer.begin("b", Method::stored).error().reason, "the entry before has not ended");
    EXPECT_EQ(writer.finish().error().reason, "the last entry has not ended");
    ASSERT_TRUE(writer.end().has_value());
    ASSERT_TRUE(writer.finish().has_value());
    EXPECT_EQ(writer.begin("c", Method::stored).error().reason, "the archive is already complete");
  }
  // A full disk is an error, and every later call repeats it.
  Writer full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  // /dev/full opens normally and fails each write with ENOSPC. The error appears already here,
  // since begin writes the local header.
  const auto begun = full.begin("a", Method::stored);
  ASSERT_FALSE(begun.has_value());
  EXPECT_EQ(begun.error().reason, "the archive could not be written");
  EXPECT_EQ(begun.error().os_error, ENOSPC);
  EXPECT_EQ(full.finish().error().os_error, ENOSPC);
}

}  // namespace
}  // namespace quib::zip
