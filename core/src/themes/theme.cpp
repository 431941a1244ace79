/*
 * Converts themes between JSON and the Theme record and decides whether their values are
 * acceptable. Reading and judging are separate steps: read_members checks shape and types for both
 * read_theme and parse_theme, and validate_theme then normalises the values and applies the
 * limits. parse_theme still has the text after a failure, so it walks that text a second time to
 * find the line and column. The id and slug functions at the end give the storage code its naming
 * rules.
 */
#include "themes/theme.hpp"

#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>

#include "base/clean_text.hpp"
#include "base/json_text.hpp"
#include "base/utf8.hpp"
#include "files/paths.hpp"
#include "json/strict.hpp"

namespace quib {
namespace {

namespace wording = json::wording;

// The input keys, in declared order.
enum Field : std::size_t {
  // These values index kFields, kRequired and the `given` array, so a new key needs a place in
  // each and a case in read_field.
  kFormatVersion,
  kId,
  kName,
  kMode,
  kBackground,
  kText,
  kAccent,
  kGlass,
  kBlur,
  kWallpaper
};
constexpr std::array<std::string_view, 10> kFields = {"formatVersion", "id",       "name",   "mode",
                                                      "background",    "text",     "accent", "glassOpacity",
                                                      "blur",          "wallpaper"};
// In the order of Field. When an optional key is missing, the default in Theme stands.
constexpr std::array<bool, 10> kRequired = {false, false, true, true, true, true, true, true, true, false};

// Moves a decoded value into the field, or passes the error on and leaves the field as it was.
template <class T>
json::Decoded<void> store(json::Decoded<T> decoded, T& into) {
  if (!decoded) return std::unexpected(std::move(decoded).error());
  into = std::move(*decoded);
  return {};
}

json::Decoded<void> read_field(Field field, const json::Value& value, Theme& theme) {
  switch (field) {
    case kFormatVersion:
      return store(json::read_u32(value), theme.format_version);
    case kId:
      return store(json::read_text(value), theme.id);
    case kName:
      return store(json::read_text(value), theme.name);
    case kMode:
      return store(json::read_text(value), theme.mode);
    case kBackground:
      return store(json::read_text(value), theme.background);
    case kText:
      return store(json::read_text(value), theme.text);
    case kAccent:
      return store(json::read_text(value), theme.accent);
    case kGlass:
      return store(json::read_f64(value), theme.glass_opacity);
    case kBlur:
      return store(json::read_u32(value), theme.blur);
    case kWallpaper:
      return store(json::read_optional(value, json::read_text), theme.wallpaper);
  }
  // Reached only by a value outside Field; read_members passes none, since its index stays below
  // the size of kFields.
  return {};
}

// A failure, with the position of the member whose value failed (none: the
// object as a whole).
struct ReadFailure {
  std::string reason;
  std::optional<std::size_t> member;
};

// Stops at the first failing member in the object's order. Missing keys are looked for after the
// loop, so a wrong type is reported ahead of a missing field.
std::expected<Theme, ReadFailure> read_members(const json::Value& value) {
  if (!value.is_object())
    return std::unexpected(
        ReadFailure{wording::invalid_type(wording::found(value), "struct Theme"), std::nullopt});
  Theme theme;
  std::array<bool, 10> given{};
  std::size_t position = 0;
  for (const auto& [key, member] : value.items()) {
    for (std::size_t f = 0; f < kFields.size(); ++f) {
      if (kFields[f] != key) continue;
      // Without this test a second value would silently replace the first.
      if (given[f]) return std::unexpected(ReadFailure{wording::duplicate_field(key), position});
      given[f] = true;
      auto done = read_field(static_cast<Field>(f), member, theme);
      if (!done) return std::unexpected(ReadFailure{std::move(done).error(), position});
    }
    // Unknown keys advance the count too, because failure_offset counts every member it passes: in
    // {"name":"A","x":1,"mode":5} the mode is member 2.
    ++position;
  }
  for (std::size_t f = 0; f < kFields.size(); ++f)
    if (kRequired[f] && !given[f])
      return std::unexpected(ReadFailure{wording::missing_field(kFields[f]), std::nullopt});
  return theme;
}

// --- Places in the text ---------------------------------------------------------

void skip_blanks(std::string_view text, std::size_t& i) {
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
}

// Expects i on the opening quote and leaves it just past the closing one. A backslash takes the
// next character with it, so an escaped quote does not end the string. On text that ends early i
// can pass the end, so failure_offset clamps its result.
void skip_string(std::string_view text, std::size_t& i) {
  ++i;  // the opening quote
  while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
  ++i;
}

// Moves i past one value without decoding it. Both kinds of bracket share one depth count, which
// is enough because the parser has already accepted the nesting: for [{"a":1}] the depth goes 1,
// 2, 1, 0.
void skip_value(std::string_view text, std::size_t& i) {
  if (i >= text.size()) return;
  if (text[i] == '"') return skip_string(text, i);
  if (text[i] == '{' || text[i] == '[') {
    std::size_t depth = 0;
    while (i < text.size()) {
      const char c = text[i];
      // Strings are stepped over whole, so a bracket inside one does not change the depth.
      if (c == '"') {
        skip_string(text, i);
        continue;
      }
      ++i;
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return;
    }
    return;
  }
  while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' && text[i] != ' ' &&
         text[i] != '\t' && text[i] != '\r' && text[i] != '\n')
    ++i;
}

// Where the value of the top-level member at `member` ends, in text already
// read as one JSON object; the end of the whole value for none.
std::size_t failure_offset(std::string_view text, std::optional<std::size_t> member) {
  std::size_t i = 0;
  skip_blanks(text, i);
  if (member && i < text.size() && text[i] == '{') {
    ++i;
    for (std::size_t n = 0;; ++n) {
      skip_blanks(text, i);
      if (i >= text.size() || text[i] != '"') break;
      skip_string(text, i);
      skip_blanks(text, i);
      ++i;  // the colon
      skip_blanks(text, i);
      skip_value(text, i);
      // For {"name":"A","mode":5} and member 1, i is 20 here, just past the 5.
      if (n == *member) return std::min(i, text.size());
      skip_blanks(text, i);
      ++i;  // the comma
    }
    // The member was not reached, so the walk starts over and measures the whole value.
    i = 0;
    skip_blanks(text, i);
  }
  skip_value(text, i);
  return std::min(i, text.size());
}

std::string placed(std::string_view text, std::size_t end, const std::string& reason) {
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < end; ++i)
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  return reason + " at line " + std::to_string(line) + " column " + std::to_string(end - line_start);
}

