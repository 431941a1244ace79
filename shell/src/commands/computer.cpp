#include "commands/computer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <pthread.h>

#include <expected>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>

#include "apps/launch.hpp"
#include "base/json_text.hpp"
#include "base/logging.hpp"
#include "base/tasks.hpp"
#include "base/utf8.hpp"
#include "chat/attachments.hpp"
#include "chat/conversations.hpp"
#include "chat/turn_preparation.hpp"
#include "chat/turn_tool_options.hpp"
#include "claude/client.hpp"
#include "claude/models_list.hpp"
#include "computer/atspi.hpp"
#include "computer/connection.hpp"
#include "computer/events.hpp"
#include "computer/loop.hpp"
#include "computer/report.hpp"
#include "computer/session.hpp"
#include "computer/tools.hpp"
#include "files/preview.hpp"
#include "key/key_state.hpp"
#include "overlay.hpp"
#include "posix/fd.hpp"
#include "session/runtime.hpp"
#include "store/activity.hpp"
#include "store/settings.hpp"

namespace quibos {

namespace {

using quib::Result;

// Releasing waits while a task connects (a portal dialog may stay open for
// long), so that wait goes to the blocking pool and no task worker is held.
void release_then(Session& session, Responder respond,
                  std::move_only_function<Result<JsonText>(quib::Runtime&)> after) {
  std::shared_ptr<quib::Runtime> runtime = session.share();
  session.tasks().run_blocking<JsonText>(
      [runtime, after = std::move(after)]() mutable -> Result<JsonText> {
        quib::release_screen_control(runtime->computer());
        return after(*runtime);
      },
      [respond = std::move(respond)](std::expected<JsonText, std::string> done) mutable {
        if (done)
          respond.value(std::move(*done));
        else
          respond.error(std::move(done.error()));
      });
}

void computer_release(Session& session, NoArgs&, Responder respond) {
  release_then(session, std::move(respond), [](quib::Runtime&) -> Result<JsonText> { return json_null(); });
}

void computer_forget_approval(Session& session, NoArgs&, Responder respond) {
  release_then(session, std::move(respond), [](quib::Runtime& runtime) -> Result<JsonText> {
    TRY(quib::set_setting(runtime.db(), "computer.portalToken", nlohmann::json(nullptr)));
    (void)quib::log_action(runtime.db(), "user", "computer.forget", "Screen-control approval forgotten",
                           "ok");
    return json_null();
  });
}

struct ThumbArgs {
  std::string conversation_id;
  std::string shot_id;
};

// A stored screenshot of a conversation as a data URL.
Result<JsonText> computer_thumb(Session& session, ThumbArgs& args) {
  const std::filesystem::path path =
      TRY(quib::screenshot_path(session->layout().conversations(), args.conversation_id, args.shot_id));
  quib::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return quib::fail(quib::CoreError::io_errno(errno));
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return quib::fail(quib::CoreError::io_errno(errno));
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return json_text(nlohmann::json(quib::data_url("image/jpeg", bytes)));
}

// Needs no session: it answers also when the core failed to start. Its
// probes are bounded (the portal's 3 s, the accessibility bus's 2 s), the
// X11 one by the server's own answer.
Result<JsonText> computer_report(NoArgs&) {
  return json_text(quib::computer_report());
}

// The four commands below act on the running task's status and controls
// only, each with short locks: they answer on the receiving thread.
Result<JsonText> computer_state(Session& session, NoArgs&) {
  return json_text(nlohmann::ordered_json(session->computer().status()));
}

struct DecideArgs {
  std::string request_id;
  std::string decision;
  std::optional<std::string> reason;
};
constexpr std::string_view kDecisions[] = {"allow", "allowTask", "deny", "stop"};

Result<JsonText> computer_decide(Session& session, DecideArgs& args) {
  const std::shared_ptr<quib::TaskControl> control = session->computer().task_control();
  const std::optional<quib::ApprovalDecision> decision = quib::approval_decision_from_word(args.decision);
  const bool delivered =
      control && decision && control->answer(args.request_id, {*decision, std::move(args.reason)});
  return json_text(nlohmann::json(delivered));
}

struct PauseArgs {
  bool paused = false;
};

Result<JsonText> computer_pause(Session& session, PauseArgs& args) {
  quib::ComputerAgent& computer = session->computer();
  const std::shared_ptr<quib::TaskControl> control = computer.task_control();
  if (!control) return json_text(nlohmann::json(false));
  control->set_paused(args.paused);
  if (args.paused)
    quib::set_computer_task_state(computer, quib::ComputerTaskState::Paused, std::string("Paused by you."));
  else
    quib::set_computer_task_state(computer, quib::ComputerTaskState::Running);
  return json_text(nlohmann::json(true));
}

Result<JsonText> computer_stop(Session& session, NoArgs&) {
  return json_text(nlohmann::json(quib::stop_computer_task(session->computer(), session->running_replies())));
}

struct ShowMainArgs {
  std::shared_ptr<AppHandle> app;
};

// Needs only the application: the bar's "Show QuibOS" works whatever the
// session's state.
Result<JsonText> computer_show_main(ShowMainArgs& args) {
  if (args.app) show_main_window(*args.app);
  return json_null();
}

constexpr std::string_view kRunLogTarget = "quibos_lib::computer";
constexpr std::string_view kThreadName = "quib-computer";
constexpr std::string_view kTaskAction = "computer.task";
constexpr std::size_t kTaskDetailChars = 200;
constexpr std::string_view kAlreadyRunning = "Claude is already using the computer. Stop that task first.";
constexpr std::string_view kNoSession = "QuibOS couldn't find a graphical X11 or Wayland session to control.";

struct RunArgs {
  std::shared_ptr<AppHandle> app;
  std::string conversation_id;
  std::string text;
  quib::TurnOverrides overrides;
  Channel on_event;
};

quib::Result<quib::Conversation> existing_conversation(quib::Runtime& runtime, std::string_view id) {
  std::optional<quib::Conversation> found = TRY(quib::load_conversation(runtime.db(), id));
  if (!found) return quib::fail(quib::CoreError::not_found("conversation"));
  return std::move(*found);
}

// The checks that change nothing visible: no task running, a key, the
// conversation and a graphical session a back end can serve.
quib::Result<quib::DesktopSession> check_start(quib::Runtime& runtime, std::string_view conversation_id) {
  if (runtime.computer().status().active)
    return quib::fail(quib::CoreError::plain(std::string(kAlreadyRunning)));
  { const quib::Secret key = TRY(quib::require_api_key(runtime.keys())); }
  TRY(existing_conversation(runtime, conversation_id));
  quib::DesktopSession session = quib::detect_desktop_session();
  if (quib::control_backend(session) == quib::ControlBackend::None)
    return quib::fail(quib::CoreError::unavailable(std::string(kNoSession)));
  return session;
}

// The first `count` characters of the text, made valid UTF-8 first.
std::string first_chars(std::string_view text, std::size_t count) {
  std::string valid = quib::lossy_utf8(text);
  std::size_t at = 0;
  for (std::size_t chars = 0; at < valid.size() && chars < count; ++chars) {
    ++at;
    while (at < valid.size() && (static_cast<unsigned char>(valid[at]) & 0xC0) == 0x80) ++at;
  }
  valid.resize(at);
  return valid;
}

// The "computer.task" entry; a failed write is not the task's failure.
void log_task(quib::Runtime& runtime, const RunArgs& args, std::string_view outcome) {
  (void)quib::log_claude_action(runtime.db(), args.conversation_id, kTaskAction,
                                first_chars(args.text, kTaskDetailChars), outcome, std::nullopt);
}

std::string task_outcome(const quib::Result<quib::ComputerRunResult>& result) {
  if (!result || result->error) return "failed";
  if (result->stopped) return "stopped";
  return fmt::format("finished ({} steps)", result->steps);
}

// Prepares the turn and runs the task to its end, between its two
// activity entries.
quib::Result<JsonText> run_task(quib::Runtime& runtime, RunArgs& args, quib::DesktopSession session) {
  const quib::Secret key = TRY(quib::require_api_key(runtime.keys()));
  const quib::Conversation conversation = TRY(existing_conversation(runtime, args.conversation_id));
  quib::Db& db = runtime.db();
  const quib::TurnToolOptions options = quib::load_turn_tool_options(db, runtime.plugins(), runtime.layout());
  quib::claude::MessageRequest request =
      TRY(quib::prepare_turn(db, conversation, args.overrides, options, quib::TurnMode::Computer));
  quib::claude::ModelInfo model = quib::claude::model_info(db, request.model);
  const quib::ComputerSettings settings = quib::read_computer_settings(db);
  const std::optional<std::string> token = quib::saved_portal_token(db);

  log_task(runtime, args, "started");
  quib::Result<quib::ComputerRunResult> result = quib::run_computer_task(quib::ComputerTaskArgs{
      .agent = runtime.computer(),
      .db = db,
      .replies = runtime.running_replies(),
      .client = runtime.claude(),
      .api_key = key,
      .conversation_id = args.conversation_id,
      .text = args.text,
      .request = std::move(request),
      .model = std::move(model),
      .settings = settings,
      // The bar first, then the page that started the task, the same JSON
      // text to both; a page that has gone is ignored.
      .events = computer_event_sink(
          args.app, [channel = args.on_event](std::string_view json) { (void)channel.send_text(json); }),
      .connect = [&runtime, &db, token]() -> quib::Result<std::shared_ptr<quib::DesktopConnection>> {
        quib::ComputerAgent::Desktop desktop = TRY(runtime.computer().desktop(
            token, [&db](const std::optional<std::string>& fresh) { quib::save_portal_token(db, fresh); }));
        return std::move(desktop.connection);
      },
      .accessibility = [] { return quib::connect_accessibility_bus(); },
      .session = std::move(session),
      .launcher =
          [&runtime](std::string_view name) {
            return quib::launch_app_by_name(runtime.apps(), runtime.db(), name);
          },
  });
  log_task(runtime, args, task_outcome(result));
  if (!result) return quib::fail(std::move(result.error()));
  return json_text(nlohmann::ordered_json(*result));
}

quib::Result<JsonText> computer_run_body(quib::Runtime& runtime, RunArgs& args) {
  quib::DesktopSession session = TRY(check_start(runtime, args.conversation_id));
  // From here on every path hides the bar and brings the main window back.
  ComputerWindows windows =
      ComputerWindows::open(args.app, quib::get_bool_setting(runtime.db(), "computer.hideWindow", true));
  quib::Result<JsonText> reply = run_task(runtime, args, std::move(session));
  windows.restore();
  return reply;
}

// A computer_run call while its thread runs.
struct RunJob {
  std::shared_ptr<quib::Runtime> runtime;
  RunArgs args;
  Responder respond;
  std::optional<quib::ComputerAgent::RunHold> hold;
};

// The task runs on a thread of its own, quib-computer, which ends with it:
// it waits on Claude, the desktop and the user for as long as the task
// lasts, and holds no worker of the run time meanwhile. The session's end
// waits for it (within its limit) before the database closes.
void computer_run(Session& session, RunArgs& args, Responder respond) {
  auto job =
      std::make_shared<RunJob>(RunJob{session.share(), std::move(args), std::move(respond), std::nullopt});
  job->hold.emplace(job->runtime->computer().hold_run());
  try {
    std::thread([job] {
      ::pthread_setname_np(::pthread_self(), std::string(kThreadName).c_str());
      try {
        job->respond.result(computer_run_body(*job->runtime, job->args));
      } catch (const std::exception& e) {
        job->respond.error(quib::internal_fault(e.what()));
      }
      // The reply goes out before the hold ends, so the session's end lets
      // it through.
      job->hold.reset();
    }).detach();
  } catch (const std::system_error& e) {
    quib::log::error(kRunLogTarget, "could not start the computer task: {}", e.what());
    job->hold.reset();
    job->respond.error(quib::internal_fault(fmt::format("couldn't start the computer task: {}", e.what())));
  }
}

}  // namespace

CommandTable computer_commands() {
  static const Command rows[] = {
      command("computer_release", RunMode::Task, computer_release),
      command("computer_forget_approval", RunMode::Task, computer_forget_approval),
      command("computer_thumb", RunMode::TaskWithPool, computer_thumb,
              arg("conversationId", &ThumbArgs::conversation_id), arg("shotId", &ThumbArgs::shot_id)),
      command("computer_report", RunMode::Task, computer_report),
      command("computer_state", RunMode::Immediate, computer_state),
      command("computer_decide", RunMode::Immediate, computer_decide,
              arg("requestId", &DecideArgs::request_id),
              choice("decision", &DecideArgs::decision, kDecisions), arg("reason", &DecideArgs::reason)),
      command("computer_pause", RunMode::Immediate, computer_pause, arg("paused", &PauseArgs::paused)),
      command("computer_stop", RunMode::Immediate, computer_stop),
      command("computer_show_main", RunMode::Immediate, computer_show_main, app_handle(&ShowMainArgs::app)),
      command("computer_run", RunMode::Task, computer_run, app_handle(&RunArgs::app),
              arg("conversationId", &RunArgs::conversation_id), arg("text", &RunArgs::text),
              arg("overrides", &RunArgs::overrides), on_event(&RunArgs::on_event)),
  };
  return rows;
}

}  // namespace quibos
