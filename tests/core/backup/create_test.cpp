// Making backups of a real root: the archive's entries and attributes as the
// common ZIP tools see them, the walk's skips, the limits of the drive, the
// names, the progress reports and their thinning.
#include "backup/create.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "backup/archive.hpp"
#include "backup_root.hpp"
#include "base/logging.hpp"
#include "root_child.hpp"
#include "store/db.hpp"

namespace quib::backup {
namespace {

namespace fs = std::filesystem;
using test::BackupRoot;
using test::entry_data;
using test::open_archive;
using test::read_file;
using test::tool_output;
using test::write_file;

// These tests drive create_backup through the BackupRoot fixture, which builds a root in a
// temporary folder and supplies the clock, the free space and the collected progress reports. A
// typical test plants files, calls fixture.create with a set of included parts, reopens the
// archive and checks its entries against the returned manifest. The clock stands still during a
// test, so archive names and times can be written out as constants. The manifest is entry 0 and
// the database copy entry 1, which is why many loops and sums start at index 2 or read
// entry(1).size. ProgressThrottle is tested alone, on a clock of its own.
constexpr Include kEverything{true, true, true, true, true};
constexpr Include kNothing{};

// The folder part of an entry name ("files" of "files/a/b"), or the whole name.
std::string folder_of(const std::string& name) {
  return name.substr(0, name.find('/'));
}

// Reads two bytes, low byte first, as ZIP headers store them: 2D 00 gives 45. The casts to
// unsigned char matter because plain char may be signed, and a byte such as 0xFF would then widen
// to -1 and fill the high bits. There is no bounds check, so at + 1 must lie inside the string.
std::uint16_t le16(const std::string& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    static_cast<unsigned char>(bytes[at + 1]) << 8);
}

TEST(BackupCreate, BacksUpAFixtureRootThatZipToolsAcceptInTheFixedOrder) {
  BackupRoot fixture;
  const fs::path& root = fixture.root;
  start_logging(fixture.layout.logs());
  std::string notes;
  // Only 31 different lines repeat, so the text deflates well, and at 20 or 21 bytes a line it
  // comes to about 62,000 bytes.
  for (int i = 0; i < 3000; ++i) notes += "line " + std::to_string(i % 31) + " of the notes\n";
  // A std::map iterates in byte order of the names, so the list built from it further down needs
  // no sort. The names cover both spellings of .jpg, a double extension, a name without one, an
  // empty file and non-ASCII letters.
  const std::map<std::string, std::string> kept = {
      {"conversations/attachments/12/photo.jpg", "\xFF\xD8 not really a photo"},
      {"themes/dusk.json", "{\"name\":\"Dusk\"}"},
      {"plugins/clock/index.js", "export const x = 1;\n"},
      {"files/Documents/notes.txt", notes},
      {"files/Photos/IMG_0001.JPG", "jpeg bytes"},
      {"files/Photos/IMG_0001.heic", "heic bytes"},
      {"files/archive.tar.gz", "gz bytes"},
      {"files/report.pdf", "%PDF-1.4"},
      {"files/README", "read me\n"},
      {"files/empty", ""},
      {"files/Größe/ünïcødé.txt", "ü"},
      {"config/secrets.vault", "sealed vault bytes"},
  };
  for (const auto& [name, data] : kept) write_file(root / name, data);
  // One name for each reason to skip: a trash folder, a .part file in two different folders, a
  // .quibos-part- file and a name with a colon. None may appear in the archive, and only the colon
  // is expected to leave a line in the log.
  const std::vector<std::string> skipped = {"files/.Trash-1000/old.txt", "files/report.part",
                                            "files/.quibos-part-3", "files/a:b", "conversations/x.part"};
  for (const auto& name : skipped) write_file(root / name, "skipped");
  // Neither an empty folder nor a symbolic link gets an entry. The comparison of all names with
  // `kept` below would fail on an extra one.
  fs::create_directories(root / "files/Empty folder");
  fs::create_symlink(root / "files/README", root / "conversations/link");

  auto info = fixture.create(kEverything, "before the trip");
  ASSERT_TRUE(info) << info.error().display();
  // The name is the fixture's time in UTC: 1767277385 is 2026-01-01 14:23:05, the same number the
  // manifest is expected to carry as its creation time.
  const fs::path path = root / "backups/quibos-backup-2026-01-01-14-23-05.zip";
  EXPECT_EQ(info->path, path.string());
  EXPECT_EQ(info->location, "drive");
  ASSERT_TRUE(info->manifest.has_value()) << info->error.value_or("");

  auto archive = open_archive(path);
  ASSERT_TRUE(archive);
  const std::string bytes = read_file(path);
  std::vector<std::string> names;
  for (const zip::Entry& entry : archive->entries()) {
    SCOPED_TRACE(entry.name);
    names.push_back(entry.name);
    // Octal 0100644 is a regular file with rw-r--r--. Each entry gets it, the manifest and the
    // database included.
    EXPECT_EQ(entry.unix_mode, 0100644u);
    // Every local header begins its extra field with the ZIP64 field.
    const std::size_t name_length = le16(bytes, entry.header_offset + 26);
    // A local header has 30 fixed bytes, with the name's length at 26 and the extra field's length
    // at 28; the name and then the extra field follow. For quibos-backup.json, 18 bytes long, the
    // extra field starts 48 bytes into the header. Four bytes are the least that can hold one
    // field's id and size, and 0x0001 is the id of ZIP64.
    ASSERT_GE(le16(bytes, entry.header_offset + 28), 4u);
    EXPECT_EQ(le16(bytes, entry.header_offset + 30 + name_length), 0x0001);
    // Method 0 is stored and 8 is deflated. The extension decides, in either case of letters, so
    // the photo that isn't one is still stored, while .heic, the empty file and the database are
    // deflated.
    const bool stored = entry.name.ends_with(".JPG") || entry.name.ends_with(".jpg") ||
                        entry.name.ends_with(".gz") || entry.name.ends_with(".pdf");
    EXPECT_EQ(entry.method, stored ? 0 : 8);
  }
  // Fatal on failure, because names[1] and begin() + 2 below need at least two entries.
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[0], "quibos-backup.json");
  EXPECT_EQ(names[1], "database/quibos.db");
  EXPECT_EQ(names.back(), "config/secrets.vault");
  // Folder after folder in the fixed order, each folder's files together.
  std::vector<std::string> folders;
  // The bound i + 1 < size leaves out the last entry, the vault, which was checked just above. A
  // folder is added only when it differs from the one before, so a folder visited twice, as in
  // files, themes, files, would show up twice and fail the comparison.
  for (std::size_t i = 2; i + 1 < names.size(); ++i)
    if (folders.empty() || folders.back() != folder_of(names[i])) folders.push_back(folder_of(names[i]));
  EXPECT_EQ(folders, (std::vector<std::string>{"conversations", "themes", "plugins", "files"}));
  // The order inside one folder is left open, so the names are sorted before they are compared
  // with the map's.
  std::vector<std::string> sorted(names.begin() + 2, names.end());
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::string> expected;
  for (const auto& [name, data] : kept) expected.push_back(name);
  EXPECT_EQ(sorted, expected);
  for (std::size_t i = 2; i < names.size(); ++i)
    EXPECT_EQ(entry_data(*archive, i), kept.at(names[i])) << names[i];

