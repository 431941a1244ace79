// Plugin packages and their review: a folder, or any other file read as a ZIP
// archive, is copied or unpacked into a private staging folder under the
// session's temporary folder, checked within the plugin limits, and handed to
// the pages as a review under a random token; nothing of it is installed
// until the review is (install.hpp). All of it is blocking work for the pool.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "plugins/registry.hpp"

namespace quib {

class Db;
class PluginsService;

// The largest package file, and the most file bytes a plugin folder holds.
inline constexpr std::uint64_t kMaxPluginBytes = 52428800;
// The most entries (files and folders) in a plugin folder or a package.
inline constexpr std::uint64_t kMaxPluginEntries = 2000;

// The sentences of the review, in one place.
namespace package_text {
inline constexpr std::string_view kTooLarge = "the plugin is too large (50 MB max)";
inline constexpr std::string_view kTooManyFiles = "the plugin has too many files (2000 max)";
inline constexpr std::string_view kLinks = "plugins can't contain links";
inline constexpr std::string_view kOnlyFilesAndFolders = "plugins can only contain files and folders";
inline constexpr std::string_view kNotAPackage = "that isn't a valid plugin package: {}";
inline constexpr std::string_view kNoManifest = "the package has no manifest.json";
inline constexpr std::string_view kDamaged = "damaged package: {}";
inline constexpr std::string_view kUnsafeName = "unsafe file name in package: {}";
inline constexpr std::string_view kBiggerThanItSays =
    "the package is damaged (a file is bigger than it says)";
}  // namespace package_text

// A package as the pages review it before installing.
struct PluginReview {
  std::string token;
  PluginInfo plugin;  // status "new" or "update"
  std::optional<std::string> icon_data;
  std::optional<std::string> installed_version;
};
// The four members token, plugin, iconData, installedVersion in that order.
nlohmann::ordered_json serialize_plugin_review(const PluginReview& review);

// A fresh review token and its new, empty staging folder
// <tmp>/plugin-{token}.
Result<std::pair<std::string, std::filesystem::path>> create_plugin_staging_dir(
    const PluginsService& plugins);

// The total bytes of the regular files below the folder, which must hold
// nothing but files and folders within the plugin limits.
Result<std::uint64_t> check_plugin_folder(const std::filesystem::path& folder);
// Copies the folder's files (with their permission bits) and folders into
// the target, made with its parents; links and special files are skipped.
// The first failure ends it and leaves what was copied.
Result<void> copy_plugin_folder(const std::filesystem::path& source, const std::filesystem::path& target);

// Checks the staged folder, reads its manifest and registers the review
// under the token. The folder belongs to the staging afterwards, or has been
// removed when this fails.
Result<PluginReview> stage_plugin_review(PluginsService& plugins, Db& db, const std::string& token,
                                         const std::filesystem::path& folder);

// Reviews the package at the path the page gives. A failed review leaves no
// staging folder and no token.
Result<PluginReview> plugin_review(PluginsService& plugins, Db& db, std::string_view path);

// Throws the review away; an unknown token does nothing.
void plugin_discard(PluginsService& plugins, const std::string& token);

// Forgets every review and removes its folder, and the set-aside folders an
// interrupted install left; at start and after a restore. Never fails.
void clear_plugin_staging(PluginsService& plugins);

}  // namespace quib
