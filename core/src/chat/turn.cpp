/*
 * Drives a conversation through as many Claude requests as one user message needs. run_chat_turn
 * secures the claim and hands over to Turn, whose run stores the user's message and then loops
 * over request. Each request stores its reply, and any tool results, before the next one, because
 * the next history is read back from the database. The error, the cost, the last reply and the two
 * round counters live in Turn across the loop. The remaining functions turn stream events into
 * chat events, write the result as JSON, make titles and find the message a new reply would
 * answer.
 */
#include "chat/turn.hpp"

#include <fmt/format.h>

#include <cmath>
#include <utility>

#include "base/json_text.hpp"
#include "base/logging.hpp"
#include "base/utf8.hpp"
#include "chat/api_messages.hpp"
#include "chat/attachments.hpp"

namespace quib {

namespace {

using nlohmann::json;
using ojson = nlohmann::ordered_json;

// The characters of valid UTF-8 text up to `count`, as a byte length.
std::size_t prefix_of_chars(std::string_view text, std::size_t count, bool& longer) {
  // The lead byte gives each character's width. For "aé€" and a count of 2, the position goes 0,
  // 1, 3 and the result is 3 with longer set; a count of 3 reaches the end at 6 and leaves longer
  // false.
  std::size_t at = 0;
  for (std::size_t chars = 0; at < text.size(); ++chars) {
    // Tested only while text remains, so a text of exactly `count` characters isn't taken for a
    // longer one.
    if (chars == count) {
      longer = true;
      return at;
    }
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t width = 1;
    if (lead >= 0xF0)
      width = 4;
    else if (lead >= 0xE0)
      width = 3;
    else if (lead >= 0xC0)
      width = 2;
    // The cap keeps a sequence cut short at the end of the text from moving the position past it.
    at = std::min(text.size(), at + width);
  }
  longer = false;
  return at;
}

std::optional<std::string> text_at(const json& block, const char* pointer) {
  try {
    // A missing member or a value that can't be stepped into throws here, and the caller gets
    // none, the same as for a value that isn't a string.
    const json& value = block.at(json::json_pointer(pointer));
    if (value.is_string()) return value.get<std::string>();
  } catch (const json::exception&) {
  }
  return std::nullopt;
}

// Each stream event as chat events; the event's texts are moved on.
struct StreamToChat {
  const ToolEventSink& sink;

  void operator()(claude::StreamEvent::Started& e) const {
    sink(ChatEvent{ChatEvent::Started{std::move(e.model)}});
  }
  void operator()(claude::StreamEvent::BlockStart& e) const {
    // A fallback block gives two events, the model change first. The kind is compared here, before
    // the next event moves it away.
    if (e.kind == "fallback")
      sink(ChatEvent{ChatEvent::Fallback{text_at(e.block, "/from/model"), text_at(e.block, "/to/model")}});
    sink(ChatEvent{ChatEvent::BlockStart{e.index, std::move(e.kind)}});
  }
  void operator()(claude::StreamEvent::TextDelta& e) const {
    sink(ChatEvent{ChatEvent::Text{e.index, std::move(e.text)}});
  }
  void operator()(claude::StreamEvent::ThinkingDelta& e) const {
    sink(ChatEvent{ChatEvent::Thinking{e.index, std::move(e.text)}});
  }
  void operator()(claude::StreamEvent::Retrying& e) const {
    sink(ChatEvent{ChatEvent::Retrying{e.attempt, e.delay_ms, std::move(e.reason)}});
  }
  // These two send nothing to the page; request reads the stop reason from the finished result
  // instead.
  void operator()(const claude::StreamEvent::BlockStop&) const {}
  void operator()(const claude::StreamEvent::MessageDelta&) const {}
};

bool rejects_edited_thinking(const claude::StreamResult& result) {
  // Once a reply has started, the page may already show part of it, so a second request would
  // stream over the first; only a refusal before the start qualifies.
  if (!result.error || result.reply.has_started) return false;
  const auto* api = result.error->get<claude::ClaudeError::Api>();
  return api && api->status == 400 && api->message.find(chat_text::kThinkingRejected) != std::string::npos;
}

claude::ErrorInfo tool_rounds_notice() {
  return {std::string(chat_text::kNoticeKind),
          fmt::format(fmt::runtime(chat_text::kToolRoundsMessage), kMaxToolRounds),
          fmt::format(fmt::runtime(chat_text::kToolRoundsDetail), kMaxToolRounds), false};
}

claude::ErrorInfo pause_notice() {
  return {std::string(chat_text::kNoticeKind), std::string(chat_text::kPauseMessage),
          fmt::format(fmt::runtime(chat_text::kPauseDetail), kMaxPauseContinuations), false};
}

// The ErrorInfo as stored with a message.
json stored_error(const claude::ErrorInfo& info) {
  return json::parse(claude::to_json(info).dump());
}

// The running state of one turn.
class Turn {
 public:
  // Services, inputs and claim are held by reference and must outlive the Turn.
  Turn(const TurnServices& services, TurnInputs& in, claude::ReplyClaim& claim)
      : services_(services), in_(in), claim_(claim), db_(services.tools.db) {}

