/*
 * Joins fixed names onto the root to give the session's paths. The folder constants feed both the
 * list from folder_names() and the accessors, so a renamed folder changes in both together. Paths
 * deeper down are built on those accessors and follow along. Each call makes a new path, and a
 * relative root gives relative results.
 */
#include "base/layout.hpp"

#include <array>

namespace quib {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFiles = "files";
constexpr std::string_view kConversations = "conversations";
constexpr std::string_view kConfig = "config";
constexpr std::string_view kData = "data";
constexpr std::string_view kDatabase = "database";
constexpr std::string_view kThemes = "themes";
constexpr std::string_view kPlugins = "plugins";
constexpr std::string_view kBackups = "backups";
constexpr std::string_view kLogs = "logs";
constexpr std::string_view kCache = "cache";

// The order here is the order callers see. An eleventh name does not compile until kFolderCount is
// raised, while raising the count alone leaves an empty name at the end.
constexpr std::array<std::string_view, Layout::kFolderCount> kFolders = {
    kFiles, kConversations, kConfig, kData, kDatabase, kThemes, kPlugins, kBackups, kLogs, kCache,
};

}  // namespace

std::span<const std::string_view, Layout::kFolderCount> Layout::folder_names() {
  // The span views static storage, so it stays valid after any Layout is gone.
  return kFolders;
}

// The names must stay relative: joining one that starts with "/" would replace the root.
fs::path Layout::files() const {
  return root_ / kFiles;
}
fs::path Layout::conversations() const {
  return root_ / kConversations;
}
fs::path Layout::config() const {
  return root_ / kConfig;
}
fs::path Layout::data() const {
  return root_ / kData;
}
fs::path Layout::database() const {
  return root_ / kDatabase;
}
fs::path Layout::themes() const {
  return root_ / kThemes;
}
fs::path Layout::plugins() const {
  return root_ / kPlugins;
}
fs::path Layout::backups() const {
  return root_ / kBackups;
}
fs::path Layout::logs() const {
  return root_ / kLogs;
}
fs::path Layout::cache() const {
  return root_ / kCache;
}

fs::path Layout::cache_tmp() const {
  // Subfolders like this are not in folder_names(), so code that goes through that list does not
  // meet them.
  return cache() / "tmp";
}
fs::path Layout::host_cache() const {
  return cache() / "host-cache";
}
fs::path Layout::shader_cache() const {
  return cache() / "shaders";
}
fs::path Layout::webview_data() const {
  return data() / "webview";
}

fs::path Layout::terminal_history() const {
  return data() / "terminal";
}

fs::path Layout::marker() const {
  return root_ / ".quibos";
}
fs::path Layout::lock_file() const {
  return data() / "quibos.lock";
}
fs::path Layout::database_file() const {
  return database() / "quibos.db";
}
fs::path Layout::vault_file() const {
  return config() / "secrets.vault";
}
fs::path Layout::log_file() const {
  // logging.cpp joins the same file name onto the logs folder itself, so both places must change
  // together.
  return logs() / "quibos.log";
}
fs::path Layout::launch_script() const {
  return root_ / "launch.sh";
}
fs::path Layout::readme() const {
  return root_ / "README.txt";
}

}  // namespace quib
