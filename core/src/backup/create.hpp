// Making one backup archive: the folder walk that plans its files, the
// database copy, the limits of the drive, the streamed archive under a
// hidden name and its rename into place, with progress reports on the way.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/archive.hpp"
#include "base/error.hpp"
#include "base/layout.hpp"
#include "host/mounts.hpp"

namespace quib {
class Db;
}  // namespace quib

namespace quib::backup {

// A FAT drive holds no file of this size or more (4 GiB less 64 MiB of room).
inline constexpr std::uint64_t kFatLimit = 4227858432;
// The room a backup or a restore leaves free on the drive.
inline constexpr std::uint64_t kSpareBytes = 64ull << 20;

// One file planned for the archive.
struct BackupFile {
  std::filesystem::path path;  // on the drive
  std::string name;            // the entry name
  std::uint64_t size = 0;      // as the walk saw it

  friend bool operator==(const BackupFile&, const BackupFile&) = default;
};

// One progress report of a backup, an unpack or a restore.
struct BackupProgress {
  std::string phase;  // "database", "files", "done", "unpacking", "restoring"
  std::uint64_t done_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::string current;

  friend bool operator==(const BackupProgress&, const BackupProgress&) = default;
};

// phase, doneBytes, totalBytes, current in this order.
nlohmann::ordered_json progress_json(const BackupProgress& progress);

using ProgressFn = std::function<void(const BackupProgress&)>;

// The thinning of the reports that go to a page: "files" and "unpacking"
// reports closer than 120 ms to the last one sent are dropped; every other
// phase always goes and counts as sent. Safe to use from several threads.
class ProgressThrottle {
 public:
  // Nanoseconds on a monotonic clock.
  using Clock = std::function<std::int64_t()>;
  static std::int64_t steady_now();

  explicit ProgressThrottle(Clock clock = steady_now);
  // Whether this report goes out (and is then taken as the last one sent).
  bool admit(const BackupProgress& progress);

 private:
  Clock clock_;
  std::mutex mutex_;
  std::int64_t last_sent_;
};

// What a backup reads of its host: the wall clock and the drive's free space.
struct BackupHost {
  std::function<std::int64_t()> now = unix_now;
  std::function<std::optional<DiskSpace>(const std::filesystem::path&)> space = disk_space;
};

// "conversations", "themes", "plugins", "files", those the include names.
std::vector<std::string_view> backup_folders(const Include& include);

// Appends the regular files under `dir`, depth first in directory order,
// named by their path relative to `base`. Links, devices and the temporary
// files of copies and backups are left out, and so is a file or folder whose
// name a restore could not put back in place (logged).
void collect_backup_files(const std::filesystem::path& base, const std::filesystem::path& dir,
                          std::vector<BackupFile>& list);

// Writes the whole archive to the new file `temp_path`: the manifest, the
// database copy, then each planned file (one that can't be opened is logged
// and left out), synced to the drive.
Result<void> write_backup_archive(const std::filesystem::path& temp_path, const Manifest& manifest,
                                  const std::filesystem::path& db_copy, std::uint64_t db_size,
                                  const std::vector<BackupFile>& files, const ProgressFn& progress,
                                  std::uint64_t total);

// Makes a backup of the root in its backups folder and describes it. Not
// serialised against another backup: the caller holds the backup lock.
Result<BackupInfo> create_backup(const Layout& layout, Db& db, const Include& include, std::string_view kind,
                                 std::string_view note, bool fat32, const ProgressFn& progress,
                                 const BackupHost& host = {});

}  // namespace quib::backup
