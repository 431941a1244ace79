// The application catalogue: the host's installed applications, read from
// the desktop entries in the "applications" folder of every XDG data folder
// (the Flatpak and Snap export folders among them), built on first use and
// kept by the session until a rescan is asked for.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/catalog.hpp"
#include "base/error.hpp"

namespace quib {

// The keys of a desktop entry's "[Desktop Entry]" group, the first of each
// key kept.
using DesktopGroup = std::map<std::string, std::string, std::less<>>;

// What a scan reads of the environment once.
struct ScanContext {
  std::vector<std::string> locale_variants;
  std::vector<std::string> desktops;  // XDG_CURRENT_DESKTOP, lower-cased
  std::optional<std::filesystem::path> home;
};

// The variants of a locale value such as "sr_RS@latin", most specific first
// ("sr_RS@latin", "sr_RS", "sr@latin", "sr"); none for "C", "POSIX" or an
// empty language.
std::vector<std::string> locale_variants(std::string_view value);
// The variants of the first of LC_ALL, LC_MESSAGES and LANG that is set,
// UTF-8 and not empty.
std::vector<std::string> locale_variants_from_env();
// XDG_CURRENT_DESKTOP split at ":", empty pieces dropped, ASCII lower-cased.
std::vector<std::string> current_desktops();

// "\s" a space, "\n" a line feed, "\t" a tab, "\r" a carriage return, "\\" a
// backslash; any other backslash stays with what follows it.
std::string unescape_value(std::string_view value);
// An unescaped value split at every ";", pieces trimmed, empty ones dropped.
std::vector<std::string> split_list(std::string_view value);
// The group of a desktop entry's text; keys after the group ends are not read.
DesktopGroup parse_desktop_group(std::string_view text);
// The value of `key` for the first locale variant that has one, else the
// plain key's, unescaped; none when that is empty or there is none.
std::optional<std::string> localized_value(const DesktopGroup& group,
                                           const std::vector<std::string>& variants, std::string_view key);

// The application a desktop entry describes, or none when the entry is not
// one to list (not an Application, hidden, not for this desktop, without an
// Exec or a Name, or its TryExec program missing).
std::optional<AppInfo> read_desktop_entry(std::string_view text, const ScanContext& context);

// Appends (id, path) for the desktop entries below `folder`: folders (and
// links to folders) are walked down to three levels below it, each adding
// its name and "-" to the id.
void collect_desktop_files(const std::filesystem::path& folder, const std::string& prefix, int depth,
                           std::vector<std::pair<std::string, std::filesystem::path>>& out);

// Where an entry of a data folder came from: "flatpak", "snap", "user"
// (inside the home folder) or "system".
std::string source_of(const std::filesystem::path& data_dir,
                      const std::optional<std::filesystem::path>& home);

// Every listed application of the data folders, the first of an id winning,
// sorted by lower-cased name (equal names in folder order). Never fails.
std::vector<AppInfo> scan_desktop_entries(const std::vector<std::filesystem::path>& data_dirs,
                                          const ScanContext& context);
// The same over xdg_data_dirs and this process's environment.
std::vector<AppInfo> scan_desktop_entries();

// The session's catalogue: scanned on first use, or again when `refresh` is
// set (the icon lookups are then forgotten).
AppsService::Catalogue installed_apps(AppsService& apps, bool refresh);

// The application of the catalogue with this id; NotFound "application {id}".
Result<AppInfo> find_app(AppsService& apps, std::string_view id);

// {"id","name","genericName","comment","categories","keywords","terminal",
// "exec","hasIcon","source"}.
nlohmann::ordered_json to_json(const AppInfo& app);

}  // namespace quib
