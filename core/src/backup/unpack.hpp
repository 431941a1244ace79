// Unpacking a backup archive into a private restore folder: only what a
// restore can use, no name that could leave the folder, no entry longer than
// it says, and a database copy that is checked before anything is replaced.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "backup/archive.hpp"
#include "backup/create.hpp"
#include "base/error.hpp"

namespace quib::backup {

// Whether an entry name could leave or misname the restore folder: empty or
// over 1023 bytes, a leading "/", a "\" or ":", a control character, or a
// "." or ".." component. (A link entry is refused by its mode, apart.)
bool unsafe_entry_name(std::string_view name);

// Extracts the database, the vault (when the include names it) and the
// files of the included folders into `restore_dir`, an empty folder the
// caller made and removes again when this fails; then checks the database.
// `space` tells the free space of the drive that holds `root`.
Result<void> unpack_backup(const std::filesystem::path& archive, const Include& include,
                           const std::filesystem::path& root, const ProgressFn& progress,
                           const std::filesystem::path& restore_dir, const BackupHost& host = {});

// Opens a database file from a backup read-only and checks that it is sound,
// not newer than this program and a QuibOS database; its user_version.
Result<std::uint32_t> check_backup_database(const std::filesystem::path& path);

}  // namespace quib::backup
