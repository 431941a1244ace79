/*
 * Builds the sidebar rows in display order: the QuibOS rows, then home and its standard folders,
 * the root, and last the external drives. Session paths come from the context, while sizes, the
 * user-dirs file and the mount table are read during the call, so nothing is kept between calls.
 * Each source that gives nothing only drops its rows or sizes, and the remaining rows are still
 * built. The finished rows become JSON through to_json.
 */
#include "files/places.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string_view>

#include "base/json_text.hpp"
#include "base/utf8.hpp"
#include "files/entries.hpp"
#include "files/paths.hpp"

namespace quib {

namespace fs = std::filesystem;

namespace {

// One row of the standard folders: the key matches those read_user_dirs returns, and the folder
// name is used under home only when the file gives no entry for that key.
struct StandardFolder {
  std::string_view key;
  std::string_view icon;
  std::string_view folder;
};

constexpr StandardFolder kStandardFolders[] = {
    {"DESKTOP", "desktop", "Desktop"},      {"DOCUMENTS", "documents", "Documents"},
    {"DOWNLOAD", "downloads", "Downloads"}, {"MUSIC", "music", "Music"},
    {"PICTURES", "pictures", "Pictures"},   {"VIDEOS", "videos", "Videos"},
};

bool is_folder(const fs::path& path) {
  struct stat st {};
  // stat follows links, so a link to a folder counts; a missing or unreachable path gives false.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string trim_quotes(std::string_view text) {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return std::string(text);
}

fs::path config_folder(const fs::path& home) {
  // The first-character test rejects an empty value as well as a relative one.
  if (const char* value = std::getenv("XDG_CONFIG_HOME"); value && value[0] == '/') return fs::path(value);
  return home / ".config";
}

}  // namespace

// ordered_json keeps insertion order, so the order of these assignments is the order of the
// output.
void to_json(nlohmann::ordered_json& out, const Place& place) {
  out = nlohmann::ordered_json::object();
  out["id"] = place.id;
  out["section"] = place.section;
  out["label"] = place.label;
  out["path"] = place.path;
  out["icon"] = place.icon;
  out["detail"] = optional_json(place.detail);
  out["usb"] = place.usb;
  out["freeBytes"] = optional_json(place.free_bytes);
  out["totalBytes"] = optional_json(place.total_bytes);
}

// A read-only vfat mount on device "sdb1" gives "sdb1 · vfat · read-only"; without a device the
// text starts at the type.
std::string drive_detail(const StorageInfo& info) {
  std::string detail;
  if (info.device) detail = *info.device + " · ";
  detail += info.fs_type;
  if (info.read_only) detail += " · read-only";
  return detail;
}

std::map<std::string, fs::path> read_user_dirs(const fs::path& file, const fs::path& home) {
  std::map<std::string, fs::path> dirs;
  std::ifstream in(file, std::ios::binary);
  if (!in) return dirs;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // One invalid byte discards the whole file, not just its line, and files_places then falls back
  // to the default folder names.
  if (in.bad() || !is_valid_utf8(text)) return dirs;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line = trim_white_space(std::string_view(text).substr(start, end - start));
    // After a last line without a newline this is one past the size, which ends the loop.
    start = end + 1;
    if (!line.starts_with("XDG_")) continue;
    const std::string_view rest = line.substr(4);
    // For XDG_DOWNLOAD_DIR="$HOME/Downloads" the rest starts at DOWNLOAD, the marker is at 8, the
    // key is DOWNLOAD and the value starts at 13.
    const std::size_t marker = rest.find("_DIR=");
    if (marker == std::string_view::npos) continue;
    const std::string key(rest.substr(0, marker));
    const std::string value = trim_quotes(trim_white_space(rest.substr(marker + 5)));
    fs::path folder;
    if (value.starts_with("$HOME")) {
      // Leading slashes must go, because joining an absolute path to home would replace home.
      // "$HOME/Downloads" leaves "Downloads"; "$HOME/" leaves nothing and means home itself.
      std::string_view after = std::string_view(value).substr(5);
      while (after.starts_with('/')) after.remove_prefix(1);
      folder = after.empty() ? home : home / std::string(after);
    } else {
      folder = value;
    }
    if (folder.empty() || !folder.native().starts_with('/')) continue;
    dirs[key] = folder;
  }
  return dirs;
}

