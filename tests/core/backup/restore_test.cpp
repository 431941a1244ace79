// Restoring backups of a real root: each included part put back with the
// live My files › Backups kept, damaged archives that change nothing, and a
// restore killed at every step that the next start leaves exactly as before
// or as backed up.
#include "backup/restore.hpp"

#include <signal.h>
#include <sqlite3.h>

#include <cerrno>
#include <functional>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "backup/list.hpp"
#include "backup_root.hpp"
#include "base/logging.hpp"
#include "raw_zip.hpp"
#include "root_child.hpp"
#include "store/db.hpp"

namespace quib::backup {
namespace {

namespace fs = std::filesystem;
using test::BackupRoot;
using test::query_text;
using test::read_file;
using test::write_file;

// Most tests start from a Restorable: a root that was backed up and then changed, with a snapshot
// for each state. A restore first makes a safety backup, then checks and unpacks the archive into
// a restore- folder under cache/tmp, and only then moves live folders aside and the new ones in,
// with a journal noting the moves. The tests break this path at different points, by damaged
// archives, a blocked move or a kill, and compare snapshots to see that one whole state remains.
// After a kill, resolve_restore_journals has to run before the database is opened.
constexpr Include kEverything{true, true, true, true, true};

// Every regular file of the data folders and the setting, by path.
std::map<std::string, std::string> snapshot(BackupRoot& fixture) {
  // Folders are recorded as "(folder)", so an empty folder and a missing one give different
  // snapshots. Backups, logs and the cache are left out because a restore writes to them. The one
  // setting stands for the content of the database.
  std::map<std::string, std::string> files;
  for (const char* folder : {"conversations", "themes", "plugins", "files", "config"}) {
    const fs::path dir = fixture.root / folder;
    if (!fs::exists(dir)) continue;
    files[folder] = "(folder)";
    for (const auto& entry : fs::recursive_directory_iterator(dir))
      files[entry.path().lexically_relative(fixture.root).string()] =
          entry.is_regular_file() ? read_file(entry.path()) : "(folder)";
  }
  files["setting"] = query_text(*fixture.db, "SELECT value FROM settings WHERE key = 'theme'");
  return files;
}

// A root with one of everything and its backup; then the data is changed.
struct Restorable {
  BackupRoot fixture;
  // The archive the next restore() reads. Tests point it at a crafted archive or at the safety
  // backup.
  std::string archive;
  // What a full restore should leave. That isn't quite the state at the time of the backup, since
  // files/Backups is added to it afterwards.
  std::map<std::string, std::string> backed_up;
  std::map<std::string, std::string> changed;

  // The order matters: the snapshot of the first state is taken after the backup and before the
  // first change. The changes then edit, add and remove files in different parts, so a restore has
  // to replace content, delete what is new and bring back what is gone.
  Restorable() {
    const fs::path& root = fixture.root;
    write_file(root / "conversations/attachments/1/a.txt", "attached");
    // An included part without files comes back as an empty folder, so this one must exist from
    // the start for the snapshots to match.
    fs::create_directories(root / "plugins");
    write_file(root / "themes/dusk.json", "old theme");
    write_file(root / "files/Documents/a.txt", "A");
    write_file(root / "files/photo.JPG", "stored photo bytes");
    write_file(root / "config/secrets.vault", "vault one");
    test::exec_sql(*fixture.db, "INSERT INTO settings VALUES ('theme', 'dark', 1)");
    auto info = fixture.create(kEverything);
    EXPECT_TRUE(info) << info.error().display();
    if (info) archive = info->path;
    backed_up = snapshot(fixture);

    write_file(root / "themes/dusk.json", "new theme");
    write_file(root / "themes/other.json", "another");
    fs::remove_all(root / "files/Documents");
    write_file(root / "files/b.txt", "B");
    write_file(root / "files/Backups/kept.zip", "a backup in My files");
    fs::remove_all(root / "conversations/attachments");
    write_file(root / "config/secrets.vault", "vault two");
    test::exec_sql(*fixture.db, "UPDATE settings SET value = 'light'");
    // Moves the clock to another minute, so the safety backup gets a time and a name of its own.
    fixture.now += 60;
    changed = snapshot(fixture);
    // The live files/Backups survives a restore of My files, so the expected state contains it
    // although the archive doesn't.
    backed_up["files/Backups"] = "(folder)";
    backed_up["files/Backups/kept.zip"] = "a backup in My files";
  }

