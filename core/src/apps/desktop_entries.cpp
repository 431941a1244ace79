/*
 * Finds the desktop entries below the data folders, parses and filters them, and hands the sorted
 * list to `AppsService` to keep. `scan_desktop_entries` gathers (id, path) pairs folder by folder,
 * claims each id for the first file that has it, and passes the text to `read_desktop_entry`,
 * which returns none for an entry that isn't to be listed. The parsed group holds raw values, so
 * escapes are undone where a key is read. A file that can't be read or parsed is skipped without
 * an error, while its id stays claimed.
 */
#include "apps/desktop_entries.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <system_error>

#include "base/logging.hpp"
#include "base/utf8.hpp"
#include "files/paths.hpp"
#include "host/child_env.hpp"
#include "mime/data_dirs.hpp"

namespace quib {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRuntimeTarget = "quib_core::runtime";
constexpr const char* kFoundLine = "found {} applications in {}";
constexpr std::string_view kGroupHeader = "[Desktop Entry]";

// Changes only A to Z, whatever the process's locale; the bytes of other UTF-8 characters pass
// through as they are.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Keeps a missing key (none) apart from one with an empty value. Comparing the result with a
// literal is therefore false for a missing key.
std::optional<std::string> value_of(const DesktopGroup& group, std::string_view key) {
  auto it = group.find(key);
  if (it == group.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> non_empty(std::string value) {
  if (value.empty()) return std::nullopt;
  return value;
}

// The lower-cased items of a desktop list key (OnlyShowIn, NotShowIn).
std::vector<std::string> desktop_list(const std::string& value) {
  return split_list(ascii_lower(unescape_value(value)));
}

// A plain comparison is enough because both sides are lower-cased beforehand, by `desktop_list`
// and `current_desktops`. With no current desktop this is false, so an OnlyShowIn entry is left
// out and a NotShowIn entry stays.
bool any_current(const std::vector<std::string>& items, const std::vector<std::string>& desktops) {
  return std::any_of(items.begin(), items.end(), [&](const std::string& item) {
    return std::find(desktops.begin(), desktops.end(), item) != desktops.end();
  });
}

// One invalid UTF-8 sequence refuses the whole file, so the parser and the JSON output get valid
// text.
std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !is_valid_utf8(bytes)) return std::nullopt;
  return bytes;
}

}  // namespace

std::vector<std::string> locale_variants(std::string_view value) {
  // Drops the encoding: "de_DE.UTF-8" becomes "de_DE" and gives "de_DE", "de". Without a dot,
  // `find` returns npos and the whole value stays.
  value = value.substr(0, value.find('.'));
  std::string_view modifier;
  if (const std::size_t at = value.find('@'); at != std::string_view::npos) {
    modifier = value.substr(at + 1);
    value = value.substr(0, at);
  }
  std::string_view language = value;
  std::string_view country;
  if (const std::size_t underscore = value.find('_'); underscore != std::string_view::npos) {
    language = value.substr(0, underscore);
    country = value.substr(underscore + 1);
  }
  if (language.empty() || language == "C" || language == "POSIX") return {};
  std::vector<std::string> out;
  if (!country.empty() && !modifier.empty())
    out.push_back(fmt::format("{}_{}@{}", language, country, modifier));
  if (!country.empty()) out.push_back(fmt::format("{}_{}", language, country));
  if (!modifier.empty()) out.push_back(fmt::format("{}@{}", language, modifier));
  out.emplace_back(language);
  return out;
}

std::vector<std::string> locale_variants_from_env() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    // The first usable variable decides alone, even when it gives no variants: with LC_ALL=C, a
    // LANG of de_DE is not looked at.
    if (value && *value && is_valid_utf8(value)) return locale_variants(value);
  }
  return {};
}

std::vector<std::string> current_desktops() {
  std::vector<std::string> out;
  const char* value = std::getenv("XDG_CURRENT_DESKTOP");
  if (!value) return out;
  for (std::string_view piece : split(value, ':'))
    if (!piece.empty()) out.push_back(ascii_lower(piece));
  return out;
}

std::string unescape_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c != '\\' || i + 1 == value.size()) {
      out.push_back(c);
      continue;
    }
    // Steps over the escaped character, so an escaped backslash can't begin a second escape: `\\s`
    // gives `\s`, not a backslash and a space. A single backslash at the very end was kept above.
    const char next = value[++i];
    switch (next) {
      case 's':
        out.push_back(' ');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case '\\':
        out.push_back('\\');
        break;
      default:
        out.push_back('\\');
        out.push_back(next);
    }
  }
  return out;
}

