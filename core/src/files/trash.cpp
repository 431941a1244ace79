#include "files/trash.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <set>
#include <unordered_set>
#include <utility>

#include "base/capped_read.hpp"
#include "base/json_text.hpp"
#include "base/utf8.hpp"
#include "files/copy_engine.hpp"
#include "files/paths.hpp"
#include "files/remove.hpp"
#include "host/mounts.hpp"
#include "posix/fd.hpp"
#include "store/activity.hpp"

namespace quib {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTrashVerb = "move to the Trash";
constexpr std::string_view kNoUsableTrash =
    "This drive has no usable Trash (it may be read-only). Use “Delete permanently” instead.";
constexpr const char* kTrashError = "Trash: {}.";
constexpr const char* kCouldNotAccess = "couldn't access {}";
constexpr const char* kCollision = "“{}” already exists where the item came from";
constexpr const char* kTwins = "two items in the Trash came from {}";
constexpr const char* kBadOriginal = "the original path of “{}” can't be used";
constexpr std::string_view kNoHomeTrash = "this computer's Trash";
constexpr const char* kRestoredDetail = "{} item(s) restored from the Trash";
constexpr const char* kPurgedDetail = "{} ({})";
constexpr std::string_view kEmptied = "Trash emptied";
constexpr std::string_view kItemsDeleted = "Items deleted from the Trash";

constexpr std::string_view kInfoSuffix = ".trashinfo";
constexpr std::string_view kInfoGroup = "[Trash Info]";
// A .trashinfo file is a few lines; anything longer is not one.
constexpr std::size_t kMaxInfoBytes = 64 * 1024;
// File systems of the kernel's own, never searched for a Trash.
constexpr std::string_view kSystemFileSystems[] = {
    "autofs",  "binfmt_misc", "bpf",    "cgroup", "cgroup2", "configfs", "debugfs",    "devpts", "efivarfs",
    "fusectl", "hugetlbfs",   "mqueue", "nsfs",   "proc",    "pstore",   "securityfs", "sysfs",  "tracefs"};
// Names tried for an item whose name the Trash already holds: "x", "x.2"...
constexpr int kMaxNameTries = 10000;

CoreError trash_error(std::string_view text) {
  return CoreError::plain(fmt::format(fmt::runtime(kTrashError), text));
}

// The Trash's error for a file-system failure on a path.
CoreError trash_io_error(const fs::path& path, const IoError& error) {
  return trash_error(display_name(path) + ": " + describe_io_error(error));
}

std::unexpected<IoError> os_error(int code) {
  return std::unexpected(IoError::from_errno(code));
}

// A real folder (never a link) owned by the user.
bool is_users_folder(const fs::path& path, uid_t uid) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid;
}

// A shared .Trash counts only as a real folder with its sticky bit.
bool is_shared_trash(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
}

