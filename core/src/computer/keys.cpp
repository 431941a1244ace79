/*
 * Turns the text and JSON of an action's input into keysyms, points and display strings. Key text
 * runs through parse_key_combination, which splits it at "+" and has key_of_piece try the name
 * table, then function keys, keypad digits and at last a single character. Coordinates have two
 * readers: read_point is lenient and feeds the summaries, while action_point is strict and
 * converts to screen pixels with the sizes and scale in the ComputerContext. No function here
 * keeps state, and bad input comes back as a sentence or an empty optional.
 */
#include "computer/keys.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/utf8.hpp"
#include "computer/capture.hpp"
#include "files/paths.hpp"

namespace quib {
namespace {

// Names must be in lower case, because key_of_piece compares them with a lowered piece. Several
// names may share a keysym; the one listed first is what key_name_of returns, so 0xFF0D gives
// "return" and not "enter".
struct KeyName {
  std::string_view name;
  Keysym keysym;
};

// Searched in this order; the first match wins.
constexpr KeyName kKeyNames[] = {
    {"return", 0xFF0D},
    {"enter", 0xFF0D},
    {"kp_enter", 0xFF8D},
    {"tab", 0xFF09},
    {"iso_left_tab", 0xFE20},
    {"escape", 0xFF1B},
    {"esc", 0xFF1B},
    {"backspace", 0xFF08},
    {"delete", 0xFFFF},
    {"del", 0xFFFF},
    {"insert", 0xFF63},
    {"home", 0xFF50},
    {"end", 0xFF57},
    {"left", 0xFF51},
    {"arrowleft", 0xFF51},
    {"up", 0xFF52},
    {"arrowup", 0xFF52},
    {"right", 0xFF53},
    {"arrowright", 0xFF53},
    {"down", 0xFF54},
    {"arrowdown", 0xFF54},
    {"prior", 0xFF55},
    {"page_up", 0xFF55},
    {"pageup", 0xFF55},
    {"next", 0xFF56},
    {"page_down", 0xFF56},
    {"pagedown", 0xFF56},
    {"menu", 0xFF67},
    {"print", 0xFF61},
    {"printscreen", 0xFF61},
    {"pause", 0xFF13},
    {"scroll_lock", 0xFF14},
    {"num_lock", 0xFF7F},
    {"caps_lock", 0xFFE5},
    {"capslock", 0xFFE5},
    {"space", 0x20},
    {"shift", 0xFFE1},
    {"shift_l", 0xFFE1},
    {"shift_r", 0xFFE2},
    {"ctrl", 0xFFE3},
    {"control", 0xFFE3},
    {"control_l", 0xFFE3},
    {"control_r", 0xFFE4},
    {"alt", 0xFFE9},
    {"alt_l", 0xFFE9},
    {"alt_r", 0xFFEA},
    {"altgr", 0xFE03},
    {"iso_level3_shift", 0xFE03},
    {"super", 0xFFEB},
    {"super_l", 0xFFEB},
    {"win", 0xFFEB},
    {"windows", 0xFFEB},
    {"meta", 0xFFEB},
    {"cmd", 0xFFEB},
    {"command", 0xFFEB},
    {"super_r", 0xFFEC},
    {"kp_add", 0xFFAB},
    {"kp_subtract", 0xFFAD},
    {"kp_multiply", 0xFFAA},
    {"kp_divide", 0xFFAF},
    {"kp_decimal", 0xFFAE},
    {"exclam", 0x21},
    {"quotedbl", 0x22},
    {"numbersign", 0x23},
    {"dollar", 0x24},
    {"percent", 0x25},
    {"ampersand", 0x26},
    {"apostrophe", 0x27},
    {"parenleft", 0x28},
    {"parenright", 0x29},
    {"asterisk", 0x2A},
    {"plus", 0x2B},
    {"comma", 0x2C},
    {"minus", 0x2D},
    {"period", 0x2E},
    {"slash", 0x2F},
    {"colon", 0x3A},
    {"semicolon", 0x3B},
    {"less", 0x3C},
    {"equal", 0x3D},
    {"greater", 0x3E},
    {"question", 0x3F},
    {"at", 0x40},
    {"bracketleft", 0x5B},
    {"backslash", 0x5C},
    {"bracketright", 0x5D},
    {"asciicircum", 0x5E},
    {"underscore", 0x5F},
    {"grave", 0x60},
    {"braceleft", 0x7B},
    {"bar", 0x7C},
    {"braceright", 0x7D},
    {"asciitilde", 0x7E},
    {"xf86audioraisevolume", 0x1008FF13},
    {"xf86audiolowervolume", 0x1008FF11},
    {"xf86audiomute", 0x1008FF12},
    {"xf86audioplay", 0x1008FF14},
    {"xf86audionext", 0x1008FF17},
    {"xf86audioprev", 0x1008FF16},
    {"xf86monbrightnessup", 0x1008FF02},
    {"xf86monbrightnessdown", 0x1008FF03},
};

// Texts whose presence marks a shell command as consequential.
constexpr std::string_view kConsequentialPatterns[] = {"sudo ",
                                                       "sudo\t",
                                                       "su -",
                                                       "pkexec",
                                                       "doas ",
                                                       "rm -",
                                                       "rm  -",
                                                       "rmdir",
                                                       "mkfs",
                                                       "dd if=",
                                                       "dd of=",
                                                       "shred",
                                                       "wipefs",
                                                       "fdisk",
                                                       "parted",
                                                       "chmod -r",
                                                       "chmod 777",
                                                       "chown -r",
                                                       "chown ",
                                                       ":(){",
                                                       "shutdown",
                                                       "reboot",
                                                       "poweroff",
                                                       "halt",
                                                       "systemctl",
                                                       "passwd",
                                                       "useradd",
                                                       "usermod",
                                                       "visudo",
                                                       "crontab",
                                                       "> /dev/",
                                                       "| sh",
                                                       "|sh",
                                                       "| bash",
                                                       "|bash",
                                                       "curl ",
                                                       "wget ",
                                                       "apt ",
                                                       "apt-get",
                                                       "dnf ",
                                                       "yum ",
                                                       "pacman -",
                                                       "zypper",
                                                       "snap ",
                                                       "flatpak install",
                                                       "pip install",
                                                       "npm install -g",
                                                       "git push",
                                                       "git reset --hard",
                                                       "mv / ",
                                                       "format c:",
                                                       "del /",
                                                       "rd /s"};

// Changes A to Z only, so the bytes of multi-byte UTF-8 characters pass through untouched.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The code points of valid UTF-8 text (an invalid byte counts as itself).
std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    // The lead byte gives the sequence length: 0xC3 means 2 bytes and 0xE2 means 3. A stray
    // continuation byte counts as 1.
    const std::size_t n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    // A cut-off or invalid sequence yields one byte and moves on by one, so the loop always
    // advances and can pick up again at the next valid character.
    if (n == 1 || i + n > text.size() || valid_utf8_prefix(text.substr(i, n)) != n) {
      out.push_back(b);
      ++i;
      continue;
    }
    // The mask keeps the lead byte's payload bits, and each further byte adds six. For "é" (C3
    // A9), 0xC3 & 0x1F is 3, and 3 << 6 | 0x29 is 0xE9.
    char32_t c = b & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out.push_back(c);
    i += n;
  }
  return out;
}

