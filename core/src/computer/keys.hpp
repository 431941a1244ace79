// The small pure functions behind Claude's action inputs and the one-line
// step summaries: the key-combination parser with its key-name table, the
// modifier check, the readers of points in an action's input, the shortening
// and formatting of summary texts and the test that marks a shell command as
// consequential. Nothing here touches shared state.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quib {

struct ComputerContext;

using Keysym = std::uint32_t;

// A keysym, or the sentence that says why the text names none.
using KeysOrError = std::variant<std::vector<Keysym>, std::string>;

// Key names joined by "+" ("ctrl+shift+t", "Return", "F5"), in press order.
KeysOrError parse_key_combination(std::string_view text);
// The keysyms of modifier keys only; absent or blank text gives none.
KeysOrError parse_modifier_keys(const std::optional<std::string_view>& text);
// Shift, Control, Caps Lock, Shift Lock, Meta, Alt, Super, Hyper and AltGr.
bool is_modifier_keysym(Keysym keysym);
// The first name of the key-name table whose keysym is this one.
std::optional<std::string_view> key_name_of(Keysym keysym);

using Point64 = std::pair<std::int64_t, std::int64_t>;
// The member as a point: an array whose first two elements are numbers,
// rounded half away from zero and clamped to 64 bits.
std::optional<Point64> read_point(const nlohmann::json& input, std::string_view member);
// " at (x, y)" with the input's "coordinate", or empty.
std::string point_suffix(const nlohmann::json& input);
std::optional<std::string> format_point(const std::optional<Point64>& point);
std::string or_question_mark(const std::optional<std::string>& text);
// Line feeds as "⏎"; more than `max` characters cut to `max` and "…".
std::string shorten_for_display(std::string_view text, std::size_t max);
std::optional<std::string> claude_says(const std::optional<std::string>& text);
std::string reason_or_default(const std::optional<std::string>& reason);
// Whether a shell command looks like one that changes the system for good.
bool is_consequential_command(std::string_view text);

// The point an action names in screenshot pixels as a screen point, by the
// task's geometry: none when the member is absent or null, else the point or
// the sentence that says what is wrong with it.
using Point32 = std::pair<std::int32_t, std::int32_t>;
using PointOrError = std::variant<std::monostate, Point32, std::string>;
PointOrError action_point(const ComputerContext& context, const nlohmann::json& input, std::string_view key);

}  // namespace quib
