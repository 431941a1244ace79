// The backups that exist: the two folders that hold them, the list the pages
// show, the guard that turns a page's path into a backup that may be touched,
// the estimate of a new backup, and copying a backup into My files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/archive.hpp"
#include "base/error.hpp"
#include "base/layout.hpp"

namespace quib::backup {

// The folder of My files where the user copies backups to.
std::filesystem::path files_backups_dir(const Layout& layout);

// Every backup archive of both folders, newest first; never fails.
std::vector<BackupInfo> list_backups(const Layout& layout);

// The path, unchanged, when it names a backup archive directly inside one of
// the two folders; else "that backup wasn't found".
Result<std::filesystem::path> find_backup(const Layout& layout, std::string_view path);

// What a new backup would need, as a guide for the page.
struct BackupEstimate {
  std::uint64_t database = 0;
  std::uint64_t conversations = 0;
  std::uint64_t themes = 0;
  std::uint64_t plugins = 0;
  std::uint64_t files = 0;
  std::optional<std::uint64_t> free_bytes;
  bool fat32 = false;
};

nlohmann::ordered_json estimate_json(const BackupEstimate& estimate);

// The sizes of the live database file and of the four folders.
BackupEstimate estimate_backup(const Layout& layout, const std::filesystem::path& database_file,
                               std::optional<std::uint64_t> free_bytes, bool fat32);

// Copies a found backup into My files' Backups folder (a copy of that name
// is replaced); the copy's path. A backup already lying there is its own copy.
Result<std::string> copy_backup_to_files(const Layout& layout, const std::filesystem::path& backup);

}  // namespace quib::backup
