#include "plugins/manifest_cache.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <utility>

namespace quib {

namespace {

// The folder is looked at through links, as the manifest reader's directory
// check does; the files are not, as its regular-file checks do not.
enum class Follow : bool { No, Yes };

PathFacts facts_of(const std::filesystem::path& path, Follow follow) {
  struct stat st {};
  const int rc = follow == Follow::Yes ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return {};
  return {true, st.st_dev, st.st_ino, st.st_mode, st.st_size, st.st_mtim, st.st_ctim};
}

PathFacts facts_at(const std::vector<std::filesystem::path>& paths, std::size_t index) {
  return facts_of(paths[index], index == 0 ? Follow::Yes : Follow::No);
}

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

std::int64_t nanoseconds(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

std::int64_t wall_now() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return nanoseconds(now);
}

}  // namespace

PluginManifestCache::PluginManifestCache(WallClock clock) : clock_(clock ? std::move(clock) : wall_now) {}

bool PathFacts::operator==(const PathFacts& other) const {
  return exists == other.exists && device == other.device && inode == other.inode && mode == other.mode &&
         size == other.size && same_time(modified, other.modified) && same_time(changed, other.changed);
}

Result<PluginManifest> PluginManifestCache::installed(const std::filesystem::path& plugins_dir,
                                                      std::string_view id) const {
  if (!is_valid_plugin_id(id)) return fail(plugin_folder(plugins_dir, id).error());
  {
    // An entry's paths were made from the folder it names: a hit needs no
    // path built anew.
    const auto entries = entries_.lock();
    if (const auto it = entries->find(id);
        it != entries->end() && it->second.plugins_dir.native() == plugins_dir.native()) {
      const Entry& entry = it->second;
      bool unchanged = true;
      for (std::size_t i = 0; unchanged && i < entry.paths.size(); ++i)
        unchanged = facts_at(entry.paths, i) == entry.facts[i];
      if (unchanged) return entry.manifest;
    }
  }

  // The folder and manifest.json are looked at before and after the reading:
  // a change while it ran leaves nothing in the cache.
  const std::filesystem::path folder = TRY(plugin_folder(plugins_dir, id));
  const std::int64_t started = clock_();
  Entry entry;
  entry.plugins_dir = plugins_dir;
  entry.paths = {folder, folder / "manifest.json"};
  const std::vector<PathFacts> before = {facts_at(entry.paths, 0), facts_at(entry.paths, 1)};
  auto manifest = load_installed_manifest(plugins_dir, id);
  if (!manifest) {
    forget(id);
    return manifest;
  }
  if (manifest->icon) entry.paths.push_back(folder / *manifest->icon);
  for (const PluginPanel& panel : manifest->panels) entry.paths.push_back(folder / panel.entry);
  if (manifest->background) entry.paths.push_back(folder / *manifest->background);
  for (std::size_t i = 0; i < entry.paths.size(); ++i) entry.facts.push_back(facts_at(entry.paths, i));

  // The reading found every file a regular file; facts saying otherwise were
  // taken after a change and would keep an outdated manifest.
  const bool files_regular = std::all_of(entry.facts.begin() + 2, entry.facts.end(),
                                         [](const PathFacts& f) { return f.exists && S_ISREG(f.mode); });
  const bool steady = before[0] == entry.facts[0] && before[1] == entry.facts[1] &&
                      std::all_of(entry.facts.begin(), entry.facts.end(), [started](const PathFacts& f) {
                        return nanoseconds(f.changed) < started - kSettledNanoseconds;
                      });
  auto entries = entries_.lock();
  if (files_regular && steady) {
    entry.manifest = *manifest;
    entries->insert_or_assign(std::string(id), std::move(entry));
  } else {
    if (const auto it = entries->find(id); it != entries->end()) entries->erase(it);
  }
  return manifest;
}

void PluginManifestCache::forget(std::string_view id) const {
  auto entries = entries_.lock();
  if (const auto it = entries->find(id); it != entries->end()) entries->erase(it);
}

}  // namespace quib
