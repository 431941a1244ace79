#include "plugins/manifest_cache.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

// What counts as a change in a watched folder: its entries written, changed,
// made, removed or renamed, and the folder itself removed or moved.
constexpr std::uint32_t kChanges = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE |
                                   IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

std::int64_t wall_now() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return nanoseconds(now);
}

}  // namespace

PluginManifestCache::PluginManifestCache(WallClock clock, Events events)
    : clock_(clock ? std::move(clock) : wall_now), use_events_(events) {}

bool PathFacts::operator==(const PathFacts& other) const {
  return exists == other.exists && device == other.device && inode == other.inode && mode == other.mode &&
         size == other.size && same_time(modified, other.modified) && same_time(changed, other.changed);
}

void PluginManifestCache::take_events(State& state) {
  if (!state.events) return;
  alignas(inotify_event) char buffer[4096];
  if (::read(state.events.get(), buffer, sizeof buffer) < 0 && errno == EAGAIN) return;
  // An event came, or the queue can't be read: nothing kept can be trusted.
  state.entries.clear();
  state.events.reset();
}

std::uint64_t PluginManifestCache::watch(State& state,
                                         const std::vector<std::filesystem::path>& folders) const {
  if (use_events_ == Events::No) return 0;
  if (!state.events) {
    state.events.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!state.events) return 0;
    ++state.events_number;
  }
  for (const std::filesystem::path& folder : folders)
    if (::inotify_add_watch(state.events.get(), folder.c_str(), kChanges) < 0) return 0;
  return state.events_number;
}

Result<std::shared_ptr<const PluginManifest>> PluginManifestCache::installed(
    const std::filesystem::path& plugins_dir, std::string_view id) const {
  if (!is_valid_plugin_id(id)) return fail(plugin_folder(plugins_dir, id).error());
  // Whether the watches of queue `number` still cover an entry: the queue is
  // open, so no event came since they were placed.
  const auto covered = [](const State& state, std::uint64_t number) {
    return number != 0 && number == state.events_number && state.events;
  };
  {
    // An entry's paths were made from the folder it names: a hit needs no
    // path built anew.
    const auto state = state_.lock();
    take_events(*state);
    if (const auto it = state->entries.find(id);
        it != state->entries.end() && it->second.plugins_dir.native() == plugins_dir.native()) {
      const Entry& entry = it->second;
      bool unchanged = true;
      if (!covered(*state, entry.watched_by))
        for (std::size_t i = 0; unchanged && i < entry.paths.size(); ++i)
          unchanged = facts_at(entry.paths, i) == entry.facts[i];
      if (unchanged) return entry.manifest;
    }
  }

  // The folder and manifest.json are watched, and looked at, before the
  // reading, and looked at again after it: a change while it ran leaves
  // nothing in the cache.
  const std::filesystem::path folder = TRY(plugin_folder(plugins_dir, id));
  const std::int64_t started = clock_();
  Entry entry;
  entry.plugins_dir = plugins_dir;
  entry.paths = {folder, folder / "manifest.json"};
  std::uint64_t watched = watch(*state_.lock(), {plugins_dir, folder});
  const std::vector<PathFacts> before = {facts_at(entry.paths, 0), facts_at(entry.paths, 1)};
  auto loaded = load_installed_manifest(plugins_dir, id);
  if (!loaded) {
    forget(id);
    return fail(std::move(loaded).error());
  }
  const auto manifest = std::make_shared<const PluginManifest>(std::move(*loaded));
  if (manifest->icon) entry.paths.push_back(folder / *manifest->icon);
  for (const PluginPanel& panel : manifest->panels) entry.paths.push_back(folder / panel.entry);
  if (manifest->background) entry.paths.push_back(folder / *manifest->background);

  // The folders of the files below the plugin's folder are watched before
  // the files' facts are taken; a file changed after the reading began but
  // before its watch has a change time too recent to be kept.
  std::vector<std::filesystem::path> inner;
  for (std::size_t i = 2; i < entry.paths.size(); ++i)
    for (std::filesystem::path up = entry.paths[i].parent_path();
         up.native().size() > folder.native().size() && up != up.parent_path(); up = up.parent_path())
      inner.push_back(up);
  if (watched != 0 && !inner.empty() && watch(*state_.lock(), inner) != watched) watched = 0;
  for (std::size_t i = 0; i < entry.paths.size(); ++i) entry.facts.push_back(facts_at(entry.paths, i));

  // The reading found every file a regular file; facts saying otherwise were
  // taken after a change and would keep an outdated manifest.
  const bool files_regular = std::all_of(entry.facts.begin() + 2, entry.facts.end(),
                                         [](const PathFacts& f) { return f.exists && S_ISREG(f.mode); });
  const bool steady = before[0] == entry.facts[0] && before[1] == entry.facts[1] &&
                      std::all_of(entry.facts.begin(), entry.facts.end(), [started](const PathFacts& f) {
                        return nanoseconds(f.changed) < started - kSettledNanoseconds;
                      });
  auto state = state_.lock();
  if (files_regular && steady) {
    entry.manifest = manifest;
    entry.watched_by = covered(*state, watched) ? watched : 0;
    state->entries.insert_or_assign(std::string(id), std::move(entry));
  } else {
    if (const auto it = state->entries.find(id); it != state->entries.end()) state->entries.erase(it);
  }
  return manifest;
}

void PluginManifestCache::forget(std::string_view id) const {
  auto state = state_.lock();
  if (const auto it = state->entries.find(id); it != state->entries.end()) state->entries.erase(it);
}

}  // namespace quib
