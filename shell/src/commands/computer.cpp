#include "commands/computer.hpp"

#include <nlohmann/json.hpp>

#include "computer/connection.hpp"
#include "session/runtime.hpp"
#include "store/activity.hpp"
#include "store/settings.hpp"

namespace quibos {

namespace {

using quib::Result;

// Waits while a task connects, so it runs on the blocking pool.
Result<JsonText> computer_release(Session& session, NoArgs&) {
  quib::release_screen_control(session->computer());
  return json_null();
}

Result<JsonText> computer_forget_approval(Session& session, NoArgs&) {
  quib::release_screen_control(session->computer());
  TRY(quib::set_setting(session->db(), "computer.portalToken", nlohmann::json(nullptr)));
  (void)quib::log_action(session->db(), "user", "computer.forget", "Screen-control approval forgotten", "ok");
  return json_null();
}

}  // namespace

CommandTable computer_commands() {
  static const Command rows[] = {
      command("computer_release", RunMode::TaskWithPool, computer_release),
      command("computer_forget_approval", RunMode::TaskWithPool, computer_forget_approval),
  };
  return rows;
}

}  // namespace quibos
