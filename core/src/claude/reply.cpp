// How the events of a streamed reply build the MessageReply.
#include <fmt/format.h>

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

}  // namespace

std::optional<ClaudeError> ReplyAssembler::handle(const SseEvent& sse, const StreamSink& sink) {
  json event;
  try {
    event = json::parse(sse.data);
  } catch (const json::exception& e) {
    return ClaudeError::stream(kDecodeError, fmt::format(kUnreadableEvent, e.what()));
  }
  if (!event.is_object()) return std::nullopt;

  std::optional<StreamEvent> own;
  if (const Method method = method_for(string_member(event, "type").value_or(""))) {
    Step step = (this->*method)(event);
    if (!step) return std::move(step.error());
    own = std::move(*step);
  }
  if (reply_.has_started && !started_sent_) {
    started_sent_ = true;
    sink(StreamEvent{StreamEvent::Started{reply_.model}});
  }
  if (own) sink(std::move(*own));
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

ReplyAssembler::Step ReplyAssembler::on_block_delta(json& event) {
  const std::uint64_t index = index_of(event);
  if (index >= kMaxBlocks) return std::unexpected(index_error(index));
  json* given = member(event, "delta");
  json delta = given ? std::move(*given) : json::object();
  if (reply_.content.size() < index + 1) reply_.content.resize(index + 1, json::object());
  json& block = reply_.content[index];
  if (!block.is_object()) return std::nullopt;

  const std::optional<std::string> delta_type_text = string_member(delta, "type");
  const std::string_view delta_type = delta_type_text ? std::string_view(*delta_type_text) : "";
  if (delta_type == "text_delta") {
    std::string t = take_string(delta, "text");
    append_text_member(block, "text", t);
    return StreamEvent{StreamEvent::TextDelta{std::move(t), index}};
  }
  if (delta_type == "thinking_delta") {
    std::string t = take_string(delta, "thinking");
    append_text_member(block, "thinking", t);
    return StreamEvent{StreamEvent::ThinkingDelta{std::move(t), index}};
  }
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