  // The manifest to the byte, its sizes those of the files and the copy.
  std::uint64_t files_total = 0;
  for (const auto& [name, data] : kept) files_total += data.size();
  // The size of the database copy is read from the archive, since the test has no fixed number for
  // it. The manifest counts the database but not itself: 12 kept files + 1 = 13, and total_bytes
  // is likewise the copy plus the files before compression.
  const std::uint64_t db_size = archive->entry(1).size;
  const Manifest expected_manifest{1,
                                   "0.1.0",
                                   1767277385,
                                   4,
                                   "manual",
                                   kEverything,
                                   kept.size() + 1,
                                   db_size + files_total,
                                   "before the trip"};
  EXPECT_EQ(entry_data(*archive, 0), manifest_text(expected_manifest));
  EXPECT_EQ(*info->manifest, expected_manifest);

  const std::string file = path.string();
  EXPECT_NE(tool_output({"unzip", "-t", file}).find("No errors detected"), std::string::npos)
      << tool_output({"unzip", "-t", file});
  EXPECT_NE(tool_output({"7z", "t", file}).find("Everything is Ok"), std::string::npos)
      << tool_output({"7z", "t", file});
  EXPECT_NE(tool_output({"python3", "-m", "zipfile", "-t", file}).find("(exit 0)"), std::string::npos)
      << tool_output({"python3", "-m", "zipfile", "-t", file});
  std::istringstream listing(tool_output({"zipinfo", "-l", file}));
  int entry_lines = 0;
  for (std::string line; std::getline(listing, line);) {
    // zipinfo also prints a header and a summary, which don't begin with a mode. The filter is
    // looser than the check after it, so an entry with -rw------- is reported as wrong instead of
    // being passed over.
    if (!line.starts_with("-rw")) continue;
    ++entry_lines;
    EXPECT_TRUE(line.starts_with("-rw-r--r--")) << line;
    EXPECT_NE(line.find(" unx "), std::string::npos) << line;
    // The start of 1980 is the earliest date a ZIP entry's DOS time can hold. Entries carry it in
    // place of the files' own times.
    EXPECT_NE(line.find("80-Jan-01 00:00"), std::string::npos) << line;
  }
  EXPECT_EQ(entry_lines, static_cast<int>(names.size()));