  Result<RestoreResult> restore(const RestoreHooks& hooks = {},
                                std::vector<BackupProgress>* reports = nullptr) {
    return restore_backup(
        fixture.layout, *fixture.db, archive, false,
        [reports](const BackupProgress& p) {
          // The callback is always passed on, and reports are dropped when the caller gave no
          // list.
          if (reports) reports->push_back(p);
        },
        hooks, fixture.host);
  }

  // A restore folder, or only one with a journal (the start resets the
  // rest of the temporary folder).
  bool restore_folder_left(bool with_journal = false) const {
    // With with_journal set, a restore- folder counts only if it holds a journal; one without a
    // journal has nothing to undo and goes when the temporary folder is cleared.
    for (const auto& entry : fs::directory_iterator(fixture.layout.cache_tmp()))
      if (entry.path().filename().string().starts_with("restore-") &&
          (!with_journal || fs::exists(entry.path() / kJournalFile)))
        return true;
    return false;
  }
};

TEST(Restore, PutsBackEachIncludedPartAndKeepsTheBackupsInMyFiles) {
  Restorable r;
  int after = 0;
  std::vector<BackupProgress> reports;
  auto result = r.restore({.after = [&after] { ++after; }, .step = {}}, &reports);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(snapshot(r.fixture), r.backed_up);
  // The hook runs exactly once in a restore that succeeds.
  EXPECT_EQ(after, 1);
  EXPECT_EQ(result->included, kEverything);
  EXPECT_EQ(result->restored_from, 1767277385);
  EXPECT_TRUE(result->safety_backup.starts_with("quibos-backup-"));
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(), (BackupProgress{"restoring", 0, 0, ""}));
  EXPECT_FALSE(r.restore_folder_left());
  EXPECT_FALSE(fs::exists(r.fixture.root / "database/quibos.db.pre-restore"));
  // Asked through the fixture's own connection, which must still work after the database under it
  // was replaced.
  EXPECT_EQ(query_text(*r.fixture.db, "PRAGMA quick_check"), "ok");
  // The row is in the restored database, so it was written after the replacement; written earlier
  // it would have gone with the old one.
  EXPECT_EQ(query_text(*r.fixture.db,
                       "SELECT outcome || ' ' || detail FROM action_log WHERE action = "
                       "'backup.restore'"),
            "ok " + r.archive + " (safety backup: " + result->safety_backup + ")");

  // The safety backup holds My files too, since this restore replaced them,
  // and restoring it brings the changed data back.
  r.archive = (r.fixture.root / "backups" / result->safety_backup).string();
  auto manifest = read_backup_manifest(r.archive);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->kind, "before-restore");
  EXPECT_TRUE(manifest->include.files);
  r.fixture.now += 60;
  auto undone = r.restore();
  ASSERT_TRUE(undone) << undone.error().display();
  EXPECT_EQ(snapshot(r.fixture), r.changed);
}

// Every file under the root but the backups and the log, by path: what a
// refused restore must leave byte for byte.
std::map<std::string, std::string> live_bytes(const fs::path& root) {
  // Unlike the snapshot, this covers the database file and the temporary folder too, so anything a
  // refusal leaves in cache/tmp shows up as an extra name.
  std::map<std::string, std::string> files;
  // The loop keeps the iterator by name because disable_recursion_pending is a member of it. The
  // call stops the walk from going into the folder just met, and `continue` leaves the folder
  // itself out.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().lexically_relative(root).string();
    if (name == "backups" || name == "logs") {
      it.disable_recursion_pending();
      continue;
    }
    files[name] = it->is_regular_file() ? read_file(it->path()) : "(folder)";
  }
  return files;
}

