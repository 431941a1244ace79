// Permanent delete: files_delete, and the removal of a whole tree that other
// file operations reuse (the source of a move across drives). A removal
// never enters another mounted file system and never follows a link. Plain
// synchronous work for the blocking pool.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "files/context.hpp"
#include "store/db.hpp"

namespace quib {

// One item a file operation could not handle.
struct FileFailure {
  std::string path;     // the item's full path, lossy UTF-8
  std::string message;  // a short reason without a final full stop

  friend bool operator==(const FileFailure&, const FileFailure&) = default;
};

// path, message in this order.
void to_json(nlohmann::ordered_json& out, const FileFailure& failure);

// The reply of files_delete.
struct DeleteResult {
  std::uint64_t deleted = 0;          // argument paths removed completely
  std::vector<FileFailure> failures;  // one per argument path that was not, in argument order
};

// deleted, failures in this order.
void to_json(nlohmann::ordered_json& out, const DeleteResult& result);

// "“{}” is another mounted drive and was left alone": what stops a removal
// at a mount point inside the tree.
std::string other_drive_text(const std::filesystem::path& path);

// Removes a file, link (never its target), special file or a whole folder
// tree; the first error stops it and is given back, and what was removed
// before stays removed.
IoOutcome remove_path(const std::filesystem::path& path);

// Removes everything inside a folder, children before their folder, one
// level at a time through descriptors (openat and unlinkat, no link
// followed, no recursion, so any depth works). A folder that is the root of
// a mount (another drive, a memory file system or a bind mount of the same
// one) is never entered: the walk stops there with other_drive_text.
IoOutcome remove_folder_contents(const std::filesystem::path& folder);

// The command files_delete: every path is checked before anything is
// removed (path rules, "Couldn't delete “{}”: …" for an item that cannot be
// examined, the protection); then each is removed, its failure recorded and
// the rest still removed. Each file system that held an item is flushed
// once; "file.delete" is written with outcome "partial" or "ok".
Result<DeleteResult> delete_paths(const FilesService& files, Db& db, const std::vector<std::string>& paths);

}  // namespace quib
