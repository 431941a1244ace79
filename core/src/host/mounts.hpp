// Mount table and storage facts: which mount, partition and disk hold a path,
// whether that disk is removable or on USB, and how much space it has.
//
// Everything comes from three kernel sources: the process's mount table
// (/proc/self/mountinfo), the block-device tree under /sys and statvfs. Every
// operation is a plain function without state that reads its sources afresh;
// none reports an error: what cannot be found is absent, false or empty.
// Paths are used as given; nothing here resolves links in the path itself, so
// callers that need it pass a canonical path.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace quib {

// Where the kernel's files are read from. The defaults are the host's own;
// tests point them at staged trees to describe drives this computer lacks.
struct MountRoots {
  std::filesystem::path mount_table = "/proc/self/mountinfo";
  std::filesystem::path sys = "/sys";
  // Stands in for /dev when a mount source such as /dev/disk/by-uuid/X is
  // resolved: "/dev/X" is looked up as dev / "X".
  std::filesystem::path dev = "/dev";
};

// One parsed line of the mount table.
struct MountEntry {
  std::string mount_point;                 // field 5, unescaped
  std::vector<std::string> options;        // field 6 split at ","
  std::string fs_type;                     // first field after "-"
  std::string source;                      // second field after "-", unescaped
  std::vector<std::string> super_options;  // third field after "-" split at ","; empty without one
  std::uint32_t major = 0;
  std::uint32_t minor = 0;

  friend bool operator==(const MountEntry&, const MountEntry&) = default;
};

// The storage that holds a path.
struct StorageInfo {
  std::string mount_point;
  std::string fs_type;
  std::optional<std::string> device;  // "/dev/" and the kernel name of the mount's block device
  std::optional<std::string> disk;    // "/dev/" and the kernel name of the disk holding it
  bool removable = false;
  bool usb = false;
  bool read_only = false;
  bool noexec = false;
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::uint64_t> free_bytes;  // available to an unprivileged user

  friend bool operator==(const StorageInfo&, const StorageInfo&) = default;
};

// The JSON form sent to the pages: mountPoint, fsType, device, disk,
// removable, usb, readOnly, noexec, totalBytes, freeBytes in this order, an
// absent value written as null.
void to_json(nlohmann::ordered_json& out, const StorageInfo& info);

struct DiskSpace {
  std::uint64_t total_bytes = 0;
  std::uint64_t free_bytes = 0;  // available to an unprivileged user

  friend bool operator==(const DiskSpace&, const DiskSpace&) = default;
};

struct MountOfPath {
  std::filesystem::path mount_point;
  // The mount's source resolved through every link, when it is a path under
  // /dev that exists.
  std::optional<std::filesystem::path> device;

  friend bool operator==(const MountOfPath&, const MountOfPath&) = default;
};

// One line of the mount table, without its newline; absent when it does not parse.
std::optional<MountEntry> parse_mount_line(std::string_view line);
// Every line that parses, in line order.
std::vector<MountEntry> parse_mount_table(std::string_view text);
// The whole mount table; absent when it cannot be read.
std::optional<std::vector<MountEntry>> read_mount_table(const MountRoots& roots = {});

// The mount that holds the path: the deepest mount point that is a leading
// run of the path's components; of equal depths the later line (the visible
// one of stacked mounts).
std::optional<MountEntry> find_mount_for_path(const std::vector<MountEntry>& entries,
                                              const std::filesystem::path& path);
std::optional<MountOfPath> mount_of_path(const std::optional<std::vector<MountEntry>>& entries,
                                         const std::filesystem::path& path, const MountRoots& roots = {});

// The storage of the mount that holds the path; absent when no mount holds it.
std::optional<StorageInfo> classify_block_device(const std::vector<MountEntry>& entries,
                                                 const std::filesystem::path& path,
                                                 const MountRoots& roots = {});
// read_mount_table, then classify_block_device.
std::optional<StorageInfo> storage_for_path(const std::filesystem::path& path, const MountRoots& roots = {});

// Every mount point of the mount table; empty when it cannot be read.
std::unordered_set<std::filesystem::path> mount_points(const MountRoots& roots = {});

// A user's drive: mounted under /media/, /run/media/ or /mnt/ from a /dev
// node, and not a memory, overlay, image or portal file system.
bool is_external_drive_mount(const MountEntry& entry);
// fat, vfat or msdos (exfat is not FAT here); false for an absent value.
bool is_fat_filesystem(const std::optional<StorageInfo>& info);

// statvfs of the path; absent when it fails or the path holds a NUL byte.
std::optional<DiskSpace> disk_space(const std::filesystem::path& path);

// The whole file as UTF-8, trimmed of white space at both ends; absent when
// it cannot be read or is not UTF-8.
std::optional<std::string> read_trimmed_text(const std::filesystem::path& path);

}  // namespace quib