TEST(Restore, ADamagedArchiveChangesNothingButLeavesASafetyBackupThatRestores) {
  struct Case {
    std::string what;
    // The entries after the manifest and the database; the database entry
    // itself when `database` is set.
    std::vector<test::RawEntry> last;
    std::optional<std::string> database;
    std::string error;  // the whole text, or its start when it ends in ": "
  };
  // A sound entry placed before the bad one, so that the failure comes when part of the archive
  // has already been read. Nothing of it may reach the live themes folder.
  const test::RawEntry theme{.name = "themes/dusk.json", .data = "a good theme", .deflate = true};
  // The bomb inflates to 1,048,576 bytes but declares 1024, and is refused for exceeding what it
  // says. The last two cases are made further down by changing the finished bytes, so their rows
  // hold no bad entry.
  const std::vector<Case> cases = {
      {"bad CRC in the last file",
       {theme, {.name = "files/last.txt", .data = "some text", .crc = 1234}},
       std::nullopt,
       "I/O error: the data fails its CRC check"},
      {"an unsafe name last",
       {theme, {.name = "../escape.txt", .data = "evil"}},
       std::nullopt,
       "the backup contains an unsafe path: ../escape.txt"},
      {"a bomb",
       {theme,
        {.name = "files/bomb.txt",
         .data = std::string(1 << 20, 'b'),
         .deflate = true,
         .declared_size = 1024}},
       std::nullopt,
       "the backup is damaged (a file is bigger than it says)"},
      {"a garbage database",
       {theme},
       "not a database at all, just text of some length",
       "Database error: file is not a database"},
      {"a cut directory", {theme}, std::nullopt, "that isn't a QuibOS backup: "},
      {"not a zip", {}, std::nullopt, "that isn't a QuibOS backup: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Restorable r;
    auto manifest = read_backup_manifest(r.archive);
    ASSERT_TRUE(manifest) << manifest.error().display();
    manifest->created_at -= 3600;
    std::vector<test::RawEntry> entries = {
        {.name = std::string(kManifestEntry), .data = manifest_text(*manifest)},
        {.name = std::string(kDatabaseEntry),
         .data = c.database.value_or(read_file(r.fixture.layout.database_file())),
         .deflate = true},
    };
    entries.insert(entries.end(), c.last.begin(), c.last.end());
    std::string bytes = test::raw_zip(entries);
    // Ten bytes are less than the 22-byte end record, so the file stops in the middle of it.
    if (c.what == "a cut directory") bytes.resize(bytes.size() - 10);
    if (c.what == "not a zip") bytes = "just text";
    r.archive = (r.fixture.root / "backups/crafted.zip").string();
    write_file(r.archive, bytes);

    // Both are taken after the crafted archive is in place. The snapshot serves the undo at the
    // end, the bytes the refusal itself.
    const auto before = snapshot(r.fixture);
    const auto bytes_before = live_bytes(r.fixture.root);
    auto result = r.restore();
    ASSERT_FALSE(result);
    if (c.error.ends_with(": "))
      EXPECT_TRUE(result.error().display().starts_with(c.error)) << result.error().display();
    else
      EXPECT_EQ(result.error().display(), c.error);
    EXPECT_EQ(live_bytes(r.fixture.root), bytes_before);
    EXPECT_FALSE(r.restore_folder_left());
    // A restore refused before any live data moved leaves no row in action_log. One that fails
    // during the moves does leave a row, as the rollback test shows.
    EXPECT_EQ(query_text(*r.fixture.db, "SELECT count(*) FROM action_log WHERE action = 'backup.restore'"),
              "0");

    // The safety backup made first brings back what was there.
    std::optional<std::string> safety;
    for (const auto& info : list_backups(r.fixture.layout))
      if (info.manifest && info.manifest->kind == "before-restore") safety = info.path;
    ASSERT_TRUE(safety);
    // Without this change the live data would already equal `before`, and a restore that did
    // nothing would pass.
    write_file(r.fixture.root / "themes/dusk.json", "changed after the refusal");
    r.archive = *safety;
    r.fixture.now += 60;
    auto undone = r.restore();
    ASSERT_TRUE(undone) << undone.error().display();
    EXPECT_EQ(snapshot(r.fixture), before);
  }
}

// The live database's bytes after SQL run on a copy of them.
std::string database_after(Restorable& r, const std::string& sql) {
  const fs::path scratch = r.fixture.tmp / "scratch.db";
  // copy_file throws when the target exists, so a scratch file from an earlier call has to go
  // first.
  fs::remove(scratch);
  fs::copy_file(r.fixture.layout.database_file(), scratch);
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(scratch.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  // Closed before the file is read, so that SQLite has finished writing to it.
  sqlite3_close(db);
  return read_file(scratch);
}

// An archive in the root's backups folder: the Restorable's manifest as
// changed, its live database unless given, and these entries.
std::string crafted(Restorable& r, const std::function<void(Manifest&)>& change,
                    const std::vector<test::RawEntry>& entries, std::optional<std::string> database = {}) {
  auto manifest = read_backup_manifest(r.archive);
  EXPECT_TRUE(manifest);
  // A fatal assertion can't be used in a function that returns a value, so an empty path is
  // returned, which the restore then refuses.
  if (!manifest) return {};
  manifest->created_at -= 3600;
  // Runs after the time is set back, so a change may also override created_at.
  change(*manifest);
  std::vector<test::RawEntry> all = {
      {.name = std::string(kManifestEntry), .data = manifest_text(*manifest)},
      {.name = std::string(kDatabaseEntry),
       .data = database.value_or(read_file(r.fixture.layout.database_file())),
       .deflate = true},
  };
  all.insert(all.end(), entries.begin(), entries.end());
  const fs::path path = r.fixture.root / "backups/crafted.zip";
  test::write_raw_zip(path, all);
  return path.string();
}

bool has_safety_backup(const Layout& layout) {
  for (const auto& info : list_backups(layout))
    if (info.manifest && info.manifest->kind == "before-restore") return true;
  return false;
}

TEST(Restore, RefusesAPathOutsideTheBackupFoldersAndNewerBackupsAfterTheSafetyBackup) {
  struct Case {
    std::string what;
    // A function, because the path or archive depends on the Restorable that is made fresh for
    // each case.
    std::function<std::string(Restorable&)> archive;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"outside",
       [](Restorable& r) {
         // A byte-for-byte copy of a good backup, so its place is the only reason to refuse it.
         const fs::path elsewhere = r.fixture.root / "files/Documents/copy.zip";
         write_file(elsewhere, read_file(r.archive));
         return elsewhere.string();
       },
       "that backup wasn't found"},
      {"format 2", [](Restorable& r) { return crafted(r, [](Manifest& m) { m.format_version = 2; }, {}); },
       "this backup was made by a newer QuibOS; update QuibOS to restore it"},
      {"schema 5", [](Restorable& r) { return crafted(r, [](Manifest& m) { m.schema_version = 5; }, {}); },
       "this backup's database is from a newer QuibOS; update QuibOS to restore it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Restorable r;
    r.archive = c.archive(r);
    const auto before = snapshot(r.fixture);
    auto result = r.restore();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), c.error);
    EXPECT_EQ(snapshot(r.fixture), before);
    // The safety backup exists even for a path that is refused, so it is made before the path and
    // the versions are checked.
    EXPECT_TRUE(has_safety_backup(r.fixture.layout));
    EXPECT_FALSE(r.restore_folder_left());
  }
}

