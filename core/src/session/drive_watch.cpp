#include "session/drive_watch.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>
#include <utility>

#include "base/layout.hpp"
#include "base/logging.hpp"
#include "host/child_env.hpp"
#include "json/decode.hpp"
#include "session/portable.hpp"
#include "store/activity.hpp"

namespace quib {

namespace fs = std::filesystem;

namespace {

// Log lines and activity entries of the watch.
constexpr std::string_view kLostLine = "drive lost: {}";
constexpr std::string_view kPausedLine = "paused for the missing drive ({} replies stopped)";
constexpr std::string_view kLockRetakeLine = "could not retake the instance lock: {}";
constexpr std::string_view kReopenFailedLine = "the drive came back but the database didn't reopen: {}";
constexpr std::string_view kReconnectedLine = "drive reconnected; database check: {}";
constexpr std::string_view kMovedLine = "the drive came back at a different place: {}";
constexpr std::string_view kReconnectedAction = "drive.reconnected";
constexpr std::string_view kReconnectedDetail = "database check: {}";
constexpr std::string_view kRestartingLine = "restarting from {}";

// File systems that never hold a user's drive, whatever their source says.
constexpr std::array<std::string_view, 3> kNotDriveTypes = {"tmpfs", "overlay", "squashfs"};
// The folder name a root usually has on a drive of its own.
constexpr std::string_view kUsualFolderName = "QuibOS";

bool same_path(const fs::path& a, const fs::path& b) {
  return a.lexically_normal() == b.lexically_normal();
}

void send(const DriveEventSink& sink, DriveEvent event) {
  if (!sink) return;
  // The event is a notice to the pages; a failure to emit is dropped and the
  // watch goes on.
  try {
    sink(event);
  } catch (...) {
  }
}

// Outcome lost: everything that writes to the drive stops and lets go of it.
void lose_drive(DriveSession& session, const DriveState& state, const DriveEventSink& sink) {
  log::warn(kDriveWatchLogTarget, kLostLine, drive_state_debug(state));
  close_log_file();
  if (session.stop_computer_task) session.stop_computer_task();
  const std::size_t stopped = session.signal_running_replies ? session.signal_running_replies() : 0;
  if (session.cancel_file_jobs) session.cancel_file_jobs();
  // Set before the connection leaves, so that no access in between reads as
  // a shutdown.
  session.db.set_drive_lost(true);
  if (Connection conn = session.db.take_connection()) {
    // A refused close still drops the connection, which closes it.
    (void)close_connection(std::move(conn));
  }
  log::info(kDriveWatchLogTarget, kPausedLine, stopped);
  send(sink, {state, std::nullopt, std::nullopt});
}

// Takes the instance lock on the returned drive; the caller holds the
// lock's mutex. The old descriptor goes first: after a real unplug it holds
// a lock on a file that is gone, and when the drive never left, letting go
// and taking the lock again is how to tell our own lock from another
// session's. On failure the held lock is left without a descriptor, so that
// the end of the session never removes a lock file that another session
// owns.
Result<void> retake_instance_lock(std::optional<InstanceLock>& held, const fs::path& root) {
  const fs::path file = held ? held->path() : Layout(root).lock_file();
  if (held) held->close();
  auto taken = acquire_instance_lock(file, root);
  if (!taken) return fail(std::move(taken).error());
  held = std::move(*taken);
  return {};
}

// The lock was not taken again: the drive stays missing, with the failure
// as its reason, and the failure waits in the record for the log file. The
// state the record then holds is published and given.
DriveState keep_missing(DriveSession& session, const DriveCheck& check, const std::string& failure) {
  auto record = session.drive.lock();
  if (!*record) return check.after;
  DriveWatch& watch = **record;
  if (watch.state == check.after)
    watch.state = DriveState::missing(check.before.since().value_or(0), failure);
  watch.misses = 0;
  auto& unlogged = watch.unlogged_lock_failures;
  if (std::find(unlogged.begin(), unlogged.end(), failure) == unlogged.end()) unlogged.push_back(failure);
  session.drive.publish(watch.state);
  return watch.state;
}

// The lock is held again: publishes the state of the record and hands over
// the lock failures that wait for the log file.
DriveState settle_returned(DriveSession& session, const DriveCheck& check,
                           std::vector<std::string>& unlogged) {
  auto record = session.drive.lock();
  if (!*record) return check.after;
  DriveWatch& watch = **record;
  unlogged = std::exchange(watch.unlogged_lock_failures, {});
  session.drive.publish(watch.state);
  return watch.state;
}

// What reopening the returned drive came to.
struct Reopened {
  bool opened = false;             // the lock is held again and the log file reopened
  DriveState state;                // the state after the attempt
  std::optional<CoreError> error;  // why the database did not reopen
};

// The lock first, then the log file and the database, all under the instance
// lock's mutex and only while the session's end has not begun; a drive whose
// lock cannot be taken again stays missing and nothing on it is opened.
Reopened reopen_drive(DriveSession& session, const DriveCheck& check, const fs::path& root) {
  auto held = session.instance_lock.lock();
  if (session.ending && session.ending()) return {false, check.before, std::nullopt};
  if (auto locked = retake_instance_lock(*held, root); !locked) {
    return {false, keep_missing(session, check, locked.error().display()), std::nullopt};
  }
  std::vector<std::string> unlogged;
  Reopened reopened{true, settle_returned(session, check, unlogged), std::nullopt};

  reopen_log_file(Layout(root).logs());
  for (const std::string& failure : unlogged) log::warn(kDriveWatchLogTarget, kLockRetakeLine, failure);

  if (auto db = session.db.reopen(); !db) {
    reopened.error = std::move(db).error();
    return reopened;
  }
  session.db.set_drive_lost(false);
  return reopened;
}

// Outcome returned: reopens the drive, then checks the database and tells
// the pages.
void return_drive(DriveSession& session, const DriveCheck& check, const fs::path& root,
                  const DriveEventSink& sink) {
  const Reopened reopened = reopen_drive(session, check, root);
  if (!reopened.opened) {
    // The pages hear of a failed retake once, not at every retry.
    if (reopened.state != check.before) send(sink, {reopened.state, std::nullopt, std::nullopt});
    return;
  }
  if (reopened.error) {
    const std::string text = reopened.error->display();
    log::error(kDriveWatchLogTarget, kReopenFailedLine, text);
    send(sink, {reopened.state, std::nullopt, fmt::format(fmt::runtime(drive_text::kReopenFailed), text)});
    return;
  }

  auto checked = quick_check(session.db);
  const std::string integrity = checked ? *checked : checked.error().display();
  log::info(kDriveWatchLogTarget, kReconnectedLine, integrity);
  (void)log_action(session.db, "system", kReconnectedAction,
                   fmt::format(fmt::runtime(kReconnectedDetail), integrity),
                   integrity == "ok" ? "ok" : "failed");
  send(sink, {reopened.state, integrity, std::nullopt});
}

void report_moved(const DriveState& state, const DriveEventSink& sink) {
  if (const auto* moved = state.elsewhere())
    log::warn(kDriveWatchLogTarget, kMovedLine, display_path(moved->path));
  send(sink, {state, std::nullopt, std::nullopt});
}

}  // namespace

std::optional<std::int64_t> DriveState::since() const {
  if (const auto* m = missing()) return m->since;
  if (const auto* e = elsewhere()) return e->since;
  return std::nullopt;
}

nlohmann::ordered_json serialize_drive_state(const DriveState& state) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (const auto* m = state.missing()) {
    out["state"] = "missing";
    out["since"] = m->since;
    out["reason"] = m->reason;
  } else if (const auto* e = state.elsewhere()) {
    out["state"] = "elsewhere";
    out["since"] = e->since;
    out["path"] = display_path(e->path);
  } else {
    out["state"] = "connected";
  }
  return out;
}