  // Steps 3 to 10 of the turn, after the claim.
  Result<TurnResult> run(const Conversation& conversation) {
    // Without a text the turn regenerates a reply, and the history already ends with what is to be
    // answered.
    if (in_.text) TRY(store_user_message(conversation));
    if (in_.request.model != conversation.model)
      TRY(update_conversation(db_, in_.conversation_id, std::nullopt, std::nullopt, in_.request.model));
    std::vector<json> messages = TRY(history());
    // The type is tested before the role is read, because value() throws on JSON that isn't an
    // object.
    if (messages.empty() || !messages.front().is_object() || messages.front().value("role", "") != "user")
      return fail(CoreError::plain(std::string(chat_text::kNothingToReplyTo)));
    // The sink is copied here, so in_.sink stays usable for the events that Turn sends itself.
    const claude::StreamSink stream_sink = chat_stream_sink(in_.sink);
    // The first pass uses the history just checked; later passes load it again, since request has
    // added rows to it.
    for (bool first = true;; first = false) {
      if (!first) messages = TRY(history());
      const bool again = TRY(request(std::move(messages), stream_sink));
      if (!again) break;
    }
    TRY(touch_conversation(db_, in_.conversation_id));
    std::optional<Conversation> reloaded = TRY(load_conversation(db_, in_.conversation_id));
    if (!reloaded) return fail(CoreError::not_found("conversation"));
    if (error_ && error_->kind == "cancelled") error_.reset();
    // The members are moved into the result, so run is good for one call only.
    TurnResult result{std::move(*reloaded), std::move(user_), std::move(assistant_), std::move(error_),
                      cost_};
    result.user_message_json = std::move(user_json_);
    result.assistant_message_json = std::move(assistant_json_);
    return result;
  }

 private:
  Result<void> store_user_message(const Conversation& conversation) {
    json blocks = json::array();
    // Every attachment is checked before anything is written, so a missing or foreign one fails
    // the turn with no message stored.
    for (const std::string& id : in_.attachment_ids) {
      std::optional<Attachment> attachment = TRY(load_attachment(db_, id));
      if (!attachment) return fail(CoreError::not_found("attachment"));
      if (attachment->conversation_id != in_.conversation_id)
        return fail(CoreError::plain(std::string(chat_text::kForeignAttachment)));
      blocks.push_back(json{{"type", "quibos_attachment"},
                            {"id", attachment->id},
                            {"name", attachment->name},
                            {"kind", attachment->kind}});
    }
    // Trimming only decides whether there is a text block; the text itself is stored with its
    // white space. A text of blanks with no attachment leaves no blocks and is refused below.
    if (!trim_white_space(*in_.text).empty()) blocks.push_back(json{{"type", "text"}, {"text", *in_.text}});
    if (blocks.empty()) return fail(CoreError::plain(std::string(chat_text::kEmptyMessage)));
    WrittenMessage written = TRY(insert_written_message(
        db_, NewMessage{.conversation_id = in_.conversation_id, .role = "user", .content = blocks}));
    // The count was loaded before the insert, so zero means that this is the conversation's first
    // message and gives it its title.
    if (conversation.message_count == 0)
      TRY(update_conversation(db_, in_.conversation_id, title_from_text(*in_.text, in_.attachment_ids.size()),
                              std::nullopt, std::nullopt));
    ChatEvent event{ChatEvent::UserMessage{std::move(written.message), written.json}};
    in_.sink(event);
    // The sink only saw the event by const reference, so the message can be moved back out instead
    // of copied.
    user_ = std::move(std::get<ChatEvent::UserMessage>(event.value).message);
    user_json_ = std::move(written.json);
    return {};
  }

