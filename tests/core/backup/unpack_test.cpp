// Unpacking crafted archives into a restore folder: what is extracted and
// what is skipped, the names that are refused, the lies about sizes and
// checksums, the free-space test, the database check, and that nothing
// outside the restore folder is ever written.
#include "backup/unpack.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "backup_root.hpp"
#include "base/logging.hpp"
#include "base/utf8.hpp"
#include "raw_zip.hpp"

namespace quib::backup {
namespace {

namespace fs = std::filesystem;
using test::BackupRoot;
using test::RawEntry;
using test::read_file;
using test::write_file;
using test::write_raw_zip;

// With every flag set, no entry is left out by choice, so whatever is still missing was skipped or
// refused by the unpacker itself.
constexpr Include kAll{true, true, true, true, true};

// Every regular file under a folder with its bytes, by relative path.
std::map<std::string, std::string> tree(const fs::path& folder) {
  // Folders don't show up in the map, so an empty folder left behind goes unnoticed by a
  // comparison. The map sorts by path, which makes the order of the directory walk irrelevant.
  std::map<std::string, std::string> files;
  // The directory iterator throws on a missing folder; an absent folder counts as an empty tree
  // instead.
  if (!fs::exists(folder)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) files[entry.path().lexically_relative(folder)] = read_file(entry.path());
  return files;
}

// A database file made by SQL run on a new file, as its bytes.
std::string database_bytes(const fs::path& scratch, const std::string& sql) {
  // The same scratch path serves several cases, and CREATE TABLE would fail on a table left by the
  // one before.
  fs::remove(scratch);
  sqlite3* db = nullptr;
  // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has to
  // return a string.
  EXPECT_EQ(sqlite3_open(scratch.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  // Closed before the file is read, so the bytes are those of a finished database with no open
  // connection.
  sqlite3_close(db);
  return read_file(scratch);
}

class BackupUnpack : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(restore);
    write_file(canary / "keep.txt", "canary");
    // Version 4 is the highest schema the database check accepts, as the last test shows, so this
    // file passes when a case is about something else.
    good_db =
        database_bytes(fixture.tmp / "good.db", "CREATE TABLE settings(key TEXT); PRAGMA user_version=4;");
  }

  // Writes the entries as in.zip and unpacks that. The restore folder is emptied and the reports
  // are cleared first, so what a test sees afterwards comes from this call alone, even when it
  // loops over cases.
  Result<void> unpack(const std::vector<RawEntry>& entries, const Include& include = kAll) {
    write_raw_zip(fixture.tmp / "in.zip", entries);
    fs::remove_all(restore);
    fs::create_directories(restore);
    reports.clear();
    return unpack_backup(
        fixture.tmp / "in.zip", include, fixture.root,
        [this](const BackupProgress& progress) { reports.push_back(progress); }, restore, fixture.host);
  }

  RawEntry database() const {
    return RawEntry{.name = "database/quibos.db", .data = good_db, .deflate = true};
  }

  // Has to stay above the two paths: members are initialised in the order of declaration, and both
  // paths are built from its layout.
  BackupRoot fixture;
  fs::path restore = fixture.layout.cache_tmp() / "restore-1767277385";
  // Sits beside the restore folder, so an entry that climbs one level up lands in the folder that
  // holds this one.
  fs::path canary = fixture.layout.cache_tmp() / "canary";
  std::string good_db;
  std::vector<BackupProgress> reports;
};

TEST_F(BackupUnpack, ExtractsWhatARestoreUsesAndSkipsTheRest) {
  start_logging(fixture.layout.logs());
  // One entry for each treatment: the double slash is folded into one on extraction, the manifest
  // and the bare folder entry are passed over silently, and notes.txt belongs to no known folder
  // and is logged.
  const std::vector<RawEntry> entries = {
      {.name = "quibos-backup.json", .data = "{}"},
      database(),
      {.name = "conversations/", .data = ""},
      {.name = "conversations//a.txt", .data = "double slash"},
      {.name = "files/Docs/n.txt", .data = std::string(5000, 'n'), .deflate = true},
      {.name = "themes/t.json", .data = "{}"},
      {.name = "notes.txt", .data = "top level"},
      {.name = "config/secrets.vault", .data = "vault"},
  };
  struct Case {
    Include include;
    std::map<std::string, std::string> files;
    std::vector<std::string> warned;
  };
  // With only the first flag set, the database and the conversations still come out, while files,
  // themes and the vault are treated like notes.txt: not written, but named in the log.
  const std::vector<Case> cases = {
      {kAll,
       {{"database/quibos.db", good_db},
        {"conversations/a.txt", "double slash"},
        {"files/Docs/n.txt", std::string(5000, 'n')},
        {"themes/t.json", "{}"},
        {"config/secrets.vault", "vault"}},
       {"notes.txt"}},
      {Include{true, false, false, false, false},
       {{"database/quibos.db", good_db}, {"conversations/a.txt", "double slash"}},
       {"files/Docs/n.txt", "themes/t.json", "notes.txt", "config/secrets.vault"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.files.size());
    auto done = unpack(entries, c.include);
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(tree(restore), c.files);
    const auto lines = logs_tail(fixture.layout.logs(), 100);
    for (const std::string& name : c.warned)
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.ends_with("restore: ignoring unexpected entry " + name);
      })) << name;
    // Folder entries and the manifest are expected in a backup, so a warning about them would be
    // noise.
    EXPECT_FALSE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.ends_with("entry conversations/") || l.ends_with("entry quibos-backup.json");
    }));
    // Must stop the test here, since front() on an empty vector is undefined.
    ASSERT_FALSE(reports.empty());
    // The first report comes before any byte is counted and already names the first file. The
    // total is taken from the report itself, so its value isn't tested here.
    EXPECT_EQ(reports.front(),
              (BackupProgress{"unpacking", 0, reports.front().total_bytes, "database/quibos.db"}));
    for (const auto& report : reports) EXPECT_EQ(report.phase, "unpacking");
  }
  reset_logging_for_tests();
}

