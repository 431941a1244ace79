#include "chat/events.hpp"

namespace quib {

namespace {

using ojson = nlohmann::ordered_json;

ojson optional_text(const std::optional<std::string>& value) {
  return value ? ojson(*value) : ojson(nullptr);
}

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
    out["input"] = ojson(e.input);
  }
};

}  // namespace

void to_json(ojson& out, const ChatEvent& event) {
  out = ojson::object();
  std::visit(Writer{out}, event.value);
}

}  // namespace quib
