// The host's installed applications as the session keeps them: the programs
// started for the user, the application catalogue and the icon lookups.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quib {

// One installed application, read from its desktop entry.
struct AppInfo {
  std::string id;
  std::string name;
  std::vector<std::string> categories;
  std::vector<std::string> keywords;
  std::string exec;
  std::filesystem::path desktop_file;
  std::vector<std::string> mime_types;
  std::optional<std::string> generic_name;
  std::optional<std::string> comment;
  std::optional<std::string> icon;
  std::optional<std::string> working_dir;
  std::string source;  // "user", "system", "flatpak" or "snap"
  bool terminal = false;
  bool has_icon = false;
};

// One program started for the user.
struct RunningApp {
  std::uint32_t pid = 0;
  std::string app_id;
  std::string name;
  std::int64_t started_at = 0;
};

// Started programs by process id, until their reaper sees them exit.
struct RunningApps {
  std::mutex mutex;
  std::map<std::uint32_t, RunningApp> apps;
};

// The catalogue, built on first use; readers keep their reference after the
// lock is released.
struct AppsCache {
  std::mutex mutex;
  std::shared_ptr<const std::vector<AppInfo>> apps;
};

// The icon lookups: each application's icon (a data address, or none when
// the lookup failed) and the icon folders to probe, built on first need.
struct IconCache {
  std::mutex by_app_mutex;
  std::map<std::string, std::optional<std::string>> by_app;
  std::mutex folders_mutex;
  std::shared_ptr<const std::vector<std::filesystem::path>> folders;
};

}  // namespace quib
