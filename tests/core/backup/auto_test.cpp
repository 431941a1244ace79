// The automatic backup over a real root: when one is due, what it holds,
// which old backups it prunes and which it leaves alone.
#include "backup/auto.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "backup/list.hpp"
#include "backup_root.hpp"
#include "base/logging.hpp"
#include "raw_zip.hpp"
#include "store/activity.hpp"
#include "store/settings.hpp"

namespace quib::backup {
namespace {

namespace fs = std::filesystem;
using test::BackupRoot;
using test::RawEntry;
using test::write_raw_zip;

// Runs the automatic backup on a real root and checks whether one is made and which older archives
// remain. plant() writes small archives whose manifests carry the kind and the time, with ages
// counted back from fixture.now, and drive_backups() lists what is left in the drive's folder.
// Settings and planted archives have to be in place before run_auto_backup, which reads both,
// makes a backup when one is due and then prunes. Its result has two layers: an error, or a backup
// that may be absent because none was due.
constexpr std::int64_t kDay = 86400;

// An archive with just a manifest of this kind and time, in a backup folder.
void plant(const fs::path& path, std::string kind, std::int64_t created_at) {
  // Kind and age come from these fields and not from the file's name or its own time, since all
  // planted files are written at the moment of the test.
  const Manifest manifest{1, "0.1.0", created_at, 4, std::move(kind), Include{}, 1, 10, ""};
  write_raw_zip(path, {RawEntry{.name = "quibos-backup.json", .data = manifest_text(manifest)}});
}

std::vector<std::string> drive_backups(const fs::path& root) {
  std::vector<std::string> names;
  // The folder may not exist before a first backup, and iterating over a missing one would throw,
  // so that case gives an empty list.
  if (fs::exists(root / "backups"))
    for (const auto& entry : fs::directory_iterator(root / "backups"))
      names.push_back(entry.path().filename());
  // A directory is read in no particular order, so the names are sorted to be comparable with a
  // fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(AutoBackup, ReadsTheIntervalAndTheNumberToKeep) {
  BackupRoot fixture;
  struct Case {
    std::string key;
    std::string value;      // JSON; empty: no row
    std::int64_t interval;  // 0: off
    std::uint64_t keep;
  };
  // An unset or unusable interval means weekly, and only "off" switches it off; " daily" with its
  // blank isn't recognised. The number to keep is held between 1 and 30, so 0 becomes 1 and 100
  // becomes 30. Text, a fraction such as 2.0 and a negative number aren't taken as counts, and
  // give the default of 3.
  const std::vector<Case> cases = {
      {"backup.auto", "", 7 * kDay, 3},        {"backup.auto", R"("off")", 0, 3},
      {"backup.auto", R"("daily")", kDay, 3},  {"backup.auto", R"(" daily")", 7 * kDay, 3},
      {"backup.auto", R"("  ")", 7 * kDay, 3}, {"backup.auto", "true", 7 * kDay, 3},
      {"backup.keep", "0", 7 * kDay, 1},       {"backup.keep", "100", 7 * kDay, 30},
      {"backup.keep", R"("5")", 7 * kDay, 3},  {"backup.keep", "2.0", 7 * kDay, 3},
      {"backup.keep", "-2", 7 * kDay, 3},      {"backup.keep", "5", 7 * kDay, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " " + c.value);
    // Clears the previous case's row, so the setting that a case doesn't mention is read at its
    // default.
    test::exec_sql(*fixture.db, "DELETE FROM settings");
    if (!c.value.empty()) {
      // Parsing keeps the JSON type, which is what these cases turn on: "5" stays a text, 2.0 a
      // floating-point number and 5 an integer.
      ASSERT_TRUE(set_setting(*fixture.db, c.key, nlohmann::json::parse(c.value)));
    }
    EXPECT_EQ(auto_backup_interval(*fixture.db).value_or(0), c.interval);
    EXPECT_EQ(auto_backup_keep(*fixture.db), c.keep);
  }
}

TEST(AutoBackup, MakesABackupOnlyWhenTheNewestAutomaticOneIsOldEnough) {
  struct Case {
    std::string setting;                                        // backup.auto; empty: none
    std::vector<std::pair<std::string, std::int64_t>> earlier;  // kind and age in seconds
    bool made;
  };
  // An age equal to the interval is enough, so 7 days is due, but a second automatic backup one
  // second younger holds it back. In the daily case the manual and before-restore backups are
  // recent and don't count; the automatic one, two days old, decides.
  const std::vector<Case> cases = {
      {"", {}, true},
      {"off", {}, false},
      {"", {{"automatic", 6 * kDay}}, false},
      {"", {{"automatic", 7 * kDay}}, true},
      {"", {{"automatic", 7 * kDay}, {"automatic", 7 * kDay - 1}}, false},
      {"daily", {{"manual", 3600}, {"before-restore", 60}, {"automatic", 2 * kDay}}, true},
      // Stamped in the future: not due until the clock has passed it by a week.
      {"", {{"automatic", -kDay}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting + " " + std::to_string(c.earlier.size()));
    // A new root for each case, so the archives of one case can't make the next one look up to
    // date.
    BackupRoot fixture;
    if (!c.setting.empty()) {
      ASSERT_TRUE(set_setting(*fixture.db, "backup.auto", c.setting));
    }
    int n = 0;
    // Planted in files/Backups and not on the drive: automatic backups there count when deciding
    // what is due, and the drive's folder then holds the new backup or nothing.
    for (const auto& [kind, age] : c.earlier)
      plant(fixture.root / "files/Backups" / ("old-" + std::to_string(n++) + ".zip"), kind,
            fixture.now - age);
    auto made = run_auto_backup(fixture.layout, *fixture.db, false, fixture.host);
    ASSERT_TRUE(made) << made.error().display();
    EXPECT_EQ(made->has_value(), c.made);
    EXPECT_EQ(drive_backups(fixture.root).size(), c.made ? 1u : 0u);
    if (c.made) {
      EXPECT_EQ((*made)->manifest->kind, "automatic");
      // The last flag is files, so an automatic backup leaves the user's files out and takes the
      // other four parts.
      EXPECT_EQ((*made)->manifest->include, (Include{true, true, true, true, false}));
      EXPECT_EQ((*made)->location, "drive");
    }
  }
}

TEST(AutoBackup, PrunesTheOldestAutomaticAndSafetyBackupsOnTheDrive) {
  BackupRoot fixture;
  const fs::path drive = fixture.root / "backups";
  const std::int64_t week = 7 * kDay;
  plant(drive / "a-auto-old.zip", "automatic", fixture.now - 5 * week);
  plant(drive / "b-safety-old.zip", "before-restore", fixture.now - 4 * week);
  plant(drive / "c-auto.zip", "automatic", fixture.now - 3 * week);
  plant(drive / "d-safety.zip", "before-restore", fixture.now - 2 * week);
  plant(drive / "e-manual.zip", "manual", fixture.now - 9 * week);
  plant(fixture.root / "files/Backups/f-auto-copy.zip", "automatic", fixture.now - 8 * week);
  // Automatic and before-restore backups on the drive share this number, and the new backup uses
  // one place. It stays with d (2 weeks) and c (3 weeks), while b (4) and a (5) go. The manual one
  // is older than all of these and isn't counted, and neither is the copy under files/Backups.
  ASSERT_TRUE(set_setting(*fixture.db, "backup.keep", 3));
  auto made = run_auto_backup(fixture.layout, *fixture.db, false, fixture.host);
  ASSERT_TRUE(made && *made) << (made ? "not made" : made.error().display());
  EXPECT_EQ(drive_backups(fixture.root),
            (std::vector<std::string>{"c-auto.zip", "d-safety.zip", "e-manual.zip", (*made)->name}));
  EXPECT_TRUE(fs::exists(fixture.root / "files/Backups/f-auto-copy.zip"));
  auto entries = action_log(*fixture.db, 5);
  ASSERT_TRUE(entries && !entries->empty());
  // The log is read newest first, so the front entry belongs to the run just made.
  EXPECT_EQ(entries->front().action, "backup.auto");
  EXPECT_EQ(entries->front().actor, "system");
  EXPECT_EQ(entries->front().detail, (*made)->name);
}

TEST(AutoBackup, LeavesEveryBackupAloneWhenOffAndNeverPrunesAnUnreadableOne) {
  BackupRoot fixture;
  // The number of pruned backups is read back from the log at the end of this test, so logging has
  // to run before the first backup.
  start_logging(fixture.layout.logs());
  const fs::path drive = fixture.root / "backups";
  // Ages of 40 to 44 days are long overdue and five is more than the default of 3, so with the
  // setting on, a backup would be made and some of these pruned. Finding all five shows that off
  // stops both.
  for (int n = 0; n < 5; ++n)
    plant(drive / ("auto-" + std::to_string(n) + ".zip"), "automatic", fixture.now - (40 + n) * kDay);
  ASSERT_TRUE(set_setting(*fixture.db, "backup.auto", "off"));
  auto off = run_auto_backup(fixture.layout, *fixture.db, false, fixture.host);
  ASSERT_TRUE(off) << off.error().display();
  EXPECT_FALSE(off->has_value());
  EXPECT_EQ(drive_backups(fixture.root).size(), 5u);

  // A zip without a manifest, stamped nowhere: not the newest automatic one,
  // and not pruned; with nothing else to prune the count is 0.
  for (int n = 0; n < 5; ++n) fs::remove(drive / ("auto-" + std::to_string(n) + ".zip"));
  write_raw_zip(drive / "unreadable.zip", {RawEntry{.name = "notes.txt", .data = "no manifest"}});
  ASSERT_TRUE(set_setting(*fixture.db, "backup.auto", "daily"));
  // The new backup fills the single place, so another archive that counted towards the number
  // would be removed.
  ASSERT_TRUE(set_setting(*fixture.db, "backup.keep", 1));
  auto made = run_auto_backup(fixture.layout, *fixture.db, false, fixture.host);
  ASSERT_TRUE(made && *made) << (made ? "not made" : made.error().display());
  EXPECT_EQ(drive_backups(fixture.root), (std::vector<std::string>{(*made)->name, "unreadable.zip"}));
  const auto lines = logs_tail(fixture.layout.logs(), 20);
  const std::string expected = "automatic backup " + (*made)->name + " (0 old ones removed)";
  // Searched for among the last 20 lines, since the run may log other lines too and a line holds
  // more than this text.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.find(expected) != line.npos;
  })) << expected;
  reset_logging_for_tests();
}

TEST(AutoBackup, SparesTheNewBackupWhenAFutureStampedOneListsFirst) {
  BackupRoot fixture;
  const fs::path drive = fixture.root / "backups";
  // Its kind isn't automatic, so the future stamp doesn't keep the run from being due; the
  // automatic backup of 30 days ago decides that.
  plant(drive / "ahead.zip", "before-restore", fixture.now + 30 * kDay);
  plant(drive / "old.zip", "automatic", fixture.now - 30 * kDay);
  // Sorted by time, ahead.zip would come first and take the only place, leaving the backup just
  // made to be pruned. The new one has to be kept whatever the stamps say, so both planted
  // archives go.
  ASSERT_TRUE(set_setting(*fixture.db, "backup.keep", 1));
  auto made = run_auto_backup(fixture.layout, *fixture.db, false, fixture.host);
  ASSERT_TRUE(made && *made) << (made ? "not made" : made.error().display());
  EXPECT_EQ(drive_backups(fixture.root), (std::vector<std::string>{(*made)->name}));
}

}  // namespace
}  // namespace quib::backup
