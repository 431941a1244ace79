// JSON text of the program's values. nlohmann's writer refuses text that is
// not UTF-8; here every string (object keys too) is first made valid by the
// one lossy UTF-8 rule (base/utf8.hpp), so writing never fails and the
// replacement is the same wherever the text comes from.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quib {

// Compact (indent -1) or indented JSON text; characters outside ASCII are
// written as they are. Keys that become equal once made valid keep the value
// of the last one.
std::string dump_json(const nlohmann::json& value, int indent = -1);
std::string dump_json(const nlohmann::ordered_json& value, int indent = -1);

// A record member that may be absent: its value, or null.
template <class T>
nlohmann::ordered_json optional_json(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// Appenders for records written member by member straight into their text,
// where building a value tree first costs more than the work itself (a
// listing of thousands of entries). Each writes the text dump_json gives for
// the same value: strings made valid by the lossy rule, `"`, `\\` and the
// control characters escaped as nlohmann writes them, the rest as it is.
void append_json_string(std::string& out, std::string_view text);
// The length of the longest start of `text` that a JSON string holds as it
// is: valid UTF-8 without '"', '\\' or a control character below 0x20.
// `invalid` tells whether it ends at bytes that are not UTF-8.
std::size_t json_plain_utf8_prefix(std::string_view text, bool& invalid);
void append_json_integer(std::string& out, std::int64_t value);
void append_json_unsigned(std::string& out, std::uint64_t value);
void append_json_bool(std::string& out, bool value);
// A whole value as compact dump_json writes it, strings through
// append_json_string (a long reply's text is written several times faster
// than nlohmann's writer does it).
void append_json_value(std::string& out, const nlohmann::json& value);
// The value, or null.
void append_json_optional(std::string& out, const std::optional<std::string>& value);
void append_json_optional(std::string& out, const std::optional<std::int64_t>& value);
void append_json_optional(std::string& out, const std::optional<std::uint64_t>& value);

}  // namespace quib
