/*
 * Works through the tool_use blocks of a reply one after another and builds a tool_result for
 * each. A call is described for display, checked against the turn's options and the plugin's
 * schema, approved by the user where needed, then run as a file job on a worker or as a request
 * answered from outside through the pending-request registry. Progress goes out through the event
 * sink while the calling thread blocks, so this is blocking work. The first stop or failure is
 * remembered for the batch, and later calls are answered without running, so no call goes
 * unanswered.
 */
#include "chat/tool_execution.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/utf8.hpp"
#include "chat/my_files_tools.hpp"
#include "store/activity.hpp"

namespace quib {

namespace text = tool_text;
using json = nlohmann::json;

namespace {

constexpr std::size_t kDetailChars = 300;
constexpr std::size_t kPreviewChars = 600;
constexpr std::size_t kReasonChars = 500;
constexpr std::size_t kStepResultChars = 400;
constexpr std::size_t kPluginErrorChars = 2'000;
// Unlike the limits above, which count characters, this one counts bytes and is applied by
// cut_bytes.
constexpr std::size_t kPluginAnswerBytes = 100'000;

bool is_my_files_tool(std::string_view name) {
  return name == "list_my_files" || name == "read_my_file" || name == "search_my_files" ||
         name == "save_to_my_files";
}

// Gives an empty string for a non-object, a missing key and a non-string value alike, so malformed
// input can be described without throwing.
std::string string_member(const json& value, const char* key) {
  if (!value.is_object()) return {};
  const auto found = value.find(key);
  return found != value.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The replace handler turns invalid UTF-8 into the replacement character; the default handler
// would throw from dump.
std::string compact(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The first `limit` characters, and "…" when there were more.
std::string shortened(std::string_view value, std::size_t limit) {
  const std::string_view head = tool_chars::first(value, limit);
  return head.size() < value.size() ? std::string(head) + "…" : std::string(value);
}

std::string trim_slashes(std::string_view value) {
  while (value.starts_with('/')) value.remove_prefix(1);
  while (value.ends_with('/')) value.remove_suffix(1);
  return std::string(value);
}

// The text cut at the last character boundary at or before `limit` bytes.
std::string_view cut_bytes(std::string_view value, std::size_t limit) {
  // This test also keeps value[at] below in range. With "aé" (bytes 61 C3 A9) and limit 2, byte 2
  // is the continuation A9, so at steps back to 1, where C3 starts a character, and "a" is kept.
  if (value.size() <= limit) return value;
  std::size_t at = limit;
  while (at > 0 && (static_cast<unsigned char>(value[at]) & 0xC0) == 0x80) --at;
  return value.substr(0, at);
}

// One tool_use block with the texts shown for it. scope is the key under which an approval is
// remembered. plugin points into options.plugin_tools, so that vector must stay unchanged while
// the call is in use.
struct ToolCall {
  std::string id;
  std::string name;
  json input;
  std::optional<json> toolset_name;
  std::string title;
  std::string detail;
  std::string scope;
  std::optional<std::string> preview;
  const PluginTool* plugin = nullptr;
};

// Checks nothing and runs even for calls that will be skipped, so their step events still have a
// title. The file tool names are matched first, so a plugin tool with the same api_name would
// never be picked.
ToolCall describe(const json& block, const TurnToolOptions& options) {
  ToolCall call;
  call.id = string_member(block, "id");
  call.name = string_member(block, "name");
  const auto input = block.find("input");
  call.input = input != block.end() ? *input : json::object();
  if (const auto toolset = block.find("toolset_name"); toolset != block.end()) call.toolset_name = *toolset;

  const json& in = call.input;
  if (call.name == "read_my_file") {
    call.title = "Read a file";
    call.detail = "My files/" + string_member(in, "path");
    call.scope = "files.read";
  } else if (call.name == "list_my_files") {
    call.title = "List files";
    // A missing folder gives "My files/", which the loop below trims to "My files"; "a/b/" gives
    // "My files/a/b".
    call.detail = "My files/" + string_member(in, "folder");
    while (call.detail.ends_with('/')) call.detail.pop_back();
    call.scope = "files.read";
  } else if (call.name == "search_my_files") {
    call.title = "Search file names";
    call.detail = fmt::format("“{}” in My files", string_member(in, "query"));
    call.scope = "files.read";
  } else if (call.name == "save_to_my_files") {
    const std::string folder = string_member(in, "folder");
    const std::string content = string_member(in, "content");
    call.title = "Save a file";
    // A folder that is missing or only white space shows the default folder, and outer slashes are
    // dropped: "/a/b/" with name "n.txt" shows as "My files/a/b/n.txt". The size is that of the
    // whole content in bytes, while the preview is shortened.
    call.detail =
        fmt::format("My files/{}/{} ({})",
                    trim_slashes(trim_white_space(folder).empty() ? my_files_text::kDefaultSaveFolder
                                                                  : std::string_view(folder)),
                    string_member(in, "name"), size_label(content.size()));
    call.scope = "files.write";
    call.preview = shortened(content, kPreviewChars);
  } else {
    const auto& tools = options.plugin_tools;
    const auto found = std::find_if(tools.begin(), tools.end(),
                                    [&](const PluginTool& tool) { return tool.api_name == call.name; });
    if (found != tools.end()) {
      call.plugin = &*found;
      call.title = fmt::format("{} › {}", found->plugin_name, found->tool_name);
      call.detail = shortened(compact(in), kDetailChars);
      // The scope names the plugin, not the tool, so an approval remembered for one of its tools
      // covers its other tools in that conversation.
      call.scope = "plugin:" + found->plugin_id;
    } else {
      // An unknown name keeps an empty scope; refusal() turns it away before the scope is looked
      // up.
      call.title = call.name;
    }
  }
  return call;
}

// What a call that ran gave: content blocks, or an error text.
using CallOutcome = ToolOutcome<std::vector<json>>;

// State for one pass over the blocks. It holds references and a view, so everything passed to the
// constructor must outlive it. stopped_ and declined_ only ever go from false to true, and either
// one keeps later calls from running.
class Batch {
 public:
  Batch(const ToolServices& services, std::string_view conversation_id,
        const std::vector<std::string>& invalid_tool_inputs, const ToolEventSink& sink,
        const TurnToolOptions& options, const claude::CancelReceiver& cancel)
      : services_(services),
        conversation_id_(conversation_id),
        invalid_(invalid_tool_inputs),
        sink_(sink),
        options_(options),
        cancel_(cancel) {}

  void handle(const json& block);

  // Moves the results out, so call it once, after the last block. Asking cancel_ again catches a
  // stop that arrived during or after the last call.
  ToolBatchResult finish() {
    result_.stopped = stopped_ || cancel_.stopped();
    return std::move(result_);
  }

 private:
  void step(const ToolCall& call, std::string_view status, std::optional<std::string> result) {
    sink_(ChatEvent{ChatEvent::ToolStep{call.id, call.name, call.title, call.detail, std::string(status),
                                        std::move(result)}});
  }

  // content is either a plain string or an array of content blocks. is_error is written only when
  // true, and a toolset_name found on the call is copied back unchanged.
  void answer(const ToolCall& call, json content, bool is_error) {
    json block{{"type", "tool_result"}, {"tool_use_id", call.id}, {"content", std::move(content)}};
    if (is_error) block["is_error"] = true;
    if (call.toolset_name) block["toolset_name"] = *call.toolset_name;
    result_.results.push_back(std::move(block));
  }

  // Used for calls the user denied and calls that ran; skipped and refused calls leave no entry.
  void log(const ToolCall& call, const std::string& detail, std::string_view outcome) {
    // The entry is a record of the work, not part of it.
    (void)log_claude_action(services_.db, conversation_id_, "chat." + call.name, detail, outcome,
                            std::nullopt);
  }

  // Leaves the flags alone; callers set stopped_ themselves.
  void skip(const ToolCall& call) {
    answer(call, json(std::string(text::kStopped)), true);
    step(call, "skipped", std::nullopt);
  }

  // message is copied into the answer first and moved into the step afterwards; the other order
  // would answer with an emptied string.
  void refuse(const ToolCall& call, std::string message) {
    answer(call, json(message), true);
    step(call, "failed", std::move(message));
    declined_ = true;
  }

  std::optional<std::string> refusal(const ToolCall& call) const;
  // Asks the user; true when the call may run. A call that may not is
  // answered here.
  bool approved(const ToolCall& call);
  void run(const ToolCall& call);
  CallOutcome run_my_files(const ToolCall& call);
  CallOutcome run_plugin(const ToolCall& call);

  const ToolServices& services_;
  std::string_view conversation_id_;
  const std::vector<std::string>& invalid_;
  const ToolEventSink& sink_;
  const TurnToolOptions& options_;
  const claude::CancelReceiver& cancel_;
  ToolBatchResult result_;
  bool stopped_ = false;
  bool declined_ = false;
};

// Every path answers the call exactly once: here, in skip or refuse, in approved when it returns
// false, or in run. The order matters: the batch flags come first, then the checks that need no
// user, then the question, then the work.
void Batch::handle(const json& block) {
  const ToolCall call = describe(block, options_);

  if (stopped_) return skip(call);
  if (declined_) {
    // A stop after an earlier failure takes over, so this call and the rest are answered as
    // stopped rather than as held back by the failure.
    if (cancel_.stopped()) {
      stopped_ = true;
      return skip(call);
    }
    answer(call, json(std::string(text::kEarlierFailed)), true);
    step(call, "skipped", std::nullopt);
    return;
  }
  if (cancel_.stopped()) {
    stopped_ = true;
    return skip(call);
  }

  // Ids listed here had input that was not valid JSON, so this comes before refusal(), which would
  // check call.input against a schema.
  if (std::find(invalid_.begin(), invalid_.end(), call.id) != invalid_.end()) {
    answer(call, json(std::string(text::kInvalidJson)), true);
    step(call, "failed", std::string(text::kGarbledStep));
    declined_ = true;
    return;
  }

  if (auto message = refusal(call)) return refuse(call, std::move(*message));
  if (!approved(call)) return;
  run(call);
}

std::optional<std::string> Batch::refusal(const ToolCall& call) const {
  // Saving depends on save_files, the other three file tools on read_files. A file tool name that
  // carries a toolset_name does not count as one and falls to the next check.
  if (is_my_files_tool(call.name) && !call.toolset_name) {
    const bool on = call.name == "save_to_my_files" ? options_.save_files : options_.read_files;
    if (!on) return std::string(text::kTurnedOff);
    return std::nullopt;
  }
  if (call.toolset_name) return std::string(text::kComputerOnly);
  if (!call.plugin) {
    return std::string(call.name.find("__") != std::string::npos ? text::kVanished : text::kComputerOnly);
  }
  // Checking the schema before approval spares the user a question about a call that could not
  // run.
  if (auto invalid = validate_tool_input(call.plugin->input_schema, call.input))
    return fmt::format(fmt::runtime(text::kInvalidInput), *invalid);
  return std::nullopt;
}

bool Batch::approved(const ToolCall& call) {
  // Only reading can skip the question through ask_files; saving and plugin calls need an answer
  // or a remembered approval.
  if (call.scope == "files.read" && !options_.ask_files) return true;
  if (services_.requests.is_approval_remembered(conversation_id_, call.scope)) return true;

  step(call, "waiting", std::nullopt);
  const std::string request_id = services_.requests.new_request_id("tool");
  // The slot is registered before the event goes out, so an answer that comes at once has
  // somewhere to land.
  AnswerSlot slot = services_.requests.register_pending_request(request_id);
  sink_(ChatEvent{ChatEvent::ToolApproval{request_id, call.id, call.title, call.detail, call.preview, true}});
  const AwaitOutcome outcome =
      services_.requests.await_answer(request_id, slot, cancel_, kApprovalTimeLimit, services_.clock);
  sink_(ChatEvent{ChatEvent::ApprovalDone{request_id}});

  // "stop" stays in place when the wait ends without an answer, by time limit or by cancellation.
  // An answer without a readable decision becomes "deny", and an unknown decision string ends as a
  // denial below, so only "allow" and "allow_chat" let the call run.
  std::string decision = "stop";
  json reply;
  if (const auto* answered = std::get_if<AwaitOutcome::Answer>(&outcome.value)) {
    reply = answered->value;
    const auto found = reply.is_object() ? reply.find("decision") : reply.end();
    decision =
        reply.is_object() && found != reply.end() && found->is_string() ? found->get<std::string>() : "deny";
  }

  if (decision == "allow") return true;
  if (decision == "allow_chat") {
    // Remembered by scope: allowing one "files.read" call also lets later list, read and search
    // calls in this conversation pass without a question.
    services_.requests.remember_approval(conversation_id_, call.scope);
    return true;
  }
  if (decision == "stop") {
    // Stopping here cancels the conversation's whole reply, not just this call. stopped_ is set as
    // well, so the rest of the batch is skipped without depending on cancel_.
    services_.replies.cancel(conversation_id_);
    skip(call);
    stopped_ = true;
    return false;
  }

  // Trimming comes before cutting, so outer white space does not use up the 500 characters. The
  // copy into a string must happen in this statement, while the temporary the view points into
  // still exists.
  const std::string reason(tool_chars::first(trim_white_space(string_member(reply, "reason")), kReasonChars));
  const std::string said =
      reason.empty() ? std::string() : fmt::format(fmt::runtime(text::kTheySaid), reason);
  answer(call, json(fmt::format(fmt::runtime(text::kDeclined), said)), true);
  log(call, fmt::format("{} — {}", call.title, call.detail), "denied");
  step(call, "denied", reason.empty() ? std::nullopt : std::optional<std::string>(reason));
  declined_ = true;
  return false;
}

// Expects a call that passed refusal() and approved(), so one without a plugin is a file tool.
void Batch::run(const ToolCall& call) {
  step(call, "running", std::nullopt);
  CallOutcome outcome = call.plugin ? run_plugin(call) : run_my_files(call);
  const std::string done_detail = fmt::format("{} — {}", call.title, call.detail);

  if (outcome) {
    log(call, done_detail, "ok");
    // The step shows only the first text block, cut to 400 characters, or nothing if there is
    // none; the answer carries all blocks in full. It is copied before the outcome is moved into
    // the answer.
    std::optional<std::string> shown;
    for (const json& block : *outcome) {
      const auto found = block.is_object() ? block.find("text") : block.end();
      if (block.is_object() && found != block.end() && found->is_string()) {
        shown = std::string(tool_chars::first(found->get_ref<const std::string&>(), kStepResultChars));
        break;
      }
    }
    step(call, "done", std::move(shown));
    answer(call, json(std::move(*outcome)), false);
    return;
  }

  const std::string& error = outcome.error();
  log(call, fmt::format("{} — {}", done_detail, error), "failed");
  step(call, "failed", error);
  answer(call, json(error), true);
  // The error text itself is the signal: run_plugin returns exactly kStopped for a cancelled wait,
  // and any other text counts as a failure. Rewording it in one place only would turn stops into
  // failures.
  if (error == text::kStopped)
    stopped_ = true;
  else
    declined_ = true;
}

// Hands the work to the task runner and blocks until an outcome is set. cancel_ is not consulted
// during the wait, so a save is not abandoned halfway.
CallOutcome Batch::run_my_files(const ToolCall& call) {
  // The work always completes once it has started; the turn waits for it.
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<CallOutcome> outcome;

    void set(CallOutcome value) {
      std::lock_guard lock(mutex);
      // The first outcome wins, so a later report cannot replace the tool's own result.
      if (!outcome) outcome = std::move(value);
      cv.notify_all();
    }
  };
  // Shared ownership is needed because this function may return as soon as the outcome is set,
  // while the callbacks still hold and use the mutex and condition variable.
  const auto shared = std::make_shared<Shared>();
  const auto crashed = [](std::string_view what) {
    return CallOutcome(std::unexpected(fmt::format(fmt::runtime(text::kCrashed), what)));
  };
  services_.tasks.run_blocking<bool>(
      [shared, crashed, folder = options_.my_files, name = call.name, input = call.input]() -> Result<bool> {
        // Exceptions are turned into an outcome here; without one the waiting thread would never
        // wake.
        try {
          shared->set(execute_my_files_tool(folder, name, input));
        } catch (const std::exception& e) {
          shared->set(crashed(e.what()));
        } catch (...) {
          shared->set(crashed("unknown exception"));
        }
        return true;
      },
      // Only a body that never ran leaves this to say so.
      [shared, crashed](std::expected<bool, std::string> done) {
        if (!done) shared->set(crashed(done.error()));
      });
  std::unique_lock lock(shared->mutex);
  // The predicate covers work that finished before the wait began as well as spurious wake-ups.
  shared->cv.wait(lock, [&] { return shared->outcome.has_value(); });
  return std::move(*shared->outcome);
}

// The plugin does not run here: an event carries the call out, and the reply comes back through
// the request registry under request_id, as with approvals.
CallOutcome Batch::run_plugin(const ToolCall& call) {
  const PluginTool& tool = *call.plugin;
  const std::string request_id = services_.requests.new_request_id("plugin");
  AnswerSlot slot = services_.requests.register_pending_request(request_id);
  sink_(ChatEvent{ChatEvent::PluginCall{request_id, tool.plugin_id, tool.tool_name, call.input}});
  AwaitOutcome outcome =
      services_.requests.await_answer(request_id, slot, cancel_, kPluginTimeLimit, services_.clock);

  // A silent plugin is an ordinary failure, so later calls are held back, while a cancelled wait
  // returns kStopped and stops the batch.
  if (std::holds_alternative<AwaitOutcome::TimedOut>(outcome.value))
    return std::unexpected(
        fmt::format(fmt::runtime(text::kPluginSilent), tool.plugin_name, kPluginTimeLimit.count()));
  if (std::holds_alternative<AwaitOutcome::Stopped>(outcome.value))
    return std::unexpected(std::string(text::kStopped));

  const json& reply = std::get<AwaitOutcome::Answer>(outcome.value).value;
  const auto ok = reply.is_object() ? reply.find("ok") : reply.end();
  // Only a boolean true counts as success; a missing ok, 1 or "true" is treated as an error reply.
  if (reply.is_object() && ok != reply.end() && ok->is_boolean() && ok->get<bool>()) {
    const auto result = reply.find("result");
    std::string answer_text;
    // A string is passed on as it is and other values as compact JSON, so the result {"n": 1}
    // becomes the text {"n":1}. No result, or null, gives the fixed done text.
    if (result == reply.end() || result->is_null())
      answer_text = text::kPluginDone;
    else if (result->is_string())
      answer_text = result->get<std::string>();
    else
      answer_text = compact(*result);
    // The notice is added after the cut, so the final text can be longer than the limit by the
    // length of the notice.
    if (answer_text.size() > kPluginAnswerBytes)
      answer_text = std::string(cut_bytes(answer_text, kPluginAnswerBytes)) + std::string(text::kPluginCut);
    return std::vector<json>{json{{"type", "text"}, {"text", std::move(answer_text)}}};
  }
  const auto error = reply.is_object() ? reply.find("error") : reply.end();
  const std::string message = reply.is_object() && error != reply.end() && error->is_string()
                                  ? error->get<std::string>()
                                  : std::string(text::kPluginError);
  return std::unexpected(std::string(tool_chars::first(message, kPluginErrorChars)));
}

bool matches_type(const json& value, std::string_view type) {
  if (type == "null") return value.is_null();
  if (type == "array") return value.is_array();
  if (type == "string") return value.is_string();
  if (type == "number") return value.is_number();
  if (type == "object") return value.is_object();
  if (type == "boolean") return value.is_boolean();
  // Decided by how the number is stored: 1 passes, while 1.0 is parsed as floating point and fails
  // "integer" though it passes "number".
  if (type == "integer") return value.is_number_integer();
  // A type name not listed above accepts any value, so an unfamiliar schema does not block a call.
  return true;
}

}  // namespace

ToolBatchResult execute_tool_calls(const ToolServices& services, std::string_view conversation_id,
                                   const std::vector<json>& content,
                                   const std::vector<std::string>& invalid_tool_inputs,
                                   const ToolEventSink& sink, const TurnToolOptions& options,
                                   const claude::CancelReceiver& cancel) {
  Batch batch(services, conversation_id, invalid_tool_inputs, sink, options, cancel);
  // Text and other block types are passed over without a result, so results follow the order of
  // the tool_use blocks alone.
  for (const json& block : content) {
    if (!block.is_object()) continue;
    const auto type = block.find("type");
    if (type == block.end() || !type->is_string() || type->get_ref<const std::string&>() != "tool_use")
      continue;
    batch.handle(block);
  }
  return batch.finish();
}

// Returns the first problem found, or none. It covers required fields, the types of top-level
// fields and undeclared fields; nested schemas, enums and ranges are not looked at. A schema that
// is not an object accepts any object.
std::optional<std::string> validate_tool_input(const json& schema, const json& input) {
  if (!input.is_object()) return "the input must be a JSON object";
  if (!schema.is_object()) return std::nullopt;
  if (const auto required = schema.find("required"); required != schema.end() && required->is_array()) {
    for (const json& name : *required) {
      // Only presence counts here: a required field holding null passes this test and is left to
      // the type check below.
      if (name.is_string() && !input.contains(name.get_ref<const std::string&>()))
        return fmt::format("missing required field “{}”", name.get_ref<const std::string&>());
    }
  }
  const auto properties = schema.find("properties");
  if (properties == schema.end() || !properties->is_object()) return std::nullopt;
  const auto additional = schema.find("additionalProperties");
  // Only a literal false closes the object; additionalProperties given as a schema leaves it open.
  const bool closed = additional != schema.end() && additional->is_boolean() && !additional->get<bool>();
  // A json object keeps its members in byte order of their names.
  for (const auto& [name, value] : input.items()) {
    const auto declared = properties->find(name);
    if (declared != properties->end() && declared->is_object()) {
      const auto type = declared->find("type");
      if (type != declared->end() && type->is_string()) {
        if (!matches_type(value, type->get_ref<const std::string&>()))
          return fmt::format("field “{}” must be a {}", name, type->get_ref<const std::string&>());
        continue;
      }
    }
    // Reached by fields with no single declared type. A declared one passes, for example with type
    // ["string", "null"]; an undeclared one is refused only when the object is closed.
    if (closed && declared == properties->end()) return fmt::format("unexpected field “{}”", name);
  }
  return std::nullopt;
}

}  // namespace quib
