// The start-up facts of a session: what start_core found about the root and
// its drive, shown by boot_status and used by the session end to decide the
// eject.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/mounts.hpp"
#include "session/portable.hpp"

namespace quib {

inline constexpr std::string_view kRuntimeLogTarget = "quib_core::runtime";

// Free space below this on the drive gives the low_space warning.
inline constexpr std::uint64_t kLowSpaceBytes = 268435456;

// One start-up warning about the drive.
struct DriveWarning {
  std::string code;  // dev_mode, not_removable, fat32 or low_space
  std::string title;
  std::string detail;

  friend bool operator==(const DriveWarning&, const DriveWarning&) = default;
};

// {"code", "title", "detail"}.
void to_json(nlohmann::ordered_json& out, const DriveWarning& warning);

// The start-up facts, built once and never changed during the session.
struct BootInfo {
  std::optional<StorageInfo> storage;  // the mount that holds the root, as found at start
  std::string root;                    // the canonical root in display form
  std::vector<DriveWarning> warnings;
  std::vector<std::string> layout;       // the data folders, in layout order
  std::optional<std::string> integrity;  // the database check; only after an unclean end
  std::optional<std::string> eject_unavailable_reason;
  std::string version;
  bool first_run = false;
  bool unclean_previous = false;
  bool eject_available = false;
  RootSource source = RootSource::EnvOverride;
};

// The report of boot_status: version, root, source, firstRun, storage,
// uncleanPrevious, integrity, warnings, ejectAvailable,
// ejectUnavailableReason, layout in this order, absent values as null.
void to_json(nlohmann::ordered_json& out, const BootInfo& boot);

// The drive's warnings, in the order they are tested: dev_mode, then (for a
// known drive) not_removable, fat32 and low_space.
std::vector<DriveWarning> drive_warnings(const PortableRoot& root, const std::optional<StorageInfo>& storage);

// Whether the shutdown can unmount and power off the drive, and why not.
struct EjectDecision {
  bool available = false;
  std::optional<std::string> reason;  // absent exactly when available
};
EjectDecision decide_eject(const std::optional<StorageInfo>& storage, bool udisksctl);

// A program named udisksctl is on the host's search path.
bool udisksctl_available();

}  // namespace quib
