// How the events of a streamed reply build the MessageReply.
#include <fmt/format.h>

#include "base/json_text.hpp"
#include "claude/client.hpp"

namespace quib::claude {
namespace {

using nlohmann::json;

constexpr const char* kUnreadableEvent = "unreadable stream event: {}";
constexpr const char* kIndexOutOfRange = "content block index {} is out of range";
constexpr const char* kStreamFailed = "The stream failed.";
constexpr const char* kDecodeError = "decode_error";

// A reply never holds this many blocks; a larger index is refused instead of
// allocating for it.
constexpr std::uint64_t kMaxBlocks = 4096;

const json* member(const json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

json* member(json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const json& object, std::string_view name) {
  const json* v = member(object, name);
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

// Moves a string member out of an object that is about to be dropped.
std::string take_string(json& object, std::string_view name) {
  json* v = member(object, name);
  if (v && v->is_string()) return std::move(v->get_ref<std::string&>());
  return {};
}

std::uint64_t index_of(const json& event) {
  const json* v = member(event, "index");
  if (v && v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v && v->is_number_integer() && v->get<std::int64_t>() >= 0) return v->get<std::uint64_t>();
  return 0;
}

// Appends to a string member, or makes the member that string.
void append_text_member(json& object, std::string_view name, std::string_view text) {
  json* v = member(object, name);
  if (v && v->is_string()) {
    v->get_ref<std::string&>().append(text);
  } else {
    object[std::string(name)] = std::string(text);
  }
}

// The next code point of valid UTF-8 text.
char32_t next_code_point(std::string_view& s) {
  const auto b = static_cast<unsigned char>(s[0]);
  int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  if (static_cast<std::size_t>(n) > s.size()) n = static_cast<int>(s.size());
  char32_t c = n == 1 ? b : b & (0x7F >> n);
  for (int i = 1; i < n; ++i) c = (c << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  s.remove_prefix(static_cast<std::size_t>(n));
  return c;
}

// Unicode's White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_blank(std::string_view text) {
  while (!text.empty()) {
    if (!is_white_space(next_code_point(text))) return false;
  }
  return true;
}

ClaudeError index_error(std::uint64_t index) {
  return ClaudeError::stream(kDecodeError,
                             fmt::format(kUnreadableEvent, fmt::format(kIndexOutOfRange, index)));
}

// A reader for the exact JSON of one event shape. Each step either takes
// what it expects or reports false, leaving the event to the full parser.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

  // Takes `c` after any white space.
  bool take(char c) {
    skip_space();
    if (at_ == end_ || *at_ != c) return false;
    ++at_;
    return true;
  }

  // Whether only white space is left.
  bool at_end() {
    skip_space();
    return at_ == end_;
  }

  // A string written without escapes, as it stands (object keys and type
  // names).
  std::optional<std::string_view> plain_string() {
    if (!take('"')) return std::nullopt;
    const char* begin = at_;
    while (at_ != end_ && *at_ != '"') {
      if (*at_ == '\\' || static_cast<unsigned char>(*at_) < 0x20) return std::nullopt;
      ++at_;
    }
    if (at_ == end_) return std::nullopt;
    return std::string_view(begin, static_cast<std::size_t>(at_++ - begin));
  }

  // Any JSON string of valid UTF-8, its escapes decoded into `out`. Unpaired
  // surrogates are left to the full parser, which refuses them.
  bool string(std::string& out) {
    if (!take('"')) return false;
    while (true) {
      bool invalid = false;
      const std::size_t plain =
          json_plain_utf8_prefix(std::string_view(at_, static_cast<std::size_t>(end_ - at_)), invalid);
      out.append(at_, plain);
      at_ += plain;
      if (at_ == end_ || invalid) return false;
      if (*at_ == '"') {
        ++at_;
        return true;
      }
      if (*at_ != '\\' || !escape(out)) return false;  // a control character, or a bad escape
    }
  }

  // A non-negative integer as JSON writes it (no sign, fraction, exponent
  // or leading zero) that fits 64 bits.
  std::optional<std::uint64_t> unsigned_integer() {
    skip_space();
    if (at_ == end_ || *at_ < '0' || *at_ > '9') return std::nullopt;
    if (*at_ == '0') {
      ++at_;
      if (at_ != end_ && ((*at_ >= '0' && *at_ <= '9') || *at_ == '.' || *at_ == 'e' || *at_ == 'E'))
        return std::nullopt;
      return 0;
    }
    std::uint64_t value = 0;
    while (at_ != end_ && *at_ >= '0' && *at_ <= '9') {
      const auto digit = static_cast<std::uint64_t>(*at_ - '0');
      if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
      value = value * 10 + digit;
      ++at_;
    }
    if (at_ != end_ && (*at_ == '.' || *at_ == 'e' || *at_ == 'E')) return std::nullopt;
    return value;
  }

 private:
  void skip_space() {
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == '\n' || *at_ == '\r')) ++at_;
  }

