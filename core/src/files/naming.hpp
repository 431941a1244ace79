// Names the file manager gives: new folders and files, renames that never
// replace anything, and the temporary names of its work in progress (copies,
// saves, case-only renames), made beside their targets. Plain synchronous
// work for the blocking pool.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "files/context.hpp"
#include "store/db.hpp"

namespace quib {

// A fresh temporary name, ".quibos-part-<pid>-<n>", <n> counted up by one
// for the whole process from 1, so no two pieces of work of this process,
// on any thread, share a name. Listings and searches never show such names
// and no user name may take the prefix.
std::string next_temp_name();

// Moves source to target only when nothing is at target: one atomic
// renameat2 with RENAME_NOREPLACE; where the kernel or the file system lacks
// the flag, a check without following a link (EEXIST when anything is there)
// and then an ordinary rename.
IoOutcome rename_no_replace(const std::filesystem::path& source, const std::filesystem::path& target);

// True when the current name is known (valid UTF-8) and both are equal once
// lower-cased.
bool same_name_ignoring_case(std::optional<std::string_view> current, std::string_view name);

// The commands files_create_folder and files_create_file: a new empty folder
// (0777) or file (0666, created new, so even a dangling link at the name
// refuses) named exactly as received inside parent, the umask applied.
// Writes "file.create_folder" or "file.create" after success and gives the
// canonical new path as text.
Result<std::string> create_folder(const FilesService& files, Db& db, std::string_view parent,
                                  std::string_view name);
Result<std::string> create_file(const FilesService& files, Db& db, std::string_view parent,
                                std::string_view name);

// The command files_rename: the item itself (a link, not its target) takes
// the new name, never replacing anything. A change of letter case only goes
// through a temporary name, so that it also works where the file system
// ignores case. Writes "file.rename" after success (also when the name did
// not change) and gives the new path as text.
Result<std::string> rename_item(const FilesService& files, Db& db, std::string_view path,
                                std::string_view new_name);

}  // namespace quib
