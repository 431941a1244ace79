// The host's installed applications as the session keeps them: the programs
// started for the user, the application catalogue and the icon lookups.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/guarded.hpp"
#include "host/opener.hpp"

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

// The session's applications service: the programs started for the user (by
// process id, until their reaper sees them exit), the catalogue (built on
// first use; readers keep their reference after the lock is released) and
// the icon lookups (each application's icon, a data address or none when the
// lookup failed, and the icon folders to probe, built on first need). Each
// of the four has a lock of its own, held for one look-up or change.
class AppsService {
 public:
  using Catalogue = std::shared_ptr<const std::vector<AppInfo>>;
  using IconFolders = std::shared_ptr<const std::vector<std::filesystem::path>>;

  AppsService() = default;
  AppsService(const AppsService&) = delete;
  AppsService& operator=(const AppsService&) = delete;

  // Enters a started program; one already there under its id is replaced.
  void started(RunningApp app);
  // Removes an exited program; false when it was not there.
  bool exited(std::uint32_t pid);
  // The started programs still running, in the order they were entered.
  std::vector<RunningApp> running() const;
  // Waits for the started programs, each on a thread of its own.
  ChildReaper& reaper() { return reaper_; }

  // The catalogue, built with `build` when there is none yet. Two first
  // callers at once build it once.
  Catalogue catalogue(const std::function<std::vector<AppInfo>()>& build);
  // A new catalogue built with `build` in place of the one kept; the icon
  // lookups are then forgotten. Lists handed out before stay as they were.
  Catalogue rebuild(const std::function<std::vector<AppInfo>()>& build);

  // The application's icon, looked up with `lookup` (without the lock) the
  // first time and kept, also when the lookup found none.
  std::optional<std::string> icon(const std::string& app_id,
                                  const std::function<std::optional<std::string>()>& lookup);
  // The kept icon answer of an application, if there is one.
  std::optional<std::optional<std::string>> kept_icon(const std::string& app_id) const;
  // Keeps an icon answer, in place of one kept meanwhile.
  void keep_icon(const std::string& app_id, std::optional<std::string> icon);
  // The icon folders, found with `find` the first time.
  IconFolders icon_folders(const std::function<std::vector<std::filesystem::path>()>& find);

 private:
  struct Started {
    std::uint64_t order;  // later entries have larger numbers
    RunningApp app;
  };
  struct Running {
    std::uint64_t next_order = 0;
    std::map<std::uint32_t, Started> by_pid;
  };

  Guarded<Running> running_;
  Guarded<Catalogue> catalogue_;
  Guarded<std::map<std::string, std::optional<std::string>>> icons_;
  Guarded<IconFolders> icon_folders_;
  // Last, so its threads, which remove exited programs, end first.
  ChildReaper reaper_;
};

}  // namespace quib
