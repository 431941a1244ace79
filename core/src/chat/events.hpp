// The events a running chat turn sends to its page, one JSON object each with
// the member "type" first; a computer task carries the same events in its
// "chat" event.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "chat/store.hpp"

namespace quib {

struct ChatEvent {
  struct UserMessage {
    ChatMessage message;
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

}  // namespace quib