// A decimal number in [low, high], with an optional "+" sign.
std::optional<unsigned> small_number(std::string_view digits, unsigned low, unsigned high) {
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Digits too large for unsigned set ec, so an overflowing number is refused like one outside the
  // range.
  if (ec != std::errc() || end != digits.data() + digits.size() || value < low || value > high)
    return std::nullopt;
  return value;
}

// The order of attempts matters: "f" alone isn't in the table and has no number after it, so it
// falls through to the single character 0x66.
std::optional<Keysym> key_of_piece(std::string_view piece) {
  const std::string lower = ascii_lower(piece);
  for (const KeyName& key : kKeyNames)
    if (key.name == lower) return key.keysym;
  // "F5" gives 0xFFBD + 5 = 0xFFC2. "F25" is out of range and ends as an unknown key, since it has
  // three characters.
  if (lower.starts_with('f'))
    if (auto n = small_number(std::string_view(lower).substr(1), 1, 24)) return 0xFFBD + *n;
  // "kp_7" gives 0xFFB7. small_number would accept a leading "+", so that is ruled out here.
  if (lower.size() > 3 && lower.starts_with("kp_"))
    if (auto n = small_number(std::string_view(lower).substr(3), 0, 9); n && lower[3] != '+')
      return 0xFFB0 + *n;
  // Reads the original piece, not the lowered one, so "A" stays 0x41 and "a" 0x61.
  const auto points = code_points(piece);
  if (points.size() != 1) return std::nullopt;
  const char32_t c = points[0];
  // Printable Latin-1 characters are their own keysyms; others get the X11 Unicode offset, so "€"
  // (U+20AC) becomes 0x10020AC.
  if ((c >= 0x21 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return c;
  return 0x1000000 + c;
}

std::string shortest(double value) {
  return fmt::format("{}", value);
}

// Clamps before the cast, because casting a double outside the 64-bit range is undefined
// behaviour. NaN becomes 0.
std::int64_t round_to_i64(double value) {
  if (std::isnan(value)) return 0;
  const double r = std::round(value);
  // This constant is 2^63, one more than the largest int64; a double can't hold that largest value
  // exactly, hence the test with >=.
  if (r >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

std::int64_t json_to_i64(const nlohmann::json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
  }
  // Only floating-point numbers get here, so 12.5 becomes 13, while integers avoid the detour
  // through double, which is exact only up to 2^53.
  return round_to_i64(value.get<double>());
}

}  // namespace

// Stops at the first piece it can't read, so a caller never gets part of a combination.
// "ctrl+shift+t" gives 0xFFE3, 0xFFE1, 0x74.
KeysOrError parse_key_combination(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return std::string("no key given");
  std::vector<std::string_view> pieces = split(trimmed, '+');
  const bool ends_with_plus = trimmed.ends_with('+');
  // A final "+" means the plus key itself. "ctrl++" splits into "ctrl" and two empty pieces; the
  // empty ones are dropped and "plus" is added, giving 0xFFE3, 0x2B.
  if (ends_with_plus) {
    while (!pieces.empty() && pieces.back().empty()) pieces.pop_back();
    pieces.push_back("plus");
  }
  std::vector<Keysym> keys;
  for (std::string_view raw : pieces) {
    const std::string_view piece = trim_white_space(raw);
    // An empty piece elsewhere, as in "ctrl++t", is an error and isn't skipped.
    if (piece.empty()) return fmt::format("couldn't understand the key combination “{}”", trimmed);
    const auto key = key_of_piece(piece);
    if (!key) return fmt::format("unknown key “{}”", piece);
    keys.push_back(*key);
  }
  return keys;
}

// AltGr's 0xFE03 lies outside the modifier range and needs its own test. Num Lock, 0xFF7F, doesn't
// count as a modifier.
bool is_modifier_keysym(Keysym keysym) {
  return (keysym >= 0xFFE1 && keysym <= 0xFFEE) || keysym == 0xFE03;
}

// Covers the table only: letters, digits and function keys give none. The view points at a string
// literal, so it stays valid for the whole run.
std::optional<std::string_view> key_name_of(Keysym keysym) {
  for (const KeyName& key : kKeyNames)
    if (key.keysym == keysym) return key.name;
  return std::nullopt;
}

// Blank text is settled before parsing, since parse_key_combination treats it as an error. One
// ordinary key spoils the whole text: "shift+a" is refused. A parse error passes through
// unchanged.
KeysOrError parse_modifier_keys(const std::optional<std::string_view>& text) {
  if (!text) return std::vector<Keysym>{};
  const std::string_view trimmed = trim_white_space(*text);
  if (trimmed.empty()) return std::vector<Keysym>{};
  auto parsed = parse_key_combination(trimmed);
  if (const auto* keys = std::get_if<std::vector<Keysym>>(&parsed))
    if (!std::all_of(keys->begin(), keys->end(), is_modifier_keysym))
      return fmt::format("“{}” isn't a modifier (use shift, ctrl, alt or super)", trimmed);
  return parsed;
}

// Elements after the second are ignored and no screen bounds are checked, unlike in action_point.
std::optional<Point64> read_point(const nlohmann::json& input, std::string_view member) {
  if (!input.is_object()) return std::nullopt;
  const auto it = input.find(member);
  if (it == input.end() || !it->is_array() || it->size() < 2) return std::nullopt;
  const auto& x = (*it)[0];
  const auto& y = (*it)[1];
  if (!x.is_number() || !y.is_number()) return std::nullopt;
  return Point64{json_to_i64(x), json_to_i64(y)};
}

std::optional<std::string> format_point(const std::optional<Point64>& point) {
  if (!point) return std::nullopt;
  return fmt::format("({}, {})", point->first, point->second);
}

// Shows the coordinate as Claude gave it, in screenshot pixels: [12.5, 40] reads " at (13, 40)".
std::string point_suffix(const nlohmann::json& input) {
  const auto text = format_point(read_point(input, "coordinate"));
  return text ? " at " + *text : std::string();
}

std::string or_question_mark(const std::optional<std::string>& text) {
  return text ? *text : std::string("?");
}

// Line feeds are replaced before counting, so each "⏎" counts as one character. Text of exactly
// `max` characters stays whole: with max 2, "ab" is kept and "abc" becomes "ab…".
std::string shorten_for_display(std::string_view text, std::size_t max) {
  std::string joined;
  for (char c : text) {
    if (c == '\n')
      joined += "⏎";
    else
      joined += c;
  }
  std::size_t count = 0;
  for (std::size_t i = 0; i < joined.size(); ++i) {
    const auto b = static_cast<unsigned char>(joined[i]);
    // Skipping continuation bytes means a cut can only fall at the start of a character, never
    // inside one.
    if ((b & 0xC0) == 0x80) continue;
    if (count == max) return joined.substr(0, i) + "…";
    ++count;
  }
  return joined;
}

// The limit of 200 applies to the text alone, without the prefix.
std::optional<std::string> claude_says(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return "Claude says: " + shorten_for_display(*text, 200);
}

std::string reason_or_default(const std::optional<std::string>& reason) {
  return reason ? *reason : std::string("Runs with your permissions.");
}

bool is_consequential_command(std::string_view text) {
  // The patterns are matched against lowered text, which is why "chmod -R" is listed as "chmod
  // -r". A match counts anywhere in the command, even within a longer word. The added space lets "
  // rm " match at the very start.
  const std::string s = " " + lower_case(text);
  for (std::string_view pattern : kConsequentialPatterns)
    if (s.find(pattern) != std::string::npos) return true;
  if (s.find(" rm ") != std::string::npos) return true;
  // Catches an rm that follows other leading white space, such as a tab.
  const std::string_view rest = trim_white_space(s);
  return rest.starts_with("rm ");
}

// Wants exactly two numbers. An absent or null member isn't an error, so the caller decides
// whether the action needs a point.
PointOrError action_point(const ComputerContext& context, const nlohmann::json& input, std::string_view key) {
  if (!input.is_object()) return std::monostate{};
  const auto it = input.find(key);
  if (it == input.end() || it->is_null()) return std::monostate{};
  if (!it->is_array() || it->size() != 2) return fmt::format("`{}` must be [x, y]", key);
  if (!(*it)[0].is_number()) return std::string("x must be a number");
  if (!(*it)[1].is_number()) return std::string("y must be a number");
  const double x = (*it)[0].get<double>();
  const double y = (*it)[1].get<double>();
  // Compared as doubles before any conversion, so huge values can't overflow. With a width of
  // 1280, 1279.5 passes and 1280 doesn't.
  if (x < 0 || y < 0 || x >= context.shot_width || y >= context.shot_height)
    return fmt::format("({}, {}) is outside the {}×{} screen", shortest(x), shortest(y), context.shot_width,
                       context.shot_height);
  // Scaling may land past the last pixel, so a screen 1920 wide caps x at 1919. The subtraction is
  // signed and 64 bits wide, so a size of 0 doesn't wrap around.
  const auto cap = [](std::int32_t value, std::uint32_t size) {
    const auto last = static_cast<std::int64_t>(size) - 1;
    return static_cast<std::int32_t>(std::min<std::int64_t>(value, last));
  };
  return Point32{cap(shot_to_screen(x, context.scale), context.screen_width),
                 cap(shot_to_screen(y, context.scale), context.screen_height)};
}

}  // namespace quib
