// The core session: start_core turns a found portable root into the Runtime,
// the one core object of a session, which every command and background thread
// reaches the system through. The facts found on the way are its BootInfo.
#pragma once

#include <sys/types.h>
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/catalog.hpp"
#include "base/error.hpp"
#include "claude/running_replies.hpp"
#include "computer/mod.hpp"
#include "files/context.hpp"
#include "host/mounts.hpp"
#include "host/system_info.hpp"
#include "key/key_state.hpp"
#include "plugins/context.hpp"
#include "session/drive_watch.hpp"
#include "session/lock.hpp"
#include "session/portable.hpp"
#include "session/shutdown.hpp"
#include "store/db.hpp"
#include "terminal/registry.hpp"

namespace quib::claude {
class ClaudeClient;
}  // namespace quib::claude

namespace quib {

inline constexpr std::string_view kRuntimeLogTarget = "quib_core::runtime";

// Free space below this on the drive gives the low_space warning.
inline constexpr std::uint64_t kLowSpaceBytes = 268435456;

// One start-up warning about the drive.
struct DriveWarning {
  std::string code;  // dev_mode, not_removable, fat32 or low_space
  std::string title;
  std::string detail;

  friend bool operator==(const DriveWarning&, const DriveWarning&) = default;
};

// {"code", "title", "detail"}.
void to_json(nlohmann::ordered_json& out, const DriveWarning& warning);

// The start-up facts, built once and never changed during the session.
struct BootInfo {
  std::optional<StorageInfo> storage;  // the mount that holds the root, as found at start
  std::string root;                    // the canonical root in display form
  std::vector<DriveWarning> warnings;
  std::vector<std::string> layout;       // the data folders, in layout order
  std::optional<std::string> integrity;  // the database check; only after an unclean end
  std::optional<std::string> eject_unavailable_reason;
  std::string version;
  bool first_run = false;
  bool unclean_previous = false;
  bool eject_available = false;
  RootSource source = RootSource::EnvOverride;
};

// The report of boot_status: version, root, source, firstRun, storage,
// uncleanPrevious, integrity, warnings, ejectAvailable,
// ejectUnavailableReason, layout in this order, absent values as null.
void to_json(nlohmann::ordered_json& out, const BootInfo& boot);

// The drive's warnings, in the order they are tested: dev_mode, then (for a
// known drive) not_removable, fat32 and low_space.
std::vector<DriveWarning> drive_warnings(const PortableRoot& root, const std::optional<StorageInfo>& storage);

// Whether the shutdown can unmount and power off the drive, and why not.
struct EjectDecision {
  bool available = false;
  std::optional<std::string> reason;  // absent exactly when available
};
EjectDecision decide_eject(const std::optional<StorageInfo>& storage, bool udisksctl);

// A program named udisksctl is on the host's search path.
bool udisksctl_available();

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

// The session object. Every member is created by start_core; each mutable
// part has a lock of its own.
class Runtime {
 public:
  Runtime();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  BootInfo boot;
  PortableRoot root;
  std::unique_ptr<KeyVault> vault;  // config/secrets.vault and the key state
  std::unique_ptr<claude::ClaudeClient> claude;
  claude::RunningReplies running_replies;  // chat replies and computer tasks by conversation
  std::unique_ptr<FilesContext> files;
  PluginsContext plugins;
  std::filesystem::path themes_dir;
  std::filesystem::path backup_root;
  std::unique_ptr<Db> db;
  std::optional<std::filesystem::path> cache_dir;  // the per-run cache folder given by the caller
  RunningApps running_apps;
  ComputerAgent computer;
  TerminalRegistry terminals;

  std::mutex instance_lock_mutex;
  std::optional<InstanceLock> instance_lock;

  CpuSample cpu_sample;
  AppsCache apps_cache;
  IconCache icon_cache;

  std::mutex drive_watch_mutex;
  std::optional<DriveWatch> drive_watch;

  std::atomic<bool> shutting_down{false};
  SessionEndLatch session_end;  // opened when the first end_session has finished
};

// Where start_core reads the host's facts from. The defaults are the host's
// own; tests stage drives and processes this computer lacks.
struct StartOptions {
  MountRoots mounts;                     // the drive facts and the drive-watch seed
  std::filesystem::path proc = "/proc";  // the processes behind stale cache folders
  // Stands in for the drive's free space when set.
  std::optional<std::uint64_t> free_bytes = std::nullopt;
};

// Opens the session on a found root, with the per-run cache folder the
// program made (if any). Fails with the sentence the pages show; the lock file
// of a failed start is never deleted.
Result<std::unique_ptr<Runtime>> start_core(PortableRoot root, std::optional<std::filesystem::path> cache_dir,
                                            const StartOptions& options = {});

// Tells the chat reply or computer task running in the conversation to stop;
// true when one was running and still listened. Does not wait for it to end.
bool cancel_task(Runtime& runtime, std::string_view conversation_id);

// The session's live figures: collect_live_stats over the host's /proc and
// /sys, with the session's processor sample and the root's free space.
LiveStats collect_live_stats(Runtime& runtime);

}  // namespace quib
