/*
 * Turns the text of the mount table into entries, finds the entry that holds a path and adds facts
 * from sysfs and statvfs. storage_for_path runs the whole chain; the other queries use parts of
 * it. Once a mount is found, a failed device or space lookup leaves its fields of StorageInfo
 * absent or false and the rest stands. The kernel's files are reached through MountRoots, while
 * disk_space asks the running system about the path itself, also when the roots are staged.
 */
#include "host/mounts.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <nlohmann/json.hpp>

#include "base/capped_read.hpp"
#include "base/error.hpp"
#include "base/utf8.hpp"
#include "posix/fd.hpp"

namespace quib {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDevPrefix = "/dev/";
// The closing slash asks for a name below the folder: a mount on /mnt/stick counts, one on /mnt
// itself does not.
constexpr std::string_view kDriveMountPrefixes[] = {"/media/", "/run/media/", "/mnt/"};
constexpr std::string_view kNotDriveTypes[] = {"tmpfs", "overlay", "squashfs", "fuse.portal"};
constexpr std::string_view kFatTypes[] = {"fat", "vfat", "msdos"};

std::vector<std::string> split_options(std::string_view field) {
  std::vector<std::string> options;
  for (std::string_view option : split(field, ',')) options.push_back(lossy_utf8(option));
  return options;
}

// An unsigned 32-bit decimal number with an optional leading "+".
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  // std::from_chars takes no plus sign, so one is cut off here; a second one makes the parse fail.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The digits must fill the whole text: "8x" stops before the x, and 4294967296 is out of range.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool is_octal(char c) {
  return c >= '0' && c <= '7';
}

// The kernel writes a space, tab, newline and backslash in a name as a
// backslash and three octal digits. Anything else that starts with a
// backslash is kept as it stands.
std::string unescape(std::string_view field) {
  std::string bytes;
  bytes.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && is_octal(field[i + 1]) && is_octal(field[i + 2]) &&
        is_octal(field[i + 3])) {
      // "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a space. "\777" would give 511, which fits no byte,
      // so its characters are kept.
      const int value = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
      if (value < 256) {
        bytes.push_back(static_cast<char>(value));
        // Passes the three digits; the loop's own step passes the backslash. Decoded bytes are not
        // looked at again, so "\134040" becomes the four characters "\040".
        i += 3;
        continue;
      }
    }
    bytes.push_back(field[i]);
  }
  return lossy_utf8(bytes);
}

// The components of a path as a component-wise prefix test sees them: the
// root, then every name; empty names (doubled or trailing slashes) and "."
// do not count.
std::vector<std::string_view> components(std::string_view path) {
  // The parts are views into the caller's text, which must outlive them. "/media//usb/" gives "/",
  // "media" and "usb"; ".." stays an ordinary name.
  std::vector<std::string_view> parts;
  if (path.starts_with('/')) parts.push_back("/");
  for (std::string_view piece : split(path, '/')) {
    if (!piece.empty() && piece != ".") parts.push_back(piece);
  }
  return parts;
}

// Whole names are compared, so /media/usb is no prefix of /media/usb2. The size test also keeps
// path[i] within range.
bool starts_with_components(const std::vector<std::string_view>& path,
                            const std::vector<std::string_view>& prefix) {
  if (prefix.size() > path.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (path[i] != prefix[i]) return false;
  }
  return true;
}

// canonical fails when a part of the path does not exist, so a value also means that the target
// was there.
std::optional<fs::path> resolve_links(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return resolved;
}

// A mount source under /dev/, resolved through every link below the dev root.
std::optional<fs::path> resolve_dev_source(const std::string& source, const MountRoots& roots) {
  if (!std::string_view(source).starts_with(kDevPrefix)) return std::nullopt;
  // The prefix is cut off because appending an absolute path with "/" would replace roots.dev
  // instead of extending it.
  return resolve_links(roots.dev / source.substr(kDevPrefix.size()));
}

// Reads a whole file, also one whose size the kernel reports as zero or a
// page (proc and sysfs files).
std::optional<std::string> read_whole_file(const fs::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  auto bytes = read_to_end(fd.get());
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// Looks at the mount's own options and the file system's, as either list alone may hold "ro".
// Options are compared whole, so "errors=remount-ro" does not count as "ro".
bool has_option(const MountEntry& entry, std::string_view option) {
  for (const auto* list : {&entry.options, &entry.super_options}) {
    for (const std::string& o : *list) {
      if (o == option) return true;
    }
  }
  return false;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) return UINT64_MAX;
  return product;
}

struct DeviceFacts {
  std::string device;
  std::string disk;
  bool removable = false;
  bool usb = false;
};

