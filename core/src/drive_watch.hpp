// The drive watch's record of where the session's drive is. The session start
// seeds it from the mount table; the watch checks the drive against it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quib {

struct DriveWatch {
  std::string drive_id;                 // the layout marker's drive id
  std::filesystem::path root;           // the portable root, canonical
  std::filesystem::path relative_root;  // the root below its mount point; empty when it is the mount point or
                                        // the mount is unknown
  std::optional<std::filesystem::path> mount_point;  // the mount that held the root at start
  std::optional<std::filesystem::path> device;  // that mount's device node, links resolved, when it existed
};

}  // namespace quib
