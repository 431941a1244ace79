/*
 * Holds the plugin folders' paths and the session state around them, with packages under review
 * kept in a token map behind its own lock. A package enters through stage and leaves through
 * take_staged, discard_staged or clear_staging; the last two also delete its folder.
 */
#include "plugins/context.hpp"

#include <vector>

namespace quib {

PluginsService::PluginsService(const Layout& layout)
    : plugins_dir_(layout.plugins()), my_files_(layout.files()), tmp_dir_(layout.cache_tmp()) {}

void PluginsService::stage(const std::string& token, std::filesystem::path folder) {
  staging_.lock()->insert_or_assign(token, std::move(folder));
}

std::optional<std::filesystem::path> PluginsService::staged(const std::string& token) const {
  const auto staging = staging_.lock();
  const auto it = staging->find(token);
  if (it == staging->end()) return std::nullopt;
  return it->second;
}

std::optional<std::filesystem::path> PluginsService::take_staged(const std::string& token) {
  auto staging = staging_.lock();
  // Finding and removing the entry is one step under the lock, so of two callers with the same
  // token only one gets the folder.
  auto node = staging->extract(token);
  if (!node) return std::nullopt;
  return std::move(node.mapped());
}

void PluginsService::discard_staged(const std::string& token) {
  auto staging = staging_.lock();
  auto node = staging->extract(token);
  if (!node) return;
  std::error_code ec;
  std::filesystem::remove_all(node.mapped(), ec);
}

void PluginsService::clear_staging() {
  std::error_code ec;
  std::map<std::string, std::filesystem::path> taken;
  // The lock lasts just for this swap, so the slow deletions below do not block other reviews.
  staging_.lock()->swap(taken);
  for (const auto& [token, folder] : taken) std::filesystem::remove_all(folder, ec);
  std::vector<std::filesystem::path> old;
  // Matches are collected first and deleted afterwards, so the folder does not change while it is
  // being walked. If it cannot be opened, the loop does not run.
  for (auto it = std::filesystem::directory_iterator(plugins_dir_, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (it->path().filename().native().starts_with(".old-")) old.push_back(it->path());
  }
  for (const auto& path : old) std::filesystem::remove_all(path, ec);
}

}  // namespace quib
