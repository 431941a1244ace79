// The icons of the installed applications: the file a desktop entry's Icon
// names, found in a fixed set of icon-theme folders (no theme index is
// read), sent to the pages as a data address. Each application's answer is
// kept for the session until a rescan of the catalogue.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/catalog.hpp"
#include "base/error.hpp"

namespace quib {

inline constexpr std::array<std::string_view, 8> kIconThemes = {"hicolor", "Adwaita",    "Yaru",   "breeze",
                                                                "Papirus", "elementary", "Mint-Y", "gnome"};
inline constexpr std::array<std::string_view, 9> kIconSizeFolders = {
    "scalable/apps", "256x256/apps",  "128x128/apps", "96x96/apps", "64x64/apps",
    "48x48/apps",    "apps/scalable", "apps/64",      "apps/48"};
// The largest icon file sent (a file of exactly this size is).
inline constexpr std::uint64_t kMaxIconBytes = 1024 * 1024;

// The folders probed, in order: the home folder's ".icons" (when there is a
// home folder), then each data folder's "icons", each joined with every
// theme and size folder that exists; then "/usr/share/pixmaps", unchecked.
std::vector<std::filesystem::path> find_icon_folders(const std::vector<std::filesystem::path>& data_dirs,
                                                     const std::optional<std::filesystem::path>& home);

// The file of an Icon value: an absolute path of a regular .png or .svg file
// as it stands; a name (without its trailing ".png" and ".svg") as
// "{name}.svg", then "{name}.png", in each folder in order. None for a name
// holding "/" or when nothing is found.
std::optional<std::filesystem::path> resolve_icon(const std::optional<std::string>& icon,
                                                  const std::vector<std::filesystem::path>& folders);

// "data:image/svg+xml;base64,…" or "data:image/png;base64,…" of a regular
// file of at most kMaxIconBytes whose extension is "svg" or "png"; none
// otherwise or when it cannot be read.
std::optional<std::string> icon_data_url(const std::filesystem::path& file);

// The icon of the catalogue's application `id`, looked up the first time and
// kept; NotFound "application {id}" for an id outside the catalogue.
Result<std::optional<std::string>> app_icon(AppsService& apps, std::string_view id);

}  // namespace quib
