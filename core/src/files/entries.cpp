/*
 * Turns file-system paths into records for display and writes those records as JSON. A folder
 * listing reads the mount points once, describes each directory item with them, sorts the results
 * and then adds facts about the folder itself and its drive; a request for a single item runs the
 * same description on one path. Each record has two JSON writers, one that builds a value tree and
 * one that appends text, so a change to a member or its order has to be made in both. Nothing is
 * kept between calls.
 */
#include "files/entries.hpp"

#include <dirent.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include "base/json_text.hpp"
#include "base/utf8.hpp"
#include "host/mounts.hpp"

namespace quib {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOpenVerb = "open";

// unique_ptr runs its deleter only for a non-null pointer, so a failed opendir never reaches
// closedir.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// The closing slash in each prefix asks for something below the folder: "/media/stick" matches,
// while "/mnt" itself and "/mediafoo" do not.
bool is_external_mount_point(std::string_view mount_point) {
  return mount_point.starts_with("/media/") || mount_point.starts_with("/run/media/") ||
         mount_point.starts_with("/mnt/");
}

}  // namespace

std::string_view file_kind_name(FileKind kind) {
  switch (kind) {
    case FileKind::File:
      return "file";
    case FileKind::Dir:
      return "dir";
    case FileKind::Symlink:
      return "symlink";
    case FileKind::Other:
      return "other";
  }
  // Reached only by a value outside the enumerators. Without a default case, compilers can warn
  // when a new kind has no name.
  return "other";
}

// ordered_json keeps the order of insertion, so the order of these lines is the order of the
// output.
void to_json(nlohmann::ordered_json& out, const FileEntry& entry) {
  out = nlohmann::ordered_json::object();
  out["name"] = entry.name;
  out["path"] = entry.path;
  out["kind"] = file_kind_name(entry.kind);
  out["isDir"] = entry.is_dir;
  out["size"] = entry.size;
  out["modified"] = optional_json(entry.modified);
  out["hidden"] = entry.hidden;
  out["mime"] = optional_json(entry.mime);
  out["protection"] = protection_name(entry.protection);
  out["linkTarget"] = optional_json(entry.link_target);
  out["brokenLink"] = entry.broken_link;
  out["executable"] = entry.executable;
  out["unsupportedName"] = entry.unsupported_name;
}

void to_json(nlohmann::ordered_json& out, const DriveLocation& location) {
  out = nlohmann::ordered_json::object();
  out["kind"] = location.kind;
  out["label"] = location.label;
  out["mountPoint"] = optional_json(location.mount_point);
  out["device"] = optional_json(location.device);
  out["fsType"] = optional_json(location.fs_type);
  out["usb"] = location.usb;
  out["removable"] = location.removable;
  out["readOnly"] = location.read_only;
  out["freeBytes"] = optional_json(location.free_bytes);
  out["totalBytes"] = optional_json(location.total_bytes);
}

void to_json(nlohmann::ordered_json& out, const FolderListing& listing) {
  out = nlohmann::ordered_json::object();
  out["path"] = listing.path;
  out["name"] = listing.name;
  out["parent"] = optional_json(listing.parent);
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  // The JSON value has no reserve of its own, so this reaches the array inside it to avoid moving
  // the entries as it grows.
  entries.get_ref<nlohmann::ordered_json::array_t&>().reserve(listing.entries.size());
  for (const FileEntry& entry : listing.entries) entries.push_back(entry);
  out["entries"] = std::move(entries);
  out["protection"] = protection_name(listing.protection);
  out["writable"] = listing.writable;
  out["truncated"] = listing.truncated;
  out["location"] = listing.location;
}

