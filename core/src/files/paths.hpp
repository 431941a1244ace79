// Path arguments, file errors and protection: every path that a page, a
// plugin, the terminal or Claude hands in is checked and resolved here before
// anything touches the file system; every file error reads "Couldn't {verb}
// “{name}”: {reason}."; and the protection of a path keeps QuibOS's own data
// read-only and the top-level folders in place.
//
// Paths compare component by component: a path starts with another when its
// components begin with all of the other's, so /a/bc does not start with
// /a/b, a trailing slash makes no difference and /a//b is /a/b. Every error
// here is a Plain CoreError with its finished sentence. All of it is plain
// synchronous work for the blocking pool.
//
// Also here: the one locale-free lower-casing of text, which names, sorting
// and search share.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.hpp"
#include "files/context.hpp"

namespace quib {

// The prefix of the file manager's temporary files beside their targets.
inline constexpr std::string_view kTempFilePrefix = ".quibos-part-";

// A path argument as received: not empty, at most 4096 bytes, no NUL byte
// ("invalid path"), and absolute ("paths must be absolute"). Nothing is
// trimmed or normalised.
Result<std::filesystem::path> check_user_path(std::string_view text);

// The path a command acts on when the item may itself be a link: the folder
// part made canonical, the last name kept exactly as received, so a link at
// the end is not followed and a name that does not exist yet is allowed. A
// path that is "/" or ends with ".." is made canonical whole. A folder part
// that cannot be resolved gives the "open" file error naming it.
Result<std::filesystem::path> resolve_user_path(std::string_view text);

// The canonical path of an existing folder (links followed); "“{}” isn't a
// folder." naming the canonical path otherwise.
Result<std::filesystem::path> resolve_folder(std::string_view text);

// Whether `path` is `prefix` or lies inside it, both in normal form.
bool starts_with_path(std::string_view path, std::string_view prefix);
// The names of a path: split at "/", empty and "." names dropped.
std::vector<std::string_view> path_names(std::string_view path);
// The last name of a path; none for "/" and a path ending with "..".
std::optional<std::string_view> last_name(std::string_view path);
// The path written in the component rules' own form: "/" and its names,
// without empty or "." names ("/a//b/./" is "/a/b"). ".." stays.
std::filesystem::path normal_path(const std::filesystem::path& path);
// The name used in messages: the last name, else the whole path, as text by
// the lossy UTF-8 rule.
std::string display_name(const std::filesystem::path& path);

// A short reason in lower case without a final full stop.
std::string describe_io_error(const IoError& error);
// "Couldn't {verb} “{name}”: {reason}." with display_name and
// describe_io_error. The verbs: "open", "rename", "create", "delete", "move to
// the Trash", "save".
CoreError file_error(std::string_view verb, const std::filesystem::path& path, const IoError& error);

// A name typed for a new or renamed item, checked as received; the first
// rule that fails decides: empty after trimming white space, "." or "..",
// holding "/" or NUL, 256 bytes or more, beginning with kTempFilePrefix.
// Callers use the name untrimmed.
Result<void> check_new_name(std::string_view name);

enum class Protection {
  None,      // may be changed freely
  Locked,    // may not be renamed, moved or deleted; things may be created inside
  ReadOnly,  // nothing at or inside it changes through the file manager
};

// "none", "locked" or "readOnly", as the pages get it.
std::string_view protection_name(Protection protection);

// The protection of a path already resolved, against the session's protected
// paths and every mount point of the mount table (read by the caller once per
// command). First match wins: inside a read-only folder, or a read-only file:
// ReadOnly; the root "/", the QuibOS folder or one of its ancestors, the home
// folder or one of its ancestors, a top-level folder, a mount point: Locked;
// else None.
Protection protection_of(const FilesContext& context, const std::filesystem::path& path,
                         const std::unordered_set<std::filesystem::path>& mount_points);
// protection_of with the session's mount table read now.
Protection current_protection(const FilesService& files, const std::filesystem::path& path);

// "“{}” holds QuibOS's own data and is read-only here, so a stray click can't
// break your session."
CoreError read_only_refusal(const std::filesystem::path& path);
// Before renaming, moving or deleting: a locked or read-only item is refused.
Result<void> guard_modifiable(const FilesContext& context, const std::filesystem::path& path,
                              const std::unordered_set<std::filesystem::path>& mount_points);
// Before adding an item to a folder: refused only inside QuibOS's own data.
Result<void> guard_writable_folder(const FilesService& files, const std::filesystem::path& folder);

// Full Unicode lower-casing, the same under every locale: each character by
// its own lower-case mapping (İ U+0130 becomes "i̇", I becomes "i" also in a
// Turkish locale). Invalid UTF-8 bytes are kept as they are.
std::string lower_case(std::string_view text);

}  // namespace quib