  const auto lines = logs_tail(fixture.layout.logs(), 50);
  const auto logged = [&lines](const std::string& text) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != l.npos; });
  };
  EXPECT_TRUE(logged("backup: skipped files/a:b (its name can't be restored)"));
  // The trash folder is skipped without a log line, unlike the file with the colon.
  EXPECT_FALSE(logged("Trash"));
  // Logging is state of the whole process and points into this fixture's folder, so it is reset
  // before the fixture goes away.
  reset_logging_for_tests();
  EXPECT_TRUE(fs::is_empty(fixture.layout.cache_tmp()));
}

// A file past 4 GiB needs the ZIP64 sizes in its local header and in the
// central directory; every common tool must read them back. The file is
// sparse and deflates to a few MB, so the drive's own free space never
// matters: the test gives the backup all the room it asks for.
TEST(BackupCreate, ArchivesAFileOfMoreThan4GiBThatZipToolsAccept) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "deflating 4 GiB under the sanitizers takes too long";
#endif
  BackupRoot fixture;
  fixture.free_bytes = std::uint64_t{1} << 40;
  // This is 4294967297, while a 32-bit size field ends at 4294967295. Cut to 32 bits it would read
  // as 1, so a reader that ignores the ZIP64 field can't report the right size.
  const std::uint64_t big_size = (std::uint64_t{4} << 30) + 1;
  const fs::path big = fixture.root / "files/big.bin";
  write_file(big, "");
  // truncate only works on an existing file, hence the empty write before it. It extends the file
  // without writing the data, which keeps it sparse.
  ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(big_size)), 0);
  write_file(fixture.root / "files/after.txt", "after the big one");

  auto info = fixture.create(Include{false, false, false, false, true});
  ASSERT_TRUE(info) << info.error().display();
  auto archive = open_archive(info->path);
  ASSERT_TRUE(archive);
  std::map<std::string, std::uint64_t> sizes;
  for (const zip::Entry& entry : archive->entries()) sizes[entry.name] = entry.size;
  // operator[] gives 0 for a name the archive lacks, so a file left out fails here as a wrong
  // size.
  EXPECT_EQ(sizes["files/big.bin"], big_size);
  EXPECT_EQ(sizes["files/after.txt"], 17u);
  EXPECT_EQ(info->manifest->total_bytes, archive->entry(1).size + big_size + 17);

  const std::string file = info->path;
  EXPECT_NE(tool_output({"unzip", "-t", file}).find("No errors detected"), std::string::npos)
      << tool_output({"unzip", "-t", file});
  EXPECT_NE(tool_output({"7z", "t", file}).find("Everything is Ok"), std::string::npos)
      << tool_output({"7z", "t", file});
  EXPECT_NE(tool_output({"python3", "-m", "zipfile", "-t", file}).find("(exit 0)"), std::string::npos)
      << tool_output({"python3", "-m", "zipfile", "-t", file});
  const std::string listing = tool_output({"zipinfo", "-l", file});
  // The space after the number keeps it from matching the beginning of a longer one.
  EXPECT_NE(listing.find(std::to_string(big_size) + " "), std::string::npos) << listing;
  EXPECT_NE(listing.find("(exit 0)"), std::string::npos) << listing;
  EXPECT_TRUE(fs::is_empty(fixture.layout.cache_tmp()));
}

