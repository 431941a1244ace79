// File entries and folder listing: FileEntry is the one description of a
// file-system item that the Files window, the name search, the chat's
// My-files tools and plugins all receive, and DriveLocation the description
// of the drive a path lives on. files_list and files_entry are the two
// commands built on them; both change nothing. All of it is plain
// synchronous work for the blocking pool.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.hpp"
#include "files/context.hpp"
#include "files/paths.hpp"
#include "mime/database.hpp"

namespace quib {

enum class FileKind : std::uint8_t { File, Dir, Symlink, Other };

// "file", "dir", "symlink" or "other".
std::string_view file_kind_name(FileKind kind);

struct FileEntry {
  std::string name;  // the last name (the whole path without one), lossy UTF-8
  std::string path;  // the full path, lossy UTF-8
  FileKind kind = FileKind::Other;
  bool is_dir = false;     // a folder, or a link whose target is a folder
  std::uint64_t size = 0;  // a regular file's, or a link's regular target's
  std::optional<std::int64_t> modified;
  bool hidden = false;
  std::optional<std::string> mime;
  Protection protection = Protection::None;
  std::optional<std::string> link_target;  // a link's own target text
  bool broken_link = false;
  bool executable = false;  // a regular file with an execute bit
  bool unsupported_name = false;
};

// name, path, kind, isDir, size, modified, hidden, mime, protection,
// linkTarget, brokenLink, executable, unsupportedName in this order.
void to_json(nlohmann::ordered_json& out, const FileEntry& entry);

struct DriveLocation {
  std::string kind;  // "quibos", "drive", "external", "home" or "system"
  std::string label;
  std::optional<std::string> mount_point;
  std::optional<std::string> device;
  std::optional<std::string> fs_type;
  bool usb = false;
  bool removable = false;
  bool read_only = false;
  std::optional<std::uint64_t> free_bytes;
  std::optional<std::uint64_t> total_bytes;
};

// kind, label, mountPoint, device, fsType, usb, removable, readOnly,
// freeBytes, totalBytes in this order.
void to_json(nlohmann::ordered_json& out, const DriveLocation& location);

struct FolderListing {
  std::string path;
  std::string name;
  std::optional<std::string> parent;  // none for "/"
  std::vector<FileEntry> entries;
  Protection protection = Protection::None;
  bool writable = false;
  bool truncated = false;  // more qualifying items than the listed ones
  DriveLocation location;
};

// path, name, parent, entries, protection, writable, truncated, location in
// this order.
void to_json(nlohmann::ordered_json& out, const FolderListing& listing);

// The same records appended as JSON text, member by member: exactly the
// text dump_json gives for their to_json values, without building the value
// tree first (a listing of 20,000 entries is the Files window's biggest
// reply).
void append_json(std::string& out, const FileEntry& entry);
void append_json(std::string& out, const DriveLocation& location);
std::string json_text_of(const FolderListing& listing);

// The most entries one listing holds.
inline constexpr std::size_t kListingLimit = 20000;

// Describes the item at path itself (a link is not followed for its kind).
// Never fails: an item whose metadata cannot be read is "other" with no
// times and no type.
FileEntry describe_entry(const FilesContext& context, const std::filesystem::path& path,
                         const std::unordered_set<std::filesystem::path>& mount_points,
                         const MimeDatabase& mime);

// Where a path lives: the QuibOS folder, the QuibOS drive, an external
// drive, the home folder or the rest of the system, with the facts of the
// mount that holds it. Never fails.
DriveLocation file_location(const FilesContext& context, const MountRoots& mounts,
                            const std::filesystem::path& path);

// display_name of a mount point, or "Drive" when that is empty or "/".
std::string drive_label(const std::filesystem::path& mount_point);

// Whole seconds since 1970-01-01 UTC; none before 1970.
std::optional<std::int64_t> unix_seconds(const struct timespec& time);

// The system's write-access test on the path for the process's real user.
bool can_write(const std::filesystem::path& path);

// The command files_list: the folder's items without the file manager's
// temporary files (and without hidden ones unless show_hidden), at most
// kListingLimit of them, folders and links to folders first, then by the
// lower-cased name as UTF-8 bytes, ties in the order the system read them.
Result<FolderListing> list_folder(const FilesService& files, std::string_view path, bool show_hidden);

// The command files_entry: the item at the path itself, whatever its name.
Result<FileEntry> entry_of(const FilesService& files, std::string_view path);

}  // namespace quib