  std::optional<char32_t> hex4() {
    if (end_ - at_ < 4) return std::nullopt;
    char32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = *at_++;
      value <<= 4;
      if (c >= '0' && c <= '9')
        value |= static_cast<char32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        value |= static_cast<char32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        value |= static_cast<char32_t>(c - 'A' + 10);
      else
        return std::nullopt;
    }
    return value;
  }

  // One escape, its backslash first.
  bool escape(std::string& out) {
    ++at_;
    if (at_ == end_) return false;
    // The one-letter escapes and what they stand for.
    constexpr std::string_view kLetters = "\"\\/bfnrt";
    constexpr std::string_view kMeanings = "\"\\/\b\f\n\r\t";
    if (const char letter = *at_++; letter != 'u') {
      const std::size_t at = kLetters.find(letter);
      if (at == std::string_view::npos) return false;
      out += kMeanings[at];
      return true;
    }
    std::optional<char32_t> c = hex4();
    if (!c || (*c >= 0xDC00 && *c <= 0xDFFF)) return false;
    if (*c >= 0xD800 && *c <= 0xDBFF) {
      if (end_ - at_ < 2 || at_[0] != '\\' || at_[1] != 'u') return false;
      at_ += 2;
      const std::optional<char32_t> low = hex4();
      if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
      *c = 0x10000 + ((*c - 0xD800) << 10) + (*low - 0xDC00);
    }
    append_utf8(out, *c);
    return true;
  }

  static void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }

  const char* at_;
  const char* end_;
};

// What a text or thinking delta carries.
struct TextPiece {
  std::uint64_t index = 0;
  bool thinking = false;
  std::string text;
};

// The delta object of a text or thinking delta: its "type" and the one
// member holding its text, in either order.
bool read_text_delta_object(Scanner& in, TextPiece& piece) {
  if (!in.take('{')) return false;
  std::optional<std::string_view> type;
  std::optional<bool> thinking;  // which text member was read
  do {
    const std::optional<std::string_view> key = in.plain_string();
    if (!key || !in.take(':')) return false;
    if (*key == "type" && !type) {
      type = in.plain_string();
      if (!type) return false;
    } else if ((*key == "text" || *key == "thinking") && !thinking) {
      thinking = *key == "thinking";
      if (!in.string(piece.text)) return false;
    } else {
      return false;
    }
  } while (in.take(','));
  if (!in.take('}') || !thinking) return false;
  piece.thinking = *thinking;
  return type == (*thinking ? "thinking_delta" : "text_delta");
}

