// The backups that exist: which files of the two folders are listed and in
// what order, the guard on a page's path, the estimate and the copy into
// My files.
#include "backup/list.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backup_root.hpp"
#include "base/json_text.hpp"
#include "raw_zip.hpp"

namespace quib::backup {
namespace {

namespace fs = std::filesystem;
using test::BackupRoot;
using test::RawEntry;
using test::read_file;
using test::write_file;
using test::write_raw_zip;

// The tests plant small hand-made archives in the drive's backups folder and in files/Backups,
// then call the listing, lookup, copy and estimate functions on the fixture's layout. A manifest's
// creation time is chosen apart from the file's name, so the order of a listing shows which of the
// two it follows. Listing reports an archive it can't use as an item with an error, while lookup
// answers every refusal with the same text. The copy goes through a .part file beside its target,
// and the tests check both what it replaces and what it leaves behind.
Manifest made_at(std::int64_t created_at) {
  return Manifest{1, "0.1.0", created_at, 4, "manual", Include{}, 1, 10, ""};
}

// The database entry is just the text "db": listing and copying succeed without it being a real
// database. The time in the file name plays no part in created_at.
void write_backup(const fs::path& path, std::int64_t created_at) {
  write_raw_zip(path, {RawEntry{.name = "quibos-backup.json", .data = manifest_text(made_at(created_at))},
                       RawEntry{.name = "database/quibos.db", .data = "db"}});
}

// Puts the location before the name, as in "drive plain.zip", so one comparison checks the order
// and the folder each item came from.
std::vector<std::string> names_of(const std::vector<BackupInfo>& list) {
  std::vector<std::string> names;
  for (const auto& info : list) names.push_back(info.location + " " + info.name);
  return names;
}

TEST(BackupList, ListsTheArchivesOfBothFoldersNewestFirst) {
  BackupRoot fixture;
  EXPECT_TRUE(list_backups(fixture.layout).empty());
  const fs::path drive = fixture.root / "backups";
  const fs::path files = fixture.root / "files/Backups";
  // These two and the link to the first share the time 300, so they test how ties fall. The
  // expected order agrees with names descending: '.' sorts after '-' in bytes, which puts the name
  // ending in 05.zip before 05-2.zip, and link.zip follows both.
  write_backup(drive / "quibos-backup-2026-01-01-14-23-05.zip", 300);
  write_backup(drive / "quibos-backup-2026-01-01-14-23-05-2.zip", 300);
  write_backup(files / "Old.ZIP", 100);
  write_backup(files / "middle.zip", 200);
  // A sound ZIP without a manifest has no creation time. It is still listed, after the dated ones,
  // with its reason in `error`.
  write_raw_zip(drive / "plain.zip", {RawEntry{.name = "notes.txt", .data = "hello"}});
  write_file(drive / "notes.txt", "not listed");
  // The time 400 is newer than the rest, so a hidden or half-written archive that slipped into the
  // list would stand at its front.
  write_backup(drive / ".quibos-backup-2026-01-01-14-23-05.zip.part", 400);
  write_backup(drive / ".hidden.zip", 400);
  fs::create_directories(drive / "x.zip");
  // A link to an archive is listed under its own name and folder, with the manifest read through
  // it.
  fs::create_symlink(drive / "quibos-backup-2026-01-01-14-23-05.zip", files / "link.zip");

  const auto list = list_backups(fixture.layout);
  EXPECT_EQ(names_of(list), (std::vector<std::string>{
                                "drive quibos-backup-2026-01-01-14-23-05.zip",
                                "drive quibos-backup-2026-01-01-14-23-05-2.zip",
                                "files link.zip",
                                "files middle.zip",
                                "files Old.ZIP",
                                "drive plain.zip",
                            }));
  EXPECT_EQ(list.back().error, "that zip isn't a QuibOS backup (no quibos-backup.json)");
  EXPECT_EQ(list.front().path, (drive / "quibos-backup-2026-01-01-14-23-05.zip").string());
}

TEST(BackupList, ShowsWhyAFileIsNotABackup) {
  BackupRoot fixture;
  const fs::path drive = fixture.root / "backups";
  // Cutting from "kind" up to "include" removes that one field and leaves valid JSON. It works
  // only while manifest_text writes the two next to each other, each indented by two spaces.
  std::string manifest = manifest_text(made_at(5));
  const std::string no_kind =
      manifest.substr(0, manifest.find("  \"kind\"")) + manifest.substr(manifest.find("  \"include\""));
  write_raw_zip(drive / "twice.zip", {RawEntry{.name = "quibos-backup.json", .data = manifest},
                                      RawEntry{.name = "quibos-backup.json", .data = manifest}});
  write_raw_zip(drive / "cut.zip", {RawEntry{.name = "quibos-backup.json", .data = manifest}});
  const std::string whole = read_file(drive / "cut.zip");
  // A ZIP ends with an end record of at least 22 bytes, so losing 30 removes it and leaves a
  // reader nothing to find the directory by.
  write_file(drive / "cut.zip", whole.substr(0, whole.size() - 30));
  write_file(drive / "text.zip", "just some text\n");
  write_raw_zip(drive / "none.zip", {RawEntry{.name = "database/quibos.db", .data = "db"}});
  write_raw_zip(drive / "nokind.zip", {RawEntry{.name = "quibos-backup.json", .data = no_kind}});
  // Spaces after a JSON value are allowed, so the description is refused for its length, not its
  // syntax. Deflating keeps the archive itself small.
  write_raw_zip(
      drive / "long.zip",
      {RawEntry{.name = "quibos-backup.json", .data = manifest + std::string(300000, ' '), .deflate = true}});
  struct Case {
    std::string file;
    std::string error;  // how the error begins
  };
  const std::vector<Case> cases = {
      {"twice.zip", "that isn't a QuibOS backup: "},
      {"cut.zip", "that isn't a QuibOS backup: "},
      {"text.zip", "that isn't a QuibOS backup: "},
      {"none.zip", "that zip isn't a QuibOS backup (no quibos-backup.json)"},
      {"nokind.zip", "the backup's description is damaged: missing field `kind`"},
      {"long.zip", "the backup's description is damaged: "},
  };
  const auto list = list_backups(fixture.layout);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const auto it =
        std::find_if(list.begin(), list.end(), [&](const BackupInfo& i) { return i.name == c.file; });
    ASSERT_NE(it, list.end());
    // An item that can't be used has an error and no manifest, so callers must test the manifest
    // before they read it.
    EXPECT_FALSE(it->manifest.has_value());
    ASSERT_TRUE(it->error.has_value());
    EXPECT_TRUE(it->error->starts_with(c.error)) << *it->error;
  }
}

TEST(BackupList, FindsOnlyBackupsDirectlyInsideTheTwoFolders) {
  BackupRoot fixture;
  const fs::path drive = fixture.root / "backups";
  const fs::path files = fixture.root / "files/Backups";
  write_backup(drive / "a.zip", 1);
  write_backup(files / "B.Zip", 1);
  write_backup(drive / "sub/c.zip", 1);
  write_backup(drive / ".d.zip", 1);
  write_backup(fixture.root / "e.zip", 1);
  write_file(drive / "notes.txt", "");
  fs::create_directories(drive / "x.zip");
  struct Case {
    std::string path;
    bool found;
  };
  // The path has to be written exactly as folder plus name. Two of the refused ones lead to the
  // existing a.zip through "..", and the bare a.zip is refused for being relative. The extension
  // may be in any mix of cases, but a folder called x.zip doesn't count as a backup.
  const std::vector<Case> cases = {
      {(drive / "a.zip").string(), true},
      {(files / "B.Zip").string(), true},
      {(drive / "sub/c.zip").string(), false},
      {(drive / "sub/../a.zip").string(), false},
      {(fixture.root / "files/Backups/../../backups/a.zip").string(), false},
      {(drive / ".d.zip").string(), false},
      {(fixture.root / "e.zip").string(), false},
      {(drive / "notes.txt").string(), false},
      {(drive / "x.zip").string(), false},
      {(drive / "missing.zip").string(), false},
      {"a.zip", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto found = find_backup(fixture.layout, c.path);
    if (c.found) {
      ASSERT_TRUE(found) << found.error().display();
      // The path comes back just as it was given, not in a resolved form.
      EXPECT_EQ(found->string(), c.path);
    } else {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error().display(), "that backup wasn't found");
    }
  }
}

TEST(BackupList, CopiesABackupIntoMyFilesThroughANewTemporaryFile) {
  BackupRoot fixture;
  const fs::path drive = fixture.root / "backups";
  const fs::path files = fixture.root / "files/Backups";
  write_backup(drive / "quibos-backup-2026-01-01-14-23-05.zip", 7);
  const std::string bytes = read_file(drive / "quibos-backup-2026-01-01-14-23-05.zip");
  // A link planted where the temporary copy goes is replaced, not followed.
  write_file(fixture.root / "outside.txt", "untouched");
  fs::create_directories(files);
  fs::create_symlink(fixture.root / "outside.txt", files / "quibos-backup-2026-01-01-14-23-05.zip.part");
  // The first round meets the planted link, the second a finished copy of the same name. Both must
  // succeed and return the same path, so copying again replaces the copy instead of adding a
  // numbered one.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto copy = copy_backup_to_files(fixture.layout, drive / "quibos-backup-2026-01-01-14-23-05.zip");
    ASSERT_TRUE(copy) << copy.error().display();
    EXPECT_EQ(*copy, (files / "quibos-backup-2026-01-01-14-23-05.zip").string());
    EXPECT_EQ(read_file(*copy), bytes);
  }
  EXPECT_EQ(read_file(fixture.root / "outside.txt"), "untouched");
  // The folder holds nothing but the copy, so the temporary file was renamed or removed in both
  // rounds.
  std::vector<std::string> in_files;
  for (const auto& entry : fs::directory_iterator(files)) in_files.push_back(entry.path().filename());
  EXPECT_EQ(in_files, (std::vector<std::string>{"quibos-backup-2026-01-01-14-23-05.zip"}));

