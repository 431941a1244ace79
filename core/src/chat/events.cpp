/*
 * Turns a chat event into JSON in two ways that must agree: Writer fills an ordered value tree for
 * to_json, and TextWriter appends the text directly for chat_event_json. Both are visitors over
 * the event's variant, so a new alternative needs an overload in each before the code compiles.
 * Member names and their order are written out twice, and a change to one visitor has to be
 * repeated in the other.
 */
#include "chat/events.hpp"

#include "base/json_text.hpp"

namespace quib {

namespace {

using ojson = nlohmann::ordered_json;

// An absent value becomes null instead of leaving the member out, so the page finds the same
// members in each event of a type.
ojson optional_text(const std::optional<std::string>& value) {
  return value ? ojson(*value) : ojson(nullptr);
}

// Holds a reference to the caller's object, which must already be an empty object, and adds
// members in call order; ordered_json keeps that order, so type has to be called first.
struct Writer {
  ojson& out;

  void type(const char* name) { out["type"] = name; }

  void operator()(const ChatEvent::UserMessage& e) {
    type("userMessage");
    out["message"] = e.message;
  }
  void operator()(const ChatEvent::Started& e) {
    type("started");
    out["model"] = optional_text(e.model);
  }
  void operator()(const ChatEvent::BlockStart& e) {
    type("blockStart");
    out["index"] = e.index;
    out["kind"] = e.kind;
  }
  void operator()(const ChatEvent::Text& e) {
    type("text");
    out["index"] = e.index;
    out["text"] = e.text;
  }
  void operator()(const ChatEvent::Thinking& e) {
    type("thinking");
    out["index"] = e.index;
    out["text"] = e.text;
  }
  void operator()(const ChatEvent::Fallback& e) {
    type("fallback");
    out["from"] = optional_text(e.from);
    out["to"] = optional_text(e.to);
  }
  void operator()(const ChatEvent::Retrying& e) {
    type("retrying");
    out["attempt"] = e.attempt;
    out["delayMs"] = e.delay_ms;
    out["reason"] = e.reason;
  }
  void operator()(const ChatEvent::Message& e) {
    type("message");
    out["message"] = e.message;
  }
  void operator()(const ChatEvent::ToolStep& e) {
    type("toolStep");
    out["id"] = e.id;
    out["name"] = e.name;
    out["title"] = e.title;
    out["detail"] = e.detail;
    out["status"] = e.status;
    out["result"] = optional_text(e.result);
  }
  void operator()(const ChatEvent::ToolApproval& e) {
    type("toolApproval");
    out["requestId"] = e.request_id;
    out["toolUseId"] = e.tool_use_id;
    out["title"] = e.title;
    out["detail"] = e.detail;
    out["preview"] = optional_text(e.preview);
    out["canAllowChat"] = e.can_allow_chat;
  }
  void operator()(const ChatEvent::ApprovalDone& e) {
    type("approvalDone");
    out["requestId"] = e.request_id;
  }
  void operator()(const ChatEvent::PluginCall& e) {
    type("pluginCall");
    out["requestId"] = e.request_id;
    out["pluginId"] = e.plugin_id;
    out["tool"] = e.tool;
    // The input is a plain json value whose object keys are sorted; the conversion keeps that
    // sorted order inside the ordered tree.
    out["input"] = ojson(e.input);
  }
};

// Appends each event's members after its "type".
struct TextWriter {
  std::string& out;

  // Opens the object and leaves it open; chat_event_json adds the closing brace after the visit.
  // The name is copied without escaping, so it must be a plain literal.
  void type(std::string_view name) {
    out += "{\"type\":\"";
    out += name;
    out += '"';
  }
  // The comma can be written unconditionally because type has already put a first member in place.
  // Names are not escaped here either.
  void key(std::string_view name) {
    out += ",\"";
    out += name;
    out += "\":";
  }
  // Uses the text saved when the message was stored if there is one, and otherwise serializes the
  // message now. The one extra byte reserved is for the closing brace.
  void message(const ChatMessage& m, const std::shared_ptr<const std::string>& written) {
    key("message");
    if (written) {
      // Room for the whole event at once: a long reply is copied only once.
      out.reserve(out.size() + written->size() + 1);
      out += *written;
    } else {
      out += message_json_text(m, content_json(m.content));
    }
  }
  // Only the value is escaped, by append_json_string. The reserve is a first estimate; a value
  // with many escapes can still make the string grow.
  void text(std::string_view name, std::string_view value) {
    key(name);
    out.reserve(out.size() + value.size() + 16);
    append_json_string(out, value);
  }
  void optional_text(std::string_view name, const std::optional<std::string>& value) {
    key(name);
    append_json_optional(out, value);
  }
  void number(std::string_view name, std::uint64_t value) {
    key(name);
    append_json_unsigned(out, value);
  }

  void operator()(const ChatEvent::UserMessage& e) {
    type("userMessage");
    message(e.message, e.json);
  }
  void operator()(const ChatEvent::Started& e) {
    type("started");
    optional_text("model", e.model);
  }
  void operator()(const ChatEvent::BlockStart& e) {
    type("blockStart");
    number("index", e.index);
    text("kind", e.kind);
  }
  void operator()(const ChatEvent::Text& e) {
    type("text");
    number("index", e.index);
    text("text", e.text);
  }
  void operator()(const ChatEvent::Thinking& e) {
    type("thinking");
    number("index", e.index);
    text("text", e.text);
  }
  void operator()(const ChatEvent::Fallback& e) {
    type("fallback");
    optional_text("from", e.from);
    optional_text("to", e.to);
  }
  void operator()(const ChatEvent::Retrying& e) {
    type("retrying");
    number("attempt", e.attempt);
    number("delayMs", e.delay_ms);
    text("reason", e.reason);
  }
  void operator()(const ChatEvent::Message& e) {
    type("message");
    message(e.message, e.json);
  }
  void operator()(const ChatEvent::ToolStep& e) {
    type("toolStep");
    text("id", e.id);
    text("name", e.name);
    text("title", e.title);
    text("detail", e.detail);
    text("status", e.status);
    optional_text("result", e.result);
  }
  void operator()(const ChatEvent::ToolApproval& e) {
    type("toolApproval");
    text("requestId", e.request_id);
    text("toolUseId", e.tool_use_id);
    text("title", e.title);
    text("detail", e.detail);
    optional_text("preview", e.preview);
    key("canAllowChat");
    append_json_bool(out, e.can_allow_chat);
  }
  void operator()(const ChatEvent::ApprovalDone& e) {
    type("approvalDone");
    text("requestId", e.request_id);
  }
  void operator()(const ChatEvent::PluginCall& e) {
    type("pluginCall");
    text("requestId", e.request_id);
    text("pluginId", e.plugin_id);
    text("tool", e.tool);
    key("input");
    append_json_value(out, e.input);
  }
};

}  // namespace

// Text with index 0 and text "Hi" becomes {"type":"text","index":0,"text":"Hi"}: type writes the
// opening brace and first member, number and text add the rest, and the last brace is added here.
std::string chat_event_json(const ChatEvent& event) {
  std::string out;
  out.reserve(128);
  std::visit(TextWriter{out}, event.value);
  out += '}';
  return out;
}

void to_json(ojson& out, const ChatEvent& event) {
  // Replaces whatever the target held, so no old members survive and "type" comes first.
  out = ojson::object();
  std::visit(Writer{out}, event.value);
}

}  // namespace quib
