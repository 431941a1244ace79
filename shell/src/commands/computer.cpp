#include "commands/computer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <memory>

#include "chat/attachments.hpp"
#include "computer/connection.hpp"
#include "computer/events.hpp"
#include "computer/report.hpp"
#include "files/preview.hpp"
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
  };
  return rows;
}

}  // namespace quibos
