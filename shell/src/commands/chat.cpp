#include "commands/chat.hpp"

#include <nlohmann/json.hpp>

#include "chat/attachments.hpp"
#include "chat/tool_requests.hpp"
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
  };
  return rows;
}

}  // namespace quibos