// The sysfs directory of the mount's block device: through the kernel name
// of its /dev node when it has one, else through its device numbers.
std::optional<fs::path> sysfs_device_dir(const MountEntry& entry, const MountRoots& roots) {
  // The node's name comes first because some file systems, such as btrfs, show device numbers in
  // the mount table that belong to no block device.
  if (auto node = resolve_dev_source(entry.source, roots)) {
    const fs::path name = node->filename();
    if (!name.empty()) {
      if (auto dir = resolve_links(roots.sys / "class" / "block" / name)) return dir;
    }
  }
  // For numbers 8 and 17 this is dev/block/8:17 under the sysfs root, a link into the device tree.
  // A tmpfs has no such link and gives nothing.
  return resolve_links(roots.sys / "dev" / "block" /
                       (std::to_string(entry.major) + ":" + std::to_string(entry.minor)));
}

// Works on the resolved directory, whose last name is the kernel's name for the device. For a
// directory ending in sdb/sdb1 that is a partition, device is /dev/sdb1 and disk is /dev/sdb; for
// a whole disk both are the same.
std::optional<DeviceFacts> device_facts(const MountEntry& entry, const MountRoots& roots) {
  const std::optional<fs::path> device_dir = sysfs_device_dir(entry, roots);
  if (!device_dir) return std::nullopt;
  const fs::path device_name = device_dir->filename();
  if (device_name.empty()) return std::nullopt;

  // A partition's directory lies inside its disk's directory.
  std::error_code ec;
  const bool partition = fs::exists(*device_dir / "partition", ec);
  const fs::path disk_dir = partition ? device_dir->parent_path() : *device_dir;
  const fs::path disk_name = disk_dir.filename();
  if (disk_name.empty()) return std::nullopt;

  DeviceFacts facts;
  facts.device = lossy_utf8(std::string(kDevPrefix) + device_name.native());
  facts.disk = lossy_utf8(std::string(kDevPrefix) + disk_name.native());
  // Read from the disk's directory, since a partition's has no such file. An unreadable file
  // compares unequal to "1" and gives false.
  facts.removable = read_trimmed_text(disk_dir / "removable") == "1";
  // A device behind a USB controller lies under a folder "usb<n>" in the
  // device tree. Only the part below the sysfs root counts, so a staged
  // root's own location cannot decide.
  std::string tree = device_dir->native();
  // device_dir has its links resolved, so the root must be resolved too before it can be compared
  // as leading text.
  if (auto sys_root = resolve_links(roots.sys)) {
    const std::string& root_text = sys_root->native();
    if (tree.starts_with(root_text) && root_text != "/") tree.erase(0, root_text.size());
  }
  facts.usb = tree.find("/usb") != std::string::npos;
  return facts;
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const StorageInfo& info) {
  // The declared return type lets the null and the value, two different types, leave the same
  // lambda.
  auto optional = [](const auto& value) -> nlohmann::ordered_json {
    if (!value) return nullptr;
    return *value;
  };
  // Drops whatever out held before. An ordered_json keeps the order of insertion, so the order of
  // the assignments below is the order of the output.
  out = nlohmann::ordered_json::object();
  out["mountPoint"] = info.mount_point;
  out["fsType"] = info.fs_type;
  out["device"] = optional(info.device);
  out["disk"] = optional(info.disk);
  out["removable"] = info.removable;
  out["usb"] = info.usb;
  out["readOnly"] = info.read_only;
  out["noexec"] = info.noexec;
  out["totalBytes"] = optional(info.total_bytes);
  out["freeBytes"] = optional(info.free_bytes);
}

// In "36 25 8:17 / /media/usb rw shared:1 - vfat /dev/sdb1 rw" the separator is field 7, counted
// from 0. It has to be searched for because the number of optional fields before it, here only
// shared:1, varies. Splitting at spaces is sound as the kernel escapes those inside names.
std::optional<MountEntry> parse_mount_line(std::string_view line) {
  const std::vector<std::string_view> fields = split(line, ' ');
  std::size_t separator = 0;
  while (separator < fields.size() && fields[separator] != "-") ++separator;
  // The six fixed fields come before the separator, and the type and
  // source after it.
  if (separator == fields.size() || separator < 6 || fields.size() - separator < 3) return std::nullopt;

  const std::string_view numbers = fields[2];
  const std::size_t colon = numbers.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto major = parse_u32(numbers.substr(0, colon));
  const auto minor = parse_u32(numbers.substr(colon + 1));
  if (!major || !minor) return std::nullopt;

  MountEntry entry;
  entry.mount_point = unescape(fields[4]);
  entry.options = split_options(fields[5]);
  entry.fs_type = lossy_utf8(fields[separator + 1]);
  entry.source = unescape(fields[separator + 2]);
  if (separator + 3 < fields.size()) entry.super_options = split_options(fields[separator + 3]);
  entry.major = *major;
  entry.minor = *minor;
  return entry;
}

std::vector<MountEntry> parse_mount_table(std::string_view text) {
  std::vector<MountEntry> entries;
  for (std::string_view line : split(text, '\n')) {
    // A line that does not parse is left out without failing the table; a blank one has no "-" and
    // goes the same way.
    if (auto entry = parse_mount_line(line)) entries.push_back(std::move(*entry));
  }
  return entries;
}

std::optional<std::vector<MountEntry>> read_mount_table(const MountRoots& roots) {
  const std::optional<std::string> text = read_whole_file(roots.mount_table);
  if (!text) return std::nullopt;
  return parse_mount_table(*text);
}

