// The copy and move engine: one item (a file, a link or a whole folder tree)
// copied or moved for a transfer job. It never stops at the first problem:
// each item it cannot handle becomes one failure of the job and the work
// goes on. A file is copied into a temporary file in its target's folder,
// made without a name where the file system can (else named
// ".quibos-part-<pid>-<n>"), which gets the target's name, or replaces the
// target by a rename, only once it is whole: a target is either the old file
// or the whole new one. Links are copied as links and never followed. Trees
// are walked with stacks of their own. Plain synchronous work for the
// blocking pool.
#pragma once

#include <filesystem>
#include <string_view>

#include "files/jobs.hpp"

namespace quib {

inline constexpr std::string_view kSpecialFileSkipped = "special files (devices, sockets, pipes) are skipped";
inline constexpr std::string_view kFolderInTheWay = "a folder with the same name is in the way";
inline constexpr std::string_view kSomethingInTheWay = "something with the same name is in the way";
inline constexpr std::string_view kAlreadyExists = "already exists";
inline constexpr std::string_view kFolderFileClash =
    "can't replace a folder with a file (or the other way round)";

// Copies source to target; with replace an existing file or link is
// replaced and an existing folder receives the copy (merge).
void copy_entry(TransferProgress& progress, const std::filesystem::path& source,
                const std::filesystem::path& target, bool replace);

// Moves source to target: a rename where it can, else a copy and the removal
// of what was copied. An existing target is replaced, or merged into when
// both are folders; a target that appears after the check is never replaced.
void move_entry(TransferProgress& progress, const std::filesystem::path& source,
                const std::filesystem::path& target);

// "{stem} ({n}){extension}" in folder for the first n from 2 that is free
// ("archive.tar (2).gz", ".bashrc (2)").
std::filesystem::path keep_both_name(const std::filesystem::path& folder, std::string_view name);

// "copied, but the original couldn't be removed: {reason}"
std::string original_not_removed(const IoError& error);

// Removes, in order, the source items a copy that serves a move recorded
// (children before their folder): files and links unlinked, folders removed
// only when empty. The first failure stops it.
IoOutcome remove_copied(const std::vector<std::filesystem::path>& copied);

}  // namespace quib