// --- Rules ------------------------------------------------------------------------

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Letters of either case pass; validate_theme lowers the colour beforehand, so one form is stored.
bool is_colour(std::string_view colour) {
  if (colour.size() != 7 || colour[0] != '#') return false;
  for (std::size_t i = 1; i < 7; ++i)
    if (hex_digit(colour[i]) < 0) return false;
  return true;
}

void ascii_lower(std::string& text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

// `at` is the index of the first of two digits. The colour must have passed is_colour, or
// hex_digit's -1 would enter the sum. "0a" gives 10 / 255, about 0.0392, and still takes the
// linear branch; "0b" gives about 0.0431 and takes the power curve.
double linear_channel(std::string_view colour, std::size_t at) {
  const double s = (hex_digit(colour[at]) * 16 + hex_digit(colour[at + 1])) / 255.0;
  return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
}

CoreError invalid(std::string_view sentence) {
  return CoreError::plain(std::string(sentence));
}

bool is_wallpaper_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == ':';
}

Theme builtin(std::string_view id, std::string_view name, std::string_view mode, std::string_view background,
              std::string_view text, std::string_view accent, double glass, std::uint32_t blur,
              std::string_view wallpaper) {
  // The values fill Theme by position. Many neighbours are strings, so a swapped pair would still
  // compile.
  return Theme{1,
               std::string(id),
               std::string(name),
               std::string(mode),
               std::string(background),
               std::string(text),
               std::string(accent),
               glass,
               blur,
               std::string(wallpaper),
               true};
}

}  // namespace