TEST(BackupCreate, HoldsOnlyTheManifestAndDatabaseWhenNothingIsIncluded) {
  BackupRoot fixture;
  write_file(fixture.root / "files/a.txt", "a");
  std::string note;
  for (int i = 0; i < 25; ++i) note += "ninechars\n";  // 250 characters, 25 of them line feeds
  // The empty value selects the long note and "x" selects no note. Two rounds at the same fixed
  // time also produce the two names checked at the end.
  for (std::string_view noted : {"", "x"}) {
    SCOPED_TRACE(noted);
    fixture.reports.clear();
    // The vault is asked for but there is none.
    auto info = fixture.create(Include{false, false, false, true, false}, noted.empty() ? note : "");
    ASSERT_TRUE(info) << info.error().display();
    auto archive = open_archive(info->path);
    ASSERT_TRUE(archive);
    ASSERT_EQ(archive->size(), 2u);
    EXPECT_EQ(archive->entry(0).name, "quibos-backup.json");
    EXPECT_EQ(archive->entry(1).name, "database/quibos.db");
    const Manifest& manifest = *info->manifest;
    // The one file counted is the database. A vault that was asked for and doesn't exist adds
    // nothing to the count, yet the manifest still records that it was asked for.
    EXPECT_EQ(manifest.file_count, 1u);
    EXPECT_EQ(manifest.total_bytes, archive->entry(1).size);
    EXPECT_TRUE(manifest.include.key_vault);
    if (noted.empty()) {
      std::string cleaned;
      // The line feeds go first and the cut to 200 characters comes after: 250 - 25 = 225, cut to
      // 200, which is 22 times 9 = 198 plus "ni". Cutting first would leave only 180 characters.
      for (int i = 0; i < 22; ++i) cleaned += "ninechars";
      cleaned += "ni";
      EXPECT_EQ(manifest.note, cleaned);
    }
    ASSERT_GE(fixture.reports.size(), 2u);
    EXPECT_EQ(fixture.reports.front(), (BackupProgress{"database", 0, 0, "Database"}));
    EXPECT_EQ(fixture.reports.back(),
              (BackupProgress{"done", manifest.total_bytes, manifest.total_bytes, ""}));
  }
  // The second backup of that second got the counter.
  EXPECT_TRUE(fs::is_regular_file(fixture.root / "backups/quibos-backup-2026-01-01-14-23-05-2.zip"));
}

