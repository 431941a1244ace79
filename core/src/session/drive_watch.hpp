// The drive watch: where the session's drive is, checked every two seconds.
// Its thread quib-drive is detached on purpose: it lives as long as the process.
//
// The session start seeds the record (DriveWatch) from the mount table; the
// thread quib-drive then checks that the portable root is still on the drive
// the session started from. When the drive goes away it pauses everything
// that writes to it (Claude's replies, the computer task, file transfers, the
// log file, the database); when it comes back at the same place it takes the
// instance lock again and reopens the log and the database; when it comes
// back at another mount point it says where, so that the session can be
// restarted from there. Every change reaches the pages as the window event
// `drive`.
//
// A check is one step of a state machine over the record and what the
// environment (mount table, device nodes, clock) shows; its outcome is then
// carried out on the session's parts, one lock at a time. Both are plain
// functions over those parts (DriveSession) so that tests can drive them
// pass by pass; the session's thread that runs them is started with the
// session (session/runtime.hpp).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/guarded.hpp"
#include "host/mounts.hpp"
#include "session/lock.hpp"
#include "store/db.hpp"

namespace quib {

inline constexpr std::string_view kDriveWatchLogTarget = "quib_core::runtime";

// The texts of the drive watch.
namespace drive_text {
// Loss reasons, in the order they are tested.
inline constexpr std::string_view kUnmounted = "The drive was unmounted.";
inline constexpr std::string_view kUnplugged = "The drive was unplugged.";
inline constexpr std::string_view kUnreadable = "The QuibOS folder can't be read anymore.";
inline constexpr std::string_view kDifferentDrive = "A different drive is now mounted in its place.";
// The event's error after a return whose database did not reopen.
inline constexpr std::string_view kReopenFailed =
    "QuibOS couldn't reopen its database ({}). Shut down and start QuibOS again.";
// drive_restart_elsewhere.
inline constexpr std::string_view kNotElsewhere = "The drive hasn't been found at a new place.";
inline constexpr std::string_view kNoLaunchScript =
    "There's no launch.sh in {}. Start QuibOS from there yourself.";
inline constexpr std::string_view kNoBash = "bash isn't available on this computer.";
}  // namespace drive_text

// The presence of the drive as the pages see it.
struct DriveState {
  struct Connected {
    friend bool operator==(const Connected&, const Connected&) = default;
  };
  struct Missing {
    std::int64_t since = 0;  // when the drive was declared missing
    std::string reason;
    friend bool operator==(const Missing&, const Missing&) = default;
  };
  struct Elsewhere {
    std::int64_t since = 0;      // when the drive was declared missing
    std::filesystem::path path;  // the folder at which the root was found again
    friend bool operator==(const Elsewhere&, const Elsewhere&) = default;
  };

  std::variant<Connected, Missing, Elsewhere> value;

  static DriveState connected() { return {Connected{}}; }
  static DriveState missing(std::int64_t since, std::string reason) {
    return {Missing{since, std::move(reason)}};
  }
  static DriveState elsewhere(std::int64_t since, std::filesystem::path path) {
    return {Elsewhere{since, std::move(path)}};
  }

  bool is_connected() const { return std::holds_alternative<Connected>(value); }
  const Missing* missing() const { return std::get_if<Missing>(&value); }
  const Elsewhere* elsewhere() const { return std::get_if<Elsewhere>(&value); }
  // The time of the loss, for Missing and Elsewhere.
  std::optional<std::int64_t> since() const;

  friend bool operator==(const DriveState&, const DriveState&) = default;
};

// {"state": "connected"}, {"state": "missing", "since", "reason"} or
// {"state": "elsewhere", "since", "path"}, keys in this order.
nlohmann::ordered_json serialize_drive_state(const DriveState& state);
// The form in log lines: `Connected`, `Missing { since: 1, reason: "..." }`,
// `Elsewhere { since: 1, path: "..." }`.
std::string drive_state_debug(const DriveState& state);

// The watch record, kept in the session's DriveRecord behind its lock.
// Created by the session start only when the root has a drive id; whether it
// exists never changes afterwards.
struct DriveWatch {
  std::string drive_id;                 // the layout marker's drive id
  std::filesystem::path root;           // the portable root, canonical
  std::filesystem::path relative_root;  // the root below its mount point; empty when it is the mount point or
                                        // the mount is unknown
  std::optional<std::filesystem::path> mount_point;  // the mount that held the root at start
  std::optional<std::filesystem::path> device;  // that mount's device node, links resolved, when it existed

  DriveState state = DriveState::connected();
  std::uint32_t misses = 0;      // consecutive failed checks while connected
  std::uint32_t miss_limit = 2;  // the failed check that brings misses here declares the drive missing