  Result<std::vector<json>> history() {
    const std::vector<ChatMessage> rows = TRY(load_messages(db_, in_.conversation_id));
    return build_api_messages(services_.client.conversations_dir(), db_, rows);
  }

  // One request and what its reply leads to; true when the loop asks again.
  Result<bool> request(std::vector<json> messages, const claude::StreamSink& stream_sink) {
    claude::ApiRequest api = claude::build_api_request(in_.request, in_.model, std::move(messages));
    claude::StreamResult result = claude::stream_message(services_.client, in_.api_key, api.body, api.betas,
                                                         claim_.cancel(), stream_sink);
    // The retry happens once: if the second answer is a refusal too, it goes on below as an
    // ordinary error.
    if (rejects_edited_thinking(result)) {
      log::warn(chat_text::kLogTarget, "{}", chat_text::kThinkingRetryLine);
      // The body holds the only copy of the messages; they are taken out,
      // stripped and put back.
      std::vector<json> stripped = std::move(api.body["messages"]).get<std::vector<json>>();
      claude::strip_thinking_blocks(stripped);
      api.body["messages"] = std::move(stripped);
      result = claude::stream_message(services_.client, in_.api_key, api.body, api.betas, claim_.cancel(),
                                      stream_sink);
    }
    claude::MessageReply& reply = result.reply;
    json content = json::array();
    // Null entries are left out, so neither the stored message nor the tool calls meet one.
    for (json& block : reply.content)
      if (!block.is_null()) content.push_back(std::move(block));
    // The reply's own model comes first, as a fallback may have answered in place of the one asked
    // for; the cost is computed from this name.
    const std::string model = reply.model.value_or(in_.request.model);
    std::optional<claude::ErrorInfo> info;
    if (result.error) {
      info = claude::error_info(*result.error);
      // A stop before any content arrived leaves nothing worth a row. Other errors are stored even
      // with empty content, so the failure stays with the conversation.
      if (result.error->is_cancelled() && content.empty()) return false;
    }
    std::optional<json> usage;
    if (!reply.usage.empty()) usage = reply.usage;
    // The reply is stored before its tools run, which puts its row ahead of the one with their
    // results.
    WrittenMessage stored = TRY(insert_written_message(
        db_, NewMessage{.conversation_id = in_.conversation_id,
                        .role = "assistant",
                        .content = content,
                        .model = model,
                        .stop_reason = reply.stop_reason,
                        .stop_details = reply.stop_details,
                        .usage = usage,
                        .complete = !result.error,
                        .error = info ? std::optional(stored_error(*info)) : std::nullopt}));
    // Each round overwrites the last reply, so the turn result carries the final one.
    assistant_ = send_message(stored);
    assistant_json_ = std::move(stored.json);
    if (usage) record(model, claude::parse_usage(*usage));

    if (result.error) {
      // A stop by the user keeps the partial reply but isn't reported as the turn's error.
      if (!result.error->is_cancelled()) error_ = std::move(info);
      return false;
    }
    if (!reply.stop_reason) return false;
    if (*reply.stop_reason == "tool_use") {
      // With a limit of 20, the 20th reply asking for tools still runs them; the 21st is stored,
      // sets the notice and ends the turn.
      if (++tool_rounds_ > kMaxToolRounds) {
        error_ = tool_rounds_notice();
        return false;
      }
      const std::vector<json> blocks(assistant_->content.begin(), assistant_->content.end());
      ToolBatchResult batch =
          execute_tool_calls(services_.tools, in_.conversation_id, blocks, reply.invalid_tool_inputs,
                             in_.sink, in_.tool_options, claim_.cancel());
      // The vector of blocks becomes one JSON array, stored under the user role, which is where
      // Claude's API takes tool results.
      const json results(std::move(batch.results));
      WrittenMessage stored_results = TRY(insert_written_message(
          db_, NewMessage{.conversation_id = in_.conversation_id, .role = "user", .content = results}));
      (void)send_message(stored_results);
      // The results are stored even after a stop, so the calls in the history have their answers;
      // only the next request is left out.
      return !batch.stopped;
    }
    // There is nothing to add for a paused reply: the next request sends it back as part of the
    // history and Claude goes on from it. This count is separate from the tool rounds, and both
    // run over the whole turn without being reset.
    if (*reply.stop_reason == "pause_turn") {
      if (++pauses_ > kMaxPauseContinuations) {
        error_ = pause_notice();
        return false;
      }
      return true;
    }
    return false;
  }

