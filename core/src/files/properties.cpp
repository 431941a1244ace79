/*
 * Gathers the attributes of one item, adds up the contents of a folder tree, and writes both
 * results as JSON in a fixed key order. file_properties resolves the path, takes name, kind and
 * size from describe_entry, and fills in permissions, owner and times from its own stat calls.
 * count_folder works apart from it, walking with a stack of path strings until the tree or the
 * entry limit is used up. A path that fails to resolve ends either call with an error, while an
 * unreadable folder met during the walk only lowers the totals.
 */
#include "files/properties.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "base/json_text.hpp"
#include "host/mounts.hpp"

namespace quib {

namespace fs = std::filesystem;

namespace {

// The birth time, when the file system reports one for the item.
std::optional<std::int64_t> birth_time(const fs::path& path, bool follow) {
  struct statx stx {};
  const int flags = follow ? 0 : AT_SYMLINK_NOFOLLOW;
  if (::statx(AT_FDCWD, path.c_str(), flags, STATX_BTIME, &stx) != 0) return std::nullopt;
  // statx can succeed without a birth time; only the returned mask tells whether stx_btime was
  // filled in. Without this test a zero time would pass for a real date.
  if ((stx.stx_mask & STATX_BTIME) == 0) return std::nullopt;
  const struct timespec time = {static_cast<time_t>(stx.stx_btime.tv_sec),
                                static_cast<long>(stx.stx_btime.tv_nsec)};
  return unix_seconds(time);
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const FileProperties& properties) {
  out = nlohmann::ordered_json::object();
  out["name"] = properties.name;
  out["path"] = properties.path;
  out["kind"] = file_kind_name(properties.kind);
  out["isDir"] = properties.is_dir;
  out["mime"] = optional_json(properties.mime);
  out["size"] = properties.size;
  out["modified"] = optional_json(properties.modified);
  out["accessed"] = optional_json(properties.accessed);
  out["created"] = optional_json(properties.created);
  out["permissions"] = properties.permissions;
  out["ownedByYou"] = properties.owned_by_you;
  out["writable"] = properties.writable;
  out["protection"] = protection_name(properties.protection);
  out["linkTarget"] = optional_json(properties.link_target);
  out["location"] = properties.location;
}

void to_json(nlohmann::ordered_json& out, const FolderTotals& totals) {
  out = nlohmann::ordered_json::object();
  out["bytes"] = totals.bytes;
  out["files"] = totals.files;
  out["folders"] = totals.folders;
  out["truncated"] = totals.truncated;
}

std::string permission_letters(unsigned mode) {
  constexpr char kLetters[] = {'r', 'w', 'x'};
  std::string out(9, '-');
  for (int i = 0; i < 9; ++i) {
    // Bit i counts down from the owner's read bit 0400. Mode 0640 has bits set at i = 0, 1 and 3,
    // which gives "rw-r-----".
    if (mode & (0400u >> i)) out[static_cast<std::size_t>(i)] = kLetters[i % 3];
  }
  return out;
}

Result<FileProperties> file_properties(const FilesService& files, std::string_view path) {
  const fs::path p = TRY(resolve_user_path(path));
  struct stat own {};
  // lstat looks at the link itself, so a link whose target is gone still has properties.
  if (::lstat(p.c_str(), &own) != 0) return fail(file_error("open", p, IoError::from_errno(errno)));
  const FileEntry entry =
      describe_entry(files.context(), p, mount_points(files.mounts()), files.mime().get());

  struct stat meta {};
  const bool followed = ::stat(p.c_str(), &meta) == 0;
  // With no reachable target, the link's own status stands in, so the fields below are filled
  // either way.
  if (!followed) meta = own;

  FileProperties properties;
  properties.name = entry.name;
  properties.path = entry.path;
  properties.kind = entry.kind;
  properties.is_dir = entry.is_dir;
  properties.mime = entry.mime;
  properties.size = entry.size;
  properties.protection = entry.protection;
  properties.link_target = entry.link_target;
  properties.permissions = permission_letters(meta.st_mode);
  properties.owned_by_you = meta.st_uid == ::getuid();
  properties.modified = unix_seconds(meta.st_mtim);
  properties.accessed = unix_seconds(meta.st_atim);
  // Passing followed keeps the birth time on the same item as the other times: the target if stat
  // reached it, otherwise the link.
  properties.created = birth_time(p, followed);
  properties.writable = can_write(p);
  const fs::path place = entry.is_dir || !p.has_parent_path() || p == p.root_path() ? p : p.parent_path();
  properties.location = file_location(files.context(), files.mounts(), place);
  return properties;
}

Result<FolderTotals> count_folder(std::string_view path, std::uint64_t entry_limit) {
  const fs::path folder = TRY(resolve_folder(path));
  const std::optional<dev_t> device = path_device(folder);

  FolderTotals totals;
  std::uint64_t counted = 0;
  std::vector<std::string> stack{folder.native()};
  while (!stack.empty()) {
    const std::string current = std::move(stack.back());
    stack.pop_back();
    const int fd = ::open(current.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) continue;
    DIR* dir = ::fdopendir(fd);
    // fdopendir takes over the descriptor only when it succeeds, so a failure has to close it
    // here; later closedir closes both.
    if (!dir) {
      ::close(fd);
      continue;
    }
    while (const dirent* item = ::readdir(dir)) {
      const std::string_view name = item->d_name;
      if (name == "." || name == "..") continue;
      // Testing before counting lets a tree of exactly entry_limit entries finish untruncated:
      // with a limit of 3, the third entry tests 3 > 3 and passes, and a fourth stops the walk.
      if (counted + 1 > entry_limit) {
        ::closedir(dir);
        totals.truncated = true;
        return totals;
      }
      ++counted;
      struct stat st {};
      if (::fstatat(fd, item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        ++totals.folders;
        // The folder is already in the totals here, only its contents are left out. If the start
        // folder's device is unknown, this boundary isn't applied.
        if (device && st.st_dev != *device) continue;
        std::string child = current;
        // The root already ends in a slash, so its children become "/name" and not "//name".
        if (!child.ends_with('/')) child += '/';
        child += name;
        stack.push_back(std::move(child));
      } else {
        ++totals.files;
        totals.bytes += static_cast<std::uint64_t>(st.st_size);
      }
    }
    ::closedir(dir);
  }
  return totals;
}

}  // namespace quib
