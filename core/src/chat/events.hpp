// The events a running chat turn sends to its page, one JSON object each with
// the member "type" first; a computer task carries the same events in its
// "chat" event.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "chat/store.hpp"

namespace quib {

struct ChatEvent {
  // `json`, when set, is the message's JSON text as written when it was
  // stored (WrittenMessage), used as it is instead of writing it again.
  struct UserMessage {
    ChatMessage message;
    std::shared_ptr<const std::string> json = nullptr;
  };
  struct Started {
    std::optional<std::string> model;
  };
  struct BlockStart {
    std::uint64_t index = 0;
    std::string kind;
  };
  struct Text {
    std::uint64_t index = 0;
    std::string text;
  };
  struct Thinking {
    std::uint64_t index = 0;
    std::string text;
  };
  struct Fallback {
    std::optional<std::string> from;
    std::optional<std::string> to;
  };
  struct Retrying {
    std::uint32_t attempt = 0;
    std::uint64_t delay_ms = 0;
    std::string reason;
  };
  struct Message {
    ChatMessage message;
    std::shared_ptr<const std::string> json = nullptr;
  };
  struct ToolStep {
    std::string id;
    std::string name;
    std::string title;
    std::string detail;
    std::string status;
    std::optional<std::string> result;
  };
  struct ToolApproval {
    std::string request_id;
    std::string tool_use_id;
    std::string title;
    std::string detail;
    std::optional<std::string> preview;
    bool can_allow_chat = false;
  };
  struct ApprovalDone {
    std::string request_id;
  };
  struct PluginCall {
    std::string request_id;
    std::string plugin_id;
    std::string tool;
    nlohmann::json input;
  };
  // The variant order is fixed.
  using Value = std::variant<UserMessage, Started, BlockStart, Text, Thinking, Fallback, Retrying, Message,
                             ToolStep, ToolApproval, ApprovalDone, PluginCall>;
  Value value;
};

// {"type": "userMessage" | "started" | "blockStart" | "text" | "thinking" |
// "fallback" | "retrying" | "message" | "toolStep" | "toolApproval" |
// "approvalDone" | "pluginCall", then the variant's members in order}.
void to_json(nlohmann::ordered_json& out, const ChatEvent& event);

// The same event as JSON text, written member by member: the bytes dump_json
// gives for the to_json form (a reply streams thousands of text events, and
// building a value tree for each costs more than the rest of their way).
std::string chat_event_json(const ChatEvent& event);

}  // namespace quib