// A "content_block_delta" event of a text or thinking delta, read straight
// from its JSON text: a reply streams thousands of them, and building a value
// tree for each is most of a long reply's cost. Any other event, and any
// such event written with other members, duplicate members or values of
// other kinds, gives nothing and goes to the full parser, so that what the
// event means and how a malformed one fails stay the parser's.
std::optional<TextPiece> read_text_piece(std::string_view data) {
  // Bytes that are not UTF-8 are left to the full parser, which refuses
  // them: the text read is checked as it is read, and every other byte that
  // is taken is ASCII.
  Scanner in(data);
  TextPiece piece;
  bool typed = false, indexed = false, with_delta = false;
  if (!in.take('{')) return std::nullopt;
  do {
    const std::optional<std::string_view> key = in.plain_string();
    if (!key || !in.take(':')) return std::nullopt;
    if (*key == "type" && !typed) {
      typed = in.plain_string() == "content_block_delta";
      if (!typed) return std::nullopt;
    } else if (*key == "index" && !indexed) {
      const std::optional<std::uint64_t> index = in.unsigned_integer();
      if (!index) return std::nullopt;
      piece.index = *index;
      indexed = true;
    } else if (*key == "delta" && !with_delta) {
      if (!read_text_delta_object(in, piece)) return std::nullopt;
      with_delta = true;
    } else {
      return std::nullopt;
    }
  } while (in.take(','));
  if (!in.take('}') || !in.at_end() || !typed || !with_delta) return std::nullopt;
  return piece;
}

}  // namespace

std::optional<ClaudeError> ReplyAssembler::handle(const SseEvent& sse, const StreamSink& sink) {
  Step step = std::nullopt;
  if (std::optional<TextPiece> piece = read_text_piece(sse.data)) {
    step = on_text(piece->index, piece->thinking, std::move(piece->text));
  } else {
    json event;
    try {
      event = json::parse(sse.data);
    } catch (const json::exception& e) {
      return ClaudeError::stream(kDecodeError, fmt::format(kUnreadableEvent, e.what()));
    }
    if (!event.is_object()) return std::nullopt;
    if (const Method method = method_for(string_member(event, "type").value_or("")))
      step = (this->*method)(event);
  }
  if (!step) return std::move(step.error());
  if (reply_.has_started && !started_sent_) {
    started_sent_ = true;
    sink(StreamEvent{StreamEvent::Started{reply_.model}});
  }
  if (*step) sink(std::move(**step));
  return std::nullopt;
}

ReplyAssembler::Method ReplyAssembler::method_for(std::string_view type) {
  // Other types ("ping" and any added later) change nothing.
  static constexpr std::pair<std::string_view, Method> kMethods[] = {
      {"message_start", &ReplyAssembler::on_message_start},
      {"message_delta", &ReplyAssembler::on_message_delta},
      {"message_stop", &ReplyAssembler::on_message_stop},
      {"content_block_start", &ReplyAssembler::on_block_start},
      {"content_block_delta", &ReplyAssembler::on_block_delta},
      {"content_block_stop", &ReplyAssembler::on_block_stop},
      {"error", &ReplyAssembler::on_error},
  };
  for (const auto& [name, method] : kMethods) {
    if (name == type) return method;
  }
  return nullptr;
}

ReplyAssembler::Step ReplyAssembler::on_message_start(json& event) {
  reply_.has_started = true;
  static const json kNull;
  json* m = member(event, "message");
  const json& message = m ? *m : kNull;
  reply_.id = string_member(message, "id");
  reply_.model = string_member(message, "model");
  if (m) {
    if (json* usage = member(*m, "usage"); usage && usage->is_object()) reply_.usage = std::move(*usage);
    if (json* content = member(*m, "content"); content && content->is_array()) {
      reply_.content.assign(std::make_move_iterator(content->begin()),
                            std::make_move_iterator(content->end()));
    }
  }
  return std::nullopt;
}

ReplyAssembler::Step ReplyAssembler::on_message_delta(json& event) {
  if (const json* d = member(event, "delta"); d && d->is_object()) {
    if (auto reason = string_member(*d, "stop_reason")) reply_.stop_reason = std::move(reason);
    if (const json* details = member(*d, "stop_details"); details && !details->is_null()) {
      reply_.stop_details = *details;
    }
  }
  if (const json* usage = member(event, "usage"); usage && usage->is_object()) {
    for (const auto& [name, value] : usage->items()) {
      if (!value.is_null()) reply_.usage[name] = value;
    }
  }
  return StreamEvent{StreamEvent::MessageDelta{reply_.stop_reason}};
}

ReplyAssembler::Step ReplyAssembler::on_message_stop(json&) {
  reply_.stopped = true;
  return std::nullopt;
}

