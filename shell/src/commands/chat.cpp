/*
 * Serves the chat page's requests about attachments, the key, conversations, usage and chat turns
 * by calling the core library and wrapping the answers as JSON text. The table at the end binds
 * each command name and its JSON arguments to a handler and a run mode; a handler gets the session
 * and its filled argument struct, and TRY leaves early with the core's error. Most handlers are
 * one core call, while sending and regenerating go further: they take the key, load the
 * conversation, set up the turn and run it. During a turn, events go out over the page's channel,
 * and the final result is the command's own reply.
 */
#include "commands/chat.hpp"

#include <nlohmann/json.hpp>

#include "chat/attachments.hpp"
#include "chat/conversations.hpp"
#include "chat/export.hpp"
#include "chat/tool_requests.hpp"
#include "chat/turn.hpp"
#include "chat/turn_preparation.hpp"
#include "chat/turn_tool_options.hpp"
#include "chat/usage_summary.hpp"
#include "claude/client.hpp"
#include "claude/models_list.hpp"
#include "key/key_state.hpp"
#include "session/runtime.hpp"
#include "store/activity.hpp"
#include "store/settings.hpp"

namespace quibos {

namespace {

using quib::Result;

// The fields are filled from the JSON names bound in chat_commands ("conversationId", "mediaType"
// and so on), so a field renamed here must be renamed there too, while the page's names can stay.
struct AddArgs {
  std::string conversation_id;
  std::string name;
  std::string media_type;
  std::string data;
};

// The content comes inside the call, in data, together with the name and media type the page
// states. The stored attachment is sent back as ordered JSON, which keeps its members in the order
// they were written.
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

// Here the page names a file instead of sending its content. It states no media type either, so
// the session's MIME lookup is handed to the core in its place.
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
  // Two outcomes are kept apart: a failure leaves through TRY as an error, while an attachment
  // without a preview is a success answered with null.
  const std::optional<std::string> url =
      TRY(quib::attachment_preview(session->layout().conversations(), session->db(), args.id));
  return url ? json_text(nlohmann::json(*url)) : json_null();
}

// The key commands' activity entries are the user's; a failed log write is
// not the command's failure.
void log_key_action(Session& session, std::string_view action, std::string_view detail,
                    std::string_view outcome) {
  (void)quib::log_action(session->db(), "user", action, detail, outcome);
}

// Shared by the key commands, so that their replies have the same shape as the "key" member of
// claude_status.
JsonText status_reply(const quib::KeyStatus& status) {
  return json_text(quib::key_status_json(status));
}

// remember_here starts as false, so the keyring is used only when the call sets it.
struct KeySetupArgs {
  std::string api_key;
  std::string passphrase;
  bool remember_here = false;
};

Result<JsonText> key_setup(Session& session, KeySetupArgs& args) {
  // TRY returns before the log call below, so a failed setup leaves no "claude.key_saved" entry.
  const quib::KeyStatus status =
      TRY(quib::setup_key(session->keys(), args.api_key, args.passphrase, args.remember_here));
  log_key_action(session, "claude.key_saved",
                 args.remember_here ? "drive vault + this computer's keyring" : "drive vault", "ok");
  return status_reply(status);
}

struct KeyUnlockArgs {
  std::string passphrase;
};

Result<JsonText> key_unlock(Session& session, KeyUnlockArgs& args) {
  // The result is kept instead of going through TRY, because a failure has to be logged before it
  // is returned. A successful unlock writes no entry here.
  auto status = quib::unlock_key(session->keys(), args.passphrase);
  if (!status) {
    // One entry for every cause, so the log does not tell a guesser more.
    log_key_action(session, "claude.key_unlock", "wrong passphrase", "failed");
    return quib::fail(std::move(status.error()));
  }
  return status_reply(*status);
}

// Locking yields a status directly and has no error to pass on, hence no TRY.
Result<JsonText> key_lock(Session& session, NoArgs&) {
  return status_reply(quib::lock_key(session->keys()));
}

struct KeyRememberArgs {
  bool remember = false;
};

// One command serves both directions: true logs "claude.key_remembered", false logs
// "claude.key_unremembered". The entry is written only once the change has succeeded.
Result<JsonText> key_remember_here(Session& session, KeyRememberArgs& args) {
  const quib::KeyStatus status = TRY(quib::remember_key_here(session->keys(), args.remember));
  log_key_action(session, args.remember ? "claude.key_remembered" : "claude.key_unremembered",
                 "this computer's keyring", "ok");
  return status_reply(status);
}

Result<JsonText> key_forget(Session& session, NoArgs&) {
  // The status is taken after the removal, so the page sees the state that results from it.
  const quib::KeyStatus status = TRY(quib::forget_key(session->keys()));
  log_key_action(session, "claude.key_forgotten", "vault and keyring entry removed", "ok");
  return status_reply(status);
}

// {"key", "defaultModel", "defaultSystemPrompt", "modelsFetchedAt"}; a
// setting that cannot be read counts as absent.
Result<JsonText> claude_status(Session& session, NoArgs&) {
  nlohmann::ordered_json out;
  out["key"] = quib::key_status_json(quib::key_status(session->keys()));
  // value_or covers both a setting never saved and one that could not be read; either way the page
  // gets a usable model name.
  out["defaultModel"] = quib::get_string_setting(session->db(), "claude.defaultModel")
                            .value_or(std::string(quib::DEFAULT_MODEL));
  out["defaultSystemPrompt"] = quib::DEFAULT_SYSTEM_PROMPT;
  // Set to null first, so the member is present in the reply whatever the stored value turns out
  // to be.
  out["modelsFetchedAt"] = nullptr;
  const auto fetched = quib::get_setting(session->db(), "claude.modelsFetchedAt");
  // There are two layers to test: the read may have failed, and a successful read may have found
  // no setting. Only after both tests may the value be reached with the double dereference.
  if (fetched && *fetched) {
    const nlohmann::json& value = **fetched;
    // JSON integers may be held as unsigned, and one above the signed 64-bit maximum would turn
    // negative in the conversion below. So 9223372036854775807 is passed on, while
    // 9223372036854775808, 1.5 or a string leaves the member null.
    if (value.is_number_integer() &&
        !(value.is_number_unsigned() &&
          value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())))
      out["modelsFetchedAt"] = value.get<std::int64_t>();
  }
  return json_text(out);
}