json::Decoded<Theme> read_theme(const json::Value& value) {
  auto theme = read_members(value);
  // There is no text to point into here, so the member's position is dropped.
  if (!theme) return std::unexpected(std::move(theme).error().reason);
  return std::move(*theme);
}

json::Decoded<Theme> parse_theme(std::string_view text) {
  auto tree = json::parse_strict_ordered(text);
  // failure_offset needs text that has parsed, so a syntax error returns here with the parser's
  // own message.
  if (!tree) return std::unexpected(tree.error().text());
  auto theme = read_members(*tree);
  if (!theme)
    return std::unexpected(placed(text, failure_offset(text, theme.error().member), theme.error().reason));
  return std::move(*theme);
}

nlohmann::ordered_json theme_json(const Theme& theme) {
  // ordered_json keeps the order of insertion, so the order of these lines is the order in the
  // output.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["formatVersion"] = theme.format_version;
  out["id"] = theme.id;
  out["name"] = theme.name;
  out["mode"] = theme.mode;
  out["background"] = theme.background;
  out["text"] = theme.text;
  out["accent"] = theme.accent;
  // The writer gives the shortest text that reads back, "1.0" for a whole
  // number and null for a value that is not finite.
  out["glassOpacity"] = theme.glass_opacity;
  out["blur"] = theme.blur;
  out["wallpaper"] = optional_json(theme.wallpaper);
  // kFields has no such key, so a file that says true here does not become a built-in theme when
  // read back.
  out["builtin"] = theme.builtin;
  return out;
}

std::string theme_pretty_text(const Theme& theme) {
  return dump_json(theme_json(theme), 2);
}

std::string theme_compact_text(const Theme& theme) {
  return dump_json(theme_json(theme));
}

double relative_luminance(std::string_view colour) {
  // A malformed colour counts as black, so validate_theme checks the form before it compares
  // luminances.
  if (!is_colour(colour)) return 0;
  return 0.2126 * linear_channel(colour, 1) + 0.7152 * linear_channel(colour, 3) +
         0.0722 * linear_channel(colour, 5);
}