TEST(Restore, PutsBackOnlyWhatTheBackupIncludesAndMigratesAnOlderDatabase) {
  Restorable r;
  const test::RawEntry vault{.name = "config/secrets.vault", .data = "vault from the archive"};
  struct Case {
    std::string what;
    std::function<void(Manifest&)> change;
    std::vector<test::RawEntry> entries;
    std::optional<std::string> vault;  // config/secrets.vault afterwards; none: no vault
    bool themes_empty;
  };
  // The manifest decides, not the entries. A vault in the archive is ignored when it isn't
  // included, and "vault two" stays. A part that is included and has no entries replaces the live
  // one with nothing: themes becomes an empty folder and the vault disappears.
  const std::vector<Case> cases = {
      {"a vault not included stays",
       [](Manifest& m) {
         m.include = {false, false, false, false, false};
       },
       {vault},
       "vault two",
       false},
      {"an included part without files comes back empty",
       [](Manifest& m) {
         m.include = {false, true, false, false, false};
       },
       {},
       "vault two",
       true},
      {"an included vault the backup lacks is gone",
       [](Manifest& m) {
         m.include = {false, false, false, true, false};
       },
       {},
       std::nullopt,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Restorable fresh;
    fresh.archive = crafted(fresh, c.change, c.entries);
    auto result = fresh.restore();
    ASSERT_TRUE(result) << result.error().display();
    const fs::path live_vault = fresh.fixture.root / "config/secrets.vault";
    EXPECT_EQ(fs::exists(live_vault), c.vault.has_value());
    if (c.vault) {
      EXPECT_EQ(read_file(live_vault), *c.vault);
    }
    EXPECT_TRUE(fs::is_directory(fresh.fixture.root / "themes"));
    EXPECT_EQ(fs::is_empty(fresh.fixture.root / "themes"), c.themes_empty);
    // My files isn't included in any of the cases, so the file added after the backup stays.
    EXPECT_EQ(read_file(fresh.fixture.root / "files/b.txt"), "B");
  }

  // A database of schema 3 is restored and brought to 4.
  r.archive = crafted(
      r, [](Manifest& m) { m.schema_version = 3; }, {},
      database_after(r,
                     "UPDATE settings SET value = 'dark'; DROP TABLE plugins; "
                     "DROP TABLE plugin_storage; PRAGMA user_version = 3;"));
  // The archive's database has 'dark' where the live one has 'light', which shows that the data
  // came from the archive. It also lacks two tables, so counting the rows of plugins works only if
  // the migration to 4 created that table again.
  auto result = r.restore();
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(query_text(*r.fixture.db, "PRAGMA user_version"), "4");
  EXPECT_EQ(query_text(*r.fixture.db, "SELECT count(*) FROM plugins"), "0");
  EXPECT_EQ(query_text(*r.fixture.db, "SELECT value FROM settings WHERE key = 'theme'"), "dark");
}

TEST(Restore, AFolderThatCannotBePutInPlaceRollsBackTheOnesBefore) {
  Restorable r;
  const auto before = snapshot(r.fixture);
  const fs::path themes = r.fixture.root / "themes";
  // Once the live themes folder is set aside, a folder in its way makes the
  // restored one fail to move in.
  bool planted = false;
  const RestoreHooks hooks{
      .after = {}, .step = [&] {
        // Waits for one moment: conversations is already back in place and themes has just been
        // moved away. Acting then means that the rollback has an earlier folder to undo as well.
        if (planted || fs::exists(themes) || !fs::exists(r.fixture.root / "conversations")) return;
        for (const auto& dir : fs::directory_iterator(r.fixture.layout.cache_tmp()))
          if (fs::exists(dir.path() / ".previous/themes")) {
            // The file inside matters. POSIX rename may replace an empty folder, but fails on one
            // with content, which gives the ENOTEMPTY expected below.
            write_file(themes / "in-the-way.txt", "x");
            planted = true;
          }
      }};
  auto result = r.restore(hooks);
  // Shows that the obstacle was really set up; otherwise the restore would have been tested
  // without it.
  ASSERT_TRUE(planted);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(),
            "couldn't put " + display_path(themes) + " in place: " + IoError::from_errno(ENOTEMPTY).text());
  // The snapshot has no in-the-way.txt, so the rollback also removes what stood in the place of
  // the old themes folder.
  EXPECT_EQ(snapshot(r.fixture), before);
  EXPECT_FALSE(r.restore_folder_left());
  EXPECT_EQ(query_text(*r.fixture.db,
                       "SELECT outcome || ' ' || detail FROM action_log WHERE action = 'backup.restore'"),
            "failed " + r.archive);
}

