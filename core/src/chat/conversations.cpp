/*
 * Starts, deletes and shortens conversations, keeping the database rows in step with running
 * replies, tool approvals and the conversation's folder.
 */
#include "chat/conversations.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <system_error>

#include "chat/attachments.hpp"
#include "store/settings.hpp"

namespace quib {

namespace fs = std::filesystem;

Result<Conversation> new_conversation(Db& db) {
  const std::string model =
      get_string_setting(db, "claude.defaultModel").value_or(std::string(DEFAULT_MODEL));
  std::string prompt(DEFAULT_SYSTEM_PROMPT);
  // A failed read counts as absent: the built-in prompt is used.
  const Result<std::optional<nlohmann::json>> stored = get_setting(db, "claude.systemPrompt");
  // A stored value of another JSON type is passed over like an absent one.
  if (stored && *stored && (*stored)->is_string()) prompt = (*stored)->get<std::string>();
  return create_conversation(db, model, prompt);
}

Result<void> delete_conversation(Db& db, const fs::path& conversations, claude::RunningReplies& replies,
                                 ToolRequests& requests, std::string_view id) {
  replies.cancel(id);
  requests.forget_conversation_approvals(id);
  // The id is checked before the row goes, so a malformed id fails with the row still in place.
  const fs::path folder = TRY(conversation_dir(conversations, id));
  TRY(delete_conversation_row(db, id));
  std::error_code ec;
  const fs::file_status status = fs::status(folder, ec);
  // A missing folder is a success: the row is already deleted and nothing is left to remove.
  if (ec || !fs::exists(status)) return {};
  fs::remove_all(folder, ec);
  if (ec) return fail(CoreError::io_errno(ec.value()));
  return {};
}

Result<void> truncate_conversation(Db& db, claude::RunningReplies& replies, std::string_view id,
                                   std::int64_t from_message_id) {
  // The claim is a local, so it lasts until the delete has returned; a refused claim leaves the
  // messages untouched.
  Result<claude::ReplyClaim> claim = replies.claim(id);
  if (!claim) return fail(CoreError::plain(std::string(kStopReplyFirst)));
  TRY(delete_messages_from(db, id, from_message_id));
  return {};
}

}  // namespace quib
