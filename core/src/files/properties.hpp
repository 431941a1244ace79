// Properties and folder size: everything the system knows about one item for
// the Properties sheet, and the total size of a folder's contents, counted
// on the folder's own file system. Both change nothing; plain synchronous
// work for the blocking pool. (folder_size in files/context.hpp is the
// plainer count of QuibOS's own folders.)
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "files/context.hpp"
#include "files/entries.hpp"

namespace quib {

struct FileProperties {
  std::string name;
  std::string path;
  FileKind kind = FileKind::Other;
  bool is_dir = false;
  std::optional<std::string> mime;
  std::uint64_t size = 0;
  std::optional<std::int64_t> modified;
  std::optional<std::int64_t> accessed;
  std::optional<std::int64_t> created;  // when the file system records birth times
  std::string permissions;              // "rwxr-x---": owner, group, others
  bool owned_by_you = false;            // owned by the process's real user
  bool writable = false;
  Protection protection = Protection::None;
  std::optional<std::string> link_target;
  DriveLocation location;
};

// name, path, kind, isDir, mime, size, modified, accessed, created,
// permissions, ownedByYou, writable, protection, linkTarget, location in this
// order.
void to_json(nlohmann::ordered_json& out, const FileProperties& properties);

// The totals of files_folder_size.
struct FolderTotals {
  std::uint64_t bytes = 0;    // every item that is not a folder, links by their own size
  std::uint64_t files = 0;    // items that are not folders
  std::uint64_t folders = 0;  // folders below the given one
  bool truncated = false;     // counting stopped at the entry limit

  friend bool operator==(const FolderTotals&, const FolderTotals&) = default;
};

// bytes, files, folders, truncated in this order.
void to_json(nlohmann::ordered_json& out, const FolderTotals& totals);

// The most entries files_folder_size counts.
inline constexpr std::uint64_t kFolderSizeLimit = 500000;

// "rwxr-xr-x" of a mode's permission bits; the type and the set-id and
// sticky bits are not shown.
std::string permission_letters(unsigned mode);

// The command files_properties: a link is described itself, with its
// target's permissions, owner and times when the target can be reached.
Result<FileProperties> file_properties(const FilesService& files, std::string_view path);

// The command files_folder_size: walks the folder with a stack of its own,
// following no link, counting at most entry_limit entries; a folder on
// another file system is counted but not entered. Unreadable parts are left
// out.
Result<FolderTotals> count_folder(std::string_view path, std::uint64_t entry_limit = kFolderSizeLimit);

}  // namespace quib
