#include "commands/shell.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

#include "session/runtime.hpp"
#include "session/shutdown.hpp"
#include "window.hpp"

namespace quibos {

namespace {

using quib::Result;

// {ok, error, report}: the start-up facts when the session started, the
// start-up error text when it did not. Never an error of its own.
Result<JsonText> boot_status(StartOutcome& startup, NoArgs&) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (startup.session) {
    nlohmann::ordered_json report = (*startup.session)->boot();
    startup.session.reset();
    out["ok"] = true;
    out["error"] = nullptr;
    out["report"] = std::move(report);
  } else {
    out["ok"] = false;
    out["error"] = startup.error;
    out["report"] = nullptr;
  }
  return json_text(out);
}

struct AppArgs {
  std::shared_ptr<AppHandle> app;
};

// Ends the session (when there is one) and then the program, with status 0.
Result<JsonText> exit_app(StartOutcome& startup, AppArgs& args) {
  if (startup.session) (*startup.session)->end_before_exit();
  startup.session.reset();
  if (args.app) args.app->exit(0);
  return json_null();
}

struct ScaleArgs {
  std::shared_ptr<AppHandle> app;
  double scale = 1;
};

Result<JsonText> set_interface_scale(ScaleArgs& args) {
  if (!std::isfinite(args.scale) || args.scale < kMinInterfaceScale || args.scale > kMaxInterfaceScale)
    return quib::fail(quib::CoreError::plain(std::string(shell_text::kScaleOutOfRange)));
  if (!args.app || !args.app->has_window(kMainLabel))
    return quib::fail(quib::CoreError::plain(std::string(shell_text::kNoMainWindow)));
  if (auto zoomed = args.app->set_zoom(kMainLabel, args.scale); !zoomed)
    return quib::fail(quib::CoreError::plain(zoomed.error()));
  return json_null();
}

}  // namespace

CommandTable shell_commands() {
  static const Command rows[] = {
      command("boot_status", RunMode::Immediate, boot_status),
      command("exit_app", RunMode::Immediate, exit_app, app_handle(&AppArgs::app)),
      command("set_interface_scale", RunMode::Immediate, set_interface_scale, app_handle(&ScaleArgs::app),
              arg("scale", &ScaleArgs::scale)),
  };
  return rows;
}

}  // namespace quibos