// Keys and commas sit together in the literals: each member after the first brings its own leading
// comma.
void append_json(std::string& out, const FileEntry& entry) {
  out += "{\"name\":";
  append_json_string(out, entry.name);
  out += ",\"path\":";
  append_json_string(out, entry.path);
  out += ",\"kind\":";
  append_json_string(out, file_kind_name(entry.kind));
  out += ",\"isDir\":";
  append_json_bool(out, entry.is_dir);
  out += ",\"size\":";
  append_json_unsigned(out, entry.size);
  out += ",\"modified\":";
  append_json_optional(out, entry.modified);
  out += ",\"hidden\":";
  append_json_bool(out, entry.hidden);
  out += ",\"mime\":";
  append_json_optional(out, entry.mime);
  out += ",\"protection\":";
  append_json_string(out, protection_name(entry.protection));
  out += ",\"linkTarget\":";
  append_json_optional(out, entry.link_target);
  out += ",\"brokenLink\":";
  append_json_bool(out, entry.broken_link);
  out += ",\"executable\":";
  append_json_bool(out, entry.executable);
  out += ",\"unsupportedName\":";
  append_json_bool(out, entry.unsupported_name);
  out += '}';
}

void append_json(std::string& out, const DriveLocation& location) {
  out += "{\"kind\":";
  append_json_string(out, location.kind);
  out += ",\"label\":";
  append_json_string(out, location.label);
  out += ",\"mountPoint\":";
  append_json_optional(out, location.mount_point);
  out += ",\"device\":";
  append_json_optional(out, location.device);
  out += ",\"fsType\":";
  append_json_optional(out, location.fs_type);
  out += ",\"usb\":";
  append_json_bool(out, location.usb);
  out += ",\"removable\":";
  append_json_bool(out, location.removable);
  out += ",\"readOnly\":";
  append_json_bool(out, location.read_only);
  out += ",\"freeBytes\":";
  append_json_optional(out, location.free_bytes);
  out += ",\"totalBytes\":";
  append_json_optional(out, location.total_bytes);
  out += '}';
}

// The reserve is only an estimate: 100 entries in a folder with a 20-byte path ask for 512 + 100 *
// (320 + 20) = 34,512 bytes, and a longer text still grows as usual. The folder path counts once
// per entry because each entry's path repeats it.
std::string json_text_of(const FolderListing& listing) {
  std::string out;
  // About 300 bytes an entry with its path; one allocation for most folders.
  out.reserve(512 + listing.entries.size() * (320 + listing.path.size()));
  out += "{\"path\":";
  append_json_string(out, listing.path);
  out += ",\"name\":";
  append_json_string(out, listing.name);
  out += ",\"parent\":";
  append_json_optional(out, listing.parent);
  out += ",\"entries\":[";
  for (std::size_t i = 0; i < listing.entries.size(); ++i) {
    if (i > 0) out += ',';
    append_json(out, listing.entries[i]);
  }
  out += "],\"protection\":";
  append_json_string(out, protection_name(listing.protection));
  out += ",\"writable\":";
  append_json_bool(out, listing.writable);
  out += ",\"truncated\":";
  append_json_bool(out, listing.truncated);
  out += ",\"location\":";
  append_json(out, listing.location);
  out += '}';
  return out;
}

std::optional<std::int64_t> unix_seconds(const struct timespec& time) {
  // Fractions are dropped, and second 0 itself is kept as a valid time.
  if (time.tv_sec < 0) return std::nullopt;
  return static_cast<std::int64_t>(time.tv_sec);
}

// Any failure of the test counts as not writable, a missing path included. The answer holds for
// this moment only, so a later write can still fail.
bool can_write(const fs::path& path) {
  return ::access(path.c_str(), W_OK) == 0;
}

std::string drive_label(const fs::path& mount_point) {
  std::string name = display_name(mount_point);
  if (name.empty() || name == "/") return "Drive";
  return name;
}

