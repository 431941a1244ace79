#include "commands/computer.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <memory>

#include "computer/connection.hpp"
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

}  // namespace

CommandTable computer_commands() {
  static const Command rows[] = {
      command("computer_release", RunMode::Task, computer_release),
      command("computer_forget_approval", RunMode::Task, computer_forget_approval),
  };
  return rows;
}

}  // namespace quibos
