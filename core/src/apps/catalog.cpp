#include "apps/catalog.hpp"

namespace quib {

void AppsService::started(RunningApp app) {
  const std::uint32_t pid = app.pid;
  running_.lock()->insert_or_assign(pid, std::move(app));
}

bool AppsService::exited(std::uint32_t pid) {
  return running_.lock()->erase(pid) > 0;
}

std::vector<RunningApp> AppsService::running() const {
  const auto apps = running_.lock();
  std::vector<RunningApp> out;
  out.reserve(apps->size());
  for (const auto& [pid, app] : *apps) out.push_back(app);
  return out;
}

AppsService::Catalogue AppsService::catalogue(const std::function<std::vector<AppInfo>()>& build) {
  auto catalogue = catalogue_.lock();
  if (!*catalogue) *catalogue = std::make_shared<const std::vector<AppInfo>>(build());
  return *catalogue;
}

AppsService::Catalogue AppsService::rebuild(const std::function<std::vector<AppInfo>()>& build) {
  auto catalogue = catalogue_.lock();
  *catalogue = std::make_shared<const std::vector<AppInfo>>(build());
  // Taken after the catalogue's lock, as every refresh takes them.
  icons_.lock()->clear();
  icon_folders_.lock()->reset();
  return *catalogue;
}

std::optional<std::string> AppsService::icon(const std::string& app_id,
                                             const std::function<std::optional<std::string>()>& lookup) {
  {
    const auto icons = icons_.lock();
    if (auto it = icons->find(app_id); it != icons->end()) return it->second;
  }
  // Looked up without the lock, which other lookups need meanwhile; when two
  // look the same one up at once, the first answer stays.
  std::optional<std::string> found = lookup();
  return icons_.lock()->emplace(app_id, std::move(found)).first->second;
}

AppsService::IconFolders AppsService::icon_folders(
    const std::function<std::vector<std::filesystem::path>()>& find) {
  auto folders = icon_folders_.lock();
  if (!*folders) *folders = std::make_shared<const std::vector<std::filesystem::path>>(find());
  return *folders;
}

}  // namespace quib
