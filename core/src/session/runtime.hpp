// The core session: start_core turns a found portable root into the Runtime,
// the one core object of a session, which every command and background thread
// reaches the system through. The Runtime owns one service per module, each
// with its own state and lock, and hands out each service, or the parts of
// the session a core operation works on; no core module sees the Runtime.
// The facts found on the way are its BootInfo.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "apps/catalog.hpp"
#include "base/error.hpp"
#include "base/guarded.hpp"
#include "base/layout.hpp"
#include "chat/tool_requests.hpp"
#include "claude/running_replies.hpp"
#include "computer/mod.hpp"
#include "files/context.hpp"
#include "host/mounts.hpp"
#include "host/opener.hpp"
#include "host/system_info.hpp"
#include "key/key_state.hpp"
#include "plugins/context.hpp"
#include "session/boot.hpp"
#include "session/drive_watch.hpp"
#include "session/lock.hpp"
#include "session/portable.hpp"
#include "session/shutdown.hpp"
#include "store/db.hpp"
#include "terminal/registry.hpp"
#include "themes/store.hpp"

namespace quib::claude {
class ClaudeClient;
}  // namespace quib::claude

namespace quib {

// /proc/{pid} exists under the given /proc.
bool process_alive(std::uint32_t pid, const std::filesystem::path& proc = "/proc");

// The process id of a per-run cache folder name: "quibos-cache-" and an
// unsigned 32-bit decimal number (one leading "+" allowed, nothing after).
std::optional<std::uint32_t> cache_folder_pid(std::string_view name);

// Deletes the per-run cache folders in the runtime folder whose process is
// gone (never this process's own). A link of such a name is removed itself,
// never followed; any other kind of entry is left. Errors are ignored.
void sweep_stale_cache_folders(const std::filesystem::path& runtime_dir, const std::filesystem::path& proc,
                               pid_t own_pid);

// Where start_core reads the host's facts from. The defaults are the host's
// own; tests stage drives and processes this computer lacks.
struct StartOptions {
  MountRoots mounts;                     // the drive facts, the drive-watch seed and the files service
  std::filesystem::path proc = "/proc";  // the processes behind stale cache folders
  // Stands in for the drive's free space when set.
  std::optional<std::uint64_t> free_bytes = std::nullopt;
};

class Runtime;

// Opens the session on a found root, with the per-run cache folder the
// program made (if any). Fails with the sentence the pages show; the lock file
// of a failed start is never deleted.
Result<std::unique_ptr<Runtime>> start_core(PortableRoot root, std::optional<std::filesystem::path> cache_dir,
                                            const StartOptions& options = {});

// The session object: made by start_core, with every service in place for
// its whole life. Each service keeps its own state behind its own lock.
class Runtime {
 public:
  // Only start_core makes a key, so only start_core makes a Runtime.
  class StartKey {
    friend Result<std::unique_ptr<Runtime>> start_core(PortableRoot, std::optional<std::filesystem::path>,
                                                       const StartOptions&);
    StartKey() = default;
  };

  // What start_core found and opened for the session.
  struct Opened {
    PortableRoot root;  // canonical, with its drive id
    BootInfo boot;
    std::optional<std::filesystem::path> cache_dir;
    std::unique_ptr<Db> db;
    InstanceLock lock;
    std::unique_ptr<KeyVault> keys;
    std::unique_ptr<claude::ClaudeClient> claude;
    std::optional<std::filesystem::path> mount_point;  // the mount that holds the root, when known
    std::optional<std::filesystem::path> home;         // the user's home folder, when known
    std::optional<DriveWatch> drive;                   // the drive-watch seed; none without a drive id
    MountRoots mounts;                                 // where the session reads the mount table
  };

  Runtime(StartKey, Opened opened);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The start-up facts, never changed during the session.
  const BootInfo& boot() const { return boot_; }
  const PortableRoot& root() const { return root_; }
  // Every fixed path under the root.
  const Layout& layout() const { return layout_; }
  // The per-run cache folder the program made, if any.
  const std::optional<std::filesystem::path>& cache_dir() const { return cache_dir_; }

