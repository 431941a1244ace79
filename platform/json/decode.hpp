// Reading typed values out of JSON with the exact failure reasons the pages
// see: scalars, lists, texts from a fixed set, and records given as an
// object or as an array of their fields.
//
// Values are read from a `Value` tree that keeps every object member in the
// order it was written, repeated keys included, so that a record can report a
// field given twice. Every reason text is built from the one table below;
// record decoders elsewhere in the program use the same table.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quib::json {

// A parsed JSON value whose objects keep repeated keys, in order.
using Value = nlohmann::ordered_json;

// A decoded value, or the reason it could not be decoded.
template <class T>
using Decoded = std::expected<T, std::string>;

// The wordings of every reason. {found} names the kind of JSON value met
// (with the value for numbers, strings and flags), {expected} the type asked
// for.
namespace wording {
// {expected}
inline constexpr std::string_view kU16 = "u16";
inline constexpr std::string_view kU32 = "u32";
inline constexpr std::string_view kU64 = "u64";
inline constexpr std::string_view kI64 = "i64";
inline constexpr std::string_view kF64 = "f64";
inline constexpr std::string_view kString = "a string";
inline constexpr std::string_view kBoolean = "a boolean";
inline constexpr std::string_view kSequence = "a sequence";
inline constexpr std::string_view kFewerElements = "fewer elements in array";
// {found}, the kinds without a value
inline constexpr std::string_view kFoundNull = "null";
inline constexpr std::string_view kFoundMap = "map";
inline constexpr std::string_view kFoundSequence = "sequence";

// "integer `-5`", "floating point `2.5`", "string \"x\"", "boolean `true`"
std::string found_integer(std::int64_t value);
std::string found_unsigned(std::uint64_t value);
std::string found_float(double value);
std::string found_string(std::string_view value);
std::string found_boolean(bool value);
// {found} for any value.
std::string found(const Value& value);

// "invalid type: {found}, expected {expected}"
std::string invalid_type(std::string_view found, std::string_view expected);
// "invalid value: {found}, expected {expected}"
std::string invalid_value(std::string_view found, std::string_view expected);
// "invalid length {n}, expected {expected}"
std::string invalid_length(std::size_t n, std::string_view expected);
// "struct {name} with {n} elements"
std::string struct_with_elements(std::string_view name, std::size_t n);
// "duplicate field `{field}`"
std::string duplicate_field(std::string_view field);
// "missing field `{field}`"
std::string missing_field(std::string_view field);
// "unknown variant `{text}`, expected one of `a`, `b`, `c`" (two texts:
// "expected `a` or `b`"; one: "expected `a`")
std::string unknown_variant(std::string_view text, std::span<const std::string_view> accepted);

}  // namespace wording

// A text in double quotes with quotes, backslashes and control characters
// escaped, as debug forms write texts (log lines, argument wordings).
std::string debug_quoted(std::string_view text);

// Parses JSON text into a Value, keeping repeated keys. Nothing is thrown:
// text that is not one complete JSON value, a number too large for a 64-bit
// float, or nesting deeper than kMaxDepth gives nullopt.
inline constexpr std::size_t kMaxDepth = 256;
std::optional<Value> parse_keeping_duplicates(std::string_view text);
// Whether parse_keeping_duplicates would give a value, without building it.
bool is_one_json_text(std::string_view text);

// The member of an object with this exact key; when the key is repeated, its
// last occurrence (what a plain JSON reader keeps). Null for a missing key or
// a value that is not an object.
const Value* last_member(const Value& object, std::string_view key);

// Converts to the program's free-form JSON value (keys sorted byte-wise);
// a repeated key keeps its last value.
nlohmann::json to_free_value(const Value& value);

// Scalar and list readers, by the value-type table of the command path.
Decoded<bool> read_flag(const Value& value);
Decoded<std::uint16_t> read_u16(const Value& value);
Decoded<std::uint32_t> read_u32(const Value& value);
Decoded<std::uint64_t> read_u64(const Value& value);
Decoded<std::int64_t> read_i64(const Value& value);
Decoded<double> read_f64(const Value& value);
Decoded<std::string> read_text(const Value& value);
Decoded<std::vector<std::string>> read_texts(const Value& value);
// A text that must be one of `accepted`.
Decoded<std::string> read_choice(const Value& value, std::span<const std::string_view> accepted);
// `null` gives nullopt; anything else goes to `read`.
template <class T>
Decoded<std::optional<T>> read_optional(const Value& value, Decoded<T> (*read)(const Value&));

// Visits a record given as an object (its members in order, unknown ones
// skipped, a field given twice failing with "duplicate field") or as an
// array of its fields in declared order (too few or too many elements failing
// with "invalid length"). `visit` gets the field's index and value and may
// fail; the first failure ends the visit. Any other JSON type fails with
// "invalid type: {found}, expected struct {name}". Returns, per field,
// whether it was given.
Decoded<std::vector<bool>> visit_record(
    const Value& value, std::string_view name, std::span<const std::string_view> fields,
    const std::function<Decoded<void>(std::size_t field, const Value& value)>& visit);

// True for JSON `null`.
bool is_null(const Value& value);

template <class T>
Decoded<std::optional<T>> read_optional(const Value& value, Decoded<T> (*read)(const Value&)) {
  if (is_null(value)) return std::optional<T>();
  auto decoded = read(value);
  if (!decoded) return std::unexpected(std::move(decoded).error());
  return std::optional<T>(std::move(*decoded));
}

}  // namespace quib::json