std::vector<Place> files_places(const FilesService& files) {
  const FilesContext& context = files.context();
  std::vector<Place> places;

  std::optional<StorageInfo> drive_info;
  if (context.drive_mount_point) drive_info = storage_for_path(*context.drive_mount_point, files.mounts());
  // True only when drive_info is set, which the drive row below relies on when it dereferences it.
  const bool usb_drive = drive_info && (drive_info->usb || drive_info->removable);
  std::optional<std::uint64_t> drive_free, drive_total;
  if (drive_info) {
    drive_free = drive_info->free_bytes;
    drive_total = drive_info->total_bytes;
  } else if (auto space = disk_space(context.quibos_folder)) {
    drive_free = space->free_bytes;
    drive_total = space->total_bytes;
  }

  places.push_back({"files", "quibos", "My files", display_path(context.my_files_folder), "files",
                    usb_drive ? "Saved on your USB drive" : "Saved with QuibOS", usb_drive, drive_free,
                    drive_total});
  if (usb_drive) {
    places.push_back({"drive", "quibos", drive_label(drive_info->mount_point), drive_info->mount_point, "usb",
                      drive_detail(*drive_info), true, drive_info->free_bytes, drive_info->total_bytes});
  }
  places.push_back({"quibos", "quibos", "QuibOS folder", display_path(context.quibos_folder), "quibos",
                    "App data — protected", usb_drive, std::nullopt, std::nullopt});

  if (context.home_folder) {
    const fs::path& home = *context.home_folder;
    places.push_back({"home", "computer", "Home", display_path(home), "home", std::nullopt, false,
                      std::nullopt, std::nullopt});
    const std::map<std::string, fs::path> dirs = read_user_dirs(config_folder(home) / "user-dirs.dirs", home);
    for (const StandardFolder& row : kStandardFolders) {
      const auto named = dirs.find(std::string(row.key));
      // The default applies only when the key is absent; a named folder that doesn't exist drops
      // the row instead.
      const fs::path folder = named != dirs.end() ? named->second : home / std::string(row.folder);
      // A folder set to home itself would repeat the Home row; normal form makes a trailing slash
      // irrelevant to the comparison.
      if (normal_path(folder) == normal_path(home) || !is_folder(folder)) continue;
      places.push_back({"xdg-" + std::string(row.key), "computer", display_name(folder), display_path(folder),
                        std::string(row.icon), std::nullopt, false, std::nullopt, std::nullopt});
    }
  }

  places.push_back({"computer", "computer", "Computer", "/", "computer", "The whole file system", false,
                    std::nullopt, std::nullopt});

  if (const auto table = read_mount_table(files.mounts())) {
    std::set<std::string> taken;
    for (const MountEntry& entry : *table) {
      // The external test runs first, so only external mount points enter the set; of several
      // mounts on one point, the first is listed.
      if (!is_external_drive_mount(entry) || !taken.insert(entry.mount_point).second) continue;
      const std::optional<StorageInfo> info =
          classify_block_device(*table, entry.mount_point, files.mounts());
      if (!info) continue;
      // The QuibOS drive is left out here, since the rows above already cover it.
      if (context.drive_mount_point && context.drive_mount_point->native() == info->mount_point) continue;
      const bool usb = info->usb || info->removable;
      places.push_back({"mount:" + info->mount_point, "drives", drive_label(info->mount_point),
                        info->mount_point, usb ? "usb" : "drive", drive_detail(*info), usb, info->free_bytes,
                        info->total_bytes});
    }
  }
  return places;
}

}  // namespace quib