std::vector<std::string> split_list(std::string_view value) {
  std::vector<std::string> out;
  for (std::string_view piece : split(value, ';')) {
    piece = trim_white_space(piece);
    if (!piece.empty()) out.emplace_back(piece);
  }
  return out;
}

DesktopGroup parse_desktop_group(std::string_view text) {
  DesktopGroup group;
  bool inside = false;
  for (std::string_view line : split(text, '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_white_space(line);
    if (line.empty() || line.starts_with('#')) continue;
    if (!inside) {
      // Whatever comes before this exact header, other groups included, is passed over.
      inside = line == kGroupHeader;
      continue;
    }
    // The next group ends the reading, so the Name or Exec of a group such as "[Desktop Action
    // new]" can't get in.
    if (line.starts_with('[')) break;
    // Only the first "=" separates: `Exec=env A=1 tool` gives the key `Exec` and the value `env
    // A=1 tool`.
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    group.emplace(std::string(trim_white_space(line.substr(0, eq))),
                  std::string(trim_white_space(line.substr(eq + 1))));
  }
  return group;
}

std::optional<std::string> localized_value(const DesktopGroup& group,
                                           const std::vector<std::string>& variants, std::string_view key) {
  // The first variant present decides, even when empty. For "sr_RS", "sr" the order is
  // `Name[sr_RS]`, `Name[sr]`, `Name`; an empty `Name[sr_RS]` gives none without trying the
  // others.
  for (const std::string& variant : variants)
    if (auto value = value_of(group, fmt::format("{}[{}]", key, variant)))
      return non_empty(unescape_value(*value));
  if (auto value = value_of(group, key)) return non_empty(unescape_value(*value));
  return std::nullopt;
}

std::optional<AppInfo> read_desktop_entry(std::string_view text, const ScanContext& context) {
  const DesktopGroup group = parse_desktop_group(text);
  if (value_of(group, "Type") != "Application") return std::nullopt;
  // Only the exact text "true" counts; "True" or "1" leaves the entry listed.
  if (value_of(group, "NoDisplay") == "true" || value_of(group, "Hidden") == "true") return std::nullopt;
  if (auto only = value_of(group, "OnlyShowIn"); only && !any_current(desktop_list(*only), context.desktops))
    return std::nullopt;
  if (auto not_in = value_of(group, "NotShowIn");
      not_in && any_current(desktop_list(*not_in), context.desktops))
    return std::nullopt;

  AppInfo app;
  // Undoes the escapes of the file format only. Quotes and field codes such as `%f` stay in, in
  // the form `split_exec_line` parses.
  app.exec = unescape_value(value_of(group, "Exec").value_or(""));
  if (trim_white_space(app.exec).empty()) return std::nullopt;
  if (auto try_exec = value_of(group, "TryExec")) {
    const std::string program = unescape_value(*try_exec);
    if (!program.empty() && !find_executable(program)) return std::nullopt;
  }
  app.icon = non_empty(unescape_value(value_of(group, "Icon").value_or("")));
  // Says that the entry names an icon, not that an image was found for it.
  app.has_icon = app.icon.has_value();
  auto name = localized_value(group, context.locale_variants, "Name");
  if (!name) return std::nullopt;
  app.name = std::move(*name);
  app.generic_name = localized_value(group, context.locale_variants, "GenericName");
  app.comment = localized_value(group, context.locale_variants, "Comment");
  app.categories = split_list(unescape_value(value_of(group, "Categories").value_or("")));
  // `localized_value` has already undone the escapes, so unlike Categories this must not go
  // through `unescape_value` again.
  app.keywords = split_list(localized_value(group, context.locale_variants, "Keywords").value_or(""));
  app.terminal = value_of(group, "Terminal") == "true";
  app.working_dir = non_empty(unescape_value(value_of(group, "Path").value_or("")));
  app.mime_types = split_list(unescape_value(value_of(group, "MimeType").value_or("")));
  return app;
}

// `depth` is 0 for the starting folder, and the limit also ends loops made by links. With an empty
// prefix, `kde/org/foo.desktop` gets the id `kde-org-foo.desktop`. A missing folder sets `ec` and
// adds nothing; an error midway ends that folder but keeps what was found.
void collect_desktop_files(const fs::path& folder, const std::string& prefix, int depth,
                           std::vector<std::pair<std::string, fs::path>>& out) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    // Ids end up in JSON, which needs valid UTF-8, so a file name is converted for the id while
    // `path` keeps its own bytes for opening.
    const std::string name = lossy_utf8(path.filename().native());
    std::error_code type_ec;
    const fs::file_status own = it->symlink_status(type_ec);
    if (type_ec) continue;
    bool folder_entry = fs::is_directory(own);
    // Links are followed only to see whether they lead to a folder. A broken link named
    // `foo.desktop` is still appended: reading it fails later, but it claims its id.
    if (!folder_entry && fs::is_symlink(own)) folder_entry = fs::is_directory(fs::status(path, type_ec));
    if (folder_entry) {
      if (depth <= 2) collect_desktop_files(path, prefix + name + "-", depth + 1, out);
      continue;
    }
    if (name.size() >= 8 && name.ends_with(".desktop")) out.emplace_back(prefix + name, path);
  }
}

