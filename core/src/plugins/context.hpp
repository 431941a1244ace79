// Plugins: the service the plugin code works in. It knows the folders the
// plugins live and are unpacked in, and keeps the packages staged for review.
#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/guarded.hpp"
#include "base/layout.hpp"
#include "plugins/manifest_cache.hpp"
#include "plugins/row_cache.hpp"

namespace quib {

// A file the user handed a plugin: whose token it is and the resolved path.
struct FileGrant {
  std::string plugin_id;
  std::filesystem::path path;
};
// The session's file grants by token; in memory only.
using FileGrantMap = std::unordered_map<std::string, FileGrant>;

// The recent events of each (plugin id, action word) pair, oldest first, on a
// monotonic clock; in memory only, never more than the limit per pair.
class PluginRateLimits {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Events =
      std::map<std::pair<std::string, std::string>, std::deque<std::chrono::steady_clock::time_point>>;

  // The clock is the steady clock unless a test gives its own.
  explicit PluginRateLimits(Clock clock = std::chrono::steady_clock::now) : clock_(std::move(clock)) {}

  std::chrono::steady_clock::time_point now() const { return clock_(); }
  Guarded<Events>& events() { return events_; }

 private:
  Clock clock_;
  Guarded<Events> events_;
};

class PluginsService {
 public:
  explicit PluginsService(const Layout& layout);
  PluginsService(const PluginsService&) = delete;
  PluginsService& operator=(const PluginsService&) = delete;

  const std::filesystem::path& plugins_dir() const { return plugins_dir_; }
  const std::filesystem::path& my_files() const { return my_files_; }
  const std::filesystem::path& tmp_dir() const { return tmp_dir_; }

  // Keeps a package unpacked for review under its review token, until it is
  // installed or discarded; a token staged before is replaced.
  void stage(const std::string& token, std::filesystem::path folder);
  // The folder staged under the token, if any.
  std::optional<std::filesystem::path> staged(const std::string& token) const;
  // Takes the token's folder out of the staging, for its install or discard.
  std::optional<std::filesystem::path> take_staged(const std::string& token);
  // How many reviews are staged.
  std::size_t staged_count() const { return staging_.lock()->size(); }
  // Takes the token's folder out of the staging and removes it while the
  // staging is still locked; an unknown token does nothing.
  void discard_staged(const std::string& token);

  // Removes every staged package folder (after letting go of the staging)
  // and every ".old-*" entry left in the plugins folder by an interrupted
  // install; failures are ignored.
  void clear_staging();

  // Held while a plugin's folder is set aside, replaced or removed (and, by
  // an install, while its row is written), so that two installs, or an
  // install and an uninstall, of one id never mix their folders and the row
  // names the version in the folder.
  std::unique_lock<std::mutex> lock_plugins_folder() { return std::unique_lock(folder_mutex_); }

  // The file grants of the session, behind their own mutex.
  Guarded<FileGrantMap>& file_grants() { return file_grants_; }
  const Guarded<FileGrantMap>& file_grants() const { return file_grants_; }

  // The rate limits of the plugin host methods.
  PluginRateLimits& rate_limits() { return rate_limits_; }

  // The installed plugins' manifests, read again whenever their files change.
  const PluginManifestCache& manifests() const { return manifests_; }
  // The plugins' rows kept while the database is unchanged.
  const PluginRowCache& rows() const { return rows_; }

 private:
  std::filesystem::path plugins_dir_;
  std::filesystem::path my_files_;
  std::filesystem::path tmp_dir_;
  // Packages unpacked for review, by review token.
  Guarded<std::map<std::string, std::filesystem::path>> staging_;
  Guarded<FileGrantMap> file_grants_;
  PluginRateLimits rate_limits_;
  PluginManifestCache manifests_;
  PluginRowCache rows_;
  std::mutex folder_mutex_;
};

}  // namespace quib