FileEntry describe_entry(const FilesContext& context, const fs::path& path,
                         const std::unordered_set<fs::path>& mount_points, const MimeDatabase& mime) {
  FileEntry entry;
  const std::string& raw = path.native();
  const std::optional<std::string_view> last = last_name(raw);
  const std::string_view name = last ? *last : std::string_view(raw);
  // Tested on the raw bytes, since the lossy text made on the next line no longer shows whether
  // the name was valid.
  entry.unsupported_name = !is_valid_utf8(name);
  entry.name = lossy_utf8(name);
  entry.hidden = entry.name.starts_with('.');
  entry.path = lossy_utf8(raw);
  entry.protection = protection_of(context, path, mount_points);

  struct stat own {};
  // Name, path and protection are already set here, so an item that vanished after the directory
  // was read still gives an entry that can be shown.
  if (::lstat(path.c_str(), &own) != 0) return entry;
  entry.modified = unix_seconds(own.st_mtim);
  if (S_ISDIR(own.st_mode)) {
    entry.kind = FileKind::Dir;
    entry.is_dir = true;
    // Folders leave before the type guess and keep size 0 and no MIME type.
    return entry;
  }
  if (S_ISREG(own.st_mode)) {
    entry.kind = FileKind::File;
    entry.size = static_cast<std::uint64_t>(own.st_size);
    // One execute bit of owner, group or others is enough: 0744 counts, 0644 does not. It does not
    // say that this process may run the file.
    entry.executable = (own.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
  } else if (S_ISLNK(own.st_mode)) {
    entry.kind = FileKind::Symlink;
    // One byte more than the reported length lets a complete read be told from a cut one: an
    // 11-byte target gets 12 bytes, and readlink returning 11 proves it fits. Some file systems
    // report 0 for a link's size, hence the fixed start of 256.
    std::string target(own.st_size > 0 ? static_cast<std::size_t>(own.st_size) + 1 : 256, '\0');
    for (;;) {
      const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
      if (n < 0) break;
      if (static_cast<std::size_t>(n) < target.size()) {
        target.resize(static_cast<std::size_t>(n));
        entry.link_target = lossy_utf8(target);
        break;
      }
      // readlink cuts silently, so a full buffer may hold only part of the target; read again with
      // twice the room.
      target.resize(target.size() * 2);
    }
    struct stat followed {};
    if (::stat(path.c_str(), &followed) != 0) {
      // Any failure to follow the link counts as broken, such as a loop or a denied folder, not
      // only a missing target. The entry then keeps the link's own time and size 0.
      entry.broken_link = true;
    } else {
      if (S_ISREG(followed.st_mode)) entry.size = static_cast<std::uint64_t>(followed.st_size);
      // The target's time replaces the link's own, which stays when the target's lies before 1970.
      if (auto seconds = unix_seconds(followed.st_mtim)) entry.modified = seconds;
      if (S_ISDIR(followed.st_mode)) {
        entry.is_dir = true;
        return entry;
      }
    }
  } else {
    entry.kind = FileKind::Other;
  }
  // The guess gets only the name, so broken links and special files can have a type too.
  if (auto type = guess_mime(mime, entry.name)) entry.mime = std::string(*type);
  return entry;
}

DriveLocation file_location(const FilesContext& context, const MountRoots& mounts, const fs::path& path) {
  const fs::path normal = normal_path(path);
  const std::string& p = normal.native();
  const std::optional<StorageInfo> info = storage_for_path(normal, mounts);
  // True only when info is set, which is what lets the label code below read info after testing
  // this flag alone.
  const bool on_removable = info && (info->usb || info->removable);

  DriveLocation location;
  // The first match wins, so the order matters: a QuibOS folder on a USB stick is "quibos" and not
  // "external", and a home folder on a removable drive is "external" and not "home".
  if (starts_with_path(p, context.quibos_folder.native())) {
    location.kind = "quibos";
  } else if (context.drive_mount_point && starts_with_path(p, context.drive_mount_point->native())) {
    location.kind = "drive";
  } else if (info && (on_removable || is_external_mount_point(info->mount_point))) {
    location.kind = "external";
  } else if (context.home_folder && starts_with_path(p, context.home_folder->native())) {
    location.kind = "home";
  } else {
    location.kind = "system";
  }

  if (location.kind == "quibos" || location.kind == "drive") {
    location.label = on_removable ? drive_label(info->mount_point) : "QuibOS folder";
  } else if (location.kind == "external") {
    // "external" is chosen only when info is set, so it can be read here without a test.
    location.label = drive_label(info->mount_point);
  } else if (location.kind == "home") {
    location.label = "Home";
  } else {
    location.label = "This computer";
  }

  if (info) {
    location.mount_point = info->mount_point;
    location.device = info->device;
    location.fs_type = info->fs_type;
    location.usb = info->usb;
    location.removable = info->removable;
    location.read_only = info->read_only;
    location.free_bytes = info->free_bytes;
    location.total_bytes = info->total_bytes;
  } else if (auto space = disk_space(normal)) {
    // Without a mount record only the space figures can be filled; the other drive facts keep
    // their defaults.
    location.free_bytes = space->free_bytes;
    location.total_bytes = space->total_bytes;
  }
  return location;
}

Result<FolderListing> list_folder(const FilesService& files, std::string_view path, bool show_hidden) {
  const fs::path folder = TRY(resolve_folder(path));
  const std::unordered_set<fs::path> mounts = mount_points(files.mounts());
  DirHandle dir(::opendir(folder.c_str()));
  // errno has to be read before another system call can change it.
  if (!dir) return fail(file_error(kOpenVerb, folder, IoError::from_errno(errno)));
  const MimeDatabase& mime = files.mime().get();

  FolderListing listing;
  while (const dirent* item = ::readdir(dir.get())) {
    const std::string_view raw = item->d_name;
    if (raw == "." || raw == "..") continue;
    // The tests read the name as text; both tests look at its start only.
    const std::string decoded = lossy_utf8(raw);
    // Applies even with show_hidden. Items dropped here or on the next line do not count towards
    // the limit.
    if (decoded.starts_with(kTempFilePrefix)) continue;
    if (decoded.starts_with('.') && !show_hidden) continue;
    // Tested only once a further qualifying item has turned up, so a folder with exactly
    // kListingLimit of them is not marked as truncated.
    if (listing.entries.size() == kListingLimit) {
      listing.truncated = true;
      break;
    }
    // The path is built from the raw bytes, not the decoded text, so that a name that isn't valid
    // UTF-8 still leads to its file.
    listing.entries.push_back(describe_entry(files.context(), folder / std::string(raw), mounts, mime));
  }
  // Closes the directory before the sort, which no longer needs it.
  dir.reset();

  // The sort key is made once per entry; the read position breaks ties.
  struct Key {
    bool not_dir;
    std::string lower;
    std::size_t position;
  };
  std::vector<Key> keys;
  keys.reserve(listing.entries.size());
  for (std::size_t i = 0; i < listing.entries.size(); ++i) {
    keys.push_back({!listing.entries[i].is_dir, lower_case(listing.entries[i].name), i});
  }
  // The keys stay in place; only pointers to them move while sorting.
  std::vector<const Key*> order;
  // keys must not grow from here on: a reallocation would leave these pointers dangling.
  order.reserve(keys.size());
  for (const Key& key : keys) order.push_back(&key);
  std::sort(order.begin(), order.end(), [](const Key* a, const Key* b) {
    // When just one of the two is a folder, a goes first exactly if b is the one that isn't.
    if (a->not_dir != b->not_dir) return b->not_dir;
    if (const int by_name = a->lower.compare(b->lower); by_name != 0) return by_name < 0;
    // std::sort is not stable, so "A.txt" and "a.txt", whose keys are equal, need the position to
    // keep their read order.
    return a->position < b->position;
  });
  std::vector<FileEntry> sorted;
  sorted.reserve(keys.size());
  // Each position occurs once in order, so no entry is moved from twice.
  for (const Key* key : order) sorted.push_back(std::move(listing.entries[key->position]));
  listing.entries = std::move(sorted);

  listing.path = lossy_utf8(folder.native());
  listing.name = display_name(folder);
  if (folder != folder.root_path()) listing.parent = lossy_utf8(folder.parent_path().native());
  listing.protection = protection_of(files.context(), folder, mounts);
  listing.writable = can_write(folder);
  listing.location = file_location(files.context(), files.mounts(), folder);
  return listing;
}

Result<FileEntry> entry_of(const FilesService& files, std::string_view path) {
  const fs::path p = TRY(resolve_user_path(path));
  struct stat own {};
  // describe_entry cannot report an error, so a missing item has to be caught here. lstat lets a
  // broken link pass, which still has an entry of its own.
  if (::lstat(p.c_str(), &own) != 0) return fail(file_error(kOpenVerb, p, IoError::from_errno(errno)));
  return describe_entry(files.context(), p, mount_points(files.mounts()), files.mime().get());
}

}  // namespace quib
