#include "commands/chat.hpp"

#include <nlohmann/json.hpp>

#include "chat/attachments.hpp"
#include "chat/tool_requests.hpp"
#include "chat/turn.hpp"
#include "chat/turn_preparation.hpp"
#include "chat/turn_tool_options.hpp"
#include "claude/client.hpp"
#include "claude/models_list.hpp"
#include "key/key_state.hpp"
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

// The parts of the session a chat turn works with, for a command's task.
quib::TurnServices turn_services(Session& session) {
  quib::Runtime& runtime = *session;
  return quib::TurnServices{
      runtime.claude(), quib::ToolServices{runtime.tool_requests(), runtime.running_replies(), runtime.db(),
                                           session.tasks(), runtime.claude().clock()}};
}

// Everything a turn needs besides its message: the tool options, the request
// prepared for the conversation and the model's facts.
struct TurnSetup {
  quib::TurnToolOptions options;
  quib::claude::MessageRequest request;
  quib::claude::ModelInfo model;
};

quib::Result<TurnSetup> set_up_turn(Session& session, const quib::Conversation& conversation,
                                    const quib::TurnOverrides& overrides) {
  quib::TurnToolOptions options = quib::load_turn_tool_options(session->db(), session->layout());
  quib::claude::MessageRequest request =
      TRY(quib::prepare_turn(session->db(), conversation, overrides, options, quib::TurnMode::Chat));
  quib::claude::ModelInfo model = quib::claude::model_info(session->db(), request.model);
  return TurnSetup{std::move(options), std::move(request), std::move(model)};
}

quib::Result<quib::Conversation> existing_conversation(Session& session, std::string_view id) {
  std::optional<quib::Conversation> found = TRY(quib::load_conversation(session->db(), id));
  if (!found) return quib::fail(quib::CoreError::not_found("conversation"));
  return std::move(*found);
}

struct SendArgs {
  std::string conversation_id;
  std::string text;
  std::vector<std::string> attachment_ids;
  quib::TurnOverrides overrides;
  Channel on_event;
};

quib::Result<JsonText> chat_send_body(Session& session, SendArgs& args) {
  // The key comes first: without it nothing is read or stored. Its copy is
  // wiped when it goes out of scope, whatever the outcome.
  const quib::Secret key = TRY(quib::require_api_key(session->keys()));
  const quib::Conversation conversation = TRY(existing_conversation(session, args.conversation_id));
  TurnSetup setup = TRY(set_up_turn(session, conversation, args.overrides));
  const quib::TurnResult result =
      TRY(quib::run_chat_turn(turn_services(session), quib::TurnInputs{
                                                          .api_key = key,
                                                          .conversation_id = args.conversation_id,
                                                          .attachment_ids = std::move(args.attachment_ids),
                                                          .tool_options = std::move(setup.options),
                                                          .sink = chat_event_sender(args.on_event),
                                                          .text = std::move(args.text),
                                                          .request = std::move(setup.request),
                                                          .model = std::move(setup.model),
                                                          .claim = std::nullopt,
                                                      }));
  return json_text(nlohmann::ordered_json(result));
}

// Runs in its task, which awaits the Claude call and the tools itself.
void chat_send(Session& session, SendArgs& args, Responder respond) {
  respond.result(chat_send_body(session, args));
}

struct RegenerateArgs {
  std::string conversation_id;
  quib::TurnOverrides overrides;
  Channel on_event;
};

quib::Result<JsonText> chat_regenerate_body(Session& session, RegenerateArgs& args) {
  const quib::Secret key = TRY(quib::require_api_key(session->keys()));
  const quib::Conversation conversation = TRY(existing_conversation(session, args.conversation_id));
  // The conversation is claimed before anything is deleted, and the new
  // reply runs under that claim, so no other reply can start in between.
  auto claim = session->running_replies().claim(args.conversation_id);
  if (!claim) return quib::fail(quib::CoreError::plain(std::string(quib::chat_text::kAlreadyReplying)));
  const std::vector<quib::ChatMessage> messages =
      TRY(quib::load_messages(session->db(), args.conversation_id));
  const quib::ChatMessage point = TRY(quib::regenerate_point_or_error(messages));
  TRY(quib::delete_messages_from(session->db(), args.conversation_id, point.id + 1));
  TurnSetup setup = TRY(set_up_turn(session, conversation, args.overrides));
  const quib::TurnResult result =
      TRY(quib::run_chat_turn(turn_services(session), quib::TurnInputs{
                                                          .api_key = key,
                                                          .conversation_id = args.conversation_id,
                                                          .attachment_ids = {},
                                                          .tool_options = std::move(setup.options),
                                                          .sink = chat_event_sender(args.on_event),
                                                          .text = std::nullopt,
                                                          .request = std::move(setup.request),
                                                          .model = std::move(setup.model),
                                                          .claim = std::move(*claim),
                                                      }));
  return json_text(nlohmann::ordered_json(result));
}

void chat_regenerate(Session& session, RegenerateArgs& args, Responder respond) {
  respond.result(chat_regenerate_body(session, args));
}

struct CancelArgs {
  std::string conversation_id;
};

// Immediate: tells the running reply or computer task to stop; the turn
// stores what it has.
Result<JsonText> chat_cancel(Session& session, CancelArgs& args) {
  return json_text(nlohmann::json(session->cancel_task(args.conversation_id)));
}

}  // namespace

void send_chat_event(const Channel& channel, const quib::ChatEvent& event) {
  nlohmann::ordered_json out;
  to_json(out, event);
  (void)channel.send(out);
}

quib::ToolEventSink chat_event_sender(Channel channel) {
  return [channel = std::move(channel)](quib::ChatEvent event) { send_chat_event(channel, event); };
}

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
      command("chat_send", RunMode::Task, chat_send, arg("conversationId", &SendArgs::conversation_id),
              arg("text", &SendArgs::text), arg("attachmentIds", &SendArgs::attachment_ids),
              arg("overrides", &SendArgs::overrides), on_event(&SendArgs::on_event)),
      command("chat_regenerate", RunMode::Task, chat_regenerate,
              arg("conversationId", &RegenerateArgs::conversation_id),
              arg("overrides", &RegenerateArgs::overrides), on_event(&RegenerateArgs::on_event)),
      command("chat_cancel", RunMode::Immediate, chat_cancel,
              arg("conversationId", &CancelArgs::conversation_id)),
  };
  return rows;
}

}  // namespace quibos
