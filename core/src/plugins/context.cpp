#include "plugins/context.hpp"

#include <vector>

namespace quib {

void clear_plugin_staging(PluginsContext& plugins) {
  std::error_code ec;
  {
    std::lock_guard guard(plugins.staging_mutex);
    for (const auto& [token, folder] : plugins.staging) std::filesystem::remove_all(folder, ec);
    plugins.staging.clear();
  }
  std::vector<std::filesystem::path> old;
  for (auto it = std::filesystem::directory_iterator(plugins.plugins_dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (it->path().filename().native().starts_with(".old-")) old.push_back(it->path());
  }
  for (const auto& path : old) std::filesystem::remove_all(path, ec);
}

}  // namespace quib
