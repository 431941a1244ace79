/*
 * Turns an application id into an icon data address: app_icon first asks the service for a kept
 * answer, and otherwise finds the application, resolves its Icon value to a file and encodes that
 * file. The folder search and the per-id answers live in AppsService, while the functions here
 * hold no state. A missing or unreadable icon is an ordinary empty answer, and only a failed
 * application lookup is an error.
 */
#include "apps/icons.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "apps/desktop_entries.hpp"
#include "base/base64.hpp"
#include "host/child_env.hpp"
#include "mime/data_dirs.hpp"
#include "posix/fd.hpp"

namespace quib {

namespace {

namespace fs = std::filesystem;

// The error_code overload makes a missing or unreachable path count as false instead of throwing.
bool is_regular(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// Removes repeated endings too, so "a.png.png" becomes "a". The suffix must not be empty, as every
// string ends with an empty one and the loop would not stop.
void strip_suffix(std::string& name, std::string_view suffix) {
  while (name.ends_with(suffix)) name.resize(name.size() - suffix.size());
}

// The whole of a regular file of at most kMaxIconBytes; opened without
// waiting, so a FIFO named like an icon cannot hold the lookup.
std::optional<std::string> read_icon_file(const fs::path& file) {
  const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::nullopt;
  struct stat st {};
  // The check is made on the open descriptor, so it describes the very file that is read even if
  // the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::uint64_t>(st.st_size) > kMaxIconBytes) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t have = 0;
  while (have < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + have, bytes.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;  // the file shrank meanwhile
    have += static_cast<std::size_t>(n);
  }
  bytes.resize(have);
  return bytes;
}

}  // namespace

std::vector<fs::path> find_icon_folders(const std::vector<fs::path>& data_dirs,
                                        const std::optional<fs::path>& home) {
  std::vector<fs::path> roots;
  if (home) roots.push_back(*home / ".icons");
  for (const fs::path& dir : data_dirs) roots.push_back(dir / "icons");
  std::vector<fs::path> folders;
  // The nesting sets the priority: every size of one theme comes before the next theme, so a 48x48
  // hicolor icon wins over a scalable Adwaita one.
  for (const fs::path& root : roots)
    for (std::string_view theme : kIconThemes)
      for (std::string_view size : kIconSizeFolders) {
        fs::path folder = root / theme / size;
        if (is_folder(folder)) folders.push_back(std::move(folder));
      }
  folders.emplace_back("/usr/share/pixmaps");
  return folders;
}

std::optional<fs::path> resolve_icon(const std::optional<std::string>& icon,
                                     const std::vector<fs::path>& folders) {
  if (!icon) return std::nullopt;
  if (icon->starts_with("/")) {
    const fs::path path(*icon);
    const fs::path extension = path.extension();
    if ((extension == ".png" || extension == ".svg") && is_regular(path)) return path;
    return std::nullopt;
  }
  std::string name = *icon;
  // The order matters: "a.svg.png" loses both endings, but "a.png.svg" loses only the last and is
  // then sought as "a.png.svg" and "a.png.png".
  strip_suffix(name, ".png");
  strip_suffix(name, ".svg");
  if (name.find('/') != std::string::npos) return std::nullopt;
  for (const fs::path& folder : folders)
    for (std::string_view type : {".svg", ".png"}) {
      // The ending is appended, not swapped in, because in a name like "org.example.Viewer" the
      // last part would be taken for an extension.
      fs::path candidate = folder / (name + std::string(type));
      if (is_regular(candidate)) return candidate;
    }
  return std::nullopt;
}

std::optional<std::string> icon_data_url(const fs::path& file) {
  const fs::path extension = file.extension();
  std::string_view type;
  if (extension == ".svg") {
    type = "image/svg+xml";
  } else if (extension == ".png") {
    type = "image/png";
  } else {
    return std::nullopt;
  }
  const auto bytes = read_icon_file(file);
  if (!bytes) return std::nullopt;
  std::string out = "data:";
  out += type;
  out += ";base64,";
  out.reserve(out.size() + base64_length(bytes->size()));
  append_base64(out, *bytes);
  return out;
}

Result<std::optional<std::string>> app_icon(AppsService& apps, std::string_view id) {
  const std::string key(id);
  // The outer optional says whether an answer is kept, the inner one whether there is an icon, so
  // an application without one is not looked up again.
  if (auto kept = apps.kept_icon(key)) return std::move(*kept);
  const AppInfo app = TRY(find_app(apps, id));
  std::optional<std::string> icon;
  if (app.icon) {
    // Looked up without any lock held: two requests for one id at once may
    // both do the work, and their equal answers are both kept.
    const AppsService::IconFolders folders =
        apps.icon_folders([] { return find_icon_folders(xdg_data_dirs(), home_dir()); });
    if (const auto file = resolve_icon(app.icon, *folders)) icon = icon_data_url(*file);
  }
  apps.keep_icon(key, icon);
  return icon;
}

}  // namespace quib