std::optional<MountEntry> find_mount_for_path(const std::vector<MountEntry>& entries, const fs::path& path) {
  const std::vector<std::string_view> wanted = components(path.native());
  const MountEntry* best = nullptr;
  std::size_t best_depth = 0;
  for (const MountEntry& entry : entries) {
    const std::vector<std::string_view> mount = components(entry.mount_point);
    // An empty mount point would be a prefix of every path, so it is passed over. A relative path
    // lacks the root part and so matches no absolute mount point.
    if (mount.empty() || !starts_with_components(wanted, mount)) continue;
    // ">=" so that of stacked mounts the later line wins.
    if (!best || mount.size() >= best_depth) {
      best = &entry;
      best_depth = mount.size();
    }
  }
  if (!best) return std::nullopt;
  return *best;
}

// Takes the result of read_mount_table as it is, absent table included. A mount whose source is no
// /dev path still gives its mount point, with the device absent.
std::optional<MountOfPath> mount_of_path(const std::optional<std::vector<MountEntry>>& entries,
                                         const fs::path& path, const MountRoots& roots) {
  if (!entries) return std::nullopt;
  const std::optional<MountEntry> entry = find_mount_for_path(*entries, path);
  if (!entry) return std::nullopt;
  return MountOfPath{entry->mount_point, resolve_dev_source(entry->source, roots)};
}

std::optional<StorageInfo> classify_block_device(const std::vector<MountEntry>& entries, const fs::path& path,
                                                 const MountRoots& roots) {
  const std::optional<MountEntry> entry = find_mount_for_path(entries, path);
  if (!entry) return std::nullopt;

  StorageInfo info;
  info.mount_point = entry->mount_point;
  info.fs_type = entry->fs_type;
  if (auto facts = device_facts(*entry, roots)) {
    info.device = std::move(facts->device);
    info.disk = std::move(facts->disk);
    info.removable = facts->removable;
    info.usb = facts->usb;
  }
  info.read_only = has_option(*entry, "ro");
  info.noexec = has_option(*entry, "noexec");
  // Asks about the path, not the mount point: for a path that does not exist yet both sizes stay
  // absent although its mount was found.
  if (auto space = disk_space(path)) {
    info.total_bytes = space->total_bytes;
    info.free_bytes = space->free_bytes;
  }
  return info;
}

std::optional<StorageInfo> storage_for_path(const fs::path& path, const MountRoots& roots) {
  const auto entries = read_mount_table(roots);
  if (!entries) return std::nullopt;
  return classify_block_device(*entries, path, roots);
}

std::unordered_set<fs::path> mount_points(const MountRoots& roots) {
  std::unordered_set<fs::path> points;
  if (auto entries = read_mount_table(roots)) {
    // Stacked mounts share one mount point, which the set holds once.
    for (MountEntry& entry : *entries) points.insert(std::move(entry.mount_point));
  }
  return points;
}

// Judges by the entry's text alone. A vfat mount of /dev/sdb1 on /run/media/ann/STICK passes; a
// network share on /mnt/share fails because its source is not under /dev/.
bool is_external_drive_mount(const MountEntry& entry) {
  bool under_drive_folder = false;
  for (std::string_view prefix : kDriveMountPrefixes) {
    if (std::string_view(entry.mount_point).starts_with(prefix)) under_drive_folder = true;
  }
  if (!under_drive_folder) return false;
  if (!std::string_view(entry.source).starts_with(kDevPrefix)) return false;
  for (std::string_view type : kNotDriveTypes) {
    if (entry.fs_type == type) return false;
  }
  return true;
}

bool is_fat_filesystem(const std::optional<StorageInfo>& info) {
  if (!info) return false;
  for (std::string_view type : kFatTypes) {
    if (info->fs_type == type) return true;
  }
  return false;
}

std::optional<DiskSpace> disk_space(const fs::path& path) {
  // c_str() would end at the NUL, and statvfs would then answer for a different, shorter path.
  if (path.native().find('\0') != std::string::npos) return std::nullopt;
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  // Both block counts are in units of f_frsize, not f_bsize: 4096 times 1000000 blocks is
  // 4096000000 bytes. An overflowing product stays at the largest value instead of wrapping to a
  // small one.
  return DiskSpace{saturating_mul(st.f_frsize, st.f_blocks), saturating_mul(st.f_frsize, st.f_bavail)};
}

std::optional<std::string> read_trimmed_text(const fs::path& path) {
  std::optional<std::string> text = read_whole_file(path);
  // A NUL byte makes it no text either.
  if (!text || !is_valid_utf8(*text) || text->find('\0') != std::string::npos) return std::nullopt;
  constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";
  const std::size_t first = text->find_first_not_of(kWhiteSpace);
  // A file of nothing but white space gives an empty string, which callers can tell from an
  // unreadable one.
  if (first == std::string::npos) return std::string();
  const std::size_t last = text->find_last_not_of(kWhiteSpace);
  return text->substr(first, last - first + 1);
}

}  // namespace quib
