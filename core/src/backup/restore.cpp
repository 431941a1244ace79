/*
 * Replaces live folders, key vault and database with those of a backup, in steps that can be
 * undone after a failure or a power cut. restore_backup makes a safety backup, unpacks the chosen
 * archive into a temporary folder, then moves each live item aside and the restored one in.
 * RestoreJournal writes each move to disk before it is made. The database goes last, and its
 * success commits the whole restore. resolve_restore_journals reads journals left by an
 * interrupted run and finishes or undoes it; clear_temp_keeping_journals spares those still
 * needed.
 */
#include "backup/restore.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include "backup/list.hpp"
#include "backup/unpack.hpp"
#include "base/logging.hpp"
#include "base/time.hpp"
#include "posix/fd.hpp"
#include "store/activity.hpp"
#include "store/db.hpp"

namespace quib::backup {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "quib_core::backup";

void sync_folder(const fs::path& folder) {
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) (void)fsync_retrying(dir.get());
}

// A rename that survives a pulled drive before the next step is taken.
bool durable_rename(const fs::path& from, const fs::path& to, int& error) {
  // On failure nothing is synced and error holds the errno; on success error is left unchanged.
  if (::rename(from.c_str(), to.c_str()) != 0) {
    error = errno;
    return false;
  }
  sync_folder(to.parent_path());
  // A move between folders changes both. The new name is synced first, then the removal of the old
  // one.
  if (from.parent_path() != to.parent_path()) sync_folder(from.parent_path());
  return true;
}

bool present_at(const fs::path& path) {
  // Looks at a link itself, so a link with a missing target still counts as present. A path that
  // can't be examined counts as absent.
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

void remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// database/quibos.db becomes database/quibos.db.pre-restore, in the same folder.
fs::path pre_restore_path(const fs::path& live) {
  fs::path path = live;
  return path.replace_extension("db.pre-restore");
}

// Gives quibos.db-journal, the name under which SQLite looks for a rollback journal beside
// quibos.db.
fs::path rollback_journal_path(const fs::path& live) {
  fs::path path = live;
  return path.replace_extension("db-journal");
}

// Puts the database file set aside by a swap back over whatever the live
// path holds, with the rollback journal of the discarded file (never
// replayed into the old one).
void put_database_back(const fs::path& live) {
  const fs::path aside = pre_restore_path(live);
  // Without a set-aside file the live one was not moved and must stay. This also makes a repeated
  // call harmless, as when the swap has already put the file back and roll_back asks again.
  if (!present_at(aside)) return;
  std::error_code ec;
  fs::remove(live, ec);
  fs::remove(rollback_journal_path(live), ec);
  int error = 0;
  if (!durable_rename(aside, live, error))
    log::error(kTarget, "restore rollback: couldn't put back {}: {}", display_path(live),
               IoError::from_errno(error).text());
}

// Undoes one move whose record was written before it was made: when its
// set-aside item is there, whatever the live path holds is the restored item
// and goes; when it is not, the live path was never moved. False when the
// item could not be put back.
bool undo_move(const RestoreMove& move) {
  if (move.aside && !present_at(*move.aside)) return true;
  // The live path is cleared first because a folder can't be renamed onto one that isn't empty.
  remove_tree(move.live);
  // Nothing was there before the restore, so removing the restored item is the whole undo.
  if (!move.aside) return true;
  int error = 0;
  if (durable_rename(*move.aside, move.live, error)) return true;
  log::error(kTarget, "restore rollback: couldn't put back {}: {}", display_path(move.live),
             IoError::from_errno(error).text());
  return false;
}

// The journal holds paths relative to the root, so they still fit when the drive is mounted
// elsewhere at the next start.
std::string relative_text(const fs::path& root, const fs::path& path) {
  return path.lexically_relative(root).generic_string();
}

}  // namespace

RestoreJournal::RestoreJournal(fs::path root, fs::path restore_dir, StepHook hook)
    : root_(std::move(root)), restore_dir_(std::move(restore_dir)), hook_(std::move(hook)) {}