// The order of the arguments does not matter. Black and white give 1.05 / 0.05 = 21, and two equal
// colours give 1.
double contrast_ratio(std::string_view a, std::string_view b) {
  const double la = relative_luminance(a);
  const double lb = relative_luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

bool is_valid_wallpaper_name(std::string_view name) {
  if (name.empty() || name.size() > 40) return false;
  for (const char c : name)
    if (!is_wallpaper_char(c)) return false;
  return true;
}

Result<Theme> validate_theme(Theme theme) {
  // Trimming first: white space that a control character shields stays.
  theme.name = clean_text(trim_white_space(theme.name), std::numeric_limits<std::size_t>::max());
  // Counts characters, not bytes. clean_text was given no real length limit, so an overlong name
  // is refused here instead of being cut.
  const std::size_t length = character_count(theme.name);
  if (length == 0 || length > 40) return fail(invalid(theme_text::kName));

  // Version 0 passes as well and is stored as 1.
  if (theme.format_version > 1) return fail(invalid(theme_text::kNewerVersion));
  theme.format_version = 1;

  if (theme.mode != "dark" && theme.mode != "light") return fail(invalid(theme_text::kMode));

  // The pointers lead into `theme`, so the loop lowers the record's own colours; the keys begin
  // the error sentence.
  const std::array<std::pair<std::string_view, std::string*>, 3> colours = {
      {{"background", &theme.background}, {"text", &theme.text}, {"accent", &theme.accent}}};
  for (const auto& [key, colour] : colours) {
    ascii_lower(*colour);
    if (!is_colour(*colour))
      return fail(CoreError::plain(std::string(key) + std::string(theme_text::kColourAfter)));
  }

  const double background = relative_luminance(theme.background);
  const double text = relative_luminance(theme.text);
  // Equal luminances fail here for a dark theme. For a light one they pass the next line and fail
  // the contrast check, where their ratio is 1.
  if (theme.mode == "dark" && !(text > background)) return fail(invalid(theme_text::kDark));
  if (theme.mode == "light" && !(text <= background)) return fail(invalid(theme_text::kLight));
  if (contrast_ratio(theme.background, theme.text) < 7) return fail(invalid(theme_text::kContrast));

  // NaN compares false with both bounds and would get through without the isfinite test.
  if (!std::isfinite(theme.glass_opacity) || theme.glass_opacity < 0.3 || theme.glass_opacity > 1)
    return fail(invalid(theme_text::kGlass));
  if (theme.blur > 60) return fail(invalid(theme_text::kBlur));

  // The wallpaper is optional, so a bad name is dropped and the rest of the theme is kept.
  if (theme.wallpaper && !is_valid_wallpaper_name(*theme.wallpaper)) theme.wallpaper.reset();
  theme.builtin = false;
  return theme;
}

// list_themes uses these without calling validate_theme, so a changed entry is not checked there
// against the rules for user themes.
std::vector<Theme> builtin_themes() {
  return {
      builtin("midnight", "Midnight", "dark", "#060509", "#e4e2ee", "#8b5cf6", 0.62, 28, "aurora"),
      builtin("graphite", "Graphite", "dark", "#0a0a0b", "#e6e6e9", "#38bdf8", 0.7, 24, "void"),
      builtin("deep-sea", "Deep sea", "dark", "#03101a", "#dbeaf3", "#22d3ee", 0.6, 30, "horizon"),
      builtin("ember", "Ember", "dark", "#0e0705", "#f1e4dc", "#f97316", 0.64, 28, "nebula"),
      builtin("daylight", "Daylight", "light", "#f4f3f8", "#1c1a26", "#7c3aed", 0.72, 30, "daybreak"),
      builtin("paper", "Paper", "light", "#f6f1e7", "#2a241b", "#b45309", 0.8, 20, "dune"),
      builtin("high-contrast", "High contrast", "dark", "#000000", "#ffffff", "#facc15", 1.0, 0, "void"),
  };
}

// Answers without building the themes, from its own copy of their ids. Both lists must change
// together: an id missing here could be given to a user theme.
bool is_builtin_theme_id(std::string_view id) {
  for (const std::string_view builtin_id :
       {"midnight", "graphite", "deep-sea", "ember", "daylight", "paper", "high-contrast"})
    if (id == builtin_id) return true;
  return false;
}

bool is_valid_theme_id(std::string_view id) {
  if (id.empty() || id.size() > 48) return false;
  for (const char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

std::string theme_slug(std::string_view name) {
  const std::string lower = lower_case(name);
  std::string slug;
  // The hyphen waits until another kept character follows, so a run gives one and the end gives
  // none: "Ocean  Blue!" becomes "ocean-blue".
  bool pending_hyphen = false;
  for (const char c : lower) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!keep) {
      // While the slug is empty nothing is pending, which keeps a hyphen from coming first.
      pending_hyphen = !slug.empty();
      continue;
    }
    if (pending_hyphen) slug += '-';
    pending_hyphen = false;
    slug += c;
  }
  // The slug is pure ASCII, so the cut cannot split a character. It leaves 16 of an id's 48 bytes
  // for the number save_theme may add.
  if (slug.size() > 32) slug.resize(32);
  return slug.empty() ? std::string("theme") : slug;
}

}  // namespace quib