// A child restores and kills itself at its n-th step; the next start's
// journal pass must leave the data exactly as before or as backed up.
TEST(Restore, ARestoreKilledAtAnyStepIsUndoneOrFinishedAtTheNextStart) {
  // Each round kills the child one step later, on a new root. The loop ends with the first round
  // whose restore finishes, so the number of steps isn't written down here.
  for (int n = 1;; ++n) {
    SCOPED_TRACE(n);
    Restorable r;
    r.fixture.db.reset();
    const std::string ended = test::run_in_child({}, [&]() -> std::string {
      auto db = open_db(r.fixture.layout.database_file());
      if (!db) return "database: " + db.error().display();
      int steps = 0;
      // SIGKILL can't be caught, so no destructor or error path runs and the disk stays just as it
      // was at that step, much like after a crash.
      const RestoreHooks hooks{.after = {}, .step = [&steps, n] {
                                 if (++steps == n) ::raise(SIGKILL);
                               }};
      auto result = restore_backup(
          r.fixture.layout, **db, r.archive, false, [](const BackupProgress&) {}, hooks, r.fixture.host);
      return result ? "done" : "failed: " + result.error().display();
    });
    // This comes before open_db because the journal may cover the database file, which mustn't be
    // exchanged under an open connection. False means that nothing had to be kept back.
    EXPECT_FALSE(resolve_restore_journals(r.fixture.layout));
    auto db = open_db(r.fixture.layout.database_file());
    ASSERT_TRUE(db) << db.error().display();
    r.fixture.db = std::move(*db);
    EXPECT_EQ(query_text(*r.fixture.db, "PRAGMA quick_check"), "ok");
    EXPECT_FALSE(r.restore_folder_left(true));
    const auto now = snapshot(r.fixture);
    if (ended == "done") {
      EXPECT_EQ(now, r.backed_up);
      // More than 10 means that the child was killed at each of the steps 1 to 10 before a restore
      // got through, so the loop can't pass by testing only a few.
      EXPECT_GT(n, 10);
      break;
    }
    // Which of the two it is depends on whether the kill came before or after the commit; a
    // mixture of both fails.
    EXPECT_TRUE(now == r.changed || now == r.backed_up) << ended;
    // Ends the loop when the restore never succeeds, and prints the child's last answer.
    ASSERT_LT(n, 100) << ended;
  }
}

