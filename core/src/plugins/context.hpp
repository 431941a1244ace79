// Plugins: the context the plugin code works in.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>

namespace quib {

struct PluginsContext {
  std::filesystem::path plugins_dir;
  std::filesystem::path my_files;
  std::filesystem::path tmp_dir;
  // Packages unpacked for review, by review token, until installed or discarded.
  std::mutex staging_mutex;
  std::map<std::string, std::filesystem::path> staging;
};

// Removes every staged package folder and every ".old-*" entry left in the
// plugins folder by an interrupted install; failures are ignored.
void clear_plugin_staging(PluginsContext& plugins);

}  // namespace quib