// Writes the full state each time, to a temporary file that is synced and then renamed over the
// journal. A reader therefore finds the previous state or the new one, not half of one. A move
// without a set-aside item gets a null "aside".
Result<void> RestoreJournal::write() const {
  nlohmann::ordered_json moves = nlohmann::ordered_json::array();
  for (const RestoreMove& move : moves_) {
    nlohmann::ordered_json row;
    row["live"] = relative_text(root_, move.live);
    row["aside"] = move.aside ? nlohmann::ordered_json(relative_text(root_, *move.aside)) : nullptr;
    moves.push_back(std::move(row));
  }
  nlohmann::ordered_json doc;
  doc["moves"] = std::move(moves);
  doc["database"] = database_;
  doc["committed"] = committed_;
  const std::string text = doc.dump();
  const fs::path file = restore_dir_ / kJournalFile;
  const fs::path temp = restore_dir_ / (std::string(kJournalFile) + ".tmp");
  step();
  UniqueFd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out) return fail(CoreError::io_errno(errno));
  // A short write counts as a failure, so an incomplete text isn't renamed into place.
  if (::write(out.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    return fail(CoreError::io_errno(errno ? errno : EIO));
  if (const int error = fsync_retrying(out.get()); error != 0) return fail(CoreError::io_errno(error));
  int error = 0;
  if (!durable_rename(temp, file, error)) return fail(CoreError::io_errno(error));
  return {};
}

// Has to return before the move is made. If power fails between the two, undo_move finds no
// set-aside item and leaves the live one alone; a move made without a record could not be undone
// at the next start.
Result<void> RestoreJournal::record(RestoreMove move) {
  moves_.push_back(std::move(move));
  return write();
}

Result<void> RestoreJournal::record_database() {
  // Tells a roll-back to look for the set-aside database file.
  database_ = true;
  return write();
}

bool RestoreJournal::roll_back() {
  if (database_) put_database_back(root_ / "database" / "quibos.db");
  // What could not be put back stays in the journal for the next start.
  std::vector<RestoreMove> left;
  // Undone last to first, since later moves can build on earlier ones: My files' Backups folder
  // must return to the set-aside "files" before that folder itself goes back. Inserting at the
  // front keeps the failed moves in their original order.
  for (auto it = moves_.rbegin(); it != moves_.rend(); ++it)
    if (!undo_move(*it)) left.insert(left.begin(), *it);
  moves_ = std::move(left);
  database_ = false;
  (void)write();
  return moves_.empty();
}

void RestoreJournal::commit() {
  // Written before anything old is deleted. From this record on an interrupted restore is
  // finished, not undone; with the order reversed, a power cut could leave a journal asking to put
  // back items already gone.
  committed_ = true;
  if (auto written = write(); !written)
    log::warn(kTarget, "restore: couldn't record the commit: {}", written.error().display());
  // Leaves a later roll_back no moves to undo.
  moves_.clear();
  remove_tree(previous_dir());
  std::error_code ec;
  fs::remove(pre_restore_path(root_ / "database" / "quibos.db"), ec);
}

nlohmann::ordered_json restore_result_json(const RestoreResult& result) {
  nlohmann::ordered_json json;
  json["restoredFrom"] = result.restored_from;
  json["safetyBackup"] = result.safety_backup;
  json["included"] = include_json(result.included);
  return json;
}

Result<void> swap_restored_database(Db& db, const fs::path& restored, RestoreJournal& journal) {
  if (db.path().empty()) return fail(CoreError::plain("in-memory database"));
  // Checked before the journal or the live file is touched, so a bad database costs nothing here.
  TRY(check_backup_database(restored));
  const fs::path live = db.path();
  const fs::path aside = pre_restore_path(live);
  std::error_code ec;
  // A leftover from an earlier restore has to go before the record is written: put_database_back
  // would take it for the old database and move it over a live file that was not yet set aside.
  fs::remove(aside, ec);
  TRY(journal.record_database());

  // Every other use of the database waits from the closing of the live
  // connection until the restored file, or the old one put back, is open.
  bool set_aside = false;
  journal.step();
  TRY(db.replace_file(
      [&]() -> Result<void> {
        int error = 0;
        journal.step();
        // A missing live file is allowed; there is then nothing to set aside or put back.
        if (present_at(live)) {
          if (!durable_rename(live, aside, error)) return fail(CoreError::io_errno(error));
          set_aside = true;
        }
        // This journal belongs to the old file, and SQLite could replay it into the restored one.
        fs::remove(rollback_journal_path(live), ec);
        journal.step();
        // If the rename fails, the contents are copied instead.
        if (!durable_rename(restored, live, error)) {
          fs::copy_file(restored, live, fs::copy_options::overwrite_existing, ec);
          if (ec) return fail(CoreError::io_errno(ec.value()));
        }
        journal.step();
        return {};
      },
      [&] {
        // Acts just when this call moved the old file away.
        if (set_aside) put_database_back(live);
      }));
  // Reached after replace_file has succeeded. This commits the folders and the vault along with
  // the database, so nothing that can fail the restore may come after it.
  journal.commit();
  // The restore is already committed, so a failure here is just logged.
  if (auto trimmed = trim_history_tables(db); !trimmed)
    log::warn(kTarget, "restore: trimming the history failed: {}", trimmed.error().display());
  return {};
}

Result<RestoreResult> restore_backup(const Layout& layout, Db& db, std::string_view path, bool fat32,
                                     const ProgressFn& progress, const RestoreHooks& hooks,
                                     const BackupHost& host) {
  // The safety backup holds My files too when the chosen backup would
  // replace them, so that the restore can always be undone.
  Include safety{true, true, true, true, false};
  // Errors are passed over here, because the same lookup and read below return them.
  if (auto found = find_backup(layout, path))
    if (auto manifest = read_backup_manifest(*found); manifest && manifest->include.files)
      safety.files = true;
  const auto made = TRY(create_backup(
      layout, db, safety, "before-restore", "Made automatically before a restore", fat32,
      [](const BackupProgress&) {}, host));

  const fs::path archive = TRY(find_backup(layout, path));
  const Manifest manifest = TRY(read_backup_manifest(archive));
  // Both version checks come before anything is unpacked or moved.
  if (manifest.format_version > 1)
    return fail(CoreError::plain("this backup was made by a newer QuibOS; update QuibOS to restore it"));
  if (manifest.schema_version > 4)
    return fail(
        CoreError::plain("this backup's database is from a newer QuibOS; update QuibOS to restore it"));

  const fs::path root = layout.root();
  // The other two functions that handle leftovers recognise the folder by the "restore-" prefix.
  const fs::path restore_dir = layout.cache_tmp() / ("restore-" + std::to_string(host.now()));
  std::error_code ec;
  fs::remove_all(restore_dir, ec);
  if (ec) return fail(CoreError::io_errno(ec.value()));
  fs::create_directories(restore_dir, ec);
  if (ec) return fail(CoreError::io_errno(ec.value()));

  // The archive is unpacked in full before the first live item moves, so a failure here needs no
  // roll-back, just the removal of the folder.
  if (auto unpacked = unpack_backup(archive, manifest.include, root, progress, restore_dir, host);
      !unpacked) {
    remove_tree(restore_dir);
    return fail(unpacked.error());
  }
  progress(BackupProgress{"restoring", 0, 0, ""});

  RestoreJournal journal(root, restore_dir, hooks.step);
  // Wrapped in a lambda so that a failure at any step still reaches the clean-up, the hook and the
  // activity log below.
  const auto restored = [&]() -> Result<void> {
    fs::create_directories(journal.previous_dir(), ec);
    if (ec) return fail(CoreError::io_errno(ec.value()));
    TRY(journal.begin());
    std::vector<std::pair<fs::path, fs::path>> items;
    for (std::string_view folder : backup_folders(manifest.include))
      items.emplace_back(restore_dir / folder, root / folder);
    if (manifest.include.key_vault) items.emplace_back(restore_dir / kVaultEntry, root / kVaultEntry);
    for (const auto& [from, live] : items) {
      // Decides what an undo will do: with a set-aside path the old item returns, without one the
      // restored item is simply removed.
      const bool present = present_at(live);
      // config/secrets.vault becomes config_secrets.vault, so the items lie side by side and need
      // no subfolders. A plain name such as files is unchanged, which the Backups step below
      // depends on.
      const fs::path aside =
          journal.previous_dir() / replace_chars(relative_text(root, live), U'/', U'\\', U'_');
      TRY(journal.record({live, present ? std::optional(aside) : std::nullopt}));
      int error = 0;
      journal.step();
      if (present && !durable_rename(live, aside, error)) {
        journal.roll_back();
        return fail(CoreError::plain("couldn't move " + display_path(live) +
                                     " aside: " + IoError::from_errno(error).text()));
      }
      journal.step();
      bool placed = true;
      // An included folder may be missing from the unpacked files, for example because it held
      // none. Its old version has been moved away, so an empty folder takes its place. The vault,
      // told apart by its extension, then stays absent.
      if (present_at(from)) {
        placed = durable_rename(from, live, error);
      } else if (!live.has_extension()) {
        fs::create_directories(live, ec);
        placed = !ec;
        error = ec.value();
      }
      if (!placed) {
        journal.roll_back();
        return fail(CoreError::plain("couldn't put " + display_path(live) +
                                     " in place: " + IoError::from_errno(error).text()));
      }
    }
    // The live My files › Backups stays: a restore deletes no backup.
    const fs::path live_backups = files_backups_dir(layout);
    const fs::path old_backups = journal.previous_dir() / "files" / live_backups.filename();
    if (manifest.include.files && present_at(old_backups)) {
      // Has to happen before the record. Were the restored Backups folder still there when the
      // journal named it as set aside, an undo after a power cut would delete the user's own
      // Backups and put the restored one in their place.
      remove_tree(live_backups);
      // The two roles are swapped: "live" is the place inside the previous folder and "aside" the
      // place in My files, so an undo carries the folder back to where it came from.
      TRY(journal.record({old_backups, live_backups}));
      int error = 0;
      journal.step();
      if (!durable_rename(old_backups, live_backups, error)) {
        journal.roll_back();
        return fail(CoreError::plain("couldn't put " + display_path(live_backups) +
                                     " in place: " + IoError::from_errno(error).text()));
      }
    }
    // Last of all, because a successful swap commits the journal.
    if (auto swapped = swap_restored_database(db, restore_dir / kDatabaseEntry, journal); !swapped) {
      journal.roll_back();
      return fail(swapped.error());
    }
    return {};
  }();

  // A folder that holds an item a roll-back could not put back stays, with
  // its journal, for the next start to try again.
  bool stuck = false;
  if (!restored) {
    std::error_code probe;
    // After a complete roll-back the previous folder is empty; anything left in it is an old item
    // that exists nowhere else under its live name.
    stuck = fs::exists(journal.previous_dir(), probe) && !fs::is_empty(journal.previous_dir(), probe);
  }
  if (stuck)
    log::error(kTarget, "restore: {} keeps what couldn't be put back", display_path(restore_dir));
  else
    remove_tree(restore_dir);
  // Runs after success and failure alike, but not when the function returned before the journal
  // was made.
  if (hooks.after) hooks.after();
  if (!restored) {
    (void)log_action(db, "user", "backup.restore", path, "failed");
    return fail(restored.error());
  }
  (void)log_action(db, "user", "backup.restore", std::string(path) + " (safety backup: " + made.name + ")",
                   "ok");
  return RestoreResult{manifest.created_at, made.name, manifest.include};
}

// Moves the database file itself, so it has to run while the database isn't open. Returns true
// when a folder had to be kept because its journal couldn't be read or an item couldn't be put
// back.
bool resolve_restore_journals(const Layout& layout) {
  const fs::path root = layout.root();
  bool kept = false;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(layout.cache_tmp(), ec)) {
    const fs::path dir = entry.path();
    if (!dir.filename().string().starts_with("restore-")) continue;
    std::ifstream in(dir / kJournalFile);
    if (!in) continue;
    std::stringstream text;
    text << in.rdbuf();
    // Parsed without exceptions: broken text gives a discarded value. The folder is then left
    // untouched, since it may hold the old items.
    const auto doc = nlohmann::json::parse(text.str(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
      log::error(kTarget, "restore: the journal in {} can't be read", display_path(dir));
      kept = true;
      continue;
    }
    const fs::path live_db = layout.database_file();
    bool all_back = true;
    // The restored items are all in place, so what remains is deleting the old ones.
    if (doc.value("committed", false)) {
      remove_tree(dir);
      fs::remove(pre_restore_path(live_db), ec);
      log::warn(kTarget, "restore: finished the restore of {}", display_path(dir));
      continue;
    }
    if (doc.value("database", false)) put_database_back(live_db);
    const auto moves = doc.value("moves", nlohmann::json::array());
    // Last to first, for the same reason as in roll_back.
    for (auto it = moves.rbegin(); it != moves.rend(); ++it) {
      if (!it->is_object()) continue;
      const auto live = it->find("live");
      const auto aside = it->find("aside");
      // An empty path would name the root itself, and the undo would then delete everything under
      // it.
      if (live == it->end() || !live->is_string() || live->get<std::string>().empty()) continue;
      RestoreMove move{root / live->get<std::string>(), std::nullopt};
      // A null leaves aside unset, meaning that nothing was there before the restore.
      if (aside != it->end() && aside->is_string()) move.aside = root / aside->get<std::string>();
      // undo_move stands first so that it runs even after an earlier move has failed.
      all_back = undo_move(move) && all_back;
    }
    if (!all_back) {
      log::error(kTarget, "restore: {} keeps what couldn't be put back", display_path(dir));
      kept = true;
      continue;
    }
    // Deleted once each move is undone, because the journal and the set-aside items lie in this
    // folder.
    remove_tree(dir);
    log::warn(kTarget, "restore: undid the restore cut short in {}", display_path(dir));
  }
  return kept;
}

void clear_temp_keeping_journals(const fs::path& tmp) {
  std::error_code ec;
  bool kept = false;
  for (const auto& entry : fs::directory_iterator(tmp, ec)) {
    // A restore folder without a journal is cleared like any other leftover.
    if (entry.path().filename().string().starts_with("restore-") && present_at(entry.path() / kJournalFile)) {
      kept = true;
      continue;
    }
    remove_tree(entry.path());
  }
  // The temporary folder itself goes too, unless a journal inside it is still needed.
  if (!kept) remove_tree(tmp);
}

}  // namespace quib::backup
