// The stored history of a conversation as the `messages` of a Claude
// request. Stored user messages only refer to attachments and screenshots;
// they are read from the conversation's folder and sent inline. Of earlier
// replies only what the API takes back is kept (no refusals, only the text
// of a reply that was cut off, no traces of a model fallback), and every
// tool call is answered by a result in the very next user message. The
// conversion never fails: what is gone from the drive becomes a bracketed
// note that Claude reads instead.
//
// Blocking work (a database query per attachment, file reads and Base64 of
// every attachment and screenshot on every call): a caller on a task runs it
// on the blocking pool. Nothing is written and nothing is kept between calls.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "chat/store.hpp"
#include "store/db.hpp"

namespace quib {

namespace api_message_text {
inline constexpr std::string_view kAttachmentGone = "[The attachment {} is no longer on the drive.]";
inline constexpr std::string_view kScreenshotGone = "[This screenshot is no longer on the drive.]";
inline constexpr std::string_view kResultsLeftOut = "[Earlier action results were left out.]";
inline constexpr std::string_view kNotExecuted = "Not executed: the task was stopped before this action ran.";
}  // namespace api_message_text

// The API messages of a conversation's records (in id order): each an object
// of exactly "role" and "content". `conversations` is the portable root's
// conversations folder.
std::vector<nlohmann::json> build_api_messages(const std::filesystem::path& conversations, Db& db,
                                               std::span<const ChatMessage> rows);

// The block sent for one stored block of a user message of the
// conversation: an attachment or screenshot inlined (or its note), a
// tool_result with its content expanded the same way, any other block as it
// is.
nlohmann::json expand_stored_block(const std::filesystem::path& conversations, Db& db,
                                   std::string_view conversation_id, const nlohmann::json& block);

}  // namespace quib
