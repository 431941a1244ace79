// The conversation store: every statement on the tables conversations,
// messages and usage_log, the records Conversation and ChatMessage made from
// their rows and the JSON forms the pages, the chat turn and the computer
// task exchange. Each operation holds the database lock for one statement
// (insert_message also for reading its row id); there are no transactions.
// All of it is blocking work.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "claude/errors.hpp"
#include "claude/request_body.hpp"
#include "store/db.hpp"

namespace quib {

inline constexpr std::string_view kNewChatTitle = "New chat";
// The most bytes a title keeps when it is set.
inline constexpr std::size_t kTitleMaxBytes = 200;

struct Conversation {
  std::string id;
  std::string title;
  std::string model;
  std::string system_prompt;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  bool pinned = false;
  std::int64_t message_count = 0;
  std::int64_t reply_count = 0;
  friend bool operator==(const Conversation&, const Conversation&) = default;
};

struct ChatMessage {
  std::int64_t id = 0;
  std::string conversation_id;
  std::string role;
  nlohmann::json content = nlohmann::json::array();
  std::optional<std::string> model;
  std::optional<std::string> stop_reason;
  std::optional<nlohmann::json> stop_details;
  std::optional<nlohmann::json> usage;
  bool complete = true;
  std::optional<nlohmann::json> error;
  std::int64_t created_at = 0;
  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

// One row of attachments: a file the user attached to a conversation.
struct Attachment {
  std::string id;
  std::string conversation_id;
  std::string kind;        // "image", "pdf" or "text"
  std::string media_type;  // "text/plain" for every text attachment
  std::string name;
  std::uint64_t size = 0;
  std::int64_t created_at = 0;
  friend bool operator==(const Attachment&, const Attachment&) = default;
};

struct ConversationDetail {
  Conversation conversation;
  std::vector<ChatMessage> messages;    // in id order
  std::vector<Attachment> attachments;  // in created_at order
};

// One row of the per-model usage aggregate.
struct ModelUsage {
  std::string model;
  std::int64_t requests = 0;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t cache_write = 0;
  std::int64_t cache_read = 0;
  double cost_usd = 0.0;
  std::int64_t unpriced = 0;
  friend bool operator==(const ModelUsage&, const ModelUsage&) = default;
};

// The nine keys id, title, model, systemPrompt, createdAt, updatedAt,
// pinned, messageCount, replyCount, in this order.
void to_json(nlohmann::ordered_json& out, const Conversation& conversation);
// The eleven keys id, conversationId, role, content, model, stopReason,
// stopDetails, usage, complete, error, createdAt, in this order; absent
// values are null.
void to_json(nlohmann::ordered_json& out, const ChatMessage& message);
// id, conversationId, kind, mediaType, name, size, createdAt.
void to_json(nlohmann::ordered_json& out, const Attachment& attachment);
// {"conversation", "messages", "attachments"}.
void to_json(nlohmann::ordered_json& out, const ConversationDetail& detail);

// The field writers shared by the results of a chat turn and a computer task.
nlohmann::ordered_json conversation_json(const Conversation& conversation);
// {"kind", "message", "detail", "retryable"}, or null.
nlohmann::ordered_json error_info_json(const std::optional<claude::ErrorInfo>& error);
// The cost as a number in its shortest round-trip form; null when there is
// none or it is not finite.
nlohmann::ordered_json cost_usd_json(std::optional<double> cost);

// The row decoders, over a statement that selects their columns in order. A
// stored value of the wrong type fails the read with a Database error.
Result<Conversation> conversation_from_row(const Statement& row);
Result<ChatMessage> message_from_row(const Statement& row);
Result<Attachment> attachment_from_row(const Statement& row);
Result<ModelUsage> model_usage_from_row(const Statement& row);
// A nullable text column of JSON: NULL and text that does not parse are none.
Result<std::optional<nlohmann::json>> optional_json_column(const Statement& row, int column);

// 16 lower-case hexadecimal digits from 8 bytes of the system's secure
// random source.
std::string new_random_id();

Result<std::vector<Conversation>> list_conversations(Db& db);
Result<std::optional<Conversation>> load_conversation(Db& db, std::string_view id);
Result<std::vector<ChatMessage>> load_messages(Db& db, std::string_view conversation_id);
// NotFound "conversation" when there is no such conversation.
Result<ConversationDetail> load_conversation_detail(Db& db, std::string_view id);
Result<Conversation> create_conversation(Db& db, std::string_view model, std::string_view system_prompt);

struct NewMessage {
  std::string_view conversation_id;
  std::string_view role;
  const nlohmann::json& content;
  std::optional<std::string> model = std::nullopt;
  std::optional<std::string> stop_reason = std::nullopt;
  std::optional<nlohmann::json> stop_details = std::nullopt;
  std::optional<nlohmann::json> usage = std::nullopt;
  bool complete = true;
  std::optional<nlohmann::json> error = std::nullopt;
};
// The stored message as built from the arguments, with its own row id.
Result<ChatMessage> insert_message(Db& db, const NewMessage& message);

// A stored message and its JSON text, the bytes dump_json gives for its
// to_json form.
struct WrittenMessage {
  ChatMessage message;
  std::shared_ptr<const std::string> json;
};
// insert_message for a message the page is about to see: the content text
// the row stores is the one the message's JSON text holds, so a long reply
// is written once for its row, its event and the turn's answer.
Result<WrittenMessage> insert_written_message(Db& db, const NewMessage& message);
// The JSON text of a message's content, as dump_json writes it: the text of
// its row and of its JSON form.
std::string content_json(const nlohmann::json& content);
// The message's JSON text written straight into text, with the text of its
// content given (content_json).
std::string message_json_text(const ChatMessage& message, std::string_view content_text);

// Runs the title, pinned and model updates that are given, in this order,
// under one hold of the lock; the title is cut to 200 bytes at a character
// boundary. updated_at stays.
Result<void> update_conversation(Db& db, std::string_view id, std::optional<std::string_view> title,
                                 std::optional<bool> pinned, std::optional<std::string_view> model);
Result<void> touch_conversation(Db& db, std::string_view id);
Result<std::int64_t> delete_messages_from(Db& db, std::string_view conversation_id, std::int64_t first_id);
Result<void> delete_conversation_row(Db& db, std::string_view id);
Result<void> record_usage(Db& db, std::string_view conversation_id, std::string_view model,
                          const claude::Usage& usage, std::optional<double> cost);
Result<void> clear_usage(Db& db);

}  // namespace quib
