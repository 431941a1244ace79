#include "commands/session.hpp"

#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "base/logging.hpp"
#include "session/runtime.hpp"
#include "session/shutdown.hpp"

namespace quibos {

namespace {

quib::Result<JsonText> shutdown(Invocation& call) {
  const quib::ShutdownReply reply = call.runtime->end(call.args.get<bool>("eject"));
  exit_later(call.runtime, call.app, quib::kShutdownExitDelay);
  return json_text(nlohmann::ordered_json(reply));
}

quib::Result<JsonText> busy_status(Invocation& call) {
  return json_text(nlohmann::ordered_json(call.runtime->busy()));
}

}  // namespace

void exit_later(std::shared_ptr<quib::Runtime> runtime, std::shared_ptr<AppHandle> app,
                std::chrono::nanoseconds delay) {
  try {
    std::thread([runtime = std::move(runtime), app = std::move(app), delay] {
      std::this_thread::sleep_for(delay);
      try {
        if (runtime) (void)runtime->await_end();
        if (app) app->exit(0);
      } catch (const std::exception& e) {
        quib::log::error(quib::kShutdownLogTarget, "the exit after shutdown failed: {}", e.what());
      }
    }).detach();
  } catch (const std::system_error& e) {
    quib::log::error(quib::kShutdownLogTarget, "could not start the exit thread: {}", e.what());
  }
}

void add_session_commands(HandlerTable& table) {
  table.set("shutdown", ResultBody(shutdown));
  table.set("busy_status", ResultBody(busy_status));
}

}  // namespace quibos
