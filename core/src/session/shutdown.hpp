// The end of a session: the one operation every way out runs, the reply the
// pages show, the counts they ask for before offering to shut down, and the
// detached eject helper that removes the private cache folder after the
// program has gone and can unmount and power off the drive.
#pragma once

#include <sys/types.h>
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/layout.hpp"
#include "claude/running_replies.hpp"
#include "host/child_env.hpp"
#include "host/mounts.hpp"
#include "session/boot.hpp"
#include "session/lock.hpp"

namespace quib {

class ComputerAgent;
class Db;
class FilesService;
class KeyVault;
class TerminalRegistry;

inline constexpr std::string_view kShutdownLogTarget = "quib_core::shutdown";

// The texts of the session end, in one place.
namespace shutdown_text {
// Replies.
inline constexpr std::string_view kAlreadyShuttingDown = "QuibOS is already shutting down.";
inline constexpr std::string_view kSaved = "Everything is saved to your drive.";
inline constexpr std::string_view kEjectScheduled =
    "Everything is saved. The drive will be ejected as soon as QuibOS closes.";
inline constexpr std::string_view kEjectFailed =
    "Everything is saved, but the drive couldn't be ejected automatically.";
// In place of every sentence above when a final write or sync failed; filled
// with the first failure's display text.
inline constexpr std::string_view kNotSaved = "QuibOS couldn't save everything to your drive: {}";
// Log lines.
inline constexpr std::string_view kTerminalsClosed = "closed {} terminal(s)";
inline constexpr std::string_view kDatabaseCloseFailed = "database close failed: {}";
inline constexpr std::string_view kHelperFailed = "could not start eject helper: {}";
inline constexpr std::string_view kComplete = "shutdown complete (eject: {})";
inline constexpr std::string_view kRecordFailed = "could not record {}: {}";
inline constexpr std::string_view kLogFlushFailed = "log flush failed: {}";
inline constexpr std::string_view kSyncFailed = "file system sync failed: {}";
// Activity log.
inline constexpr std::string_view kActor = "system";
inline constexpr std::string_view kActionEnd = "session.end";
inline constexpr std::string_view kActionEject = "session.eject";
inline constexpr std::string_view kDetail = "Clean shutdown";
inline constexpr std::string_view kOutcome = "ok";
// Desktop notifications of the eject helper.
inline constexpr std::string_view kNotifyTitle = "QuibOS";
inline constexpr std::string_view kSafeIcon = "drive-removable-media";
inline constexpr std::string_view kWarningIcon = "dialog-warning";
inline constexpr std::string_view kSafeToRemove = "It is now safe to remove your USB drive.";
inline constexpr std::string_view kStillInUse =
    "The USB drive is still in use and was not ejected. Close any open files on it and eject it from your "
    "file manager.";
inline constexpr std::string_view kNotPoweredOff =
    "QuibOS's partition was unmounted, but the drive couldn't be powered off. Eject it from your file "
    "manager before you remove it.";
}  // namespace shutdown_text

// The result of end_session and the reply of the shutdown command.
struct ShutdownReply {
  bool eject_scheduled = false;  // the helper was started with a partition to unmount
  std::string message;           // the sentence the page shows

  friend bool operator==(const ShutdownReply&, const ShutdownReply&) = default;
};

// {"ejectScheduled", "message"}.
void to_json(nlohmann::ordered_json& out, const ShutdownReply& reply);

// The partition to unmount and the disk to power off.
struct EjectTarget {
  std::string partition;
  std::string disk;

