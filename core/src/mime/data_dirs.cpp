/*
 * Collects candidate folders in order of precedence from this program's environment, the host's
 * environment and fixed paths, then drops repeats in a second pass. Without a home folder the
 * entries built on it are left out and the rest still stand.
 */
#include "mime/data_dirs.hpp"

#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "files/paths.hpp"
#include "host/child_env.hpp"

namespace quib {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDefaultDataDirs = "/usr/local/share:/usr/share";
constexpr std::string_view kUserDataDir = ".local/share";
constexpr std::string_view kUserFlatpakDir = ".local/share/flatpak/exports/share";
constexpr std::string_view kSystemFlatpakDir = "/var/lib/flatpak/exports/share";
constexpr std::string_view kSnapDir = "/var/lib/snapd/desktop";

}  // namespace

std::vector<fs::path> xdg_data_dirs() {
  const std::optional<fs::path> home = home_dir();
  std::vector<fs::path> dirs;

  const char* data_home = std::getenv("XDG_DATA_HOME");
  if (data_home && data_home[0] == '/') {
    dirs.emplace_back(data_home);
  } else if (home) {
    dirs.push_back(*home / kUserDataDir);
  }

  const EnvMap host = host_environment();
  std::string_view data_dirs = kDefaultDataDirs;
  // data_dirs may view the text held in host, so host has to outlive the splitting loop below.
  if (auto it = host.find("XDG_DATA_DIRS");
      it != host.end() && !it->second.empty() && is_valid_utf8(it->second)) {
    data_dirs = it->second;
  }
  std::size_t start = 0;
  // "/a::b:/c" gives "/a" and "/c"; the empty piece and the relative "b" are dropped. A start
  // equal to the size is still a legal substr and yields an empty last piece.
  while (start <= data_dirs.size()) {
    std::size_t colon = data_dirs.find(':', start);
    if (colon == std::string_view::npos) colon = data_dirs.size();
    const std::string_view piece = data_dirs.substr(start, colon - start);
    if (piece.starts_with('/')) dirs.emplace_back(std::string(piece));
    start = colon + 1;
  }

  if (home) dirs.push_back(*home / kUserFlatpakDir);
  dirs.emplace_back(kSystemFlatpakDir);
  dirs.emplace_back(kSnapDir);

  std::vector<fs::path> unique;
  std::vector<fs::path> seen;  // in normal form
  // Normal forms serve only for the comparison; the folder is returned as it was first spelled.
  for (fs::path& dir : dirs) {
    fs::path normal = normal_path(dir);
    bool repeated = false;
    for (const fs::path& s : seen) repeated = repeated || s == normal;
    if (repeated) continue;
    seen.push_back(std::move(normal));
    unique.push_back(std::move(dir));
  }
  return unique;
}

}  // namespace quib