// value may be JSON of any kind and is handed on unchecked; only the request id ties it to a
// question.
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

// Shared by the detail, delete and export commands, which need nothing but the id.
struct ConversationIdArgs {
  std::string id;
};

Result<JsonText> conversation_detail(Session& session, ConversationIdArgs& args) {
  return json_text(nlohmann::ordered_json(TRY(quib::load_conversation_detail(session->db(), args.id))));
}

// The optionals tell "not given" from a real value: pinned = false unpins, while an absent pinned
// changes nothing.
struct UpdateArgs {
  std::string id;
  std::optional<std::string> title;
  std::optional<bool> pinned;
};

// A title or flag that is null or missing is left as it is; the model is
// never changed here.
Result<JsonText> conversation_update(Session& session, UpdateArgs& args) {
  // The view points into args.title without copying it, which holds because args outlives the call
  // below. An empty title is still a given title and is passed on as such; only an absent one
  // becomes nullopt.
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

// chat_regenerate does not come through here: it holds its own claim on the conversation and
// deletes the messages itself.
Result<JsonText> conversation_truncate(Session& session, TruncateArgs& args) {
  TRY(quib::truncate_conversation(session->db(), session->running_replies(), args.id, args.from_message_id));
  return json_null();
}

Result<JsonText> usage_clear(Session& session, NoArgs&) {
  TRY(quib::clear_usage(session->db()));
  return json_null();
}

Result<JsonText> usage_summary(Session& session, NoArgs&) {
  // The current time is read once here and passed in, so the whole summary is reckoned from a
  // single moment.
  return json_text(nlohmann::ordered_json(TRY(quib::usage_summary(session->db(), quib::unix_now()))));
}

Result<JsonText> conversation_export(Session& session, ConversationIdArgs& args) {
  return json_text(
      nlohmann::json(TRY(quib::conversation_export(session->db(), session->layout().files(), args.id))));
}

// The parts of the session a chat turn works with, for a command's task.
quib::TurnServices turn_services(Session& session) {
  // The task runner comes from the session handle, the rest from the runtime behind it. The tools
  // get the Claude client's clock, so both go by the same time.
  quib::Runtime& runtime = *session;
  return quib::TurnServices{
      runtime.claude(), quib::ToolServices{runtime.tool_requests(), runtime.running_replies(), runtime.db(),
                                           session.tasks(), runtime.claude().clock()}};
}

// Everything a turn needs besides its message: the tool options, the request
// prepared for the conversation and the model's facts.
struct TurnSetup {
  // Held together so that both kinds of turn can move the parts into TurnInputs; after that the
  // setup is spent and must not be read again.
  quib::TurnToolOptions options;
  quib::claude::MessageRequest request;
  quib::claude::ModelInfo model;
};

// The order matters: prepare_turn needs the tool options, and the model can be looked up only once
// the request names it. Loading the options reports no error here, so only the preparation can
// make the setup fail.
quib::Result<TurnSetup> set_up_turn(Session& session, const quib::Conversation& conversation,
                                    const quib::TurnOverrides& overrides) {
  quib::TurnToolOptions options =
      quib::load_turn_tool_options(session->db(), session->plugins(), session->layout());
  quib::claude::MessageRequest request =
      TRY(quib::prepare_turn(session->db(), conversation, overrides, options, quib::TurnMode::Chat));
  // The lookup goes by the request's model, not the conversation's, so the facts match the model
  // that will be called. It must stay ahead of the return, which moves the request away.
  quib::claude::ModelInfo model = quib::claude::model_info(session->db(), request.model);
  return TurnSetup{std::move(options), std::move(request), std::move(model)};
}

// Turns "no such row" into a not_found error, so callers past their TRY hold a real conversation.
quib::Result<quib::Conversation> existing_conversation(Session& session, std::string_view id) {
  std::optional<quib::Conversation> found = TRY(quib::load_conversation(session->db(), id));
  if (!found) return quib::fail(quib::CoreError::not_found("conversation"));
  // The explicit move is needed: what is returned is the optional's content, not a local variable,
  // and would otherwise be copied.
  return std::move(*found);
}

// on_event carries the events while the turn runs; the final result goes through the responder
// instead.
struct SendArgs {
  std::string conversation_id;
  std::string text;
  std::vector<std::string> attachment_ids;
  quib::TurnOverrides overrides;
  Channel on_event;
};

// Kept apart from chat_send, which returns void: TRY needs a function that returns a Result to
// leave early with an error.
quib::Result<JsonText> chat_send_body(Session& session, SendArgs& args) {
  // The key comes first: without it nothing is read or stored. Its copy is
  // wiped when it goes out of scope, whatever the outcome.
  const quib::Secret key = TRY(quib::require_api_key(session->keys()));
  const quib::Conversation conversation = TRY(existing_conversation(session, args.conversation_id));
  TurnSetup setup = TRY(set_up_turn(session, conversation, args.overrides));
  // key and args stay alive in this call until the turn has ended, so the key can be lent while
  // text, attachments and setup are moved in. No claim is handed over, unlike in chat_regenerate.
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
  // turn_result_json already yields finished JSON text, so it is only wrapped, not serialized
  // again.
  return JsonText{quib::turn_result_json(result)};
}

// Runs in its task, which awaits the Claude call and the tools itself.
void chat_send(Session& session, SendArgs& args, Responder respond) {
  // Success and error both go through this one call, so each path of the body ends in exactly one
  // reply.
  respond.result(chat_send_body(session, args));
}

// No text and no attachments: the new reply answers what is already stored.
struct RegenerateArgs {
  std::string conversation_id;
  quib::TurnOverrides overrides;
  Channel on_event;
};

// Replaces the end of the conversation with a new reply: it claims the conversation, finds the
// message to answer again, deletes what follows it and runs a turn without new input.
quib::Result<JsonText> chat_regenerate_body(Session& session, RegenerateArgs& args) {
  const quib::Secret key = TRY(quib::require_api_key(session->keys()));
  const quib::Conversation conversation = TRY(existing_conversation(session, args.conversation_id));
  // The conversation is claimed before anything is deleted, and the new
  // reply runs under that claim, so no other reply can start in between.
  auto claim = session->running_replies().claim(args.conversation_id);
  // A conversation that is already replying is refused here, before its messages are read or
  // deleted, so the running reply keeps its history.
  if (!claim) return quib::fail(quib::CoreError::plain(std::string(quib::chat_text::kAlreadyReplying)));
  // Read under the claim, so the point is chosen from the same messages that the deletion below
  // works on.
  const std::vector<quib::ChatMessage> messages =
      TRY(quib::load_messages(session->db(), args.conversation_id));
  const quib::ChatMessage point = TRY(quib::regenerate_point_or_error(messages));
  // The point itself stays. If it has id 12, the deletion starts at 13, and the turn then answers
  // message 12 anew.
  TRY(quib::delete_messages_from(session->db(), args.conversation_id, point.id + 1));
  TurnSetup setup = TRY(set_up_turn(session, conversation, args.overrides));
  // With text absent and no attachments the turn adds no user message. The claim is moved in, so
  // it now belongs to the turn and must not be used here afterwards.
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
  return JsonText{quib::turn_result_json(result)};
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
  // The answer tells only whether something was there to stop and does not wait for it to end. The
  // turn's result still arrives as the reply to the send or regenerate call that started it.
  return json_text(nlohmann::json(session->cancel_task(args.conversation_id)));
}

}  // namespace