std::string source_of(const fs::path& data_dir, const std::optional<fs::path>& home) {
  const std::string& text = data_dir.native();
  // Tested before the home folder, so a Flatpak folder inside the user's home counts as "flatpak",
  // not "user".
  if (text.find("flatpak") != std::string::npos) return "flatpak";
  if (text.find("snapd") != std::string::npos) return "snap";
  if (home && starts_with_path(normal_path(data_dir).native(), normal_path(*home).native())) return "user";
  return "system";
}

std::vector<AppInfo> scan_desktop_entries(const std::vector<fs::path>& data_dirs,
                                          const ScanContext& context) {
  std::vector<AppInfo> apps;
  std::set<std::string, std::less<>> seen;
  for (const fs::path& dir : data_dirs) {
    const std::string source = source_of(dir, context.home);
    std::vector<std::pair<std::string, fs::path>> files;
    collect_desktop_files(dir / "applications", "", 0, files);
    // Makes the result independent of the order the file system lists entries in. It also settles
    // equal ids within one data folder: `a/b.desktop` and `a-b.desktop` share `a-b.desktop`, and
    // `a/b.desktop` sorts first and wins.
    std::sort(files.begin(), files.end());
    for (auto& [id, path] : files) {
      // Remembered before the file is read: an entry that fails still hides
      // the same id further down.
      if (!seen.insert(id).second) continue;
      auto text = read_text(path);
      if (!text) continue;
      auto app = read_desktop_entry(*text, context);
      if (!app) continue;
      app->id = id;
      app->desktop_file = path;
      app->source = source;
      apps.push_back(std::move(*app));
    }
  }
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(apps.size());
  // Each name is lower-cased once and paired with its index, so the sort moves small keys and not
  // whole `AppInfo` values. The stable sort leaves equal names in the order they were scanned.
  for (std::size_t i = 0; i < apps.size(); ++i) keys.emplace_back(lower_case(apps[i].name), i);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<AppInfo> sorted;
  sorted.reserve(apps.size());
  for (const auto& [key, index] : keys) sorted.push_back(std::move(apps[index]));
  return sorted;
}

std::vector<AppInfo> scan_desktop_entries() {
  // The environment is read anew for each scan and then shared by all its entries.
  ScanContext context{locale_variants_from_env(), current_desktops(), home_dir()};
  return scan_desktop_entries(xdg_data_dirs(), context);
}

AppsService::Catalogue installed_apps(AppsService& apps, bool refresh) {
  // Runs while the catalogue's lock is held, so it must not call back into `apps` for the
  // catalogue. The log line appears for real scans only, not when a kept list is returned.
  auto build = [] {
    const auto start = std::chrono::steady_clock::now();
    std::vector<AppInfo> list = scan_desktop_entries();
    const auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
    log::info(kRuntimeTarget, kFoundLine, list.size(), fmt::format("{:.1f}ms", elapsed.count()));
    return list;
  };
  return refresh ? apps.rebuild(build) : apps.catalogue(build);
}

Result<AppInfo> find_app(AppsService& apps, std::string_view id) {
  // This reference keeps the list alive through the loop even if another thread rebuilds the
  // catalogue. The first call may have to scan. `id` includes the ".desktop" ending.
  const AppsService::Catalogue catalogue = installed_apps(apps, false);
  for (const AppInfo& app : *catalogue)
    if (app.id == id) return app;
  return fail(CoreError::not_found(fmt::format("application {}", id)));
}

nlohmann::ordered_json to_json(const AppInfo& app) {
  using json = nlohmann::ordered_json;
  json out;
  out["id"] = app.id;
  out["name"] = app.name;
  // A missing value is written as null, so the key is present for every application.
  out["genericName"] = app.generic_name ? json(*app.generic_name) : json(nullptr);
  out["comment"] = app.comment ? json(*app.comment) : json(nullptr);
  out["categories"] = app.categories;
  out["keywords"] = app.keywords;
  out["terminal"] = app.terminal;
  out["exec"] = app.exec;
  out["hasIcon"] = app.has_icon;
  out["source"] = app.source;
  return out;
}

}  // namespace quib