  Db& db() { return *db_; }
  // The vault file and the key state.
  KeyVault& keys() { return *keys_; }
  claude::ClaudeClient& claude() { return *claude_; }
  // Chat replies and computer tasks by conversation.
  claude::RunningReplies& running_replies() { return running_replies_; }
  // Questions waiting for the page, and the approvals kept for a chat.
  ToolRequests& tool_requests() { return tool_requests_; }
  FilesService& files() { return files_; }
  PluginsService& plugins() { return plugins_; }
  TerminalRegistry& terminals() { return terminals_; }
  const TerminalRegistry& terminals() const { return terminals_; }
  // The user's themes on the drive and their exports.
  ThemesService& themes() { return themes_; }
  ComputerAgent& computer() { return computer_; }
  // Running apps, the catalogue and the icon lookups.
  AppsService& apps() { return apps_; }
  // Waits for the openers started for the user, so that each is reaped.
  ChildReaper& reaper() { return reaper_; }
  // The drive-watch record and the state it last published.
  DriveRecord& drive() { return drive_; }
  InstanceLockHolder& instance_lock() { return instance_lock_; }
  // The processor counters the live figures compare against.
  Guarded<CpuSample>& cpu_sample() { return cpu_sample_; }
  // Whether the end has begun, and when the first end finished.
  SessionEndState& end_state() { return end_state_; }
  const SessionEndState& end_state() const { return end_state_; }

  // The parts of the session that the drive watch works on.
  DriveSession drive_parts();
  // The parts of the session that its end works on.
  SessionEndParts end_parts();

  // end_session over this session's parts.
  ShutdownReply end(bool eject, const SessionEndLimits& limits = {});
  // await_session_end of this session.
  bool await_end(std::chrono::milliseconds limit = kExitWaitLimit) const;
  // end_session_before_exit over this session's parts.
  void end_before_exit();
  // Held by a backup or a restore while it runs, so that one waits for the
  // other (they share the database copy's name and the backup folder).
  std::mutex& backup_lock() { return backup_lock_; }
  // Called before each journal record, rename and database step of a
  // restore. Empty in the program; the test tool sets it to end the process
  // there, to check that the next start undoes or finishes the restore.
  const std::function<void()>& restore_step_hook() const { return restore_step_hook_; }
  void set_restore_step_hook(std::function<void()> hook) { restore_step_hook_ = std::move(hook); }

  // The end has begun.
  bool shutting_down() const { return end_state_.begun(); }
  // busy_status of this session.
  BusyStatus busy() const;
  // restart_from_elsewhere for this session's drive, ending this session.
  Result<std::filesystem::path> restart_elsewhere();

  // Tells the chat reply or computer task running in the conversation to
  // stop; true when one was running and still listened. Does not wait for it
  // to end.
  bool cancel_task(std::string_view conversation_id);
  // stop_computer_task over this session's computer agent and replies.
  bool stop_computer_task();
  // The session's live figures: collect_live_stats over the host's /proc and
  // /sys, with the session's processor sample (held for the whole
  // collection) and the root's free space.
  LiveStats live_stats();

 private:
  BootInfo boot_;
  PortableRoot root_;
  Layout layout_;
  std::unique_ptr<KeyVault> keys_;
  std::unique_ptr<claude::ClaudeClient> claude_;
  claude::RunningReplies running_replies_;
  ToolRequests tool_requests_;
  FilesService files_;
  PluginsService plugins_;
  std::unique_ptr<Db> db_;
  std::optional<std::filesystem::path> cache_dir_;
  AppsService apps_;
  ChildReaper reaper_;
  ComputerAgent computer_;
  TerminalRegistry terminals_;
  ThemesService themes_;
  InstanceLockHolder instance_lock_;
  Guarded<CpuSample> cpu_sample_;
  DriveRecord drive_;
  SessionEndState end_state_;
  std::mutex backup_lock_;
  std::function<void()> restore_step_hook_;
};

// Gives the session for one pass of the drive watch; null when there is none
// (the session never started, or the application is gone).
using SessionSource = std::function<std::shared_ptr<Runtime>()>;

// The body of quib-drive: waits with `sleep`, then makes one pass over the
// session's drive parts, until the source gives none or the session is
// shutting down. The session is held only during a pass.
void run_drive_watch(const SessionSource& session, const DriveWatchEnv& env, const DriveEventSink& sink,
                     const std::function<void()>& sleep);

// Starts the thread quib-drive, which runs run_drive_watch every
// kDriveCheckInterval for the rest of the process. Fails when the thread
// cannot be created.
Result<void> start_drive_watch(SessionSource session, DriveWatchEnv env, DriveEventSink sink);

}  // namespace quib