  // A backup already in My files is its own copy.
  const auto before = fs::last_write_time(files / "quibos-backup-2026-01-01-14-23-05.zip");
  auto same = copy_backup_to_files(fixture.layout, files / "quibos-backup-2026-01-01-14-23-05.zip");
  ASSERT_TRUE(same) << same.error().display();
  EXPECT_EQ(*same, (files / "quibos-backup-2026-01-01-14-23-05.zip").string());
  // An unchanged time of last write shows that the file wasn't copied onto itself, which could
  // have emptied it before it was read.
  EXPECT_EQ(fs::last_write_time(files / "quibos-backup-2026-01-01-14-23-05.zip"), before);
  // symlink_status looks at the link itself, so even a link that leads nowhere would be noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(files / "quibos-backup-2026-01-01-14-23-05.zip.part")));
}

TEST(BackupList, EstimatesTheDatabaseAndTheFourFolders) {
  BackupRoot fixture;
  // Four different sizes make a swap of two folders visible, and the nested files show that the
  // count goes below the top level.
  write_file(fixture.root / "conversations/a", std::string(10, 'a'));
  write_file(fixture.root / "themes/b", std::string(20, 'b'));
  write_file(fixture.root / "plugins/p/c", std::string(30, 'c'));
  write_file(fixture.root / "files/d/e", std::string(40, 'd'));
  const auto estimate = estimate_backup(fixture.layout, fixture.layout.database_file(), std::nullopt, true);
  EXPECT_EQ(estimate.database, fs::file_size(fixture.layout.database_file()));
  // Compared as text, so the names and the order of the keys are fixed as well. Free space that
  // isn't known becomes null, not 0.
  EXPECT_EQ(dump_json(estimate_json(estimate)),
            R"({"database":)" + std::to_string(estimate.database) +
                R"(,"conversations":10,"themes":20,"plugins":30,"files":40,"freeBytes":null,"fat32":true})");
  // A database file that doesn't exist counts as 0 bytes and isn't an error.
  EXPECT_EQ(estimate_backup(fixture.layout, fixture.root / "missing.db", 5, false).database, 0u);
}

}  // namespace
}  // namespace quib::backup
