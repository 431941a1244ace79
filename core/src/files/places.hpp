// Places: the sidebar of the Files window. My files, the QuibOS drive and
// folder, the host's home and standard user folders, the whole file system
// and the drives plugged into the host, computed afresh on every call.
// Never fails: whatever cannot be read is left out or shown without sizes.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "files/context.hpp"
#include "host/mounts.hpp"

namespace quib {

struct Place {
  std::string id;
  std::string section;  // "quibos", "computer" or "drives"
  std::string label;
  std::string path;
  std::string icon;
  std::optional<std::string> detail;
  bool usb = false;
  std::optional<std::uint64_t> free_bytes;
  std::optional<std::uint64_t> total_bytes;
};

// id, section, label, path, icon, detail, usb, freeBytes, totalBytes in this
// order.
void to_json(nlohmann::ordered_json& out, const Place& place);

// The device when known, the file-system type and "read-only" for a
// read-only mount, joined with " · ".
std::string drive_detail(const StorageInfo& info);

// The folders of an xdg-user-dirs file by key (DESKTOP, DOWNLOAD...): "$HOME"
// at the start of a value stands for home; values that are empty or not
// absolute are ignored and a later line wins. A missing, unreadable or
// non-UTF-8 file gives none.
std::map<std::string, std::filesystem::path> read_user_dirs(const std::filesystem::path& file,
                                                            const std::filesystem::path& home);

// The command files_places. The user-dirs file is read from XDG_CONFIG_HOME
// when that is an absolute path, else from the home folder's .config.
std::vector<Place> files_places(const FilesService& files);

}  // namespace quib
