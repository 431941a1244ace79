/*
 * Turns JSON text into a tree that still holds repeated keys, reads typed values out of such a
 * tree, and words the reason when a value does not fit. Text goes through the library's event
 * parser into one of two handlers: KeepingBuilder builds the tree, Checker only answers yes or no,
 * and both must refuse the same input. The integer readers test the kind first and the range
 * second, so a wrong kind gives "invalid type" and an integer out of range "invalid value".
 * Decoding failures travel as returned strings made by the wording functions, while exceptions
 * during parsing become nullopt or false.
 */
#include "json/decode.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace quib::json {

namespace wording {

std::string found_integer(std::int64_t value) {
  return fmt::format("integer `{}`", value);
}

// Kept apart from the signed form because values above the signed maximum would print wrongly
// there: 18446744073709551615 would come out as -1.
std::string found_unsigned(std::uint64_t value) {
  return fmt::format("integer `{}`", value);
}

namespace {

// The shortest text that reads back as `value`, written without an exponent
// and always with a decimal point ("2.5", "100.0", "0.0000001").
std::string plain_decimal(double value) {
  // NaN and the infinities must leave here, since their text has no exponent part and the search
  // for 'e' below would find nothing.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[64];
  // Without a precision, to_chars writes the fewest digits that read back as the same double. The
  // longest such text has 24 characters, so the buffer cannot run out.
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
  const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  std::string out;
  std::size_t i = 0;
  // The sign is copied first so that the digits can be handled alone; negative zero keeps it and
  // becomes "-0.0".
  if (text[i] == '-') {
    out += '-';
    ++i;
  }
  const std::size_t e = text.find('e');
  std::string digits;
  for (std::size_t k = i; k < e; ++k)
    if (text[k] != '.') digits += text[k];
  int exponent = 0;
  // from_chars accepts a leading minus but not a plus, so a plus is stepped over together with the
  // 'e'.
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);
  // Scientific form has one digit before its point, hence the 1 added to the exponent: 2.5 is
  // "2.5e+00", giving digits "25" and point 1.
  const long point = static_cast<long>(exponent) + 1;  // digits before the decimal point
  const long count = static_cast<long>(digits.size());
  // The number is below 1, so zeros fill the gap after the point: "1e-07" has point -6, which
  // gives "0.", six zeros and "1".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    // No digit falls after the point, so zeros pad the whole part and ".0" is added: "1e+02" has
    // one digit and point 3, giving "100.0". Zero itself gives "0.0".
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
    out += ".0";
  } else {
    // The point falls inside the digits: "25" with point 1 splits into "2" and "5".
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

// A text in double quotes with quotes, backslashes and control characters
// escaped.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    // The unsigned copy keeps bytes from 0x80 up out of the control range test where char is
    // signed, so UTF-8 sequences pass through unchanged.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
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
      case '\0':
        out += "\\0";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f)
          out += fmt::format("\\u{{{:x}}}", byte);
        else
          out += c;
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string found_float(double value) {
  return fmt::format("floating point `{}`", plain_decimal(value));
}

std::string found_string(std::string_view value) {
  return "string " + quoted(value);
}

std::string found_boolean(bool value) {
  return value ? "boolean `true`" : "boolean `false`";
}

// The value's stored type picks the wording, so 5 is reported as an integer and 5.0 as a floating
// point. Binary and discarded values share the text for null; the parser handlers below never put
// either into a tree.
std::string found(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
      return std::string(kFoundNull);
    case Value::value_t::boolean:
      return found_boolean(value.get<bool>());
    case Value::value_t::number_integer:
      return found_integer(value.get<std::int64_t>());
    case Value::value_t::number_unsigned:
      return found_unsigned(value.get<std::uint64_t>());
    case Value::value_t::number_float:
      return found_float(value.get<double>());
    case Value::value_t::string:
      return found_string(value.get_ref<const std::string&>());
    case Value::value_t::array:
      return std::string(kFoundSequence);
    case Value::value_t::object:
      return std::string(kFoundMap);
    case Value::value_t::binary:
    case Value::value_t::discarded:
      break;
  }
  return std::string(kFoundNull);
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}

std::string invalid_length(std::size_t n, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", n, expected);
}

std::string struct_with_elements(std::string_view name, std::size_t n) {
  return fmt::format("struct {} with {} elements", name, n);
}

