#include "commands/chat.hpp"

#include <nlohmann/json.hpp>

#include "chat/attachments.hpp"
#include "chat/conversations.hpp"
#include "chat/export.hpp"
#include "chat/tool_requests.hpp"
#include "chat/usage_summary.hpp"
#include "session/runtime.hpp"

namespace quibos {

namespace {

using quib::Result;

struct AddArgs {
  std::string conversation_id;
  std::string name;
  std::string media_type;
  std::string data;
};

Result<JsonText> attachment_add(Session& session, AddArgs& args) {
  const quib::Attachment added =
      TRY(quib::add_attachment(session->layout().conversations(), session->db(), args.conversation_id,
                               args.name, args.media_type, args.data));
  return json_text(nlohmann::ordered_json(added));
}

struct AddPathArgs {
  std::string conversation_id;
  std::string path;
};

Result<JsonText> attachment_add_path(Session& session, AddPathArgs& args) {
  const quib::Attachment added =
      TRY(quib::add_attachment_path(session->layout().conversations(), session->db(), session->files().mime(),
                                    args.conversation_id, args.path));
  return json_text(nlohmann::ordered_json(added));
}

struct PreviewArgs {
  std::string id;
};

Result<JsonText> attachment_preview(Session& session, PreviewArgs& args) {
  const std::optional<std::string> url =
      TRY(quib::attachment_preview(session->layout().conversations(), session->db(), args.id));
  return url ? json_text(nlohmann::json(*url)) : json_null();
}

struct ToolAnswerArgs {
  std::string request_id;
  nlohmann::json value;
};

// Immediate: hands the page's answer to the question waiting under the id;
// true only when a waiting turn took it.
Result<JsonText> chat_tool_answer(Session& session, ToolAnswerArgs& args) {
  return json_text(
      nlohmann::json(session->tool_requests().chat_tool_answer(args.request_id, std::move(args.value))));
}

Result<JsonText> conversations_list(Session& session, NoArgs&) {
  return json_text(nlohmann::ordered_json(TRY(quib::list_conversations(session->db()))));
}

Result<JsonText> conversation_new(Session& session, NoArgs&) {
  return json_text(nlohmann::ordered_json(TRY(quib::new_conversation(session->db()))));
}

struct ConversationIdArgs {
  std::string id;
};

Result<JsonText> conversation_detail(Session& session, ConversationIdArgs& args) {
  return json_text(nlohmann::ordered_json(TRY(quib::load_conversation_detail(session->db(), args.id))));
}

struct UpdateArgs {
  std::string id;
  std::optional<std::string> title;
  std::optional<bool> pinned;
};

// A title or flag that is null or missing is left as it is; the model is
// never changed here.
Result<JsonText> conversation_update(Session& session, UpdateArgs& args) {
  const std::optional<std::string_view> title =
      args.title ? std::optional<std::string_view>(*args.title) : std::nullopt;
  TRY(quib::update_conversation(session->db(), args.id, title, args.pinned, std::nullopt));
  return json_null();
}

// Answers at once: a reply running in the conversation is only signalled.
Result<JsonText> conversation_delete(Session& session, ConversationIdArgs& args) {
  TRY(quib::delete_conversation(session->db(), session->layout().conversations(), session->running_replies(),
                                session->tool_requests(), args.id));
  return json_null();
}

struct TruncateArgs {
  std::string id;
  std::int64_t from_message_id = 0;
};

Result<JsonText> conversation_truncate(Session& session, TruncateArgs& args) {
  TRY(quib::truncate_conversation(session->db(), session->running_replies(), args.id, args.from_message_id));
  return json_null();
}

Result<JsonText> usage_clear(Session& session, NoArgs&) {
  TRY(quib::clear_usage(session->db()));
  return json_null();
}

Result<JsonText> usage_summary(Session& session, NoArgs&) {
  return json_text(nlohmann::ordered_json(TRY(quib::usage_summary(session->db(), quib::unix_now()))));
}

Result<JsonText> conversation_export(Session& session, ConversationIdArgs& args) {
  return json_text(
      nlohmann::json(TRY(quib::conversation_export(session->db(), session->layout().files(), args.id))));
}

}  // namespace

CommandTable chat_commands() {
  static const Command rows[] = {
      command("attachment_add", RunMode::TaskWithPool, attachment_add,
              arg("conversationId", &AddArgs::conversation_id), arg("name", &AddArgs::name),
              arg("mediaType", &AddArgs::media_type), arg("data", &AddArgs::data)),
      command("attachment_add_path", RunMode::TaskWithPool, attachment_add_path,
              arg("conversationId", &AddPathArgs::conversation_id), arg("path", &AddPathArgs::path)),
      command("attachment_preview", RunMode::TaskWithPool, attachment_preview, arg("id", &PreviewArgs::id)),
      command("chat_tool_answer", RunMode::Immediate, chat_tool_answer,
              arg("requestId", &ToolAnswerArgs::request_id), arg("value", &ToolAnswerArgs::value)),
      command("conversations_list", RunMode::TaskWithPool, conversations_list),
      command("conversation_new", RunMode::TaskWithPool, conversation_new),
      command("conversation_detail", RunMode::TaskWithPool, conversation_detail,
              arg("id", &ConversationIdArgs::id)),
      command("conversation_update", RunMode::TaskWithPool, conversation_update, arg("id", &UpdateArgs::id),
              arg("title", &UpdateArgs::title), arg("pinned", &UpdateArgs::pinned)),
      command("conversation_delete", RunMode::TaskWithPool, conversation_delete,
              arg("id", &ConversationIdArgs::id)),
      command("conversation_truncate", RunMode::TaskWithPool, conversation_truncate,
              arg("id", &TruncateArgs::id), arg("fromMessageId", &TruncateArgs::from_message_id)),
      command("usage_clear", RunMode::TaskWithPool, usage_clear),
      command("usage_summary", RunMode::TaskWithPool, usage_summary),
      command("conversation_export", RunMode::TaskWithPool, conversation_export,
              arg("id", &ConversationIdArgs::id)),
  };
  return rows;
}

}  // namespace quibos