void send_chat_event(const Channel& channel, const quib::ChatEvent& event) {
  (void)channel.send_text(quib::chat_event_json(event));
}

// The sink owns its channel, so it does not depend on the argument struct it was made from. The
// turn code sees only a callable and needs to know nothing of the page.
quib::ToolEventSink chat_event_sender(Channel channel) {
  return [channel = std::move(channel)](const quib::ChatEvent& event) { send_chat_event(channel, event); };
}

// Names and JSON keys here are the contract with the page. Handlers that return their answer run
// as TaskWithPool or Immediate; the two that take a responder run as Task. The tool answer and the
// cancel are Immediate because they must get through while a turn is still running, perhaps
// waiting for that very answer.
CommandTable chat_commands() {
  // Static, so the rows are built on the first call and last until the program ends; a table that
  // refers to them stays valid after the return.
  static const Command rows[] = {
      command("attachment_add", RunMode::TaskWithPool, attachment_add,
              arg("conversationId", &AddArgs::conversation_id), arg("name", &AddArgs::name),
              arg("mediaType", &AddArgs::media_type), arg("data", &AddArgs::data)),
      command("attachment_add_path", RunMode::TaskWithPool, attachment_add_path,
              arg("conversationId", &AddPathArgs::conversation_id), arg("path", &AddPathArgs::path)),
      command("attachment_preview", RunMode::TaskWithPool, attachment_preview, arg("id", &PreviewArgs::id)),
      command("key_setup", RunMode::TaskWithPool, key_setup, arg("apiKey", &KeySetupArgs::api_key),
              arg("passphrase", &KeySetupArgs::passphrase),
              arg("rememberHere", &KeySetupArgs::remember_here)),
      command("key_unlock", RunMode::TaskWithPool, key_unlock, arg("passphrase", &KeyUnlockArgs::passphrase)),
      command("key_lock", RunMode::TaskWithPool, key_lock),
      command("key_remember_here", RunMode::TaskWithPool, key_remember_here,
              arg("remember", &KeyRememberArgs::remember)),
      command("key_forget", RunMode::TaskWithPool, key_forget),
      command("claude_status", RunMode::TaskWithPool, claude_status),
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