std::string duplicate_field(std::string_view field) {
  return fmt::format("duplicate field `{}`", field);
}

std::string missing_field(std::string_view field) {
  return fmt::format("missing field `{}`", field);
}

// The list's grammar depends on its length: none, one, two joined by "or", or "one of" with
// commas. The texts appear in the order the caller gave them.
std::string unknown_variant(std::string_view text, std::span<const std::string_view> accepted) {
  std::string expected;
  if (accepted.empty()) {
    expected = "there are no variants";
  } else if (accepted.size() == 1) {
    expected = fmt::format("`{}`", accepted[0]);
  } else if (accepted.size() == 2) {
    expected = fmt::format("`{}` or `{}`", accepted[0], accepted[1]);
  } else {
    expected = "one of ";
    for (std::size_t i = 0; i < accepted.size(); ++i) {
      if (i) expected += ", ";
      expected += fmt::format("`{}`", accepted[i]);
    }
  }
  return fmt::format("unknown variant `{}`, expected {}", text, expected);
}

}  // namespace wording

std::string debug_quoted(std::string_view text) {
  return wording::quoted(text);
}

namespace {

// The value types the parser's events carry.
struct ParserEventTypes {
  using number_integer_t = Value::number_integer_t;
  using number_unsigned_t = Value::number_unsigned_t;
  using number_float_t = Value::number_float_t;
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;
};

// Builds a Value from parser events, appending object members in order
// without merging repeated keys.
class KeepingBuilder : public ParserEventTypes {
 public:
  using Members = std::vector<std::pair<const std::string, Value>>;

  // Room for a few levels at once: each growth of the stack moves it.
  KeepingBuilder() { stack_.reserve(kLevelsAtOnce); }

  // Each event returns true to go on or false to stop the parser, which makes sax_parse return
  // false.
  bool null() { return add(Value(nullptr)); }
  bool boolean(bool v) { return add(Value(v)); }
  bool number_integer(number_integer_t v) { return add(Value(v)); }
  bool number_unsigned(number_unsigned_t v) { return add(Value(v)); }
  // Refuses a number that is not finite, since JSON has no way to write one. Checker makes the
  // same test.
  bool number_float(number_float_t v, const string_t&) { return std::isfinite(v) && add(Value(v)); }
  bool string(string_t& v) { return add(Value(std::move(v))); }
  // JSON text has no binary values, so this event is refused.
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) {
    if (!open(Value::object())) return false;
    // Room for a few members at once: an argument object seldom has more,
    // and each growth of the member vector moves every member.
    stack_.back()->get_ref<Value::object_t&>().reserve(kMembersAtOnce);
    return true;
  }
  // The key waits here until the next value event. A nested container takes it when it starts,
  // before its own first key arrives, so one slot serves all levels.
  bool key(string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  // Moves the tree out, so call it once, and only after the parse has succeeded.
  Value take() { return std::move(root_); }

 private:
  // Places a value in the open container (or as the root); returns where it
  // now lives.
  Value* place(Value&& value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    // Stack pointers aim into the parents' vectors. They stay valid because a parent gets no new
    // element while its child is open; by the time a sibling could move the elements, the child
    // has been popped.
    Value& parent = *stack_.back();
    if (parent.is_array()) {
      auto& items = parent.get_ref<Value::array_t&>();
      items.push_back(std::move(value));
      return &items.back();
    }
    // The ordered map is a vector of pairs; appending to the vector keeps a
    // repeated key instead of overwriting the first one.
    auto& members = static_cast<Members&>(parent.get_ref<Value::object_t&>());
    // The key is moved out, leaving the slot for the next key event to fill.
    members.emplace_back(std::move(key_), std::move(value));
    return &members.back().second;
  }
  bool add(Value&& value) {
    place(std::move(value));
    return true;
  }
  bool open(Value&& container) {
    // Tested before the container is placed: 256 nested containers are accepted and the 257th
    // stops the parse.
    if (stack_.size() >= kMaxDepth) return false;
    // The container has to be in its final place before its address is stored, because later
    // events fill it through that pointer.
    stack_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  static constexpr std::size_t kMembersAtOnce = 4;
  static constexpr std::size_t kLevelsAtOnce = 8;

  Value root_;
  // The containers now open, outermost first, as pointers into the tree under root_; empty before
  // the first container and after the last one closes.
  std::vector<Value*> stack_;
  std::string key_;
};

// Checks what KeepingBuilder would build, building nothing.
class Checker : public ParserEventTypes {
 public:
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(number_integer_t) { return true; }
  bool number_unsigned(number_unsigned_t) { return true; }
  // Has to agree with KeepingBuilder, or is_one_json_text would accept text that then fails to
  // parse.
  bool number_float(number_float_t v, const string_t&) { return std::isfinite(v); }
  bool string(string_t&) { return true; }
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) { return open(); }
  bool key(string_t&) { return true; }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  // Compares the depth before raising it, so the limit matches the builder's: depth 255 may still
  // open one more, depth 256 may not.
  bool open() { return depth_++ < kMaxDepth; }
  bool close() {
    --depth_;
    return true;
  }

  std::size_t depth_ = 0;
};

}  // namespace