  friend bool operator==(const EjectTarget&, const EjectTarget&) = default;
};

// The eject target: only when the eject was asked for, start-up found that
// the drive can be ejected, and its storage with both partition and disk is
// known.
std::optional<EjectTarget> eject_target(bool eject_wanted, bool eject_available,
                                        const std::optional<StorageInfo>& storage);

// The per-run cache folder the helper may remove: only one whose parent is
// exactly the host's runtime folder (component by component) and whose last
// component is UTF-8 text beginning with "quibos-cache-". Any other folder,
// one under the portable root above all, is never handed over.
std::optional<std::filesystem::path> private_cache_to_remove(
    const std::optional<std::filesystem::path>& cache_dir,
    const std::optional<std::filesystem::path>& runtime_dir);

// The helper's fixed script. It takes the cache folder, the partition and the
// disk only as its positional parameters $1, $2 and $3 (each may be empty):
// waits a second, removes the folder, then tries up to 20 times, a second
// apart, to unmount the partition and power off the disk with udisksctl, and
// says how it went with notify-send when that exists. Exit status 0 when the
// drive may be removed (or there was nothing to eject), 1 otherwise.
const std::string& eject_script();

// "/bin/sh" with the host's environment and the arguments "-c", the script,
// "quibos-eject", the folder (as UTF-8 text), the partition and the disk, in
// the root folder, with null standard streams and in a process group of its
// own.
Command eject_helper_command(const std::optional<std::filesystem::path>& cache_folder,
                             const std::optional<EjectTarget>& target);

// Starts the helper detached and returns its process id; nobody waits for it.
Result<pid_t> start_eject_helper(const std::optional<std::filesystem::path>& cache_folder,
                                 const std::optional<EjectTarget>& target);

// The reply's sentence once the session is closed: `eject_scheduled` tells
// that the helper started with a target; `unavailable_reason` is why start-up
// found that the drive can't be ejected; `save_failure` is the display text
// of the first final write or sync that failed, which the reply then says
// instead of any of the saved sentences (no eject is scheduled then).
ShutdownReply shutdown_reply(bool eject_wanted, bool eject_scheduled,
                             const std::optional<std::string>& unavailable_reason,
                             const std::optional<std::string>& save_failure = std::nullopt);

// Tells the callers that exit the program when the first end_session of
// the session has finished.
class SessionEndLatch {
 public:
  void open();
  // True once open, waiting at most `limit` for it.
  bool wait_for(std::chrono::milliseconds limit) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable opened_;
  bool open_ = false;
};

// Whether the session's end has begun, and the latch its first end opens.
class SessionEndState {
 public:
  // True for the one caller that begins the end; false for every later one.
  bool begin() { return !begun_.exchange(true); }
  // The end has begun (it may still be running).
  bool begun() const { return begun_.load(); }
  // The first end has finished.
  void finish() { finished_.open(); }
  // True once the first end has finished, waiting at most `limit` for it.
  bool wait_finished(std::chrono::milliseconds limit) const { return finished_.wait_for(limit); }

 private:
  std::atomic<bool> begun_{false};
  SessionEndLatch finished_;
};

// The parts of a session its end works on: the services it closes, the
// start-up facts it decides the eject with, and what it stops in other
// modules. The session hands them out (Runtime::end_parts).
struct SessionEndParts {
  SessionEndState& state;
  const BootInfo& boot;
  const Layout& layout;
  const std::optional<std::filesystem::path>& cache_dir;  // the per-run cache folder, if any
  Db& db;
  KeyVault& keys;
  TerminalRegistry& terminals;
  FilesService& files;
  InstanceLockHolder& instance_lock;
  // Stops the computer task; its result is ignored.
  std::function<void()> stop_computer_task;
  // The chat replies and computer tasks by conversation, told to stop and
  // waited for with the file jobs; none when the session has none.
  claude::RunningReplies* replies = nullptr;
  // Whose computer_run calls are waited for as well: each writes its
  // activity entry after its task gave the conversation back.
  const ComputerAgent* computer = nullptr;
};

// How long the session end waits for running work.
struct SessionEndLimits {
  // For the file jobs, chat replies and computer tasks it told to stop,
  // before the database closes.
  std::chrono::milliseconds stop_work{5000};
};

// The most a caller that exits the program waits for the first end_session.
inline constexpr std::chrono::milliseconds kExitWaitLimit{10000};
// The time from the shutdown command's reply to the program's exit.
inline constexpr std::chrono::nanoseconds kShutdownExitDelay{1'400'000'000};

// Ends the session once: records the end, stops what runs, locks the key,
// closes the terminals, the file jobs and the database, releases the
// instance lock, clears cache/tmp, flushes the log and the drive and starts
// the eject helper when there is a cache folder to remove or a drive to eject.
// A second call answers "QuibOS is already shutting down." at once. Never
// fails; when the end's record, the log flush or the file system sync fails
// (a full or failing drive), the failure is logged, the drive is not ejected
// and the reply says that not everything was saved.
ShutdownReply end_session(SessionEndParts& session, bool eject, const SessionEndLimits& limits = {});

// Waits, at most `limit`, until the first end_session has finished; true at
// once when none has started.
bool await_session_end(const SessionEndState& state, std::chrono::milliseconds limit = kExitWaitLimit);

// What every caller that then exits the program runs: end_session without
// eject, then the wait for the first one to finish.
void end_session_before_exit(SessionEndParts& session);

// The reply of busy_status.
struct BusyStatus {
  std::size_t terminals = 0;
  std::size_t file_jobs = 0;

  friend bool operator==(const BusyStatus&, const BusyStatus&) = default;
};

// {"terminals", "fileJobs"}.
void to_json(nlohmann::ordered_json& out, const BusyStatus& status);

// The open terminal sessions and the running file jobs; changes nothing.
BusyStatus busy_status(const TerminalRegistry& terminals, const FilesService& files);

}  // namespace quib