TEST_F(BackupUnpack, RefusesUnsafeNamesLiesAndDamagedArchivesWithoutWritingOutside) {
  const std::string bomb(1 << 20, 'b');
  // Unpacks to 1048576 bytes while the archive claims 1024, so the lie only shows once data is
  // being inflated.
  RawEntry lying_bomb{.name = "files/bomb.txt", .data = bomb, .deflate = true, .declared_size = 1024};
  RawEntry bad_crc{.name = "files/last.txt", .data = "some text", .crc = 1234};
  // Claims 1 TiB, which doesn't fit the 32-bit size fields of a plain zip entry and so needs the
  // zip64 form.
  RawEntry huge{.name = "files/huge.bin", .data = "x", .declared_size = 1ull << 40, .zip64 = true};
  // Mode 0120777 marks a symbolic link, whose data is its target. The name is harmless, so the
  // refusal has to come from the mode.
  RawEntry link{.name = "files/link", .data = "/etc/passwd", .unix_mode = 0120777};
  struct Case {
    std::vector<RawEntry> entries;
    std::string error;
  };
  std::vector<Case> cases;
  // The names cover parent and dot segments, a backslash, a drive prefix, an absolute path, a tab,
  // the control character U+0085 and a name of 1024 bytes. A good database goes first, so the name
  // is the only thing wrong.
  for (const std::string& name :
       std::vector<std::string>{"../x", "conversations/./a", "conversations/../../x", "conversations\\a",
                                "C:x", "/etc/x", "files/a\tb", "files/\xC2\x85", std::string(1024, 'a')})
    cases.push_back({{database(), RawEntry{.name = name, .data = "evil"}},
                     "the backup contains an unsafe path: " + lossy_utf8(name)});
  cases.push_back({{database(), link}, "the backup contains an unsafe path: files/link"});
  cases.push_back({{database(), lying_bomb}, "the backup is damaged (a file is bigger than it says)"});
  // 1 TiB is 1048576 MiB, and the 64 MiB of headroom brings it to 1048640.
  cases.push_back({{database(), huge},
                   "there isn't enough free space to restore this backup (it needs about 1048640 MB)"});
  cases.push_back({{database(), bad_crc}, "I/O error: the data fails its CRC check"});
  cases.push_back({{RawEntry{.name = "files/a.txt", .data = "a"}}, "the backup has no database"});
  cases.push_back(
      {{{.name = "database/quibos.db", .data = "not a database at all, just text of some length"}},
       "Database error: file is not a database"});
  // 1 GiB is plenty for every case but the huge one, so the others get past the space test and
  // fail for their own reason.
  fixture.free_bytes = 1ull << 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto done = unpack(c.entries);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().display(), c.error);
    EXPECT_EQ(tree(canary), (std::map<std::string, std::string>{{"keep.txt", "canary"}}));
    EXPECT_FALSE(fs::exists(fixture.tmp / "x"));
    // Both "../x" and "conversations/../../x" would resolve to this path, as the restore folder
    // lies directly in cache_tmp.
    EXPECT_FALSE(fs::exists(fixture.layout.cache_tmp() / "x"));
  }
  // A cut directory is damage of the archive itself.
  write_raw_zip(fixture.tmp / "in.zip", {database()});
  const std::string whole = read_file(fixture.tmp / "in.zip");
  // A zip ends with its end-of-directory record of at least 22 bytes, so losing 10 leaves that
  // record incomplete.
  write_file(fixture.tmp / "in.zip", whole.substr(0, whole.size() - 10));
  auto cut = unpack_backup(
      fixture.tmp / "in.zip", kAll, fixture.root, [](const BackupProgress&) {}, restore, fixture.host);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().display().starts_with("the backup is damaged: ")) << cut.error().display();
}