  // Why the lock could not be taken again on the returned drive, each text
  // once: the log file is closed while the drive is away, so these are
  // written when it opens again.
  std::vector<std::string> unlogged_lock_failures;
};

// The session's drive watch: the record behind its lock, and a copy of its
// state as of the last finished check behind a lock of its own. drive_status
// reads the copy, so that it never waits for a check in progress: it runs on
// the main thread and must not stand still while a dying drive blocks the
// watch in a device read. The record's lock is taken before the copy's,
// never the other way round.
class DriveRecord {
 public:
  using Locked = Guarded<std::optional<DriveWatch>>::Locked<std::optional<DriveWatch>>;

  // A session with nothing to watch.
  DriveRecord() = default;
  explicit DriveRecord(std::optional<DriveWatch> seed) : record_(std::move(seed)) {}
  DriveRecord(const DriveRecord&) = delete;
  DriveRecord& operator=(const DriveRecord&) = delete;

  // The record, held for a check or a state change; empty for a session
  // without a drive id.
  Locked lock() { return record_.lock(); }

  // The state drive_status answers: the last one published, connected while
  // none has been (and so always when there is nothing to watch).
  DriveState current() const { return published_.get(); }
  // Publishes a state of the record; called with the record held.
  void publish(DriveState state) { *published_.lock() = std::move(state); }

 private:
  Guarded<std::optional<DriveWatch>> record_;
  Guarded<DriveState> published_{DriveState::connected()};
};

// The payload of the window event `drive`.
struct DriveEvent {
  DriveState status;
  std::optional<std::string> integrity;  // the database check after a return
  std::optional<std::string> error;      // why the database did not reopen

  friend bool operator==(const DriveEvent&, const DriveEvent&) = default;
};
// {"status", "integrity", "error"}, absent values as null.
nlohmann::ordered_json serialize_drive_event(const DriveEvent& event);

// Where the watch looks. The defaults are the host's own.
struct DriveWatchEnv {
  MountRoots mounts;
  std::function<std::int64_t()> now = unix_now;
  // Whether the device node's metadata can be read (stat).
  std::function<bool(const std::filesystem::path&)> device_present = default_device_present;

  static bool default_device_present(const std::filesystem::path& device);
};

// What one check led to.
enum class DriveOutcome : std::uint8_t { None, Lost, Returned, Moved };

struct DriveCheck {
  DriveOutcome outcome = DriveOutcome::None;
  DriveState before;  // the state the check started from
  DriveState after;   // the state it left in the record
};

// One check of the root and the state update it leads to. The caller holds
// the record's lock; the check reads the mount table, stats the device node
// and reads markers, but carries out no outcome.
DriveCheck check_drive(DriveWatch& watch, const DriveWatchEnv& env);

// The reason a check of the root fails, or nothing when it passes.
std::optional<std::string_view> root_check_failure(const DriveWatch& watch,
                                                   const std::optional<std::vector<MountEntry>>& table,
                                                   const DriveWatchEnv& env);

// The folder under another mount that holds the session's drive id, if any:
// mounts from /dev (not tmpfs, overlay or squashfs), each mount point once,
// trying `M/relative_root`, `M/QuibOS` and `M` in turn, never the root itself.
std::optional<std::filesystem::path> find_drive_elsewhere(const DriveWatch& watch,
                                                          const std::vector<MountEntry>& table);

// Sends the event `drive`; may drop it.
using DriveEventSink = std::function<void(const DriveEvent&)>;

// The parts of a session the watch pauses and resumes: the services it works
// on, and what it stops in other modules. The session hands them out
// (Runtime::drive_parts); keeping them apart lets tests run the watch over a
// real database and lock without a whole session.
struct DriveSession {
  DriveRecord& drive;
  Db& db;
  InstanceLockHolder& instance_lock;
  // Stops the computer task; its result is ignored.
  std::function<void()> stop_computer_task;
  // Sends the cancel signal to every running chat reply and computer task;
  // returns how many reached a task that still listened.
  std::function<std::size_t()> signal_running_replies;
  // Tells every file transfer to stop.
  std::function<void()> cancel_file_jobs;
  // The session's end has begun. A return is carried out under the instance
  // lock's mutex and only while this is false; the end takes that mutex once
  // after it began, so that it waits for a return in progress and no later
  // pass opens anything it closes.
  std::function<bool()> ending;
};

// One pass of the watch over a session: check under the record's lock, then
// carry out the outcome with the lock released. Does nothing for a session
// without a record, and carries out no outcome once the session's end has
// begun.
void drive_watch_pass(DriveSession& session, const DriveWatchEnv& env, const DriveEventSink& sink);

// The time between two checks; the first comes one interval after the start.
inline constexpr std::chrono::milliseconds kDriveCheckInterval{2000};

// drive_restart_elsewhere up to its reply: starts the launch script found in
// the drive's new folder (with bash, from that folder, with the host's
// environment, in a process group of its own, without waiting for it), then
// ends this session with `end_session`. Gives the new folder.
Result<std::filesystem::path> restart_from_elsewhere(DriveRecord& drive,
                                                     const std::function<void()>& end_session);

}  // namespace quib
