/*
 * Ends the session at the page's request, reports whether it is busy, and provides the delayed
 * exit. The shutdown handler ends the session first and keeps the reply, then starts the exit
 * thread and returns, so the reply can travel while that thread sleeps.
 */
#include "commands/session.hpp"

#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "base/logging.hpp"
#include "session/runtime.hpp"
#include "session/shutdown.hpp"

namespace quibos {

namespace {

using quib::Result;

struct ShutdownArgs {
  // Filled by app_handle in the row, not from an argument the page sends.
  std::shared_ptr<AppHandle> app;
  bool eject = false;
};

// Ends the session; the program exits a moment later, once the reply is on
// its way.
Result<JsonText> shutdown(Session& session, ShutdownArgs& args) {
  const quib::ShutdownReply reply = session->end(args.eject);
  exit_later(session.share(), args.app, quib::kShutdownExitDelay);
  return json_text(nlohmann::ordered_json(reply));
}

Result<JsonText> busy_status(Session& session, NoArgs&) {
  return json_text(nlohmann::ordered_json(session->busy()));
}

}  // namespace

CommandTable session_commands() {
  static const Command rows[] = {
      command("shutdown", RunMode::TaskWithPool, shutdown, app_handle(&ShutdownArgs::app),
              arg("eject", &ShutdownArgs::eject)),
      command("busy_status", RunMode::TaskWithPool, busy_status),
  };
  return rows;
}

void exit_later(std::shared_ptr<quib::Runtime> session, std::shared_ptr<AppHandle> app,
                std::chrono::nanoseconds delay) {
  try {
    std::thread([session = std::move(session), app = std::move(app), delay] {
      std::this_thread::sleep_for(delay);
      // An exception that escapes a thread's function ends the process through std::terminate, so
      // it is caught and logged here.
      try {
        // The wait precedes the exit so that the process does not stop halfway through ending the
        // session.
        if (session) (void)session->await_end();
        if (app) app->exit(0);
      } catch (const std::exception& e) {
        quib::log::error(quib::kShutdownLogTarget, "the exit after shutdown failed: {}", e.what());
      }
    }).detach();
  } catch (const std::system_error& e) {
    quib::log::error(quib::kShutdownLogTarget, "could not start the exit thread: {}", e.what());
  }
}

}  // namespace quibos