TEST(BackupCreate, NamesBackupsOfOneSecondWithACounterAndReportsEachFile) {
  BackupRoot fixture;
  write_file(fixture.root / "themes/a.json", "aaaa");
  write_file(fixture.root / "themes/b.json", "bb");
  const std::vector<std::string> expected = {"quibos-backup-2026-01-01-14-23-05.zip",
                                             "quibos-backup-2026-01-01-14-23-05-2.zip",
                                             "quibos-backup-2026-01-01-14-23-05-3.zip"};
  for (const std::string& name : expected) {
    fixture.reports.clear();
    auto info = fixture.create(Include{false, true, false, false, false});
    ASSERT_TRUE(info) << info.error().display();
    EXPECT_EQ(info->name, name);
    const std::uint64_t total = info->manifest->total_bytes;
    std::vector<std::string> phases;
    for (const auto& report : fixture.reports) phases.push_back(report.phase + " " + report.current);
    // Files may be reported in either order, so only the middle is sorted. The first and last
    // reports stay where they are, which proves that the database comes first and "done" last. The
    // trailing space of "done " comes from its empty current name.
    std::sort(phases.begin() + 1, phases.end() - 1);
    EXPECT_EQ(phases, (std::vector<std::string>{"database Database", "files themes/a.json",
                                                "files themes/b.json", "done "}));
    // Each file's report counts the bytes written before it.
    const std::uint64_t db_size = total - 6;
    for (const auto& report : fixture.reports)
      if (report.phase == "files") {
        EXPECT_EQ(report.total_bytes, total);
        // In either order: a.json after b.json's 2 bytes, b.json after a.json's 4.
        const std::uint64_t other = report.current.ends_with("a.json") ? 2 : 4;
        EXPECT_TRUE(report.done_bytes == db_size || report.done_bytes == db_size + other)
            << report.done_bytes;
      }
  }
}

TEST(BackupCreate, RefusesWhatTheDriveCannotHoldAndLeavesNoCopy) {
  BackupRoot fixture;
  auto first = fixture.create(kNothing);
  ASSERT_TRUE(first) << first.error().display();
  // With nothing included, the total is the database copy alone. The cases below subtract it to
  // reach an exact total.
  const std::uint64_t db_size = first->manifest->total_bytes;
  const std::string fat =
      "this backup would be larger than 4 GB, which a FAT32 drive can't store in one file. Leave out My "
      "files, or "
      "back them up separately.";
  struct Case {
    std::uint64_t total;
    bool fat32;
    std::optional<std::uint64_t> free_bytes;
    std::string error;  // empty: the backup is made
  };
  const std::uint64_t mib = 1048576;
  // A backup needs its total plus 64 MiB: 100 + 64 = 164 MB, and exactly that much free is enough.
  // The FAT32 limit keeps the same margin below 4 GiB: 4227858432 is 4032 MiB, and 64 more make
  // 4096. One byte less passes that test and is then reported as 4095 MB, because the figure is
  // rounded down.
  const std::vector<Case> cases = {
      // Past the FAT test, the space test stops it.
      {4227858431, true, 1,
       "there isn't enough free space on the drive for this backup (it needs about 4095 MB)"},
      {4227858432, true, std::nullopt, fat},
      {4227858432, false, 1,
       "there isn't enough free space on the drive for this backup (it needs about 4096 MB)"},
      {100 * mib, false, 150 * mib,
       "there isn't enough free space on the drive for this backup (it needs about 164 MB)"},
      {100 * mib, false, 164 * mib, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.total) + (c.fat32 ? " fat" : ""));
    // Removing the backups of the case before frees the plain name again; otherwise the next
    // archive would get a counter and the check for that name would look at an old file.
    fs::remove_all(fixture.root / "files");
    fs::remove_all(fixture.root / "backups");
    fs::create_directories(fixture.root / "files");
    // A sparse file makes up the total with the database copy.
    write_file(fixture.root / "files/big.bin", "");
    ASSERT_EQ(::truncate((fixture.root / "files/big.bin").c_str(), static_cast<off_t>(c.total - db_size)), 0);
    fixture.free_bytes = c.free_bytes;
    auto info = fixture.create(Include{false, false, false, false, true}, "", c.fat32);
    if (c.error.empty()) {
      ASSERT_TRUE(info) << info.error().display();
      EXPECT_EQ(info->manifest->total_bytes, c.total);
    } else {
      ASSERT_FALSE(info);
      EXPECT_EQ(info.error().display(), c.error);
      EXPECT_FALSE(fs::exists(fixture.root / "backups/quibos-backup-2026-01-01-14-23-05.zip"));
    }
    // The temporary copy of the database is gone after a refusal as well as after a success.
    EXPECT_TRUE(fs::is_empty(fixture.layout.cache_tmp()));
  }
}

