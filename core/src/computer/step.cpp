/*
 * Turns one tool_use block into a described step and carries it through to its tool_result. The
 * description sets the risk category, which, with the settings and the trust given so far, decides
 * whether the user is asked. StepRun then goes through earlier stops and failures, garbled input,
 * pause, question and execution in that order, and each exit yields a result block. StepFlags is
 * shared between steps, so a stop, denial or failure in one makes the following ones skip while
 * the flag is set.
 */
#include "computer/step.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <limits>

#include "base/utf8.hpp"
#include "chat/attachments.hpp"
#include "computer/connection.hpp"
#include "computer/imaging.hpp"
#include "computer/keys.hpp"
#include "computer/x11.hpp"
#include "store/activity.hpp"

namespace quib {
namespace {

using nlohmann::json;

std::optional<std::string> text_member(const json& input, std::string_view key) {
  if (!input.is_object()) return std::nullopt;
  const auto it = input.find(key);
  if (it == input.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The pointer refers into `input` and is valid only as long as that object is.
const json* member(const json& input, std::string_view key) {
  if (!input.is_object()) return nullptr;
  const auto it = input.find(key);
  return it == input.end() ? nullptr : &*it;
}

std::string holding(const json& input) {
  const auto text = text_member(input, "text");
  return text && !text->empty() ? " holding " + *text : std::string();
}

std::string point_of(const json& input, std::string_view key) {
  return or_question_mark(format_point(read_point(input, key)));
}

// Shows the number in the form it was sent, 2 as "2" and 2.5 as "2.5". A missing or non-numeric
// duration is shown as "1".
std::string duration_of(const json& input) {
  const json* value = member(input, "duration");
  if (!value || !value->is_number()) return "1";
  if (value->is_number_unsigned()) return std::to_string(value->get<std::uint64_t>());
  if (value->is_number_integer()) return std::to_string(value->get<std::int64_t>());
  return fmt::format("{}", value->get<double>());
}

// Only integers that fit a signed 64-bit value are shown; a missing amount, 5.0 or a larger number
// reads as "3". The unsigned case is tested separately because the JSON library stores
// non-negative parsed integers that way.
std::string scroll_amount_of(const json& input) {
  const json* value = member(input, "scroll_amount");
  if (!value || !value->is_number_integer()) return "3";
  if (value->is_number_unsigned()) {
    const auto n = value->get<std::uint64_t>();
    return n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? "3" : std::to_string(n);
  }
  return std::to_string(value->get<std::int64_t>());
}

// A repeat of 3 gives " ×3". For 1, 0, negative or non-integer values nothing is added.
std::string repeat_suffix(const json& input) {
  const json* value = member(input, "repeat");
  if (!value || !value->is_number_integer()) return "";
  if (value->is_number_unsigned()) {
    const auto n = value->get<std::uint64_t>();
    return n > 1 ? fmt::format(" ×{}", n) : "";
  }
  const auto n = value->get<std::int64_t>();
  return n > 1 ? fmt::format(" ×{}", n) : "";
}

// Key combinations that end the session or close a window are flagged.
void classify_keys(std::string_view text, StepDescription& step) {
  // Spaces and tabs are dropped and ASCII letters lowered before comparing, so "Ctrl + Alt + F1"
  // matches "ctrl+alt+f1".
  std::string compact;
  for (char c : text) {
    if (c == ' ' || c == '\t') continue;
    compact += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  constexpr std::array<std::string_view, 7> kSession = {
      "ctrl+alt+delete", "ctrl+alt+backspace", "ctrl+alt+del", "super+l",
      "ctrl+alt+f1",     "ctrl+alt+f2",        "ctrl+alt+f3"};
  constexpr std::array<std::string_view, 5> kClosing = {"alt+f4", "ctrl+q", "ctrl+w", "ctrl+shift+w",
                                                        "super+q"};
  // The starting category, which closing combinations keep: they gain a warning but can still run
  // under trust given for the task. Only the session combinations are raised to Consequential,
  // which is asked about every time.
  step.category = RiskCategory::Interact;
  for (std::string_view combination : kSession)
    if (compact == combination) {
      step.category = RiskCategory::Consequential;
      step.warning = "This key combination can lock or end your session.";
      return;
    }
  for (std::string_view combination : kClosing)
    if (compact == combination) {
      step.warning = "This closes a window or app — unsaved work could be lost.";
      return;
    }
}

}  // namespace

StepDescription describe_computer_step(std::string_view name, const json& input) {
  StepDescription step;
  // This helper and the next fill the shared `step` and return a copy, so a caller may also ignore
  // the result and go on changing `step`.
  const auto observe = [&](std::string summary) {
    step.summary = std::move(summary);
    step.category = RiskCategory::Observe;
    return step;
  };
  const auto interact = [&](std::string summary) {
    step.summary = std::move(summary);
    step.category = RiskCategory::Interact;
    return step;
  };
  if (name == "screenshot") return observe("Look at the screen");
  if (name == "zoom") return observe("Zoom in on part of the screen");
  if (name == "wait") return observe(fmt::format("Wait {} s", duration_of(input)));
  if (name == "read_ui") return observe("Read the buttons and fields of the active window");
  if (name == "cursor_position") return observe("Check where the pointer is");
  if (name == "list_windows") return observe("List the open windows");
  struct Click {
    std::string_view name, verb;
  };
  constexpr Click kClicks[] = {{"left_click", "Click"},
                               {"right_click", "Right-click"},
                               {"middle_click", "Middle-click"},
                               {"double_click", "Double-click"},
                               {"triple_click", "Triple-click"}};
  for (const Click& click : kClicks)
    if (name == click.name)
      return interact(fmt::format("{}{}{}", click.verb, point_suffix(input), holding(input)));
  if (name == "mouse_move") return interact("Move the pointer" + point_suffix(input));
  if (name == "left_click_drag")
    return interact(fmt::format("Drag from {} to {}{}", point_of(input, "start_coordinate"),
                                point_of(input, "coordinate"), holding(input)));
  if (name == "left_mouse_down") return interact("Press and hold the left button");
  if (name == "left_mouse_up") return interact("Release the left button");
  if (name == "scroll")
    return interact(fmt::format("Scroll {} {}×{}{}", text_member(input, "scroll_direction").value_or("down"),
                                scroll_amount_of(input), point_suffix(input), holding(input)));
  if (name == "type") {
    const std::string text = text_member(input, "text").value_or("");
    // Only the summary is shortened to 80 characters. The risk check below gets the whole text, so
    // a command further along still counts.
    interact(fmt::format("Type “{}”", shorten_for_display(text, 80)));
    if (is_consequential_command(text)) {
      step.category = RiskCategory::Consequential;
      step.warning =
          "This looks like a command that could delete files, change the system or ask for admin rights.";
    }
    return step;
  }
  if (name == "key" || name == "hold_key") {
    const std::string text = text_member(input, "text").value_or("");
    step.summary = name == "key" ? fmt::format("Press {}{}", text, repeat_suffix(input))
                                 : fmt::format("Hold {} for {} s", text, duration_of(input));
    classify_keys(text, step);
    return step;
  }
  if (name == "focus_window")
    return interact(fmt::format("Switch to window {}", text_member(input, "window_id").value_or("?")));
  if (name == "open_application")
    return interact(fmt::format("Open “{}”", text_member(input, "name").value_or("?")));
  if (name == "run_command") {
    // A shell command is Consequential whatever it contains, so it is asked about each time; the
    // warning carries the reason Claude gave, or a default.
    step.summary =
        "Run in a terminal: " + shorten_for_display(text_member(input, "command").value_or(""), 200);
    step.category = RiskCategory::Consequential;
    step.warning = reason_or_default(claude_says(text_member(input, "reason")));
    return step;
  }
  // Names that match nothing above land here as Consequential, so a new action needs its own
  // branch before it can run without a question.
  step.summary = fmt::format("Unknown action “{}”", name);
  step.category = RiskCategory::Consequential;
  step.warning = "QuibOS doesn't know this action.";
  return step;
}

namespace {

// Selects the actions whose approval question can carry a picture of the target; see
// approval_thumb.
bool is_pointer_or_keyboard_action(std::string_view name) {
  constexpr std::string_view kNames[] = {
      "left_click", "right_click",     "middle_click",  "double_click", "triple_click", "left_click_drag",
      "mouse_move", "left_mouse_down", "left_mouse_up", "scroll",       "type",         "key",
      "hold_key"};
  for (std::string_view known : kNames)
    if (name == known) return true;
  return false;
}

// The first `max` characters of the text.
std::string first_characters(std::string_view text, std::size_t max) {
  // Counts UTF-8 characters, not bytes: each round takes one byte and the continuation bytes after
  // it. With a limit of 2, "añb" gives the three bytes of "añ", so a character is never split in
  // valid text.
  std::size_t count = 0, i = 0;
  while (i < text.size() && count < max) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  return std::string(text.substr(0, i));
}

// The parsed block together with its description. `toolset` is kept as raw JSON so that it can be
// echoed in the result unchanged.
struct Step {
  std::string id, name;
  json input;
  std::optional<json> toolset;
  StepDescription description;
};

// Runs one step, once. It holds references to the context, services and flags, so those must
// outlive it, and changes to the flags reach the caller's later steps.
class StepRun {
 public:
  StepRun(ComputerContext& context, StepServices& services, StepFlags& flags, Step step)
      : context_(context), services_(services), flags_(flags), step_(std::move(step)) {}

  json run() {
    // Stop is tested before failure, so when both are set the result carries the stop text.
    // Neither path runs the action or writes to the activity log.
    if (flags_.stopped) return stopped_result();
    if (flags_.failed) return skipped(std::string(kEarlierFailureText));
    for (const std::string& id : services_.invalid_input_ids)
      if (id == step_.id) {
        send_step(StepStatus::Failed, "Claude's request was garbled; nothing was done.");
        // Actions later in the reply may depend on this one, so they are skipped too.
        flags_.failed = true;
        return error_result(
            "INVALID_JSON: this action's input wasn't a valid JSON object, so nothing was done. Send it "
            "again.");
      }
    // The pause comes before the question and the action, so nothing is asked or done while the
    // user has the pointer.
    if (!pause_and_stop_check()) return stop_now();
    if (needs_question()) {
      const std::optional<ApprovalAnswer> answer = ask();
      // No answer means a stop or that nobody could answer; both are handled like an explicit
      // Stop, which cancels the whole task and not just this step.
      if (!answer || answer->decision == ApprovalDecision::Stop) {
        if (services_.cancel_task) services_.cancel_task();
        return stop_now();
      }
      // Trust is recorded only from an Interact step. The same answer to a Consequential step
      // permits that one action and nothing later.
      if (answer->decision == ApprovalDecision::AllowTask &&
          step_.description.category == RiskCategory::Interact)
        flags_.trusted_for_task = true;
      if (answer->decision == ApprovalDecision::Deny) return denied(answer->reason);
    }
    return execute();
  }

 private:
  bool stop_requested() const { return context_.stop->load(); }

  void send(ComputerEvent event) {
    if (services_.events) services_.events(std::move(event));
  }
  void send_state() { send(task_state_event(services_.agent)); }
  void send_step(StepStatus status, std::optional<std::string> detail = std::nullopt,
                 std::optional<std::string> thumb = std::nullopt) {
    send(ComputerEvent{ComputerEvent::Step{step_.id, step_.name, step_.description.summary,
                                           step_.description.category, status, std::move(detail),
                                           std::move(thumb)}});
  }
  void log(std::string_view detail, std::string_view outcome, std::optional<std::string_view> thumb) {
    (void)log_claude_action(services_.db, context_.conversation_id, "computer." + step_.name, detail, outcome,
                            thumb);
  }

  json error_result(std::string text) {
    return build_tool_result(step_.id, step_.toolset, json(std::move(text)), true);
  }
  // Skipped actions still get an error result, so each tool_use block handled here is answered.
  json skipped(std::string text) {
    send_step(StepStatus::Skipped);
    return error_result(std::move(text));
  }
  json stopped_result() { return skipped(std::string(kStoppedText)); }
  json stop_now() {
    flags_.stopped = true;
    return stopped_result();
  }

  // False when the task was stopped.
  bool pause_and_stop_check() {
    // Without a task control there is nothing to pause, and only the stop flag counts.
    const std::shared_ptr<TaskControl> control = services_.agent.task_control();
    if (!control) return !stop_requested();
    if (context_.settings.pause_on_user_input &&
        backend_capabilities(*context_.connection).pointer_position) {
      std::optional<std::pair<std::int32_t, std::int32_t>> now;
      if (X11Backend* x11 = context_.connection->x11()) now = query_pointer(*x11);
      // More than 12 on either axis counts as the user's hand: from (100, 100), a pointer at (112,
      // 100) is ignored and one at (113, 100) pauses. The check needs an earlier position and an
      // X11 back end to ask.
      if (now && context_.last_pointer &&
          (std::abs(now->first - context_.last_pointer->first) > 12 ||
           std::abs(now->second - context_.last_pointer->second) > 12)) {
        control->set_paused(true);
        set_computer_task_state(services_.agent, ComputerTaskState::Paused,
                                "You moved the mouse, so Claude paused. Resume when you're ready.");
        send_state();
        // Forgetting the old position keeps the next check from pausing again over the same
        // movement after the user resumes.
        context_.last_pointer.reset();
      }
    }
    if (!control->wait_while_paused([this] { return stop_requested(); })) return false;
    // Reached once the wait is over, so a state still marked Paused is out of date and is put back
    // to Running.
    if (services_.agent.status().state == ComputerTaskState::Paused) {
      set_computer_task_state(services_.agent, ComputerTaskState::Running);
      send_state();
    }
    return !stop_requested();
  }

  bool needs_question() const {
    const ComputerSettings& settings = context_.settings;
    switch (step_.description.category) {
      case RiskCategory::Observe:
        return settings.observe_ask;
      case RiskCategory::Interact:
        // Interact steps go unasked only when the setting allows it and the user has already given
        // trust in this task.
        return !(settings.interact_once_per_task && flags_.trusted_for_task);
      case RiskCategory::Consequential:
        return true;
    }
    return true;
  }

  std::optional<std::string> approval_thumb() const {
    if (!is_pointer_or_keyboard_action(step_.name) || !context_.last_screenshot) return std::nullopt;
    std::optional<Point32> point;
    // The first readable point wins, so a drag is marked at its end and falls back to its start.
    // With no point the thumbnail is still attempted, unmarked.
    for (const char* key : {"coordinate", "start_coordinate"}) {
      const PointOrError read = action_point(context_, step_.input, key);
      if (const auto* p = std::get_if<Point32>(&read)) {
        point = *p;
        break;
      }
    }
    const auto jpeg = make_action_thumbnail(context_.last_screenshot.get(), point);
    if (!jpeg) return std::nullopt;
    return jpeg_data_url(*jpeg);
  }

  // None when the task was stopped or nothing can answer.
  std::optional<ApprovalAnswer> ask() {
    send_step(StepStatus::Waiting);
    const std::string request_id = "ask" + std::to_string(services_.agent.next_approval());
    // The last member is true only where an AllowTask answer would have an effect: an Interact
    // step with the once-per-task setting on.
    PendingApproval approval{
        request_id,
        step_.id,
        step_.name,
        step_.description.summary,
        step_.description.category,
        step_.description.warning,
        approval_thumb(),
        step_.description.category == RiskCategory::Interact && context_.settings.interact_once_per_task};
    const std::shared_ptr<TaskControl> control = services_.agent.task_control();
    if (!control) return std::nullopt;
    // The question is registered before the approval is published, so an answer that comes back at
    // once has a slot to go to.
    const auto slot = control->ask(request_id);
    services_.agent.update_status([&](ComputerStatus& status) {
      status.approval = approval;
      status.state = ComputerTaskState::Waiting;
    });
    send_state();
    send(ComputerEvent{ComputerEvent::Approval{approval}});
    std::optional<ApprovalAnswer> answer =
        control->wait_for_answer(slot, [this] { return stop_requested(); });
    // Runs after a stop as well as after an answer, so the approval is withdrawn from the status
    // and the listeners in either case.
    control->clear_pending();
    services_.agent.update_status([](ComputerStatus& status) {
      status.approval.reset();
      status.state = ComputerTaskState::Running;
    });
    send(ComputerEvent{ComputerEvent::ApprovalDone{request_id}});
    send_state();
    return answer;
  }

  json denied(const std::optional<std::string>& given) {
    std::optional<std::string> reason;
    if (given) {
      // Trimmed first, then cut to 500 characters; a reason made only of white space counts as
      // none given.
      const std::string trimmed = first_characters(trim_white_space(*given), 500);
      if (!trimmed.empty()) reason = trimmed;
    }
    log(step_.description.summary, "denied", std::nullopt);
    send_step(StepStatus::Denied, reason);
    // A denial counts as a failure, so the reply's remaining actions are skipped instead of going
    // on without this one.
    flags_.failed = true;
    return error_result(
        fmt::format("The user declined this action{}. Don't retry it; ask what they'd like instead.",
                    reason ? fmt::format(" (they said: {})", *reason) : std::string()));
  }

  json execute() {
    services_.agent.update_status(
        [&](ComputerStatus& status) { status.current = step_.description.summary; });
    send_step(StepStatus::Running);
    ActionResult result = execute_computer_action(context_, step_.name, step_.input, services_.sleep);
    services_.agent.update_status([](ComputerStatus& status) { status.current.reset(); });
    // The string alternative is the error text. It goes to the log, the event and the result, and
    // it also tells a stop from a failure: only the exact kStoppedText sets `stopped`.
    if (auto* error = std::get_if<std::string>(&result)) {
      log(fmt::format("{} — {}", step_.description.summary, *error), "failed", std::nullopt);
      send_step(StepStatus::Failed, *error);
      if (*error == kStoppedText)
        flags_.stopped = true;
      else
        flags_.failed = true;
      return error_result(*error);
    }
    ActionOutput& out = std::get<ActionOutput>(result);
    std::optional<std::string> shot;
    if (out.thumb) {
      auto stored = store_screenshot(
          context_.conversations, context_.conversation_id,
          std::string_view(reinterpret_cast<const char*>(out.thumb->data()), out.thumb->size()));
      // If storing fails, the log entry simply has no picture. The Done event below is unaffected,
      // since it carries the image data itself.
      if (stored) shot = *stored;
    }
    log(step_.description.summary, "ok", shot ? std::optional<std::string_view>(*shot) : std::nullopt);
    std::optional<std::string> detail;
    // The event's detail comes from the first text block only, cut to 400 characters, while the
    // tool result gets the full content. A plain "OK" gives no detail.
    for (const json& block : out.content) {
      const auto text = block.find("text");
      if (text == block.end() || !text->is_string()) continue;
      if (text->get_ref<const std::string&>() != "OK")
        detail = first_characters(text->get_ref<const std::string&>(), 400);
      break;
    }
    send_step(StepStatus::Done, detail, out.thumb ? std::optional(jpeg_data_url(*out.thumb)) : std::nullopt);
    return build_tool_result(step_.id, step_.toolset, json(out.content), false);
  }

  ComputerContext& context_;
  StepServices& services_;
  StepFlags& flags_;
  Step step_;
};

}  // namespace

json handle_computer_step(ComputerContext& context, StepServices& services, StepFlags& flags,
                          const json& block) {
  Step step;
  if (block.is_object()) {
    if (auto it = block.find("id"); it != block.end() && it->is_string()) step.id = it->get<std::string>();
    if (auto it = block.find("name"); it != block.end() && it->is_string())
      step.name = it->get<std::string>();
    if (auto it = block.find("input"); it != block.end()) step.input = *it;
    if (auto it = block.find("toolset_name"); it != block.end()) step.toolset = *it;
  }
  // Only an absent input becomes an empty object. One sent as null stays null, which the
  // description reads as having no members.
  if (step.input.is_null() && !(block.is_object() && block.contains("input"))) step.input = json::object();
  step.description = describe_computer_step(step.name, step.input);
  return StepRun(context, services, flags, std::move(step)).run();
}

}  // namespace quib
