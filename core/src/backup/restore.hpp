// Restoring a backup: the safety backup of the present data, the unpack into
// a private restore folder, the moves that put each restored item in place
// with the present one set aside, and the swap of the live database. Every
// move and database step is written to a journal on the drive before it
// happens, so that the next start can undo a restore that a crash or a kill
// cut short (resolve_restore_journals).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/archive.hpp"
#include "backup/create.hpp"
#include "base/error.hpp"
#include "base/layout.hpp"

namespace quib {
class Db;
}  // namespace quib

namespace quib::backup {

inline constexpr std::string_view kJournalFile = "restore.json";
inline constexpr std::string_view kPreviousDir = ".previous";

// Called before each journal record, rename and database step of a restore.
// Empty in the program; the crash tests end the process in it.
using StepHook = std::function<void()>;

// One item moved into place: `live` holds, or was meant to hold, the
// restored item; `aside` is where the previous content of `live` went (none
// when `live` did not exist).
struct RestoreMove {
  std::filesystem::path live;
  std::optional<std::filesystem::path> aside;

  friend bool operator==(const RestoreMove&, const RestoreMove&) = default;
};

// What has been moved so far, kept in `<restore folder>/restore.json` with
// paths relative to the root: each move is recorded before it happens, the
// database swap before its first rename, `committed` once the restored
// database is installed. The file is replaced by a synced temporary file.
class RestoreJournal {
 public:
  RestoreJournal(std::filesystem::path root, std::filesystem::path restore_dir, StepHook hook = {});

  // Writes the journal before the first move.
  Result<void> begin() { return write(); }
  // Records a move (before it is made).
  Result<void> record(RestoreMove move);
  // Records that the database swap begins.
  Result<void> record_database();
  // Undoes the moves and the database swap, newest first. False when an item
  // could not be put back (logged): it is still in the set-aside folder, and
  // the journal names only such moves.
  bool roll_back();
  // Records the commit, then removes the set-aside folder and the database's
  // set-aside copy.
  void commit();
  // Runs the step hook.
  void step() const {
    if (hook_) hook_();
  }

  const std::vector<RestoreMove>& moves() const { return moves_; }
  std::filesystem::path previous_dir() const { return restore_dir_ / kPreviousDir; }

 private:
  Result<void> write() const;

  std::filesystem::path root_;
  std::filesystem::path restore_dir_;
  StepHook hook_;
  std::vector<RestoreMove> moves_;
  bool database_ = false;
  bool committed_ = false;
};

struct RestoreResult {
  std::int64_t restored_from = 0;
  std::string safety_backup;
  Include included;
};

// restoredFrom, safetyBackup, included in this order.
nlohmann::ordered_json restore_result_json(const RestoreResult& result);

// Replaces the live database file and connection by the restored file,
// putting the old file back and reopening it when a step fails.
Result<void> swap_restored_database(Db& db, const std::filesystem::path& restored, RestoreJournal& journal);

// What a restore leaves to its caller: the steps that must follow it
// whatever the outcome once items may have moved (locking the key,
// forgetting approvals, clearing plugin staging).
struct RestoreHooks {
  std::function<void()> after;
  StepHook step;
};

// Restores the backup at `path` (a backup of the root's backups folder or of
// My files › Backups) after a safety backup of the present data. The busy
// checks are the caller's, and so is the backup lock.
Result<RestoreResult> restore_backup(const Layout& layout, Db& db, std::string_view path, bool fat32,
                                     const ProgressFn& progress, const RestoreHooks& hooks = {},
                                     const BackupHost& host = {});

// At start, before the temporary folder is reset and the database opened:
// finishes each restore journal left in the temporary folder. An uncommitted
// restore is undone, a committed one has its leftovers removed. A restore
// folder whose items could not all be put back stays (logged as an error) and
// is tried again at the next start. Whether any such folder stays.
bool resolve_restore_journals(const Layout& layout);

// Empties the temporary folder `tmp` but for the restore folders that still
// hold a journal; removes the folder too when none does.
void clear_temp_keeping_journals(const std::filesystem::path& tmp);

}  // namespace quib::backup
