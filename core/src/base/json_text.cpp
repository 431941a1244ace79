/*
 * Writes JSON text in two ways that must agree byte for byte. dump_json hands a value tree to
 * nlohmann's writer after repairing strings that are not UTF-8. The append functions write
 * straight into the caller's string, and append_json_value walks a tree with them, falling back to
 * nlohmann for the cases they do not cover. String writing rests on a scan that finds the longest
 * run needing no escape, so such runs are copied whole.
 */
#include "base/json_text.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cstring>

#include "base/utf8.hpp"

namespace quib {
namespace {

// Walks the tree and stops at the first invalid string or key. Numbers, booleans and null hold no
// text and pass.
template <class Json>
bool all_valid(const Json& value) {
  if (value.is_string()) return is_valid_utf8(value.template get_ref<const std::string&>());
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (!is_valid_utf8(key) || !all_valid(member)) return false;
    }
  } else if (value.is_array()) {
    for (const auto& element : value) {
      if (!all_valid(element)) return false;
    }
  }
  return true;
}

// Rebuilds the tree with each string and key repaired; values of other types are copied unchanged.
template <class Json>
Json made_valid(const Json& value) {
  if (value.is_string()) return lossy_utf8(value.template get_ref<const std::string&>());
  if (value.is_object()) {
    Json out = Json::object();
    // Assignment through operator[] lets a later key replace an earlier one that was repaired to
    // the same text; inserting would keep the first.
    for (const auto& [key, member] : value.items()) out[lossy_utf8(key)] = made_valid(member);
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& element : value) out.push_back(made_valid(element));
    return out;
  }
  return value;
}

template <class Json>
std::string dump(const Json& value, int indent) {
  // The strict handler throws on bytes that are not UTF-8, so the check has to come first. It also
  // spares valid values the copy made_valid builds.
  if (all_valid(value)) return value.dump(indent, ' ', false, Json::error_handler_t::strict);
  return made_valid(value).dump(indent, ' ', false, Json::error_handler_t::strict);
}

}  // namespace

std::string dump_json(const nlohmann::json& value, int indent) {
  return dump(value, indent);
}

std::string dump_json(const nlohmann::ordered_json& value, int indent) {
  return dump(value, indent);
}

namespace {

// The length of the longest start of `text` in ASCII that a JSON string
// holds as it is.
std::size_t json_plain_prefix(std::string_view text) {
  // Eight bytes at a time, with the word tests of "Bit Twiddling Hacks":
  // a byte below 0x20, one equal to '"' or '\\' (a zero byte once xored),
  // or one with its high bit set.
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  // Nonzero when v has a zero byte: subtracting 1 from 0x00 sets its high bit, and & ~v discards
  // bytes whose high bit was already set. A borrow can also flag a byte above a real zero, so the
  // result tells whether there is one, not where.
  const auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  std::size_t at = 0;
  for (; text.size() - at >= 8; at += 8) {
    std::uint64_t word;
    // memcpy reads the word from any alignment. Byte order does not matter, since the tests only
    // ask about the word as a whole.
    std::memcpy(&word, text.data() + at, 8);
    if ((word & kHigh) | ((word - 0x20 * kOnes) & ~word & kHigh) | has_zero(word ^ ('"' * kOnes)) |
        has_zero(word ^ ('\\' * kOnes)))
      break;
  }
  // Finds the exact stop inside the word that failed, and checks the last bytes when fewer than
  // eight remain.
  for (; at < text.size(); ++at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x20 || byte >= 0x80 || byte == '"' || byte == '\\') break;
  }
  return at;
}

}  // namespace

std::size_t json_plain_utf8_prefix(std::string_view text, bool& invalid) {
  invalid = false;
  std::size_t at = json_plain_prefix(text);
  while (at < text.size()) {
    const auto lead = static_cast<unsigned char>(text[at]);
    // The ASCII scan stopped here, so an ASCII byte must be one that needs an escape; that ends
    // the run without making it invalid.
    if (lead < 0x80) break;
    // A stray continuation byte also gets length 2 and then fails the check. A sequence cut off by
    // the end of the text fails too, because substr returns fewer bytes than length.
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (valid_utf8_prefix(text.substr(at, length)) != length) {
      invalid = true;
      break;
    }
    at += length;
    at += json_plain_prefix(text.substr(at));
  }
  return at;
}

// Alternates between copying a plain run and escaping the one byte that ended it. `text` must not
// point into `out`, which may reallocate while it grows.
void append_json_string(std::string& out, std::string_view text) {
  const std::size_t start = out.size();
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::string_view rest = text;;) {
    bool invalid = false;
    const std::size_t plain = json_plain_utf8_prefix(rest, invalid);
    if (invalid) {
      // Takes back the opening quote and everything written since, then starts over with the
      // repaired text. That text is valid, so the second call does not come here again.
      out.resize(start);
      append_json_string(out, lossy_utf8(text));
      return;
    }
    out.append(rest.substr(0, plain));
    rest.remove_prefix(plain);
    if (rest.empty()) break;
    const auto byte = static_cast<unsigned char>(rest.front());
    rest.remove_prefix(1);
    switch (byte) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[byte >> 4];
        out += kHex[byte & 0xF];
    }
  }
  out += '"';
}

namespace {

template <class Integer>
void append_number(std::string& out, Integer value) {
  // The longest values, such as -9223372036854775808, take 20 characters, so to_chars cannot run
  // out of room and its error code needs no check.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

}  // namespace

void append_json_integer(std::string& out, std::int64_t value) {
  append_number(out, value);
}

void append_json_unsigned(std::string& out, std::uint64_t value) {
  append_number(out, value);
}

void append_json_bool(std::string& out, bool value) {
  out += value ? "true" : "false";
}

void append_json_value(std::string& out, const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      out += "null";
      return;
    case nlohmann::json::value_t::boolean:
      append_json_bool(out, value.get<bool>());
      return;
    case nlohmann::json::value_t::number_integer:
      append_json_integer(out, value.get<std::int64_t>());
      return;
    // Kept apart from signed integers so that values above 9223372036854775807 are written
    // unchanged.
    case nlohmann::json::value_t::number_unsigned:
      append_json_unsigned(out, value.get<std::uint64_t>());
      return;
    case nlohmann::json::value_t::string:
      append_json_string(out, value.get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const nlohmann::json& element : value) {
        if (!first) out += ',';
        first = false;
        append_json_value(out, element);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      // Keys made valid may change their order or meet: left to dump_json.
      for (const auto& [key, member] : value.items()) {
        // All keys are checked before the brace is written, so the fallback has nothing to take
        // back. Only this object and what it contains go through dump_json; the values around it
        // are still appended directly.
        if (!is_valid_utf8(key)) {
          out += dump_json(value);
          return;
        }
      }
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, key);
        out += ':';
        append_json_value(out, member);
      }
      out += '}';
      return;
    }
    // nlohmann writes NaN and infinities as null, so these come out as null here too.
    default:
      // Floating point numbers (nlohmann's own shortest form), binary values.
      out += value.dump();
      return;
  }
}

// An empty string is still a value and gives "", not null.
void append_json_optional(std::string& out, const std::optional<std::string>& value) {
  if (value) {
    append_json_string(out, *value);
  } else {
    out += "null";
  }
}

void append_json_optional(std::string& out, const std::optional<std::int64_t>& value) {
  if (value) {
    append_json_integer(out, *value);
  } else {
    out += "null";
  }
}

void append_json_optional(std::string& out, const std::optional<std::uint64_t>& value) {
  if (value) {
    append_json_unsigned(out, *value);
  } else {
    out += "null";
  }
}

}  // namespace quib
