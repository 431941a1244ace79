// One chat turn: the user's message is stored, the conversation goes to
// Claude, the reply streams to the page as chat events and is stored as it
// ends, tool rounds run and the loop asks again, until Claude stops asking
// for tools or a limit, an error or the user's Stop ends it. A partial reply
// is stored whenever any of it arrived; the conversation is claimed for the
// whole turn and given back on every way out.
//
// Blocking work: the turn runs in a command's task, waiting there on the
// Claude call and on tool execution, and makes its database steps there too.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "chat/events.hpp"
#include "chat/store.hpp"
#include "chat/tool_execution.hpp"
#include "chat/turn_tool_options.hpp"
#include "claude/client.hpp"
#include "claude/errors.hpp"
#include "claude/models_list.hpp"
#include "claude/request_body.hpp"
#include "claude/running_replies.hpp"
#include "key/secret.hpp"

namespace quib {

namespace chat_text {
inline constexpr std::string_view kLogTarget = "quib_core::chat";
inline constexpr std::string_view kThinkingRetryLine =
    "thinking blocks rejected as edited history; retrying without them";
// What an API error says when earlier thinking blocks no longer match.
inline constexpr std::string_view kThinkingRejected = "bound to a different conversation";
inline constexpr std::string_view kEmptyMessage = "Type a message or attach a file.";
inline constexpr std::string_view kNothingToReplyTo = "There's no message for Claude to reply to.";
inline constexpr std::string_view kForeignAttachment = "attachment belongs to another conversation";
inline constexpr std::string_view kAttachmentTitle = "Attachment";
inline constexpr std::string_view kToolRoundsMessage =
    "Claude used tools {} times in a row, so QuibOS paused it. Say \u201c"
    "continue\u201d to let it keep going.";
inline constexpr std::string_view kToolRoundsDetail = "{} tool rounds";
inline constexpr std::string_view kPauseMessage =
    "Claude has been searching for a long time, so QuibOS paused it. Say \u201c"
    "continue\u201d to let it keep going.";
inline constexpr std::string_view kPauseDetail = "{} pause_turn continuations";
inline constexpr std::string_view kNoticeKind = "tools";
inline constexpr std::string_view kNothingToRegenerate = "Nothing to regenerate.";
inline constexpr std::string_view kAlreadyReplying = "Claude is already replying.";
}  // namespace chat_text

// The most tool rounds and pause continuations one turn runs.
inline constexpr std::uint32_t kMaxToolRounds = 20;
inline constexpr std::uint32_t kMaxPauseContinuations = 8;
// The most characters of a title made from the first message.
inline constexpr std::size_t kTitleMaxChars = 60;

// What a turn answers.
struct TurnResult {
  Conversation conversation;                     // as reloaded after the turn
  std::optional<ChatMessage> user_message;       // none for a regenerated reply
  std::optional<ChatMessage> assistant_message;  // the last one this turn stored
  std::optional<claude::ErrorInfo> error;        // never of kind "cancelled"
  std::optional<double> cost_usd;                // of the requests whose price was known
  // The JSON texts of the two messages as written when they were stored;
  // null: written anew.
  std::shared_ptr<const std::string> user_message_json = nullptr;
  std::shared_ptr<const std::string> assistant_message_json = nullptr;
};

// {"conversation", "userMessage", "assistantMessage", "error", "costUsd"}.
void to_json(nlohmann::ordered_json& out, const TurnResult& result);
// The same as JSON text, the bytes dump_json gives for that form, with the
// messages' texts already written used as they are.
std::string turn_result_json(const TurnResult& result);

// The title of a new conversation: its first line that is not blank,
// trimmed and cut to 60 characters (with "…" when longer); else
// "Attachment" when the message has attachments, else "New chat".
std::string title_from_text(std::string_view text, std::size_t attachments);

// The progress callback of the Claude call: each stream event as at most
// two chat events.
claude::StreamSink chat_stream_sink(ToolEventSink sink);

// The session's parts a turn works with.
struct TurnServices {
  claude::ClaudeClient& client;
  // The database, the running replies and what tool execution needs.
  ToolServices tools;
};

struct TurnInputs {
  const Secret& api_key;
  std::string conversation_id;
  std::vector<std::string> attachment_ids;
  TurnToolOptions tool_options;
  ToolEventSink sink;
  // Present for a new message (possibly empty), absent for a regenerated reply.
  std::optional<std::string> text;
  claude::MessageRequest request;
  claude::ModelInfo model;
  // A claim on the conversation the caller already holds; without one the
  // turn claims the conversation itself.
  std::optional<claude::ReplyClaim> claim;
};

// Runs the turn to its end. Claude's errors come back as the result's
// error; a missing conversation, a refused claim, a message without content
// and database failures fail the turn. The claim is released before this
// returns, whatever the outcome.
Result<TurnResult> run_chat_turn(const TurnServices& services, TurnInputs inputs);

// The last user message that holds something besides tool results: the one
// a regenerated reply answers.
std::optional<ChatMessage> find_regenerate_point(std::span<const ChatMessage> messages);
// The same, or "Nothing to regenerate.".
Result<ChatMessage> regenerate_point_or_error(std::span<const ChatMessage> messages);

}  // namespace quib
