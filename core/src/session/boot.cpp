/*
 * Works out what a session reports about its drive and writes it as JSON. drive_warnings and
 * decide_eject judge only the facts passed to them, so the search for udisksctl is a separate call
 * whose answer decide_eject takes as a flag. The JSON keeps the order of the assignments, and
 * converting the warnings list calls the DriveWarning overload for each entry.
 */
#include "session/boot.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "host/child_env.hpp"

namespace quib {

namespace {

// The texts of the start-up facts.
constexpr const char* kDevModeTitle = "Development mode";
constexpr const char* kDevModeDetail = "Data is stored in {}.";
constexpr const char* kNotRemovableTitle = "Not running from a removable drive";
constexpr const char* kNotRemovableDetail =
    "QuibOS works, but your data is being saved on this computer's disk next to the AppImage.";
constexpr const char* kFat32Title = "FAT32 drive detected";
constexpr const char* kFat32Detail =
    "FAT32 can't mark files as executable and limits files to 4 GB. Reformatting the drive as exFAT makes "
    "QuibOS start faster.";
constexpr const char* kLowSpaceTitle = "Your drive is almost full";
// The 256 MB named here is kLowSpaceBytes (256 × 1024 × 1024 = 268435456); change both together.
constexpr const char* kLowSpaceDetail =
    "Less than 256 MB is free. Free up space so QuibOS can keep saving safely.";

constexpr const char* kEjectUnknownDrive = "QuibOS couldn't identify the drive it's running from.";
constexpr const char* kEjectNoUdisksctl =
    "udisksctl isn't installed on this computer. Shut down, then eject from your file manager.";
constexpr const char* kEjectNotRemovable = "QuibOS isn't running from a removable drive.";

}  // namespace

void to_json(nlohmann::ordered_json& out, const DriveWarning& warning) {
  out = nlohmann::ordered_json::object();
  out["code"] = warning.code;
  out["title"] = warning.title;
  out["detail"] = warning.detail;
}

void to_json(nlohmann::ordered_json& out, const BootInfo& boot) {
  using json = nlohmann::ordered_json;
  out = json::object();
  out["version"] = boot.version;
  out["root"] = boot.root;
  out["source"] = root_source_json_name(boot.source);
  out["firstRun"] = boot.first_run;
  // Both branches are made json because ?: needs one common type; the key is written even when the
  // value is absent.
  out["storage"] = boot.storage ? json(*boot.storage) : json(nullptr);
  out["uncleanPrevious"] = boot.unclean_previous;
  out["integrity"] = boot.integrity ? json(*boot.integrity) : json(nullptr);
  out["warnings"] = json(boot.warnings);
  out["ejectAvailable"] = boot.eject_available;
  out["ejectUnavailableReason"] =
      boot.eject_unavailable_reason ? json(*boot.eject_unavailable_reason) : json(nullptr);
  out["layout"] = json(boot.layout);
}

std::vector<DriveWarning> drive_warnings(const PortableRoot& root,
                                         const std::optional<StorageInfo>& storage) {
  std::vector<DriveWarning> warnings;
  const bool development = root.source == RootSource::Development;
  // Tested before the storage check, so a development root gets its warning even when the drive is
  // unknown.
  if (development) {
    warnings.push_back({"dev_mode", kDevModeTitle, fmt::format(kDevModeDetail, display_path(root.path))});
  }
  if (!storage) return warnings;
  // Either flag is enough to count as a portable drive: a USB disk that does not report itself
  // removable gets no warning. A development root is exempt.
  if (!storage->removable && !storage->usb && !development) {
    warnings.push_back({"not_removable", kNotRemovableTitle, kNotRemovableDetail});
  }
  if (is_fat_filesystem(storage)) warnings.push_back({"fat32", kFat32Title, kFat32Detail});
  // Unknown free space gives no warning, and neither does exactly 268435456 bytes; 268435455 does.
  if (storage->free_bytes && *storage->free_bytes < kLowSpaceBytes) {
    warnings.push_back({"low_space", kLowSpaceTitle, kLowSpaceDetail});
  }
  return warnings;
}

EjectDecision decide_eject(const std::optional<StorageInfo>& storage, bool udisksctl) {
  if (!storage) return {false, kEjectUnknownDrive};
  // The drive is judged before the tool, so a fixed internal disk gets the not-removable reason
  // even where udisksctl is missing too.
  if (storage->device && storage->disk && (storage->removable || storage->usb)) {
    if (udisksctl) return {true, std::nullopt};
    return {false, kEjectNoUdisksctl};
  }
  return {false, kEjectNotRemovable};
}

bool udisksctl_available() {
  return find_executable("udisksctl").has_value();
}

}  // namespace quib
