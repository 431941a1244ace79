// The installed plugins' validated manifests kept between calls, so that the
// permission gate does not read and check manifest.json on every call of a
// plugin page. An entry depends on the file facts of everything its reading
// looked at (the folder, manifest.json, the icon, the panel pages and the
// background page) and is used only while every one of them is unchanged: a
// plugin installed again, removed or changed on the drive, by this program
// or by hand, is read anew on its next call.
//
// Whether anything changed is told by the kernel's file change events on the
// folders those files are in, placed before the reading: a call only asks
// whether any event came (one system call, where looking at each file would
// take two or more). Any event drops every entry. Where the events can't be
// had (no watch left, a system without them), an entry's files are looked at
// on each call instead.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "base/guarded.hpp"
#include "plugins/manifest.hpp"
#include "posix/fd.hpp"

namespace quib {

// What the drive says about one path: enough to tell that it was replaced,
// rewritten, retyped or removed.
struct PathFacts {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  bool operator==(const PathFacts& other) const;
};

class PluginManifestCache {
 public:
  // Nanoseconds since 1970 on the clock file times are stamped with.
  using WallClock = std::function<std::int64_t()>;

  // A file changed less than this long before it is read is read again on
  // every call: file times advance in ticks of a few milliseconds, so a file
  // rewritten in place at the same size within one tick would look unchanged.
  static constexpr std::int64_t kSettledNanoseconds = 100'000'000;

  // Whether entries are checked by change events when they can be, or
  // always by looking at their files.
  enum class Events : bool { No, Yes };

  // The clock is the system's real-time clock unless a test gives its own.
  explicit PluginManifestCache(WallClock clock = {}, Events events = Events::Yes);

  // The manifest of the installed plugin `id`, as load_installed_manifest
  // gives it: from the cache when nothing it was read from has changed,
  // otherwise read again (and kept when it is valid). Failures are never kept.
  // A kept manifest is shared, never copied.
  Result<std::shared_ptr<const PluginManifest>> installed(const std::filesystem::path& plugins_dir,
                                                          std::string_view id) const;

  // Drops the entry of `id`.
  void forget(std::string_view id) const;

 private:
  struct Entry {
    std::filesystem::path plugins_dir;         // the folder of plugins it was read in
    std::vector<std::filesystem::path> paths;  // the folder first, then manifest.json, then the files
    std::vector<PathFacts> facts;              // one per path
    std::shared_ptr<const PluginManifest> manifest;
    // The number of the event queue whose watches cover all its folders, or
    // 0 when its files are looked at instead.
    std::uint64_t watched_by = 0;
  };
  // Looked up by a string_view id, with no string made for it.
  struct IdHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
  };
  struct State {
    std::unordered_map<std::string, Entry, IdHash, std::equal_to<>> entries;
    // The kernel's queue of change events, opened on first need and closed
    // (with its watches) at its first event; each one opened gets the next
    // number.
    UniqueFd events;
    std::uint64_t events_number = 0;
  };

  // Drops every entry, and closes the queue, when an event came.
  static void take_events(State& state);
  // Watches the folders on the present queue (opened when there is none);
  // its number, or 0 when a watch could not be placed.
  std::uint64_t watch(State& state, const std::vector<std::filesystem::path>& folders) const;

  WallClock clock_;
  Events use_events_;
  mutable Guarded<State> state_;
};

}  // namespace quib
