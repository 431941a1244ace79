// The installed plugins' validated manifests kept between calls, so that the
// permission gate does not read and check manifest.json on every call of a
// plugin page. An entry holds the file facts of everything its reading
// depended on (the folder, manifest.json, the icon, the panel pages and the
// background page) and is used only while every one of them is unchanged: a
// plugin installed again, removed or changed on the drive, by this program
// or by hand, is read anew on its next call.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "base/guarded.hpp"
#include "plugins/manifest.hpp"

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

  // The clock is the system's real-time clock unless a test gives its own.
  explicit PluginManifestCache(WallClock clock = {});

  // The manifest of the installed plugin `id`, as load_installed_manifest
  // gives it: from the cache when nothing it was read from has changed,
  // otherwise read again (and kept when it is valid). Failures are never kept.
  Result<PluginManifest> installed(const std::filesystem::path& plugins_dir, std::string_view id) const;

  // Drops the entry of `id`.
  void forget(std::string_view id) const;

 private:
  struct Entry {
    std::filesystem::path plugins_dir;         // the folder of plugins it was read in
    std::vector<std::filesystem::path> paths;  // the folder first, then manifest.json, then the files
    std::vector<PathFacts> facts;              // one per path
    PluginManifest manifest;
  };
  WallClock clock_;
  // Looked up by a string_view id, with no string made for it.
  struct IdHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
  };
  mutable Guarded<std::unordered_map<std::string, Entry, IdHash, std::equal_to<>>> entries_;
};

}  // namespace quib
