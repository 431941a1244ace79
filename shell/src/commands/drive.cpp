#include "commands/drive.hpp"

#include <nlohmann/json.hpp>

#include "commands/session.hpp"
#include "session/portable_folders.hpp"
#include "session/runtime.hpp"

namespace quibos {

namespace {

// Immediate, on the main thread: reads the state the last check published,
// so it never waits for a check that a failing drive holds up.
quib::Result<JsonText> drive_status(Session& session, NoArgs&) {
  const quib::DriveState state = session->drive().current();
  session.release();
  return json_text(quib::serialize_drive_state(state));
}

struct RestartArgs {
  std::shared_ptr<AppHandle> app;
};

// On the blocking pool. After a success the program exits a moment later,
// once the reply is on its way.
quib::Result<JsonText> drive_restart_elsewhere(Session& session, RestartArgs& args) {
  const std::filesystem::path folder = TRY(session->restart_elsewhere());
  exit_later(session.share(), args.app, kRestartExitDelay);
  return json_text(nlohmann::ordered_json(quib::display_path(folder)));
}

// On the blocking pool: walks every data folder's metadata.
quib::Result<JsonText> portable_usage(Session& session, NoArgs&) {
  return json_text(nlohmann::ordered_json(quib::portable_usage(session->layout())));
}

struct OpenFolderArgs {
  std::optional<std::string> sub;
};

// On the blocking pool; the opener is left to the session's reaper.
quib::Result<JsonText> open_portable_folder(Session& session, OpenFolderArgs& args) {
  TRY(quib::open_portable_folder(session->layout(), session->db(), session->reaper(), args.sub));
  return json_null();
}

}  // namespace

CommandTable drive_commands() {
  static const Command rows[] = {
      command("drive_status", RunMode::Immediate, drive_status),
      command("drive_restart_elsewhere", RunMode::TaskWithPool, drive_restart_elsewhere,
              app_handle(&RestartArgs::app)),
      command("portable_usage", RunMode::TaskWithPool, portable_usage),
      command("open_portable_folder", RunMode::TaskWithPool, open_portable_folder,
              arg("sub", &OpenFolderArgs::sub)),
  };
  return rows;
}

quib::DriveEventSink drive_event_sender(std::shared_ptr<WindowEvents> events) {
  return [events = std::move(events)](const quib::DriveEvent& event) {
    if (events)
      events->emit_all(std::string(kDriveEvent), json_text(quib::serialize_drive_event(event)).text);
  };
}

quib::SessionSource session_of(AppStateSource state) {
  return [state = std::move(state)]() -> std::shared_ptr<quib::Runtime> {
    const std::shared_ptr<const AppState> app = state ? state() : nullptr;
    return app ? app->session() : nullptr;
  };
}

quib::Result<void> start_drive_watch(AppStateSource state, std::shared_ptr<WindowEvents> events,
                                     quib::DriveWatchEnv env) {
  return quib::start_drive_watch(session_of(std::move(state)), std::move(env),
                                 drive_event_sender(std::move(events)));
}

}  // namespace quibos
