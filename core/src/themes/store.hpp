// The user's own themes on the drive, one `<id>.json` per theme in the
// themes folder, and theme files moving in and out: export into My files'
// `Themes` folder, import from a theme file's text.
//
// Every operation reads the folder afresh; nothing is cached. The service's
// one mutex is held while a save or an import picks its id, checks the limit
// and writes, so two new themes of one name never take the same id. An
// export takes its file name by creating the file exclusively.
#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "themes/theme.hpp"

namespace quib {

class Db;
class Layout;

// The most user themes kept; a new one is refused at this many.
inline constexpr std::size_t kMaxUserThemes = 200;
// The most folder entries a listing looks at.
inline constexpr std::size_t kMaxThemeEntries = 400;
// A theme file of this size or more is never read; an import text may have
// exactly this many bytes.
inline constexpr std::size_t kMaxThemeBytes = 65536;

namespace theme_text {
inline constexpr std::string_view kTooMany = "you have too many themes; delete some first";
inline constexpr std::string_view kBuiltinDelete = "built-in themes can't be deleted";
inline constexpr std::string_view kInvalidId = "invalid theme id";
inline constexpr std::string_view kTooLarge = "that file is too large to be a theme";
inline constexpr std::string_view kNotATheme = "that isn't a QuibOS theme: ";
}  // namespace theme_text

class ThemesService {
 public:
  ThemesService(std::filesystem::path themes_dir, std::filesystem::path exports_dir)
      : themes_dir_(std::move(themes_dir)), exports_dir_(std::move(exports_dir)) {}
  explicit ThemesService(const Layout& layout);
  ThemesService(const ThemesService&) = delete;
  ThemesService& operator=(const ThemesService&) = delete;

  // <root>/themes
  const std::filesystem::path& themes_dir() const { return themes_dir_; }
  // My files' Themes folder, where exports go.
  const std::filesystem::path& exports_dir() const { return exports_dir_; }
  std::mutex& mutex() { return mutex_; }

 private:
  std::filesystem::path themes_dir_;
  std::filesystem::path exports_dir_;
  std::mutex mutex_;
};

// The themes folder joined with "<id>.json"; "invalid theme id" when the id
// breaks the id rule.
Result<std::filesystem::path> theme_path(const std::filesystem::path& themes_dir, std::string_view id);

// The built-in themes, then the valid user themes of the folder's first 400
// entries sorted by lower-cased name (ties in reading order), each with its
// file's stem as id. A file that cannot be read, is too large or is no valid
// theme is skipped with a warning; names that are no `<id>.json`, and the
// built-in ids, silently. Never fails.
std::vector<Theme> list_themes(const std::filesystem::path& themes_dir);

// Validates, keeps the theme's id when it names an existing user theme (an
// update), else derives a free one from the name ("ocean-blue",
// "ocean-blue-2", …; never a built-in id) and refuses a new theme when 200
// user themes exist. Writes `<id>.json.part`, flushes it to the drive and
// renames it over `<id>.json`. Gives the stored record.
Result<Theme> save_theme(ThemesService& themes, Theme theme);

// Removes the user theme's file (a missing one is no error) and sets
// `appearance.theme` back to Midnight when it named this theme.
Result<void> delete_theme(ThemesService& themes, Db& db, std::string_view id);

// Reads a theme file's text and saves it as a new theme, whatever id it
// names; records the import in the activity log.
Result<Theme> import_theme(ThemesService& themes, Db& db, std::string_view text);

// Writes the listed theme (built-ins included) with `builtin` false into a
// new file "<slug>.quibtheme" or "<slug> (<n>).quibtheme" in My files'
// Themes folder; gives the file's path. A failed write leaves no file.
Result<std::filesystem::path> export_theme(ThemesService& themes, std::string_view id);

}  // namespace quib