bool is_one_json_text(std::string_view text) {
  Checker checker;
  try {
    // The last argument makes the parser demand the end of the text after the value, so `1 2` is
    // refused.
    return Value::sax_parse(text, &checker, nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<Value> parse_keeping_duplicates(std::string_view text) {
  KeepingBuilder builder;
  bool ok = false;
  try {
    ok = Value::sax_parse(text, &builder, nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // A refused parse can leave a half-built tree in the builder, which is dropped here.
  if (!ok) return std::nullopt;
  return builder.take();
}

// read_optional in the header calls this, where Value is only forward declared and its members
// cannot be used.
bool is_null(const Value& value) {
  return value.is_null();
}

// Scans to the end instead of stopping at the first match: `{"a":1,"a":2}` gives 2 for "a". The
// pointer leads into `object`, so it must not outlive it or a change to its members.
const Value* last_member(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const Value* found = nullptr;
  for (const auto& [k, v] : object.get_ref<const Value::object_t&>())
    if (k == key) found = &v;
  return found;
}

nlohmann::json to_free_value(const Value& value) {
  switch (value.type()) {
    case Value::value_t::object: {
      nlohmann::json out = nlohmann::json::object();
      // Assigning through the key overwrites an earlier member of the same name, which is how the
      // last one wins.
      for (const auto& [k, v] : value.get_ref<const Value::object_t&>()) out[k] = to_free_value(v);
      return out;
    }
    case Value::value_t::array: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& v : value) out.push_back(to_free_value(v));
      return out;
    }
    case Value::value_t::boolean:
      return value.get<bool>();
    case Value::value_t::number_integer:
      return value.get<std::int64_t>();
    case Value::value_t::number_unsigned:
      return value.get<std::uint64_t>();
    case Value::value_t::number_float:
      return value.get<double>();
    case Value::value_t::string:
      return value.get_ref<const std::string&>();
    case Value::value_t::null:
    case Value::value_t::binary:
    case Value::value_t::discarded:
      break;
  }
  return nullptr;
}

// Accepts true and false alone; 0, 1 and "true" are invalid types.
Decoded<bool> read_flag(const Value& value) {
  if (value.is_boolean()) return value.get<bool>();
  return std::unexpected(wording::invalid_type(wording::found(value), wording::kBoolean));
}

namespace {

// An unsigned integer within `max`: negative or larger integers are invalid
// values, every other kind an invalid type.
Decoded<std::uint64_t> read_unsigned(const Value& value, std::uint64_t max, std::string_view expected) {
  // This test must come first, because is_number_integer is also true for unsigned values, and
  // those above the signed maximum would turn negative in the branch below.
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n <= max) return n;
    return std::unexpected(wording::invalid_value(wording::found_unsigned(n), expected));
  }
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    // The sign is checked before the cast, as -1 cast to unsigned would become the largest value
    // and fit a 64-bit `max`.
    if (n >= 0 && static_cast<std::uint64_t>(n) <= max) return static_cast<std::uint64_t>(n);
    return std::unexpected(wording::invalid_value(wording::found_integer(n), expected));
  }
  return std::unexpected(wording::invalid_type(wording::found(value), expected));
}

}  // namespace

Decoded<std::uint16_t> read_u16(const Value& value) {
  // 70000 fails with "invalid value: integer `70000`, expected u16", while 5.0 is an invalid type
  // even though it is whole. The range check means the narrowing below loses nothing.
  auto n = read_unsigned(value, std::numeric_limits<std::uint16_t>::max(), wording::kU16);
  if (!n) return std::unexpected(std::move(n).error());
  return static_cast<std::uint16_t>(*n);
}