  // Sends the `message` event of a stored message without copying it: the
  // message is moved into the event and out again, and given back.
  ChatMessage send_message(WrittenMessage& written) {
    // Only the message is moved; written.json stays with the caller, which may still take it
    // afterwards.
    ChatEvent event{ChatEvent::Message{std::move(written.message), written.json}};
    in_.sink(event);
    return std::move(std::get<ChatEvent::Message>(event.value).message);
  }

  // The usage record of one reply; a failure to record it is ignored.
  void record(const std::string& model, const claude::Usage& counts) {
    // Counts that are all zero leave no usage record.
    if (counts.input_tokens + counts.output_tokens + counts.cache_write + counts.cache_read == 0) return;
    const std::optional<double> cost = claude::compute_cost_usd(model, counts);
    // The total stays empty until a reply has a known price. Costs of 0.02, unknown and 0.03 give
    // 0.05, while the unknown one is still recorded with its token counts.
    if (cost) cost_ = cost_.value_or(0.0) + *cost;
    (void)record_usage(db_, in_.conversation_id, model, counts, cost);
  }

  const TurnServices& services_;
  TurnInputs& in_;
  claude::ReplyClaim& claim_;
  Db& db_;
  std::optional<ChatMessage> user_;
  std::optional<ChatMessage> assistant_;
  std::shared_ptr<const std::string> user_json_;
  std::shared_ptr<const std::string> assistant_json_;
  // Each place that sets this also makes request return false, so an error is never followed by
  // another round.
  std::optional<claude::ErrorInfo> error_;
  std::optional<double> cost_;
  std::uint32_t tool_rounds_ = 0;
  std::uint32_t pauses_ = 0;
};

bool is_regenerate_point(const ChatMessage& message) {
  if (message.role != "user" || !message.content.is_array()) return false;
  // One block other than a tool result is enough: a tool result with a text counts, tool results
  // alone or an empty array don't. Blocks without a readable type count as something else.
  for (const json& block : message.content) {
    if (!block.is_object()) return true;
    const auto type = block.find("type");
    if (type == block.end() || !type->is_string() || type->get_ref<const std::string&>() != "tool_result")
      return true;
  }
  return false;
}

}  // namespace

void to_json(ojson& out, const TurnResult& result) {
  // turn_result_json writes these keys by hand in the same order, so a change here must be made
  // there too.
  out = ojson::object();
  out["conversation"] = conversation_json(result.conversation);
  out["userMessage"] = result.user_message ? ojson(*result.user_message) : ojson(nullptr);
  out["assistantMessage"] = result.assistant_message ? ojson(*result.assistant_message) : ojson(nullptr);
  out["error"] = error_info_json(result.error);
  out["costUsd"] = cost_usd_json(result.cost_usd);
}

std::string turn_result_json(const TurnResult& result) {
  auto message = [](std::string& out, const std::optional<ChatMessage>& m,
                    const std::shared_ptr<const std::string>& written) {
    if (!m)
      out += "null";
    else if (written)
      out += *written;
    else
      out += message_json_text(*m, content_json(m->content));
  };
  std::string out = "{\"conversation\":" + dump_json(conversation_json(result.conversation));
  // Room for both message texts at once, plus 256 bytes for the keys and small values, saves
  // regrowing the string; a longer rest still fits by growing.
  out.reserve(out.size() + (result.assistant_message_json ? result.assistant_message_json->size() : 0) +
              (result.user_message_json ? result.user_message_json->size() : 0) + 256);
  out += ",\"userMessage\":";
  message(out, result.user_message, result.user_message_json);
  out += ",\"assistantMessage\":";
  message(out, result.assistant_message, result.assistant_message_json);
  out += ",\"error\":" + dump_json(error_info_json(result.error));
  out += ",\"costUsd\":" + dump_json(cost_usd_json(result.cost_usd));
  out += '}';
  return out;
}

std::string title_from_text(std::string_view text, std::size_t attachments) {
  // Blank lines are passed over, so "\n  Hello  \n" gives "Hello". The attachment count matters
  // only when no line has any text.
  for (const std::string_view line : split(text, '\n')) {
    const std::string_view trimmed = trim_white_space(line);
    if (trimmed.empty()) continue;
    bool longer = false;
    std::string title(trimmed.substr(0, prefix_of_chars(trimmed, kTitleMaxChars, longer)));
    // The mark comes on top of the limit: a line of 61 characters gives 60 and the ellipsis.
    if (longer) title += "\u2026";
    return title;
  }
  return std::string(attachments > 0 ? chat_text::kAttachmentTitle : kNewChatTitle);
}

claude::StreamSink chat_stream_sink(ToolEventSink sink) {
  // The event is taken by value so that the visitor can move its texts out. The visitor refers to
  // the sink held in the closure and lasts only for this one visit.
  return [sink = std::move(sink)](claude::StreamEvent event) { std::visit(StreamToChat{sink}, event.value); };
}

Result<TurnResult> run_chat_turn(const TurnServices& services, TurnInputs inputs) {
  // The claim moves to a local, so the early returns below let it go; reset clears the moved-from
  // claim left in the inputs.
  std::optional<claude::ReplyClaim> claim = std::move(inputs.claim);
  inputs.claim.reset();
  const std::optional<Conversation> conversation =
      TRY(load_conversation(services.tools.db, inputs.conversation_id));
  if (!conversation) return fail(CoreError::not_found("conversation"));
  // Claimed only once the conversation is known to exist; a refused claim returns its error before
  // anything is stored.
  if (!claim) claim.emplace(TRY(services.tools.replies.claim(inputs.conversation_id)));
  Turn turn(services, inputs, *claim);
  Result<TurnResult> result = turn.run(*conversation);
  claim->release();
  return result;
}

std::optional<ChatMessage> find_regenerate_point(std::span<const ChatMessage> messages) {
  // Searching from the end skips the tool results that follow a question and finds the newest real
  // one. The message is copied out, so it doesn't depend on the span.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it)
    if (is_regenerate_point(*it)) return *it;
  return std::nullopt;
}

Result<ChatMessage> regenerate_point_or_error(std::span<const ChatMessage> messages) {
  std::optional<ChatMessage> point = find_regenerate_point(messages);
  if (!point) return fail(CoreError::plain(std::string(chat_text::kNothingToRegenerate)));
  return std::move(*point);
}

}  // namespace quib
