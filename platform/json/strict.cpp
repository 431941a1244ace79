#include "json/strict.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

namespace quib::json {

std::string StrictError::text() const {
  return fmt::format("{} at line {} column {}", reason, line, column);
}

namespace {

// Reasons, in the deserializer's words.
constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kExpectedValue = "expected value";
constexpr const char* kExpectedIdent = "expected ident";
constexpr const char* kExpectedColon = "expected `:`";
constexpr const char* kExpectedListEnd = "expected `,` or `]`";
constexpr const char* kExpectedObjectEnd = "expected `,` or `}`";
constexpr const char* kKeyMustBeString = "key must be a string";
constexpr const char* kTrailingComma = "trailing comma";
constexpr const char* kTrailingCharacters = "trailing characters";
constexpr const char* kInvalidNumber = "invalid number";
constexpr const char* kNumberOutOfRange = "number out of range";
constexpr const char* kInvalidEscape = "invalid escape";
constexpr const char* kInvalidCodePoint = "invalid unicode code point";
constexpr const char* kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr const char* kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";

bool is_json_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The line and column after reading the first `offset` bytes.
StrictError error_at(std::string_view text, std::size_t offset, std::string reason) {
  offset = std::min(offset, text.size());
  StrictError error{std::move(reason), 1, 0};
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++error.line;
      error.column = 0;
    } else {
      ++error.column;
    }
  }
  return error;
}

// An input iterator over the text that records how far the parser has read,
// so that events without a position of their own (a key, the end of the
// root value) can be placed.
class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator(const char* at, const char** furthest) : at_(at), furthest_(furthest) {}
  reference operator*() const { return *at_; }
  TrackingIterator& operator++() {
    ++at_;
    if (at_ > *furthest_) *furthest_ = at_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator before = *this;
    ++*this;
    return before;
  }
  friend bool operator==(const TrackingIterator& a, const TrackingIterator& b) { return a.at_ == b.at_; }
  friend bool operator!=(const TrackingIterator& a, const TrackingIterator& b) { return a.at_ != b.at_; }

 private:
  const char* at_;
  const char** furthest_;
};

// Builds the value like the library's own DOM reader, refusing a repeated
// member name and remembering where the root value ended.
template <class Json>
class StrictHandler {
 public:
  using number_integer_t = typename Json::number_integer_t;
  using number_unsigned_t = typename Json::number_unsigned_t;
  using number_float_t = typename Json::number_float_t;
  using string_t = typename Json::string_t;
  using binary_t = typename Json::binary_t;