// Opens the folder `name` inside parent, making it (0700) when missing; it
// must be a real folder of the user. With private_mode its mode is set to
// 0700 through the descriptor.
std::expected<UniqueFd, IoError> user_folder(int parent, const char* name, uid_t uid, bool private_mode) {
  if (::mkdirat(parent, name, 0700) != 0 && errno != EEXIST) return os_error(errno);
  UniqueFd fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return os_error(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  if (st.st_uid != uid) return os_error(EPERM);
  if (private_mode) (void)::fchmod(fd.get(), 0700);
  return fd;
}

// One Trash folder: where it is and what relative original paths in it are
// relative to (the volume's top; the data home for the home trash).
struct TrashDir {
  fs::path folder;
  fs::path top;
};

// A Trash folder ready for moves: its files/ and info/ open.
struct OpenTrash {
  TrashDir where;
  bool relative = false;  // original paths are written relative to the top
  UniqueFd files;
  UniqueFd info;
};

std::expected<OpenTrash, IoError> open_trash_at(int parent, const char* name, TrashDir where, uid_t uid,
                                                bool private_mode) {
  auto folder = user_folder(parent, name, uid, private_mode);
  if (!folder) return std::unexpected(folder.error());
  auto files = user_folder(folder->get(), "files", uid, false);
  if (!files) return std::unexpected(files.error());
  auto info = user_folder(folder->get(), "info", uid, false);
  if (!info) return std::unexpected(info.error());
  return OpenTrash{std::move(where), false, std::move(*files), std::move(*info)};
}

// The home trash, made with its data folder when missing.
std::expected<OpenTrash, IoError> open_home_trash(const fs::path& home_trash, uid_t uid) {
  std::error_code ec;
  fs::create_directories(home_trash.parent_path(), ec);
  UniqueFd parent(::open(home_trash.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return os_error(errno);
  return open_trash_at(parent.get(), home_trash.filename().c_str(), {home_trash, home_trash.parent_path()},
                       uid, false);
}

std::string user_trash_name(uid_t uid) {
  return ".Trash-" + std::to_string(uid);
}

// <top>/.Trash-<uid>, made (0700) when missing.
std::expected<OpenTrash, IoError> open_own_top_trash(int top_fd, const fs::path& top, uid_t uid) {
  const std::string name = user_trash_name(uid);
  auto trash = open_trash_at(top_fd, name.c_str(), {top / name, top}, uid, true);
  if (trash) trash->relative = true;
  return trash;
}

// The top-directory trash of a volume: <top>/.Trash/<uid> when .Trash is a
// real sticky folder and that works, else <top>/.Trash-<uid>.
std::expected<OpenTrash, IoError> open_top_trash(const fs::path& top, uid_t uid) {
  UniqueFd top_fd(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top_fd) return os_error(errno);
  if (is_shared_trash(top / ".Trash")) {
    UniqueFd shared(::openat(top_fd.get(), ".Trash", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (shared) {
      const std::string name = std::to_string(uid);
      auto trash = open_trash_at(shared.get(), name.c_str(), {top / ".Trash" / name, top}, uid, true);
      if (trash) {
        trash->relative = true;
        return trash;
      }
    }
  }
  return open_own_top_trash(top_fd.get(), top, uid);
}

// The device of a path or, when it does not exist yet, of its nearest
// existing ancestor.
std::optional<dev_t> device_of_nearest(fs::path path) {
  for (;;) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return st.st_dev;
    if (!path.has_relative_path()) return std::nullopt;
    path = path.parent_path();
  }
}

// The top of the volume that holds an item: the highest folder above it on
// the same file system, stopping at a mount's root.
fs::path volume_top(const fs::path& item, dev_t dev) {
  fs::path current = item.parent_path();
  for (;;) {
    struct statx st {};
    if (::statx(AT_FDCWD, current.c_str(), AT_NO_AUTOMOUNT, STATX_INO, &st) == 0 &&
        (st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (st.stx_attributes & STATX_ATTR_MOUNT_ROOT)) {
      return current;
    }
    if (!current.has_relative_path()) return current;
    const fs::path up = current.parent_path();
    struct stat above {};
    if (::stat(up.c_str(), &above) != 0 || above.st_dev != dev) return current;
    current = up;
  }
}

// Percent-encoding of a path's bytes for the Path key: all but the
// unreserved characters and "/".
std::string percent_encode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
        b == '_' || b == '~' || b == '/') {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX escapes decoded; a "%" without two hex digits stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string local_date(std::time_t now) {
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  return std::string(text, n);
}

// A DeletionDate in local time as unix seconds; 0 when it does not parse.
std::int64_t parse_local_date(std::string_view text) {
  std::tm tm{};
  char tail = 0;
  const std::string value(text);
  if (std::sscanf(value.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &tail) != 6) {
    return 0;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_isdst = -1;
  const std::time_t seconds = std::mktime(&tm);
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

// The .trashinfo text of an item moved into a Trash folder now.
std::string info_text_for(const OpenTrash& trash, const fs::path& item, std::time_t now) {
  std::string recorded = item.native();
  if (trash.relative) {
    const std::string& top = trash.where.top.native();
    recorded = recorded.substr(top == "/" ? 1 : top.size() + 1);
  }
  return std::string(kInfoGroup) + "\nPath=" + percent_encode(recorded) +
         "\nDeletionDate=" + local_date(now) + "\n";
}

// Writes info/<info_name> of a Trash folder, exclusively: EEXIST when the
// name is taken, and nothing left behind when the write fails.
IoOutcome write_info(const OpenTrash& trash, const std::string& info_name, const std::string& text) {
  UniqueFd info(::openat(trash.info.get(), info_name.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!info) return os_error(errno);
  const ssize_t written = ::write(info.get(), text.data(), text.size());
  const int write_error = errno;
  if (written != static_cast<ssize_t>(text.size()) || info.close_now() != 0) {
    ::unlinkat(trash.info.get(), info_name.c_str(), 0);
    return os_error(written < 0 ? write_error : EIO);
  }
  return {};
}

// Moves one item into an open Trash folder: the .trashinfo name is taken
// first (O_EXCL), then the item goes to files/ under the same name, never
// over anything; a name the Trash already holds gets ".2", ".3"...
IoOutcome move_into(const OpenTrash& trash, const fs::path& item, std::time_t now) {
  const std::string info_text = info_text_for(trash, item, now);
  const std::string base = item.filename().native();
  for (int attempt = 1; attempt <= kMaxNameTries; ++attempt) {
    const std::string name = attempt == 1 ? base : base + "." + std::to_string(attempt);
    const std::string info_name = name + std::string(kInfoSuffix);
    if (IoOutcome written = write_info(trash, info_name, info_text); !written) {
      if (written.error().os_code == EEXIST) continue;
      return written;
    }
    if (::renameat2(AT_FDCWD, item.c_str(), trash.files.get(), name.c_str(), RENAME_NOREPLACE) == 0)
      return {};
    const int error = errno;
    ::unlinkat(trash.info.get(), info_name.c_str(), 0);
    if (error != EEXIST) return os_error(error);
  }
  return os_error(EEXIST);
}

// Makes the empty stand-in that reserves a name for an item of the given
// type: a folder for a folder, an empty file otherwise; EEXIST when the
// name is taken.
IoOutcome reserve_name(int folder, const char* name, bool is_folder) {
  if (is_folder) {
    if (::mkdirat(folder, name, 0700) != 0) return os_error(errno);
    return {};
  }
  UniqueFd fd(::openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return os_error(errno);
  return {};
}

// Copies item with the copy engine onto target, a stand-in on another file
// system made by reserve_name, and flushes that file system; gives what was
// copied of item, children before their folder. A copy that fails anywhere,
// its flush included, is taken away again, stand-in and all, and gives the
// Trash's error for its first failure.
Result<std::vector<fs::path>> copy_across(const fs::path& item, const struct stat& item_st,
                                          const fs::path& target) {
  TransferProgress progress(std::make_shared<std::atomic<bool>>(false), nullptr);
  std::vector<fs::path> copied;
  progress.copied_sources = &copied;
  copy_entry(progress, item, target, true);
  if (!progress.failures.empty()) {
    (void)remove_path(target);
    const FileFailure& first = progress.failures.front();
    return fail(trash_error(display_name(fs::path(first.path)) + ": " + first.message));
  }
  // A copy into the stand-in folder leaves it with the stand-in's mode.
  if (S_ISDIR(item_st.st_mode)) (void)::chmod(target.c_str(), item_st.st_mode & 07777);
  // Nothing of the item goes before its copy is on the drive.
  if (Result<void> synced = sync_filesystem(target.parent_path()); !synced) {
    (void)remove_path(target);
    return fail(trash_io_error(item, synced.error().io_error()));
  }
  return copied;
}

// Moves an item into a Trash folder on another file system: like move_into,
// but the name in files/ is reserved and the item copied onto it, then
// removed. A failed copy takes its .trashinfo file away again and leaves
// the item where it was.
Result<void> copy_into(const OpenTrash& trash, const fs::path& item, const struct stat& item_st,
                       std::time_t now) {
  const std::string info_text = info_text_for(trash, item, now);
  const std::string base = item.filename().native();
  for (int attempt = 1; attempt <= kMaxNameTries; ++attempt) {
    const std::string name = attempt == 1 ? base : base + "." + std::to_string(attempt);
    const std::string info_name = name + std::string(kInfoSuffix);
    if (IoOutcome written = write_info(trash, info_name, info_text); !written) {
      if (written.error().os_code == EEXIST) continue;
      return fail(trash_io_error(item, written.error()));
    }
    if (IoOutcome reserved = reserve_name(trash.files.get(), name.c_str(), S_ISDIR(item_st.st_mode));
        !reserved) {
      ::unlinkat(trash.info.get(), info_name.c_str(), 0);
      if (reserved.error().os_code == EEXIST) continue;
      return fail(trash_io_error(item, reserved.error()));
    }
    auto copied = copy_across(item, item_st, trash.where.folder / "files" / name);
    if (!copied) {
      ::unlinkat(trash.info.get(), info_name.c_str(), 0);
      return fail(copied.error());
    }
    // The item is in the Trash now; what of it could not be removed stays.
    if (IoOutcome removed = remove_copied(*copied); !removed) {
      return fail(trash_error(display_name(item) + ": " + original_not_removed(removed.error())));
    }
    return {};
  }
  return fail(trash_io_error(item, IoError::from_errno(EEXIST)));
}

Result<void> trash_one(const FilesService& files, const TrashHost& host, const fs::path& item,
                       std::time_t now) {
  struct stat st {};
  if (::lstat(item.c_str(), &st) != 0) return fail(trash_io_error(item, IoError::from_errno(errno)));
  const auto& drive = files.context().drive_mount_point;
  const bool on_drive = drive && starts_with_path(item.native(), drive->native());

  if (host.home_trash && device_of_nearest(*host.home_trash) == st.st_dev) {
    auto home = open_home_trash(*host.home_trash, host.uid);
    if (!home) {
      return fail(trash_error(fmt::format(fmt::runtime(kCouldNotAccess), display_path(*host.home_trash))));
    }
    if (IoOutcome moved = move_into(*home, item, now); !moved)
      return fail(trash_io_error(item, moved.error()));
    return {};
  }
  if (auto top = open_top_trash(volume_top(item, st.st_dev), host.uid)) {
    if (IoOutcome moved = move_into(*top, item, now); !moved)
      return fail(trash_io_error(item, moved.error()));
    return {};
  }
  // The drive's items never leave the drive.
  if (on_drive) return fail(no_usable_trash());
  // Anything else falls back to the home trash, on another file system, so
  // the item is copied there and then removed.
  if (!host.home_trash) return fail(trash_error(fmt::format(fmt::runtime(kCouldNotAccess), kNoHomeTrash)));
  auto home = open_home_trash(*host.home_trash, host.uid);
  if (!home) {
    return fail(trash_error(fmt::format(fmt::runtime(kCouldNotAccess), display_path(*host.home_trash))));
  }
  return copy_into(*home, item, st, now);
}

// Every Trash folder of the user, each once: the home trash, then each
// mount's .Trash/<uid> and .Trash-<uid>.
std::vector<TrashDir> trash_folders(const FilesService& files, const TrashHost& host) {
  std::vector<TrashDir> found;
  std::set<std::pair<dev_t, ino_t>> seen;
  auto add = [&](const fs::path& folder, const fs::path& top) {
    if (!is_users_folder(folder, host.uid)) return;
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !seen.insert({st.st_dev, st.st_ino}).second) return;
    found.push_back({folder, top});
  };
  if (host.home_trash) add(*host.home_trash, host.home_trash->parent_path());
  std::set<fs::path> tops;
  for (const MountEntry& mount : read_mount_table(files.mounts()).value_or(std::vector<MountEntry>{})) {
    // The kernel's own file systems hold no Trash, and looking inside an
    // automount point would mount it.
    if (std::ranges::find(kSystemFileSystems, mount.fs_type) == std::end(kSystemFileSystems)) {
      tops.insert(mount.mount_point);
    }
  }
  for (const fs::path& top : tops) {
    if (is_shared_trash(top / ".Trash")) add(top / ".Trash" / std::to_string(host.uid), top);
    add(top / user_trash_name(host.uid), top);
  }
  return found;
}

// The text of a regular file (no link followed) of at most kMaxInfoBytes.
std::optional<std::string> read_info_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto text = read_at_most(fd.get(), kMaxInfoBytes + 1);
  if (!text || text->size() > kMaxInfoBytes) return std::nullopt;
  return std::move(*text);
}

// One listed item with what restore and purge need.
struct Listed {
  TrashItem item;
  fs::path info;
  fs::path file;
  fs::path original;
  fs::path top;
  bool relative = false;
  bool has_parent_names = false;  // a ".." in the recorded path
};

std::optional<Listed> read_item(const TrashDir& dir, const std::string& info_name) {
  const std::string stem = info_name.substr(0, info_name.size() - kInfoSuffix.size());
  if (stem.empty() || stem == "." || stem == "..") return std::nullopt;
  Listed listed;
  listed.info = dir.folder / "info" / info_name;
  listed.file = dir.folder / "files" / stem;
  listed.top = dir.top;
  const std::optional<std::string> text = read_info_file(listed.info);
  if (!text) return std::nullopt;
  std::optional<std::string> path;
  std::int64_t deleted_at = 0;
  bool in_group = false;
  for (std::string_view line : split(*text, '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with('[')) {
      in_group = line == kInfoGroup;
    } else if (in_group && line.starts_with("Path=") && !path) {
      path = percent_decode(line.substr(5));
    } else if (in_group && line.starts_with("DeletionDate=")) {
      deleted_at = parse_local_date(line.substr(13));
    }
  }
  if (!path || path->empty()) return std::nullopt;
  listed.relative = !path->starts_with('/');
  for (std::string_view name : split(*path, '/')) listed.has_parent_names |= name == "..";
  listed.original = normal_path(listed.relative ? dir.top / *path : fs::path(*path));

  TrashItem& item = listed.item;
  item.id = lossy_utf8(listed.info.native());
  item.name = display_name(listed.original);
  item.original_path = lossy_utf8(listed.original.native());
  item.deleted_at = deleted_at;
  struct stat st {};
  if (::lstat(listed.file.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      if (DIR* folder = ::opendir(listed.file.c_str())) {
        ::closedir(folder);
        item.is_dir = true;
      }
    } else {
      item.is_dir = false;
      item.size = static_cast<std::uint64_t>(st.st_size);
    }
  }
  return listed;
}

Result<std::vector<Listed>> list_items(const FilesService& files, const TrashHost& host) {
  std::vector<Listed> items;
  for (const TrashDir& dir : trash_folders(files, host)) {
    std::vector<std::string> names;
    if (DIR* info = ::opendir((dir.folder / "info").c_str())) {
      while (const dirent* entry = ::readdir(info)) {
        const std::string_view name = entry->d_name;
        if (name.size() > kInfoSuffix.size() && name.ends_with(kInfoSuffix)) names.emplace_back(name);
      }
      ::closedir(info);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      if (auto listed = read_item(dir, name)) items.push_back(std::move(*listed));
    }
  }
  std::stable_sort(items.begin(), items.end(),
                   [](const Listed& a, const Listed& b) { return a.item.deleted_at > b.item.deleted_at; });
  return items;
}

Result<std::vector<Listed>> items_by_id(const FilesService& files, const TrashHost& host,
                                        const std::vector<std::string>& ids) {
  const std::set<std::string> wanted(ids.begin(), ids.end());
  std::vector<Listed> all = TRY(list_items(files, host));
  std::vector<Listed> chosen;
  for (Listed& listed : all) {
    if (wanted.contains(listed.item.id)) chosen.push_back(std::move(listed));
  }
  return chosen;
}

// Where a restore may write: no ".." in the recorded path, a relative one
// still on its volume once links are resolved, and never QuibOS's own data,
// judged on the nearest existing folder made canonical plus the rest.
Result<void> check_restore_target(const FilesService& files, const std::unordered_set<fs::path>& mounts,
                                  const Listed& listed) {
  const CoreError refused = trash_error(fmt::format(fmt::runtime(kBadOriginal), listed.item.name));
  if (listed.has_parent_names) return fail(refused);
  fs::path existing = listed.original.parent_path();
  fs::path rest;
  struct stat st {};
  while (::stat(existing.c_str(), &st) != 0) {
    if (!existing.has_relative_path()) return {};
    rest = rest.empty() ? existing.filename() : existing.filename() / rest;
    existing = existing.parent_path();
  }
  auto canonical = canonicalize_path(existing);
  if (!canonical) return {};
  const fs::path parent = normal_path(rest.empty() ? *canonical : *canonical / rest);
  if (listed.relative) {
    auto top = canonicalize_path(listed.top);
    if (!top || !starts_with_path(parent.native(), normal_path(*top).native())) return fail(refused);
  }
  if (protection_of(files.context(), parent, mounts) == Protection::ReadOnly) {
    return fail(read_only_refusal(parent));
  }
  return {};
}

// Puts one item back: its folder made again, the original path reserved (an
// empty folder or a new empty file), then the item renamed onto it, or
// copied onto it and removed from the Trash when it lies on another file
// system; a failed rename or copy takes the placeholder away again.
Result<void> restore_one(const Listed& listed) {
  struct stat st {};
  if (::lstat(listed.file.c_str(), &st) != 0)
    return fail(trash_io_error(listed.file, IoError::from_errno(errno)));
  const fs::path& original = listed.original;
  std::error_code ec;
  fs::create_directories(original.parent_path(), ec);
  if (ec) return fail(trash_io_error(original.parent_path(), IoError::from_errno(ec.value())));
  const bool folder = S_ISDIR(st.st_mode);
  if (folder) {
    if (::mkdir(original.c_str(), 0700) != 0) {
      if (errno == EEXIST)
        return fail(trash_error(fmt::format(fmt::runtime(kCollision), display_name(original))));
      return fail(trash_io_error(original, IoError::from_errno(errno)));
    }
  } else {
    const int fd = ::open(original.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST)
        return fail(trash_error(fmt::format(fmt::runtime(kCollision), display_name(original))));
      return fail(trash_io_error(original, IoError::from_errno(errno)));
    }
    ::close(fd);
  }
  if (::rename(listed.file.c_str(), original.c_str()) != 0) {
    const int error = errno;
    if (error == EXDEV) {
      // From the home trash back to another file system: a copy onto the
      // placeholder, then the trashed item removed.
      auto copied = copy_across(listed.file, st, original);
      if (!copied) return fail(copied.error());
      if (IoOutcome removed = remove_copied(*copied); !removed)
        return fail(trash_io_error(listed.file, removed.error()));
    } else {
      if (folder) {
        ::rmdir(original.c_str());
      } else {
        ::unlink(original.c_str());
      }
      return fail(trash_io_error(original, IoError::from_errno(error)));
    }
  }
  if (::unlink(listed.info.c_str()) != 0 && errno != ENOENT) {
    return fail(trash_io_error(listed.info, IoError::from_errno(errno)));
  }
  return {};
}

Result<void> purge_one(const Listed& listed) {
  if (IoOutcome removed = remove_path(listed.file); !removed && removed.error().os_code != ENOENT) {
    return fail(trash_io_error(listed.file, removed.error()));
  }
  if (::unlink(listed.info.c_str()) != 0 && errno != ENOENT) {
    return fail(trash_io_error(listed.info, IoError::from_errno(errno)));
  }
  return {};
}

}  // namespace

TrashHost TrashHost::from_environment() {
  TrashHost host;
  host.uid = ::getuid();
  const char* data_home = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  if (data_home && data_home[0] == '/') {
    host.home_trash = normal_path(fs::path(data_home) / "Trash");
  } else if (home && home[0] == '/') {
    host.home_trash = normal_path(fs::path(home) / ".local/share/Trash");
  }
  return host;
}

void to_json(nlohmann::ordered_json& out, const TrashItem& item) {
  out = nlohmann::ordered_json::object();
  out["id"] = item.id;
  out["name"] = item.name;
  out["originalPath"] = item.original_path;
  out["deletedAt"] = item.deleted_at;
  out["isDir"] = optional_json(item.is_dir);
  out["size"] = optional_json(item.size);
}

CoreError no_usable_trash() {
  return CoreError::plain(std::string(kNoUsableTrash));
}

Result<void> ensure_drive_trash(const FilesService& files, const TrashHost& host,
                                const std::vector<fs::path>& resolved) {
  const FilesContext& context = files.context();
  if (!context.drive_mount_point) return {};
  const fs::path& drive = *context.drive_mount_point;
  const bool any_on_drive = std::any_of(resolved.begin(), resolved.end(), [&](const fs::path& p) {
    return starts_with_path(p.native(), drive.native());
  });
  if (!any_on_drive) return {};
  if (context.home_folder && starts_with_path(context.home_folder->native(), drive.native())) return {};
  if (is_shared_trash(drive / ".Trash")) return {};
  UniqueFd top(::open(drive.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top || !open_own_top_trash(top.get(), drive, host.uid)) return fail(no_usable_trash());
  return {};
}

Result<std::uint64_t> trash_paths(const FilesService& files, const TrashHost& host, Db& db,
                                  const std::vector<std::string>& paths) {
  auto moved = [&]() -> Result<std::uint64_t> {
    const std::unordered_set<fs::path> mounts = mount_points(files.mounts());
    std::vector<fs::path> resolved;
    for (const std::string& text : paths) {
      fs::path p = TRY(resolve_user_path(text));
      struct stat st {};
      if (::lstat(p.c_str(), &st) != 0) return fail(file_error(kTrashVerb, p, IoError::from_errno(errno)));
      TRY(guard_modifiable(files.context(), p, mounts));
      resolved.push_back(std::move(p));
    }
    TRY(ensure_drive_trash(files, host, resolved));
    const std::time_t now = std::time(nullptr);
    for (const fs::path& p : resolved) TRY(trash_one(files, host, p, now));
    return paths.size();
  }();
  (void)log_action(db, "user", "file.trash", and_n_more(paths), moved ? "ok" : "failed");
  return moved;
}

Result<std::vector<TrashItem>> list_trash(const FilesService& files, const TrashHost& host) {
  std::vector<TrashItem> items;
  for (Listed& listed : TRY(list_items(files, host))) items.push_back(std::move(listed.item));
  return items;
}

Result<std::uint64_t> restore_trash(const FilesService& files, const TrashHost& host, Db& db,
                                    const std::vector<std::string>& ids) {
  const std::vector<Listed> chosen = TRY(items_by_id(files, host, ids));
  const std::unordered_set<fs::path> mounts = mount_points(files.mounts());
  for (const Listed& listed : chosen) TRY(check_restore_target(files, mounts, listed));
  std::set<fs::path> originals;
  for (const Listed& listed : chosen) {
    if (!originals.insert(listed.original).second) {
      return fail(trash_error(fmt::format(fmt::runtime(kTwins), listed.item.original_path)));
    }
  }
  for (const Listed& listed : chosen) TRY(restore_one(listed));
  (void)log_action(db, "user", "file.restore", fmt::format(fmt::runtime(kRestoredDetail), chosen.size()),
                   "ok");
  return chosen.size();
}

Result<std::uint64_t> purge_trash(const FilesService& files, const TrashHost& host, Db& db,
                                  const std::optional<std::vector<std::string>>& ids) {
  const std::vector<Listed> chosen = ids ? TRY(items_by_id(files, host, *ids)) : TRY(list_items(files, host));
  for (const Listed& listed : chosen) TRY(purge_one(listed));
  (void)log_action(db, "user", "file.purge",
                   fmt::format(fmt::runtime(kPurgedDetail), ids ? kItemsDeleted : kEmptied, chosen.size()),
                   "ok");
  return chosen.size();
}

}  // namespace quib