std::string drive_state_debug(const DriveState& state) {
  if (const auto* m = state.missing())
    return fmt::format("Missing {{ since: {}, reason: {} }}", m->since, quib::json::debug_quoted(m->reason));
  if (const auto* e = state.elsewhere())
    return fmt::format("Elsewhere {{ since: {}, path: {} }}", e->since,
                       quib::json::debug_quoted(display_path(e->path)));
  return "Connected";
}

nlohmann::ordered_json serialize_drive_event(const DriveEvent& event) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["status"] = serialize_drive_state(event.status);
  out["integrity"] =
      event.integrity ? nlohmann::ordered_json(*event.integrity) : nlohmann::ordered_json(nullptr);
  out["error"] = event.error ? nlohmann::ordered_json(*event.error) : nlohmann::ordered_json(nullptr);
  return out;
}

bool DriveWatchEnv::default_device_present(const fs::path& device) {
  struct stat st {};
  return ::stat(device.c_str(), &st) == 0;
}

std::optional<std::string_view> root_check_failure(const DriveWatch& watch,
                                                   const std::optional<std::vector<MountEntry>>& table,
                                                   const DriveWatchEnv& env) {
  if (table && watch.mount_point) {
    const std::optional<MountEntry> mount = find_mount_for_path(*table, watch.root);
    if (!mount || !same_path(mount->mount_point, *watch.mount_point)) return drive_text::kUnmounted;
    // While the drive is away its old node is not tested: a replugged stick
    // may come back under another one.
    if (watch.state.is_connected() && watch.device && !env.device_present(*watch.device))
      return drive_text::kUnplugged;
  }
  const std::optional<std::string> id = read_marker_drive_id(watch.root);
  if (!id) return drive_text::kUnreadable;
  if (*id != watch.drive_id) return drive_text::kDifferentDrive;
  return std::nullopt;
}

