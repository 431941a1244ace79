// Strict reading of JSON text: one value, nothing but white space after it,
// no object that names a member twice. Errors carry the line and column where
// reading stopped, in the wording of the common deserializer the decode
// errors follow ("trailing characters at line 1 column 4").
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace quib::json {

struct StrictError {
  // What went wrong: "EOF while parsing an object", "expected `:`",
  // "duplicate field `name`", "trailing characters", ...
  std::string reason;
  // 1-based line; column counts the bytes of that line read so far, so it is
  // the 1-based column of the offending byte (0 at the start of a line).
  std::size_t line = 0;
  std::size_t column = 0;

  // "{reason} at line {line} column {column}"
  std::string text() const;
};

// Reads `text` as exactly one JSON value (RFC 8259). Objects keep their
// members sorted by name.
std::expected<nlohmann::json, StrictError> parse_strict(std::string_view text);
// The same, with object members kept in the order of the text.
std::expected<nlohmann::ordered_json, StrictError> parse_strict_ordered(std::string_view text);

}  // namespace quib::json