TEST(BackupCreate, SkipsAFileItCannotReadAndStillSucceeds) {
  BackupRoot fixture;
  write_file(fixture.root / "files/open.txt", "open");
  write_file(fixture.root / "files/locked.txt", "locked");
  ::chmod((fixture.root / "files/locked.txt").c_str(), 0);
  // The parent's connection is closed here, and the child opens the database itself under its own
  // user.
  fixture.db.reset();
  // Root can read a file of mode 0, so the backup has to run as another user, and that user must
  // own the tree. The iterator doesn't visit the top folder, which is why it is changed
  // separately. lchown changes a link itself, not its target.
  for (const auto& entry : fs::recursive_directory_iterator(fixture.tmp.path()))
    (void)::lchown(entry.path().c_str(), 65534, 65534);
  (void)::chown(fixture.tmp.path().c_str(), 65534, 65534);
  test::make_traversable(fixture.tmp.path().parent_path());
  // The child reports through a returned string, because a failed expectation inside it wouldn't
  // reach the parent's test run. Each early return names the step that failed.
  const std::string result = test::run_in_child({.as_nobody = true}, [&] {
    auto db = open_db(fixture.layout.database_file());
    if (!db) return "database: " + db.error().display();
    start_logging(fixture.layout.logs());
    auto info = create_backup(
        fixture.layout, **db, Include{false, false, false, false, true}, "manual", "", false,
        [](const BackupProgress&) {}, fixture.host);
    if (!info) return "backup: " + info.error().display();
    std::string out = std::to_string(info->manifest->file_count);
    auto archive = zip::Archive::open(::open(info->path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!archive) return "archive: " + archive.error().reason;
    for (const auto& entry : archive->entries()) out += " " + entry.name;
    for (const auto& line : logs_tail(fixture.layout.logs(), 20))
      if (line.find("backup: skipped unreadable files/locked.txt") != std::string::npos) out += " (logged)";
    return out;
  });
  // The count of 3 is the database, open.txt and locked.txt, though the archive holds only the
  // first two beside the manifest. The manifest's count therefore can't be used as the number of
  // entries present.
  EXPECT_EQ(result, "3 quibos-backup.json database/quibos.db files/open.txt (logged)");
}

TEST(BackupCreate, ThinsFileReportsToOneIn120Milliseconds) {
  // The throttle reads its time in nanoseconds through the lambda, which captures `now` by
  // reference, so assigning to it moves the clock.
  std::int64_t now = 5'000'000'000;
  ProgressThrottle throttle([&now] { return now; });
  const std::int64_t ms = 1'000'000;
  struct Step {
    std::int64_t at_ms;
    std::string phase;
    bool sent;
  };
  // The steps share one throttle, so their order matters. Only "files" and "unpacking" are held
  // back: 119 ms after the first report is too soon and 120 is enough. At 200 only 79 ms have
  // passed since the database report. "restoring" goes out 1 ms after "done", and the last step
  // comes exactly 120 ms after that.
  const std::vector<Step> steps = {
      {0, "files", true},    // the first report always goes
      {50, "files", false},  // 50 ms after it
      {119, "unpacking", false},
      {120, "files", true},
      {121, "database", true},  // never dropped, and counts
                                // as sent
      {200, "files", false},
      {205, "done", true},
      {206, "restoring", true},
      {326, "unpacking", true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at_ms);
    now = 5'000'000'000 + step.at_ms * ms;
    EXPECT_EQ(throttle.admit(BackupProgress{step.phase, 0, 0, ""}), step.sent);
  }
}

}  // namespace
}  // namespace quib::backup