TEST_F(BackupUnpack, NeedsRoomForEveryEntryPlus64MiB) {
  const std::uint64_t mib = 1048576;
  const std::uint64_t db_size = good_db.size();
  // Entries of 100 MiB in all, as the archive records them; the one that
  // lies about its size fails only after the space test.
  const std::vector<RawEntry> entries = {
      database(), RawEntry{.name = "files/big.bin", .data = "x", .declared_size = 100 * mib - db_size}};
  struct Case {
    std::optional<std::uint64_t> free_bytes;
    std::string error;
  };
  // 150 MiB falls short of 164 and is refused. 170 MiB is enough, so the run goes on until the
  // single byte of big.bin contradicts its claimed size. An unknown amount of free space doesn't
  // block the restore.
  const std::vector<Case> cases = {
      {150 * mib, "there isn't enough free space to restore this backup (it needs about 164 MB)"},
      {170 * mib, "I/O error: the data doesn't have the size the archive records"},
      {std::nullopt, "I/O error: the data doesn't have the size the archive records"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    fixture.free_bytes = c.free_bytes;
    auto done = unpack(entries);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().display(), c.error);
  }
}

TEST_F(BackupUnpack, ChecksTheBackedUpDatabase) {
  const fs::path scratch = fixture.tmp / "check.db";
  struct Case {
    std::string sql;
    std::string error;  // empty: accepted
  };
  // Versions 3 and 4 pass and 5 is too new. The stored -1 is read as unsigned, 4294967295, and so
  // counts as newer too. A settings table is required, but a trigger or a view beside it still
  // gets the file refused.
  const std::vector<Case> cases = {
      {"CREATE TABLE settings(key TEXT); PRAGMA user_version=3;", ""},
      {"CREATE TABLE settings(key TEXT); PRAGMA user_version=4;", ""},
      {"CREATE TABLE settings(key TEXT); PRAGMA user_version=5;",
       "this backup was made by a newer QuibOS (database schema 5); update QuibOS.AppImage first"},
      {"CREATE TABLE settings(key TEXT); PRAGMA user_version=-1;",
       "this backup was made by a newer QuibOS (database schema 4294967295); update QuibOS.AppImage first"},
      {"CREATE TABLE other(key TEXT);", "that file isn't a QuibOS database"},
      {"CREATE TABLE settings(key TEXT); CREATE TABLE log(x); "
       "CREATE TRIGGER t AFTER INSERT ON settings BEGIN INSERT INTO log VALUES (1); END;",
       "that file isn't a QuibOS database"},
      {"CREATE TABLE settings(key TEXT); CREATE VIEW v AS SELECT * FROM settings;",
       "that file isn't a QuibOS database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const std::string bytes = database_bytes(scratch, c.sql);
    auto checked = check_backup_database(scratch);
    if (c.error.empty())
      EXPECT_TRUE(checked) << checked.error().display();
    else
      EXPECT_EQ(checked ? "accepted" : checked.error().display(), c.error);
    // The check must leave the file as it was, byte for byte, whether it accepts or refuses it.
    EXPECT_EQ(read_file(scratch), bytes);
  }
  auto missing = check_backup_database(fixture.tmp / "missing.db");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().display().starts_with("Database error: ")) << missing.error().display();
}

}  // namespace
}  // namespace quib::backup
