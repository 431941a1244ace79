// The portable root as a whole on the host: how much each data folder takes
// on the drive, and opening the root or one of its data folders in the
// host's own file manager.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/layout.hpp"
#include "host/opener.hpp"
#include "store/db.hpp"

namespace quib {

// The most entries the walk of one data folder reads.
inline constexpr std::uint64_t kFolderUsageEntryLimit = 100000;

// "unknown folder {}" with the name asked for.
std::string unknown_folder_text(std::string_view sub);
// After "Not available on this system: ".
inline constexpr std::string_view kNoFolderOpener = "no file manager opener (xdg-open) found";

// What one data folder takes.
struct FolderUsage {
  std::string name;
  std::uint64_t bytes = 0;  // the regular files in it and below it
  bool truncated = false;   // the walk stopped at its entry limit: bytes is a lower bound
};

// {"name", "bytes", "truncated"}.
void to_json(nlohmann::ordered_json& j, const FolderUsage& usage);

// One entry per data folder, in layout order; a folder that is missing or
// cannot be read counts 0 bytes, not truncated. Reads metadata only.
std::vector<FolderUsage> portable_usage(const Layout& layout);

// Opens the root (without `sub`) or the data folder named exactly `sub` with
// the host's opener, leaves the opener to `reaper` and records folder.open.
// Fails with "unknown folder {}" for any other name, Unavailable when the
// host has no opener, the Io error when it cannot be started.
Result<void> open_portable_folder(const Layout& layout, Db& db, ChildReaper& reaper,
                                  const std::optional<std::string>& sub);

}  // namespace quib
