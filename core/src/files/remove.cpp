#include "files/remove.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <map>
#include <unordered_set>

#include "base/utf8.hpp"
#include "files/paths.hpp"
#include "host/mounts.hpp"
#include "store/activity.hpp"

namespace quib {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDeleteVerb = "delete";
constexpr std::string_view kDeleteAction = "file.delete";
constexpr const char* kOtherDrive = "“{}” is another mounted drive and was left alone";
constexpr std::string_view kMovedAway = "it was moved while it was being deleted";

// Levels deeper than this give their descriptor back and open their folder
// again through ".." when the walk returns, so a chain of any depth needs
// only this many descriptors.
constexpr std::size_t kOpenLevels = 32;

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

std::unexpected<IoError> os_error(int code) {
  return std::unexpected(IoError::from_errno(code));
}

// One folder of the walk: its stream (null while given back), who it is,
// its name in its parent and where its path ends in the walk's path text.
struct Level {
  DirHandle dir;
  dev_t dev = 0;
  ino_t ino = 0;
  std::string name;
  std::size_t path_end = 0;
};

// Opens a folder of the walk from its parent's descriptor, checking that it
// is the folder the listing showed (no link, no swap, no mount root).
std::expected<DirHandle, IoError> open_child(int parent, const char* name, ino_t listed_ino, dev_t top_dev,
                                             const std::string& path, Level& level) {
  struct statx st {};
  if (::statx(parent, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE | STATX_INO, &st) != 0) {
    return os_error(errno);
  }
  const dev_t dev = makedev(st.stx_dev_major, st.stx_dev_minor);
  bool mount_root = dev != top_dev;
  if (st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) {
    mount_root = mount_root || (st.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  } else {
    // Without the attribute: the listing names the folder that the mount
    // covers, the status the mounted root.
    mount_root = mount_root || listed_ino != st.stx_ino;
  }
  if (mount_root) return std::unexpected(IoError::custom(other_drive_text(path)));
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || opened.st_dev != dev || opened.st_ino != st.stx_ino) {
    ::close(fd);
    return std::unexpected(IoError::custom(std::string(kMovedAway)));
  }
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    const int error = errno;
    ::close(fd);
    return os_error(error);
  }
  level.dev = dev;
  level.ino = st.stx_ino;
  return DirHandle(dir);
}

// The stream of a level that gave its descriptor back, opened again as the
// ".." of its child, which must still be the same folder.
std::expected<DirHandle, IoError> reopen_parent(int child, const Level& parent) {
  const int fd = ::openat(child, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_dev != parent.dev || st.st_ino != parent.ino) {
    ::close(fd);
    return std::unexpected(IoError::custom(std::string(kMovedAway)));
  }
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    const int error = errno;
    ::close(fd);
    return os_error(error);
  }
  return DirHandle(dir);
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const FileFailure& failure) {
  out = nlohmann::ordered_json::object();
  out["path"] = failure.path;
  out["message"] = failure.message;
}

void to_json(nlohmann::ordered_json& out, const DeleteResult& result) {
  out = nlohmann::ordered_json::object();
  out["deleted"] = result.deleted;
  nlohmann::ordered_json failures = nlohmann::ordered_json::array();
  for (const FileFailure& failure : result.failures) failures.push_back(failure);
  out["failures"] = std::move(failures);
}

std::string other_drive_text(const fs::path& path) {
  return fmt::format(fmt::runtime(kOtherDrive), display_name(path));
}

IoOutcome remove_folder_contents(const fs::path& folder) {
  std::vector<Level> levels;
  {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return os_error(errno);
    struct stat st {};
    DIR* dir = ::fstat(fd, &st) == 0 ? ::fdopendir(fd) : nullptr;
    if (!dir) {
      const int error = errno;
      ::close(fd);
      return os_error(error);
    }
    levels.push_back(Level{DirHandle(dir), st.st_dev, st.st_ino, {}, folder.native().size()});
  }
  const dev_t top_dev = levels.front().dev;
  std::string path = folder.native();

  while (!levels.empty()) {
    Level& level = levels.back();
    const int fd = ::dirfd(level.dir.get());
    errno = 0;
    const dirent* entry = ::readdir(level.dir.get());
    if (!entry) {
      if (errno != 0) return os_error(errno);
      if (levels.size() == 1) return {};
      // The folder is empty now: back to its parent, which removes it.
      Level& parent = levels[levels.size() - 2];
      if (!parent.dir) {
        auto reopened = reopen_parent(fd, parent);
        if (!reopened) return std::unexpected(reopened.error());
        parent.dir = std::move(*reopened);
      }
      const std::string name = std::move(level.name);
      path.resize(parent.path_end);
      levels.pop_back();
      if (::unlinkat(::dirfd(levels.back().dir.get()), name.c_str(), AT_REMOVEDIR) != 0)
        return os_error(errno);
      continue;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return os_error(errno);
      type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    }
    if (type != DT_DIR) {
      if (::unlinkat(fd, entry->d_name, 0) != 0) return os_error(errno);
      continue;
    }
    path += '/';
    path += name;
    Level child;
    auto dir = open_child(fd, entry->d_name, entry->d_ino, top_dev, path, child);
    if (!dir) return std::unexpected(dir.error());
    child.dir = std::move(*dir);
    child.name = std::string(name);
    child.path_end = path.size();
    levels.push_back(std::move(child));
    if (levels.size() > kOpenLevels) levels[levels.size() - 1 - kOpenLevels].dir.reset();
  }
  return {};
}

IoOutcome remove_path(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return os_error(errno);
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0) return os_error(errno);
    return {};
  }
  if (IoOutcome emptied = remove_folder_contents(path); !emptied) return emptied;
  if (::rmdir(path.c_str()) != 0) return os_error(errno);
  return {};
}

Result<DeleteResult> delete_paths(const FilesService& files, Db& db, const std::vector<std::string>& paths) {
  const std::unordered_set<fs::path> mounts = mount_points(files.mounts());
  std::vector<fs::path> resolved;
  resolved.reserve(paths.size());
  for (const std::string& text : paths) {
    fs::path p = TRY(resolve_user_path(text));
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return fail(file_error(kDeleteVerb, p, IoError::from_errno(errno)));
    TRY(guard_modifiable(files.context(), p, mounts));
    resolved.push_back(std::move(p));
  }

  // One folder that held an item on each file system, flushed once at the end.
  std::map<dev_t, fs::path> to_flush;
  for (const fs::path& p : resolved) {
    if (auto device = path_device(p.parent_path())) to_flush.emplace(*device, p.parent_path());
  }
  DeleteResult result;
  for (const fs::path& p : resolved) {
    if (IoOutcome removed = remove_path(p); removed) {
      ++result.deleted;
    } else {
      result.failures.push_back({lossy_utf8(p.native()), describe_io_error(removed.error())});
    }
  }
  for (const auto& [device, folder] : to_flush) (void)sync_filesystem(folder);
  (void)log_action(db, "user", kDeleteAction, and_n_more(paths), result.failures.empty() ? "ok" : "partial");
  return result;
}

}  // namespace quib