// Journals planted as a cut-short restore leaves them.
TEST(Restore, TheStartUndoesOrFinishesEachJournalAndKeepsWhatItCannotPutBack) {
  struct Case {
    std::string what;
    std::string journal;
    bool themes_is_a_file;  // the live folder's parent can't take the item back
    std::string theme;      // themes/dusk.json afterwards
    bool folder_kept;
  };
  // Both paths are relative to the root: `live` is where the item belongs, `aside` where the old
  // one waits. The folder restore-7 has to match the one made in the loop.
  const std::string move = R"({"live":"themes/sub","aside":"cache/tmp/restore-7/.previous/themes_sub"})";
  // Without a commit the old item returns to its place; with one the restored item stays and the
  // old one is deleted. In the stuck case themes is a file, so themes/sub can't be put back, and
  // the old data is kept with its folder.
  const std::vector<Case> cases = {
      {"uncommitted", R"({"moves":[)" + move + R"(],"database":false,"committed":false})", false, "old",
       false},
      {"committed", R"({"moves":[)" + move + R"(],"database":false,"committed":true})", false, "restored",
       false},
      {"stuck", R"({"moves":[)" + move + R"(],"database":false,"committed":false})", true, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BackupRoot fixture;
    start_logging(fixture.layout.logs());
    const fs::path dir = fixture.layout.cache_tmp() / "restore-7";
    write_file(dir / ".previous/themes_sub/dusk.json", "old");
    if (c.themes_is_a_file)
      write_file(fixture.root / "themes", "a file where the folder was");
    else
      write_file(fixture.root / "themes/sub/dusk.json", "restored");
    write_file(dir / "restore.json", c.journal);
    write_file(fixture.layout.cache_tmp() / "leftover", "x");

    // The order is that of a start: journals are resolved first, then the temporary folder is
    // cleared. The leftover file goes in each case, while a folder whose journal couldn't be
    // carried out stays with the only copy of the old data.
    EXPECT_EQ(resolve_restore_journals(fixture.layout), c.folder_kept);
    clear_temp_keeping_journals(fixture.layout.cache_tmp());
    EXPECT_EQ(fs::exists(dir / ".previous/themes_sub/dusk.json"), c.folder_kept);
    EXPECT_FALSE(fs::exists(fixture.layout.cache_tmp() / "leftover"));
    if (!c.theme.empty()) {
      EXPECT_EQ(read_file(fixture.root / "themes/sub/dusk.json"), c.theme);
    }
    const auto lines = logs_tail(fixture.layout.logs(), 20);
    const bool logged = std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find("ERROR") != line.npos && line.find("restore rollback: couldn't put back") != line.npos;
    });
    // The error is logged only when something couldn't be put back, in step with the returned
    // value.
    EXPECT_EQ(logged, c.folder_kept);
    // The next case has its own fixture and log folder, so logging must let go of this one first.
    reset_logging_for_tests();
  }
}

}  // namespace
}  // namespace quib::backup
