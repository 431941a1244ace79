/*
 * Holds what the session knows about applications behind four separate locks: the started
 * programs, the shared application list, the icon answers and the icon folders. The list and the
 * folders go out as shared pointers to const data, so replacing one swaps a pointer and leaves
 * earlier readers alone. A rebuild takes the icon locks while it holds the catalogue's, so code
 * holding an icon lock must not ask for the catalogue.
 */
#include "apps/catalog.hpp"

#include <algorithm>

namespace quib {

void AppsService::started(RunningApp app) {
  const std::uint32_t pid = app.pid;
  auto running = running_.lock();
  // A pid entered again gets a fresh number, so its new program moves to the end of the order.
  const std::uint64_t order = running->next_order++;
  running->by_pid.insert_or_assign(pid, Started{order, std::move(app)});
}

bool AppsService::exited(std::uint32_t pid) {
  return running_.lock()->by_pid.erase(pid) > 0;
}

std::vector<RunningApp> AppsService::running() const {
  std::vector<Started> entries;
  {
    const auto running = running_.lock();
    entries.reserve(running->by_pid.size());
    // Copied under the lock, sorted after its release. The map runs by pid: 900 entered before 120
    // comes out as 120, 900, and the sort by `order` restores 900, 120.
    for (const auto& [pid, entry] : running->by_pid) entries.push_back(entry);
  }
  std::sort(entries.begin(), entries.end(),
            [](const Started& a, const Started& b) { return a.order < b.order; });
  std::vector<RunningApp> out;
  out.reserve(entries.size());
  for (Started& entry : entries) out.push_back(std::move(entry.app));
  return out;
}

AppsService::Catalogue AppsService::catalogue(const std::function<std::vector<AppInfo>()>& build) {
  auto catalogue = catalogue_.lock();
  // Built under the lock, so a second caller waits for this result. If `build` throws, the pointer
  // stays empty and the next call builds again.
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

// An outer none means no answer is kept; an inner none is a kept answer that there is no icon.
std::optional<std::optional<std::string>> AppsService::kept_icon(const std::string& app_id) const {
  const auto icons = icons_.lock();
  if (auto it = icons->find(app_id); it != icons->end()) return it->second;
  return std::nullopt;
}

void AppsService::keep_icon(const std::string& app_id, std::optional<std::string> icon) {
  icons_.lock()->insert_or_assign(app_id, std::move(icon));
}

AppsService::IconFolders AppsService::icon_folders(
    const std::function<std::vector<std::filesystem::path>()>& find) {
  auto folders = icon_folders_.lock();
  if (!*folders) *folders = std::make_shared<const std::vector<std::filesystem::path>>(find());
  return *folders;
}

}  // namespace quib
