#include "commands/shell.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

#include "session/runtime.hpp"
#include "session/shutdown.hpp"
#include "terminal/registry.hpp"
#include "window.hpp"

namespace quibos {

namespace {

using quib::Result;

// {ok, error, report}: the start-up facts when the session started, the
// start-up error text when it did not. Never an error of its own.
Result<JsonText> boot_status(Invocation& call) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (call.runtime) {
    nlohmann::ordered_json report = call.runtime->boot();
    call.runtime.reset();
    out["ok"] = true;
    out["error"] = nullptr;
    out["report"] = std::move(report);
  } else {
    out["ok"] = false;
    out["error"] = call.startup_error.value_or(std::string());
    out["report"] = nullptr;
  }
  return json_text(out);
}

// Ends the session (when there is one) and then the program, with status 0.
Result<JsonText> exit_app(Invocation& call) {
  if (call.runtime) call.runtime->end_before_exit();
  call.runtime.reset();
  if (call.app) call.app->exit(0);
  return json_null();
}

Result<JsonText> set_interface_scale(Invocation& call) {
  const double scale = call.args.get<double>("scale");
  if (!std::isfinite(scale) || scale < kMinInterfaceScale || scale > kMaxInterfaceScale)
    return quib::fail(quib::CoreError::plain(std::string(shell_text::kScaleOutOfRange)));
  if (!call.app || !call.app->has_window(kMainLabel))
    return quib::fail(quib::CoreError::plain(std::string(shell_text::kNoMainWindow)));
  if (auto zoomed = call.app->set_zoom(kMainLabel, scale); !zoomed)
    return quib::fail(quib::CoreError::plain(zoomed.error()));
  return json_null();
}

Result<JsonText> terminal_ack(Invocation& call) {
  quib::acknowledge_terminal_output(call.runtime->terminals(),
                                    static_cast<std::uint32_t>(call.args.get<std::uint64_t>("id")),
                                    call.args.get<std::uint64_t>("bytes"));
  return json_null();
}

Result<JsonText> files_search_cancel(Invocation& call) {
  call.runtime->files().cancel_search();
  return json_null();
}

Result<JsonText> files_cancel_job(Invocation& call) {
  const auto id = static_cast<std::uint32_t>(call.args.get<std::uint64_t>("jobId"));
  return json_text(nlohmann::json(call.runtime->files().cancel_job(id)));
}

}  // namespace

void add_shell_commands(HandlerTable& table) {
  table.set("boot_status", ResultBody(boot_status));
  table.set("exit_app", ResultBody(exit_app));
  table.set("set_interface_scale", ResultBody(set_interface_scale));
  table.set("terminal_ack", ResultBody(terminal_ack));
  table.set("files_search_cancel", ResultBody(files_search_cancel));
  table.set("files_cancel_job", ResultBody(files_cancel_job));
}

}  // namespace quibos