std::optional<fs::path> find_drive_elsewhere(const DriveWatch& watch, const std::vector<MountEntry>& table) {
  std::set<std::string> seen;
  for (const MountEntry& entry : table) {
    if (!entry.source.starts_with("/dev/")) continue;
    if (std::find(kNotDriveTypes.begin(), kNotDriveTypes.end(), entry.fs_type) != kNotDriveTypes.end())
      continue;
    if (!seen.insert(entry.mount_point).second) continue;
    const fs::path mount = entry.mount_point;
    std::vector<fs::path> candidates;
    if (!watch.relative_root.empty()) candidates.push_back(mount / watch.relative_root);
    candidates.push_back(mount / kUsualFolderName);
    candidates.push_back(mount);
    for (const fs::path& candidate : candidates) {
      if (same_path(candidate, watch.root)) continue;
      const std::optional<std::string> id = read_marker_drive_id(candidate);
      if (id && *id == watch.drive_id) return candidate;
    }
  }
  return std::nullopt;
}

DriveCheck check_drive(DriveWatch& watch, const DriveWatchEnv& env) {
  DriveCheck check;
  check.before = watch.state;
  const std::int64_t now = env.now();
  const std::optional<std::vector<MountEntry>> table = read_mount_table(env.mounts);
  const std::optional<std::string_view> failure = root_check_failure(watch, table, env);

  if (watch.state.is_connected()) {
    if (!failure) {
      watch.misses = 0;
    } else {
      if (watch.misses < watch.miss_limit) ++watch.misses;
      if (watch.misses >= watch.miss_limit) {
        watch.state = DriveState::missing(now, std::string(*failure));
        check.outcome = DriveOutcome::Lost;
      }
    }
  } else if (!failure) {
    watch.misses = 0;
    watch.state = DriveState::connected();
    if (auto mount = mount_of_path(table, watch.root, env.mounts)) {
      watch.mount_point = std::move(mount->mount_point);
      watch.device = std::move(mount->device);
    }
    check.outcome = DriveOutcome::Returned;
  } else if (const auto* missing = watch.state.missing()) {
    if (table) {
      if (auto found = find_drive_elsewhere(watch, *table)) {
        watch.state = DriveState::elsewhere(missing->since, std::move(*found));
        check.outcome = DriveOutcome::Moved;
      }
    }
  } else if (const auto* elsewhere = watch.state.elsewhere()) {
    const std::optional<std::string> id = read_marker_drive_id(elsewhere->path);
    if (!id || *id != watch.drive_id) {
      watch.state = DriveState::missing(elsewhere->since, std::string(*failure));
      check.outcome = DriveOutcome::Lost;
    }
  }
  check.after = watch.state;
  return check;
}

void drive_watch_pass(DriveSession& session, const DriveWatchEnv& env, const DriveEventSink& sink) {
  DriveCheck check;
  fs::path root;
  {
    auto record = session.drive.lock();
    if (!*record) return;
    check = check_drive(**record, env);
    // A return is published once the lock on the drive is settled.
    if (check.outcome != DriveOutcome::Returned) session.drive.publish(check.after);
    root = (*record)->root;
  }
  // A pass that was checking when the session's end began leaves the drive
  // to the end.
  if (check.outcome != DriveOutcome::None && session.ending && session.ending()) return;
  switch (check.outcome) {
    case DriveOutcome::None:
      return;
    case DriveOutcome::Lost:
      lose_drive(session, check.after, sink);
      return;
    case DriveOutcome::Returned:
      return_drive(session, check, root, sink);
      return;
    case DriveOutcome::Moved:
      report_moved(check.after, sink);
      return;
  }
}

Result<fs::path> restart_from_elsewhere(DriveRecord& drive, const std::function<void()>& end_session) {
  fs::path folder;
  {
    auto record = drive.lock();
    const DriveState::Elsewhere* elsewhere = *record ? (*record)->state.elsewhere() : nullptr;
    if (!elsewhere) return fail(CoreError::plain(std::string(drive_text::kNotElsewhere)));
    folder = elsewhere->path;
  }
  const fs::path script = Layout(folder).launch_script();
  std::error_code ec;
  if (!fs::is_regular_file(script, ec))
    return fail(
        CoreError::plain(fmt::format(fmt::runtime(drive_text::kNoLaunchScript), display_path(folder))));
  const std::optional<fs::path> bash = find_executable("bash");
  if (!bash) return fail(CoreError::plain(std::string(drive_text::kNoBash)));

  Command command = host_command(bash->string());
  command.arg(script.string())
      .current_dir(folder)
      .set_stdin(Stdio::null())
      .set_stdout(Stdio::null())
      .set_stderr(Stdio::null())
      .new_process_group();
  // The new session runs on its own; this one ends without waiting for it.
  TRY(command.spawn());
  log::info(kDriveWatchLogTarget, kRestartingLine, display_path(folder));
  if (end_session) end_session();
  return folder;
}

}  // namespace quib
