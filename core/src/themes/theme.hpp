// The theme record: a name, a light or dark style, three colours, the glass
// surfaces' opacity and blur, and a wallpaper. Its strict reading from JSON
// (with the place of the first problem), its two written forms, the
// readability rules every saved or imported theme passes, and the seven
// themes that come with the system.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "json/decode.hpp"

namespace quib {

struct Theme {
  std::uint32_t format_version = 1;
  std::string id;
  std::string name;
  std::string mode;
  std::string background;
  std::string text;
  std::string accent;
  double glass_opacity = 0;
  std::uint32_t blur = 0;
  std::optional<std::string> wallpaper;
  bool builtin = false;

  friend bool operator==(const Theme&, const Theme&) = default;
};

// The first problem of a theme read from JSON: the reason, and for a text the
// place where reading stopped.
//
// A theme is one JSON object. `name`, `mode`, `background`, `text`,
// `accent`, `glassOpacity` and `blur` are required ("missing field `mode`");
// `formatVersion` (1), `id` (empty) and `wallpaper` (null) may be left out;
// other keys, `builtin` among them, are ignored.
json::Decoded<Theme> read_theme(const json::Value& value);
// The same from text, also refusing text that is not exactly one JSON value
// or that names a key twice; the reason ends with " at line {l} column {c}".
json::Decoded<Theme> parse_theme(std::string_view text);

// All eleven keys in declared order; `glassOpacity` written shortest with
// ".0" on whole numbers, null when not finite.
nlohmann::ordered_json theme_json(const Theme& theme);
// For files on the drive: two-space indent, no line feed at the end.
std::string theme_pretty_text(const Theme& theme);
// For command results: no white space.
std::string theme_compact_text(const Theme& theme);

// The relative luminance (WCAG 2) of "#" and six hexadecimal digits.
double relative_luminance(std::string_view colour);
// (L1 + 0.05) / (L2 + 0.05), the larger luminance over the smaller: 1 to 21.
double contrast_ratio(std::string_view a, std::string_view b);

// The sentences validation fails with.
namespace theme_text {
inline constexpr std::string_view kName = "the theme name must be 1–40 characters";
inline constexpr std::string_view kNewerVersion = "this theme was made by a newer QuibOS";
inline constexpr std::string_view kMode = "mode must be “dark” or “light”";
inline constexpr std::string_view kColourAfter = " must be a colour like #1a2b3c";
inline constexpr std::string_view kDark = "a dark theme needs a dark background and light text";
inline constexpr std::string_view kLight = "a light theme needs a light background and dark text";
inline constexpr std::string_view kContrast =
    "the text isn't readable enough on that background (it needs more contrast)";
inline constexpr std::string_view kGlass = "glass opacity must be between 0.3 and 1";
inline constexpr std::string_view kBlur = "blur must be 0–60";
}  // namespace theme_text

// Checks and cleans in order, stopping at the first failure (a Plain error):
// the name trimmed of White_Space, then stripped of control characters, 1 to
// 40 characters; the format version at most 1 (then 1); the mode exactly
// "dark" or "light"; background, text and accent ASCII-lower-cased and
// "#rrggbb"; the text lighter than the background for a dark theme (not
// lighter for a light one); contrast at least 7; glass 0.3 to 1; blur at most
// 60; a wallpaper name that breaks its rule becomes null; `builtin` false.
// The id is not looked at.
Result<Theme> validate_theme(Theme theme);

// A wallpaper name: 1 to 40 of ASCII letters, digits, "-", "." and ":".
bool is_valid_wallpaper_name(std::string_view name);

// The seven built-in themes, Midnight first; a new list on every call.
std::vector<Theme> builtin_themes();
bool is_builtin_theme_id(std::string_view id);
// The id of the theme the desktop falls back to.
inline constexpr std::string_view kDefaultThemeId = "midnight";

// A theme id: 1 to 48 of a-z, 0-9 and "-".
bool is_valid_theme_id(std::string_view id);
// The id stem made from a name: lower-cased, every character but an ASCII
// letter or digit a "-", runs of "-" and both ends' removed, cut to 32 bytes;
// "theme" when nothing is left.
std::string theme_slug(std::string_view name);

}  // namespace quib
