/*
 * Keeps user themes as files, with the folder itself as the only record of which ones exist.
 * Reading goes through list_themes, which puts the built-in themes first and then each file that
 * parses and validates; the count against the limit and the export lookup both use that listing.
 * Writing goes through save_theme, which import_theme also calls, and ends in store_file. Saving
 * and deleting take the service's mutex, while listing does not, so save_theme can list while it
 * holds the lock.
 */
#include "themes/store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/capped_read.hpp"
#include "base/layout.hpp"
#include "base/logging.hpp"
#include "base/utf8.hpp"
#include "files/paths.hpp"
#include "posix/fd.hpp"
#include "store/activity.hpp"
#include "store/settings.hpp"

namespace quib {
namespace {

constexpr std::string_view kLogTarget = "quib_core::themes";
constexpr std::string_view kJsonSuffix = ".json";

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

// A code of zero becomes EIO, so a failure without a recorded cause never reads as success.
CoreError io_error(int code) {
  return CoreError::io_errno(code != 0 ? code : EIO);
}

// The file's bytes when it is smaller than the limit; nullopt otherwise.
std::optional<std::string> read_theme_file(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from waiting for a writer when the name belongs to a FIFO.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  auto bytes = read_at_most(fd.get(), kMaxThemeBytes);
  // A result that reaches the limit is refused rather than parsed as a possibly cut-off file:
  // 65535 bytes pass, 65536 do not.
  if (!bytes || bytes->size() >= kMaxThemeBytes) return std::nullopt;
  return std::move(*bytes);
}

Result<void> make_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(io_error(ec.value()));
  return {};
}

// lstat does not follow links, so a link whose target is gone still counts as a taken name.
bool present(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The listing starts with the built-in themes, so the subtraction cannot go below zero. Files the
// listing skips are not counted.
std::size_t user_theme_count(const std::filesystem::path& themes_dir) {
  return list_themes(themes_dir).size() - builtin_themes().size();
}

// The theme's file written under a ".part" name, flushed to the drive, then
// renamed over the file; the folder is flushed after the rename, so a drive
// pulled out afterwards keeps either the old theme or the new one.
Result<void> store_file(const std::filesystem::path& themes_dir, const std::string& id,
                        const std::string& text) {
  const std::filesystem::path target = themes_dir / (id + std::string(kJsonSuffix));
  // The name does not end in ".json", so a leftover from an interrupted write is not listed. Each
  // write of one id uses the same name, so two must not overlap; save_theme holds the mutex here.
  const std::filesystem::path part = themes_dir / (id + std::string(kJsonSuffix) + ".part");
  UniqueFd out(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out) return fail(io_error(errno));
  // The code is passed by value, so errno is read before the close and the unlink can change it.
  auto give_up = [&](int code) {
    out.reset();
    ::unlink(part.c_str());
    return fail(io_error(code));
  };
  if (const int failed = write_all(out.get(), text); failed != 0) return give_up(failed);
  if (::fsync(out.get()) != 0) return give_up(errno);
  // Closing can still report a write error, so it is checked before the rename replaces the old
  // file.
  if (const int closed = out.close_now(); closed != 0) return give_up(closed);
  if (::rename(part.c_str(), target.c_str()) != 0) return give_up(errno);
  UniqueFd folder(::open(themes_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The rename has already taken effect, so a failed flush of the folder does not turn the save
  // into an error.
  if (folder) (void)::fsync(folder.get());
  return {};
}

}  // namespace

ThemesService::ThemesService(const Layout& layout)
    : ThemesService(layout.themes(), layout.files() / "Themes") {}

Result<std::filesystem::path> theme_path(const std::filesystem::path& themes_dir, std::string_view id) {
  // The id rule allows no slash or dot, so the joined path stays directly inside the themes
  // folder.
  if (!is_valid_theme_id(id)) return fail(CoreError::plain(std::string(theme_text::kInvalidId)));
  return themes_dir / (std::string(id) + std::string(kJsonSuffix));
}

std::vector<Theme> list_themes(const std::filesystem::path& themes_dir) {
  std::vector<Theme> themes = builtin_themes();
  UniqueDir dir(::opendir(themes_dir.c_str()));
  if (!dir) return themes;

  struct Kept {
    std::string key;
    Theme theme;
  };
  std::vector<Kept> kept;
  std::size_t seen = 0;
  while (seen < kMaxThemeEntries) {
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) break;
    const std::string_view raw = entry->d_name;
    if (raw == "." || raw == "..") continue;
    // Counted before the name is examined, so entries that are no themes use up the limit too.
    ++seen;
    const std::string name = lossy_utf8(raw);
    if (!name.ends_with(kJsonSuffix)) continue;
    const std::string stem = name.substr(0, name.size() - kJsonSuffix.size());
    if (!is_valid_theme_id(stem) || is_builtin_theme_id(stem)) continue;

    std::optional<Theme> theme;
    if (auto text = read_theme_file(themes_dir / name)) {
      if (auto read = parse_theme(*text))
        if (auto valid = validate_theme(std::move(*read))) theme = std::move(*valid);
    }
    if (!theme) {
      log::warn(kLogTarget, "skipping unreadable theme file {}", name);
      continue;
    }
    theme->id = stem;
    // Braced values are evaluated from left to right, so the key is made from the name before the
    // theme is moved away.
    kept.push_back({lower_case(theme->name), std::move(*theme)});
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.key < b.key; });
  for (Kept& k : kept) themes.push_back(std::move(k.theme));
  return themes;
}

Result<Theme> save_theme(ThemesService& themes, Theme theme) {
  Theme valid = TRY(validate_theme(std::move(theme)));
  const std::filesystem::path& folder = themes.themes_dir();
  // Held from the search for a free id to the rename. std::mutex cannot be locked twice by one
  // thread, so nothing called below may take it.
  const std::lock_guard lock(themes.mutex());

  // An edited built-in theme arrives with a built-in id, fails this test and becomes a new user
  // theme.
  const bool update = is_valid_theme_id(valid.id) && !is_builtin_theme_id(valid.id) &&
                      present(folder / (valid.id + std::string(kJsonSuffix)));
  if (!update) {
    const std::string slug = theme_slug(valid.name);
    std::string candidate = slug;
    // With ocean-blue and ocean-blue-2 present, n reaches 3 and the id is ocean-blue-3. A theme
    // named Midnight gets at least midnight-2, because the plain slug is built in.
    for (std::size_t n = 2;
         is_builtin_theme_id(candidate) || present(folder / (candidate + std::string(kJsonSuffix))); ++n)
      candidate = slug + "-" + std::to_string(n);
    valid.id = std::move(candidate);
    // Checked for new themes alone, so an existing one can still be edited at the limit.
    if (user_theme_count(folder) >= kMaxUserThemes)
      return fail(CoreError::plain(std::string(theme_text::kTooMany)));
  }
  TRY(make_folder(folder));
  TRY(store_file(folder, valid.id, theme_pretty_text(valid)));
  return valid;
}

Result<void> delete_theme(ThemesService& themes, Db& db, std::string_view id) {
  if (is_builtin_theme_id(id)) return fail(CoreError::plain(std::string(theme_text::kBuiltinDelete)));
  const std::filesystem::path path = TRY(theme_path(themes.themes_dir(), id));
  {
    const std::lock_guard lock(themes.mutex());
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(io_error(errno));
  }
  // If this write fails the file is already gone, but a repeated delete gets past ENOENT above and
  // tries the setting again.
  if (get_string_setting(db, "appearance.theme") == id)
    TRY(set_setting(db, "appearance.theme", std::string(kDefaultThemeId)));
  return {};
}

Result<Theme> import_theme(ThemesService& themes, Db& db, std::string_view text) {
  if (text.size() > kMaxThemeBytes) return fail(CoreError::plain(std::string(theme_text::kTooLarge)));
  auto read = parse_theme(text);
  if (!read) return fail(CoreError::plain(std::string(theme_text::kNotATheme) + read.error()));
  // An empty id is not valid, so save_theme picks a free one and an import does not overwrite a
  // theme.
  read->id.clear();
  Theme stored = TRY(save_theme(themes, std::move(*read)));
  (void)log_action(db, "user", "theme.import", stored.name, "ok");
  return stored;
}

Result<std::filesystem::path> export_theme(ThemesService& themes, std::string_view id) {
  const std::vector<Theme> listed = list_themes(themes.themes_dir());
  const auto found = std::find_if(listed.begin(), listed.end(), [&](const Theme& t) { return t.id == id; });
  if (found == listed.end()) return fail(CoreError::not_found("theme " + std::string(id)));
  Theme theme = *found;
  theme.builtin = false;
  const std::string text = theme_pretty_text(theme);

  const std::filesystem::path& folder = themes.exports_dir();
  TRY(make_folder(folder));
  // Each name is taken by creating it: a file that exists, or that another
  // export makes at the same moment, is never written over.
  const std::string slug = theme_slug(theme.name);
  for (std::size_t n = 1;; ++n) {
    const std::string name = n == 1 ? slug + ".quibtheme" : slug + " (" + std::to_string(n) + ").quibtheme";
    const std::filesystem::path path = folder / name;
    UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!out) {
      // Only a taken name leads to the next number: after "ocean.quibtheme" comes "ocean
      // (2).quibtheme". Other errors would repeat without end, so they return.
      if (errno == EEXIST) continue;
      return fail(io_error(errno));
    }
    int failed = write_all(out.get(), text);
    if (failed == 0) failed = out.close_now();
    if (failed != 0) {
      // O_EXCL means this call created the file, so the unlink removes its own partial export and
      // not an older one.
      out.reset();
      ::unlink(path.c_str());
      return fail(io_error(failed));
    }
    return path;
  }
}

}  // namespace quib
