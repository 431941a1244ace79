// The automatic backup: made when the newest automatic one is older than
// the interval the settings choose, then the oldest automatic and safety
// backups on the drive beyond the number to keep are deleted.
#pragma once

#include <cstdint>
#include <optional>

#include "backup/archive.hpp"
#include "backup/create.hpp"
#include "base/error.hpp"
#include "base/layout.hpp"

namespace quib {
class Db;
}  // namespace quib

namespace quib::backup {

// Seconds between automatic backups from `backup.auto`; none when "off".
std::optional<std::int64_t> auto_backup_interval(Db& db);
// How many automatic and safety backups on the drive `backup.keep` keeps.
std::uint64_t auto_backup_keep(Db& db);

// The new backup when one was due, else none. Not serialised against
// another backup: the caller holds the backup lock.
Result<std::optional<BackupInfo>> run_auto_backup(const Layout& layout, Db& db, bool fat32,
                                                  const BackupHost& host = {});

}  // namespace quib::backup