Decoded<std::uint32_t> read_u32(const Value& value) {
  auto n = read_unsigned(value, std::numeric_limits<std::uint32_t>::max(), wording::kU32);
  if (!n) return std::unexpected(std::move(n).error());
  return static_cast<std::uint32_t>(*n);
}

Decoded<std::uint64_t> read_u64(const Value& value) {
  return read_unsigned(value, std::numeric_limits<std::uint64_t>::max(), wording::kU64);
}

Decoded<std::int64_t> read_i64(const Value& value) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    // Integers written without a minus are parsed as unsigned, so ordinary positive numbers arrive
    // here: 9223372036854775807 passes and one more is an invalid value.
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(n);
    return std::unexpected(wording::invalid_value(wording::found_unsigned(n), wording::kI64));
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::unexpected(wording::invalid_type(wording::found(value), wording::kI64));
}

Decoded<double> read_f64(const Value& value) {
  // Integers are accepted too and converted; beyond 2^53 the result may be rounded to the nearest
  // double.
  if (value.is_number()) return value.get<double>();
  return std::unexpected(wording::invalid_type(wording::found(value), wording::kF64));
}

Decoded<std::string> read_text(const Value& value) {
  if (value.is_string()) return value.get_ref<const std::string&>();
  return std::unexpected(wording::invalid_type(wording::found(value), wording::kString));
}

Decoded<std::vector<std::string>> read_texts(const Value& value) {
  if (!value.is_array())
    return std::unexpected(wording::invalid_type(wording::found(value), wording::kSequence));
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    // The first item that is not a string ends the read, and its reason describes that item
    // without its position.
    auto text = read_text(item);
    if (!text) return std::unexpected(std::move(text).error());
    out.push_back(std::move(*text));
  }
  return out;
}

// The match is exact, including case. A value that is not a string keeps read_text's reason; with
// an empty `accepted`, every string fails.
Decoded<std::string> read_choice(const Value& value, std::span<const std::string_view> accepted) {
  auto text = read_text(value);
  if (!text) return text;
  for (const auto choice : accepted)
    if (*text == choice) return text;
  return std::unexpected(wording::unknown_variant(*text, accepted));
}

// A failure can come after `visit` has already run for earlier fields, so callers should drop what
// it stored. Missing members of an object are no failure here: they stay false in the result, for
// the caller to judge.
Decoded<std::vector<bool>> visit_record(
    const Value& value, std::string_view name, std::span<const std::string_view> fields,
    const std::function<Decoded<void>(std::size_t field, const Value& value)>& visit) {
  std::vector<bool> given(fields.size(), false);
  if (value.is_object()) {
    for (const auto& [key, member] : value.get_ref<const Value::object_t&>()) {
      std::size_t field = 0;
      while (field < fields.size() && fields[field] != key) ++field;
      if (field == fields.size()) continue;  // a member no field names
      // Checked before the visit, so a repeated field is reported even if its second value is also
      // of the wrong type.
      if (given[field]) return std::unexpected(wording::duplicate_field(fields[field]));
      given[field] = true;
      auto visited = visit(field, member);
      if (!visited) return std::unexpected(std::move(visited).error());
    }
    return given;
  }
  if (value.is_array()) {
    const std::size_t count = value.size();
    for (std::size_t field = 0; field < fields.size(); ++field) {
      // Shortage shows only when the missing position is reached, so a bad earlier element is
      // reported first. One element for two fields visits field 0, then fails with "invalid length
      // 1". The check also keeps the index below within the array.
      if (field >= count)
        return std::unexpected(
            wording::invalid_length(count, wording::struct_with_elements(name, fields.size())));
      given[field] = true;
      auto visited = visit(field, value[field]);
      if (!visited) return std::unexpected(std::move(visited).error());
    }
    // Extra elements are reported after all the fields were visited, so a failing field takes
    // precedence over the excess.
    if (count > fields.size())
      return std::unexpected(wording::invalid_length(count, wording::kFewerElements));
    return given;
  }
  return std::unexpected(wording::invalid_type(wording::found(value), fmt::format("struct {}", name)));
}

}  // namespace quib::json