ReplyAssembler::Step ReplyAssembler::on_block_start(json& event) {
  const std::uint64_t index = index_of(event);
  if (index >= kMaxBlocks) return std::unexpected(index_error(index));
  reply_.has_started = true;
  json* given = member(event, "content_block");
  json block = given ? std::move(*given) : json::object();
  std::string kind = "unknown";
  if (auto t = string_member(block, "type")) kind = std::move(*t);
  if (reply_.content.size() < index + 1) reply_.content.resize(index + 1);
  reply_.content[index] = block;
  return StreamEvent{StreamEvent::BlockStart{std::move(kind), std::move(block), index}};
}

ReplyAssembler::Step ReplyAssembler::on_text(std::uint64_t index, bool thinking, std::string text) {
  if (index >= kMaxBlocks) return std::unexpected(index_error(index));
  if (reply_.content.size() < index + 1) reply_.content.resize(index + 1, json::object());
  json& block = reply_.content[index];
  if (!block.is_object()) return std::nullopt;
  append_text_member(block, thinking ? "thinking" : "text", text);
  if (thinking) return StreamEvent{StreamEvent::ThinkingDelta{std::move(text), index}};
  return StreamEvent{StreamEvent::TextDelta{std::move(text), index}};
}

ReplyAssembler::Step ReplyAssembler::on_block_delta(json& event) {
  const std::uint64_t index = index_of(event);
  if (index >= kMaxBlocks) return std::unexpected(index_error(index));
  json* given = member(event, "delta");
  json delta = given ? std::move(*given) : json::object();
  const std::optional<std::string> delta_type_text = string_member(delta, "type");
  const std::string_view delta_type = delta_type_text ? std::string_view(*delta_type_text) : "";
  if (delta_type == "text_delta") return on_text(index, false, take_string(delta, "text"));
  if (delta_type == "thinking_delta") return on_text(index, true, take_string(delta, "thinking"));

  if (reply_.content.size() < index + 1) reply_.content.resize(index + 1, json::object());
  json& block = reply_.content[index];
  if (!block.is_object()) return std::nullopt;
  if (delta_type == "signature_delta") {
    append_text_member(block, "signature", string_member(delta, "signature").value_or(""));
  } else if (delta_type == "citations_delta") {
    if (const json* citation = member(delta, "citation")) {
      json* citations = member(block, "citations");
      if (!citations || !citations->is_array()) {
        block["citations"] = json::array();
        citations = member(block, "citations");
      }
      citations->push_back(*citation);
    }
  } else if (delta_type == "input_json_delta") {
    reply_.partial_json[index].append(string_member(delta, "partial_json").value_or(""));
  } else if (delta.is_object()) {
    for (auto& [name, value] : delta.items()) {
      if (name == "type") continue;
      json* target = member(block, name);
      if (value.is_string() && target && target->is_string()) {
        target->get_ref<std::string&>().append(value.get_ref<const std::string&>());
      } else {
        block[name] = value;
      }
    }
  }
  return std::nullopt;
}

ReplyAssembler::Step ReplyAssembler::on_block_stop(json& event) {
  const std::uint64_t index = index_of(event);
  auto node = reply_.partial_json.extract(index);
  if (!node.empty() && index < reply_.content.size() && reply_.content[index].is_object()) {
    json& block = reply_.content[index];
    const std::string& text = node.mapped();
    json input = json::object();
    if (!is_blank(text)) {
      json parsed = json::parse(text, nullptr, /*allow_exceptions=*/false);
      if (parsed.is_object()) {
        input = std::move(parsed);
      } else if (auto id = string_member(block, "id")) {
        reply_.invalid_tool_inputs.push_back(std::move(*id));
      }
    }
    block["input"] = std::move(input);
  }
  return StreamEvent{StreamEvent::BlockStop{index}};
}

ReplyAssembler::Step ReplyAssembler::on_error(json& event) {
  const json* e = member(event, "error");
  static const json kNull;
  const json& error = e ? *e : kNull;
  return std::unexpected(ClaudeError::stream(string_member(error, "type").value_or("api_error"),
                                             string_member(error, "message").value_or(kStreamFailed)));
}

}  // namespace quib::claude