  StrictHandler(std::string_view text, const char** furthest) : text_(text), furthest_(furthest) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool value) { return put(Json(value)); }
  bool number_integer(number_integer_t value) { return put_number(Json(value), std::nullopt); }
  bool number_unsigned(number_unsigned_t value) { return put_number(Json(value), std::nullopt); }
  bool number_float(number_float_t value, const string_t& lexeme) {
    return put_number(Json(value), lexeme.size());
  }
  bool string(string_t& value) { return put(Json(std::move(value))); }
  bool binary(binary_t&) { return false; }  // JSON text has no binary values

  bool start_object(std::size_t) {
    Json* object = insert(Json::object());
    stack_.push_back(object);
    names_.emplace_back();
    return true;
  }
  bool key(string_t& name) {
    if (!names_.back().insert(name).second) {
      error_ = error_at(text_, consumed(), fmt::format("duplicate field `{}`", name));
      return false;
    }
    key_ = std::move(name);
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    names_.pop_back();
    if (stack_.empty()) root_end_ = consumed();
    return true;
  }
  bool start_array(std::size_t) {
    Json* array = insert(Json::array());
    stack_.push_back(array);
    names_.emplace_back();
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    names_.pop_back();
    if (stack_.empty()) root_end_ = consumed();
    return true;
  }

  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& ex) {
    const std::string what = ex.what();
    auto has = [&](const char* part) { return what.find(part) != std::string::npos; };
    // The library counts a read of the end of the text as a byte.
    const std::size_t read = std::min(position, text_.size());
    // The lexer's own complaints end in "; last read: '...'" and come just
    // after the offending byte; the parser's come just after a whole token.
    const bool lexer_error = has("; last read: '");
    const bool at_end = has("unexpected end of input");
    // One-character tokens do not reset the library's token text, so they
    // are taken from the text itself.
    const char last = read > 0 ? text_[read - 1] : '\0';
    const bool structural = !lexer_error && !at_end && read > 0 &&
                            std::string_view("{}[],:").find(last) != std::string_view::npos;

    const char* reason = kExpectedValue;
    if (ex.id == 406) {
      reason = kNumberOutOfRange;
    } else if (lexer_error) {
      if (has("missing closing quote")) {
        reason = kEofString;
      } else if (has("control character")) {
        reason = kControlCharacter;
      } else if (has("surrogate U+D800..U+DBFF")) {
        reason = kLoneSurrogate;
      } else if (has("surrogate U+DC00..U+DFFF") || has("ill-formed UTF-8")) {
        reason = kInvalidCodePoint;
      } else if (has("\\u' must be followed") || has("after backslash")) {
        reason = kInvalidEscape;
      } else if (has("invalid number")) {
        reason = kInvalidNumber;
      } else if (has("invalid literal") && literal_start(read) != std::string_view::npos) {
        reason = kExpectedIdent;
      }
    } else if (at_end) {
      if (has("while parsing value")) {
        // Right after "[" the list itself is what is unfinished.
        std::size_t last_byte = text_.size();
        while (last_byte > 0 && is_json_space(text_[last_byte - 1])) --last_byte;
        const bool list_just_opened = last_byte > 0 && text_[last_byte - 1] == '[';
        reason = list_just_opened ? kEofList : kEofValue;
      } else if (has("while parsing array")) {
        reason = kEofList;
      } else {
        reason = kEofObject;
      }
    } else if (has("while parsing object key")) {
      reason = structural && last == '}' ? kTrailingComma : kKeyMustBeString;
    } else if (has("while parsing object separator")) {
      reason = kExpectedColon;
    } else if (has("while parsing object")) {
      reason = kExpectedObjectEnd;
    } else if (has("while parsing array")) {
      reason = kExpectedListEnd;
    } else if (structural && last == ']' && !stack_.empty() && stack_.back()->is_array()) {
      reason = kTrailingComma;
    }

    std::size_t offset = read;
    if (!lexer_error && !at_end) {
      // Point at the first byte of the unexpected token. Strings and numbers
      // reset the library's token text; true, false and null do not.
      std::size_t start = read - std::min(last_token.size(), read);
      if (structural) {
        start = read - 1;
      } else if (is_letter(last)) {
        start = read;
        while (start > 0 && is_letter(text_[start - 1])) --start;
      }
      offset = start + 1;
    }
    error_ = error_at(text_, offset, reason);
    return false;
  }

  Json& root() { return root_; }
  const std::optional<StrictError>& error() const { return error_; }
  std::optional<std::size_t> root_end() const { return root_end_; }

 private:
  // Where a misspelt true, false or null begins, given that `read` bytes
  // were read up to and including the byte that did not fit; npos when the
  // word read does not begin like one of them.
  std::size_t literal_start(std::size_t read) const {
    std::size_t end = read;
    if (end > 0 && !is_letter(text_[end - 1])) --end;
    std::size_t start = end;
    while (start > 0 && is_letter(text_[start - 1])) --start;
    if (start == end) return std::string_view::npos;
    const char first = text_[start];
    return first == 't' || first == 'f' || first == 'n' ? start : std::string_view::npos;
  }

  std::size_t consumed() const { return static_cast<std::size_t>(*furthest_ - text_.data()); }

  bool put(Json value) {
    insert(std::move(value));
    if (stack_.empty()) root_end_ = consumed();
    return true;
  }

  // A number is only known to have ended when the byte after it was read;
  // at the root, its end is found from its text instead.
  bool put_number(Json value, std::optional<std::size_t> lexeme_size) {
    insert(std::move(value));
    if (stack_.empty()) {
      std::size_t start = 0;
      while (start < text_.size() && is_json_space(text_[start])) ++start;
      std::size_t end = start;
      if (lexeme_size) {
        end += *lexeme_size;
      } else {
        if (end < text_.size() && text_[end] == '-') ++end;
        if (end < text_.size() && text_[end] == '0') {
          ++end;
        } else {
          while (end < text_.size() && text_[end] >= '0' && text_[end] <= '9') ++end;
        }
      }
      root_end_ = end;
    }
    return true;
  }

  Json* insert(Json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    auto& members = parent.template get_ref<typename Json::object_t&>();
    auto [it, inserted] = members.emplace(std::move(key_), std::move(value));
    (void)inserted;  // names are checked in key()
    return &it->second;
  }

  std::string_view text_;
  const char** furthest_;
  Json root_;
  std::vector<Json*> stack_;
  std::vector<std::unordered_set<string_t>> names_;
  string_t key_;
  std::optional<StrictError> error_;
  std::optional<std::size_t> root_end_;
};

template <class Json>
std::expected<Json, StrictError> parse(std::string_view text) {
  // A byte order mark is not part of JSON text.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(error_at(text, 1, kExpectedValue));
  const char* furthest = text.data();
  StrictHandler<Json> handler(text, &furthest);
  TrackingIterator first(text.data(), &furthest);
  TrackingIterator last(text.data() + text.size(), &furthest);
  bool ok = false;
  try {
    // Not strict: what follows the value is checked below, so that any text
    // there is reported the same way.
    ok = Json::sax_parse(first, last, &handler, nlohmann::detail::input_format_t::json, false);
  } catch (const std::exception& e) {
    return std::unexpected(StrictError{e.what(), 0, 0});
  }
  if (handler.error()) return std::unexpected(*handler.error());
  if (!ok || !handler.root_end()) return std::unexpected(error_at(text, text.size(), kEofValue));

  std::size_t rest = *handler.root_end();
  while (rest < text.size() && is_json_space(text[rest])) ++rest;
  if (rest < text.size()) return std::unexpected(error_at(text, rest + 1, kTrailingCharacters));
  return std::move(handler.root());
}

}  // namespace

std::expected<nlohmann::json, StrictError> parse_strict(std::string_view text) {
  return parse<nlohmann::json>(text);
}

std::expected<nlohmann::ordered_json, StrictError> parse_strict_ordered(std::string_view text) {
  return parse<nlohmann::ordered_json>(text);
}

}  // namespace quib::json
