/*
 * Builds a session from a found root and holds its parts until it ends. start_core works in a
 * fixed order: layout, instance lock, log, interrupted restores, database, then the facts and
 * services that are moved into the Runtime. The Runtime's own methods mostly hand its members to
 * free functions that know nothing of the class. The drive-watch thread asks for the session anew
 * on each pass and stops once there is none or it is shutting down.
 */
#include "session/runtime.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <thread>
#include <vector>

#include "backup/restore.hpp"
#include "base/logging.hpp"
#include "base/version.hpp"
#include "claude/client.hpp"
#include "host/child_env.hpp"
#include "plugins/guide.hpp"
#include "plugins/packages.hpp"
#include "store/activity.hpp"

namespace quib {

namespace fs = std::filesystem;

namespace {

// The texts of this module.
constexpr const char* kStartingLine = "QuibOS {} starting";
constexpr const char* kRootLine = "portable root {} ({})";
constexpr const char* kCacheResetFailed = "could not reset cache/tmp: {}";
constexpr const char* kUncleanLine = "previous session did not shut down cleanly; running integrity check";
constexpr const char* kIntegrityLine = "integrity check: {}";
constexpr const char* kStorageLine = "storage {} on {} (removable={}, usb={})";
constexpr const char* kGuideFailedLine = "couldn't write the plugin guide docs/PLUGINS.md: {}";
constexpr const char* kSessionStartDetail = "{} from {}";

constexpr std::string_view kCacheFolderPrefix = "quibos-cache-";
// Linux limits a thread name to 15 characters and refuses a longer one; this has 10.
constexpr std::string_view kDriveThreadName = "quib-drive";

// Empties the session's temporary folder, creating it when missing.
void reset_cache_tmp(const Layout& layout) {
  const fs::path tmp = layout.cache_tmp();
  std::error_code ec;
  fs::remove_all(tmp, ec);
  // A failed removal skips the creation, so the warning names the first failure. The start goes on
  // either way.
  if (!ec) fs::create_directories(tmp, ec);
  if (ec) {
    log::warn(kRuntimeLogTarget, kCacheResetFailed, CoreError::io(IoError::from_errno(ec.value())).display());
  }
}

// The root below the mount point, component by component; empty when the
// root is the mount point or does not lie below it.
fs::path relative_to_mount(const fs::path& root, const fs::path& mount_point) {
  auto r = root.begin();
  for (auto m = mount_point.begin(); m != mount_point.end(); ++m, ++r) {
    if (m->empty()) continue;  // a trailing separator
    // Comparing whole components keeps `/media/stick2` from passing as a folder below
    // `/media/stick`, which a comparison of the text would allow.
    if (r == root.end() || *r != *m) return {};
  }
  fs::path relative;
  for (; r != root.end(); ++r) {
    if (!r->empty()) relative /= *r;
  }
  return relative;
}

std::optional<DriveWatch> seed_drive_watch(const PortableRoot& root, const MountRoots& mounts) {
  if (!root.drive_id) return std::nullopt;
  DriveWatch watch;
  watch.drive_id = *root.drive_id;
  watch.root = root.path;
  if (auto mount = mount_of_path(read_mount_table(mounts), root.path, mounts)) {
    // Must come before the next line, which moves the mount point out of the record this one
    // reads.
    watch.relative_root = relative_to_mount(root.path, mount->mount_point);
    watch.mount_point = std::move(mount->mount_point);
    watch.device = std::move(mount->device);
  }
  return watch;
}

// The user's home folder for the files service: HOME, else USERPROFILE.
std::optional<fs::path> home_for_files() {
  if (auto home = home_dir()) return home;
  const char* profile = std::getenv("USERPROFILE");
  if (profile && *profile) return fs::path(profile);
  return std::nullopt;
}

}  // namespace

// A process id that now belongs to another program also counts as alive; the old folder then stays
// until a later sweep finds the number free.
bool process_alive(std::uint32_t pid, const fs::path& proc) {
  std::error_code ec;
  return fs::exists(proc / std::to_string(pid), ec);
}

std::optional<std::uint32_t> cache_folder_pid(std::string_view name) {
  if (!name.starts_with(kCacheFolderPrefix)) return std::nullopt;
  std::string_view digits = name.substr(kCacheFolderPrefix.size());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // A name that ends at the prefix or at the `+` holds no number and must not be read as process
  // 0.
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Testing after every digit keeps the 64-bit value at 4294967295 * 10 + 9 or less, so it
    // cannot wrap however long the name is. `quibos-cache-4294967296` is refused at its last
    // digit.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

void sweep_stale_cache_folders(const fs::path& runtime_dir, const fs::path& proc, pid_t own_pid) {
  std::error_code ec;
  // Paths are collected first and deleted after the walk, since removing entries while a directory
  // is being read leaves open which ones the walk still returns.
  std::vector<fs::path> stale;
  for (auto it = fs::directory_iterator(runtime_dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const auto pid = cache_folder_pid(it->path().filename().native());
    if (!pid || static_cast<pid_t>(*pid) == own_pid || process_alive(*pid, proc)) continue;
    stale.push_back(it->path());
  }
  for (const auto& path : stale) {
    // An entry that vanished since the walk is skipped. lstat describes a link itself, so a link
    // to a folder takes the first branch below and not the second.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    std::error_code remove_ec;
    if (S_ISLNK(st.st_mode)) {
      fs::remove(path, remove_ec);
    } else if (S_ISDIR(st.st_mode)) {
      fs::remove_all(path, remove_ec);
    }
  }
}

// Members are built in the order the class declares them, whatever the order here. layout_ reads
// root_.path, and files_, plugins_ and themes_ are built from layout_, so root_ and then layout_
// must stay declared ahead of them.
Runtime::Runtime(StartKey, Opened opened)
    : boot_(std::move(opened.boot)),
      root_(std::move(opened.root)),
      layout_(root_.path),
      keys_(std::move(opened.keys)),
      claude_(std::move(opened.claude)),
      files_(layout_, opened.mount_point, opened.home, std::move(opened.mounts)),
      plugins_(layout_),
      db_(std::move(opened.db)),
      cache_dir_(std::move(opened.cache_dir)),
      themes_(layout_),
      instance_lock_(std::move(opened.lock)),
      drive_(std::move(opened.drive)) {}

// Defined here, where claude/client.hpp is included: the header only declares ClaudeClient, and
// unique_ptr needs the complete type to delete it.
Runtime::~Runtime() = default;

// The callbacks capture `this`, so the returned parts must not outlive the Runtime.
// run_drive_watch keeps its shared_ptr for as long as it uses them.
DriveSession Runtime::drive_parts() {
  return DriveSession{
      .drive = drive_,
      .db = *db_,
      .instance_lock = instance_lock_,
      .stop_computer_task = [this] { (void)stop_computer_task(); },
      .signal_running_replies = [this] { return running_replies_.cancel_all(); },
      .cancel_file_jobs = [this] { files_.cancel_all_jobs(); },
      .ending = [this] { return end_state_.begun(); },
  };
}

// The same lifetime rule as for drive_parts holds here; end and end_before_exit each build the
// parts for a single call.
SessionEndParts Runtime::end_parts() {
  return SessionEndParts{
      .state = end_state_,
      .boot = boot_,
      .layout = layout_,
      .cache_dir = cache_dir_,
      .db = *db_,
      .keys = *keys_,
      .terminals = terminals_,
      .files = files_,
      .instance_lock = instance_lock_,
      .stop_computer_task = [this] { (void)stop_computer_task(); },
      .replies = &running_replies_,
      .computer = &computer_,
  };
}

ShutdownReply Runtime::end(bool eject, const SessionEndLimits& limits) {
  SessionEndParts parts = end_parts();
  return end_session(parts, eject, limits);
}

bool Runtime::await_end(std::chrono::milliseconds limit) const {
  return await_session_end(end_state_, limit);
}

void Runtime::end_before_exit() {
  SessionEndParts parts = end_parts();
  end_session_before_exit(parts);
}

BusyStatus Runtime::busy() const {
  return busy_status(terminals_, files_);
}

// The callback ends the session without ejecting and drops the reply, so the caller sees only the
// result of the restart.
Result<fs::path> Runtime::restart_elsewhere() {
  return restart_from_elsewhere(drive_, [this] { (void)end(false); });
}

bool Runtime::cancel_task(std::string_view conversation_id) {
  return running_replies_.cancel(conversation_id);
}

bool Runtime::stop_computer_task() {
  // The qualified name is needed: inside the class the plain one finds this member, which hides
  // the free function.
  return quib::stop_computer_task(computer_, running_replies_);
}

LiveStats Runtime::live_stats() {
  auto sample = cpu_sample_.lock();
  return collect_live_stats(HostFiles{}, *sample, layout_.root());
}

Result<std::unique_ptr<Runtime>> start_core(PortableRoot root, std::optional<fs::path> cache_dir,
                                            const StartOptions& options) {
  // The layout first: until it is there, not even the log file opens.
  const bool first_run = TRY(prepare_layout(root));
  // Built after prepare_layout, which makes root.path canonical, so that every path derived from
  // it is canonical too.
  const Layout layout(root.path);

  // The log file opens once the lock has answered: only the session that
  // holds it may move a large log aside, and a start refused by a running
  // session appends its start lines to that session's log and nothing else.
  hold_log_lines();
  log::info(kRuntimeLogTarget, kStartingLine, kVersion);
  log::info(kRuntimeLogTarget, kRootLine, display_path(root.path), root_source_log_name(root.source));

  Result<InstanceLock> locked = acquire_instance_lock(layout.lock_file(), root.path);
  start_logging(layout.logs(), locked ? LogRotation::Rotate : LogRotation::Keep);
  // Returned only once logging has started, so that the start lines held above still reach the log
  // of a refused start.
  if (!locked) return fail(std::move(locked.error()));
  InstanceLock lock = std::move(*locked);

  // A restore cut short is undone (or finished) before anything reads the
  // data; one that could not be undone keeps its folder for the next start.
  if (backup::resolve_restore_journals(layout)) {
    backup::clear_temp_keeping_journals(layout.cache_tmp());
  } else {
    reset_cache_tmp(layout);
  }
  // The lock covers this root only, while the runtime folder may also hold the cache folder of a
  // session on another drive. So process ids, not the lock, decide what is stale.
  if (auto runtime_dir = xdg_runtime_dir()) sweep_stale_cache_folders(*runtime_dir, options.proc, ::getpid());

  // A failure here drops the lock without releasing it: the lock file stays,
  // so the next start checks the database.
  std::unique_ptr<Db> db = TRY(open_db(layout.database_file()));

  std::optional<std::string> integrity;
  // A lock file that was already there means the last session did not end by removing it. Problems
  // found, or a check that fails to run, are only recorded in BootInfo and do not stop the start;
  // after a clean end `integrity` stays absent.
  if (lock.existed()) {
    log::warn(kRuntimeLogTarget, kUncleanLine);
    auto check = quick_check(*db);
    integrity = check ? *check : check.error().display();
    log::info(kRuntimeLogTarget, kIntegrityLine, *integrity);
  }

  std::optional<StorageInfo> storage = storage_for_path(root.path, options.mounts);
  // Set before drive_warnings and BootInfo read the storage facts, so that both see the replaced
  // figure.
  if (storage && options.free_bytes) storage->free_bytes = options.free_bytes;
  if (storage) {
    log::info(kRuntimeLogTarget, kStorageLine, storage->fs_type, storage->device.value_or("?"),
              storage->removable, storage->usb);
  }
  EjectDecision eject = decide_eject(storage, storage ? udisksctl_available() : false);

  BootInfo boot;
  boot.root = display_path(root.path);
  boot.warnings = drive_warnings(root, storage);
  boot.layout.assign(Layout::folder_names().begin(), Layout::folder_names().end());
  boot.integrity = std::move(integrity);
  boot.eject_unavailable_reason = std::move(eject.reason);
  boot.version = kVersion;
  boot.first_run = first_run;
  boot.unclean_previous = lock.existed();
  boot.eject_available = eject.available;
  boot.source = root.source;
  boot.storage = storage;

  (void)log_action(*db, "system", "session.start", fmt::format(kSessionStartDetail, kVersion, boot.root),
                   "ok");

  // The key stays locked unless this computer remembers it for the vault.
  auto keys = std::make_unique<KeyVault>(layout.vault_file());
  unlock_from_keyring(*keys);

  auto claude = std::make_unique<claude::ClaudeClient>(claude::session_client_options(layout));

  std::optional<fs::path> mount_point;
  if (storage) mount_point = fs::path(storage->mount_point);
  // Reads root's path and id, so it must come before root is moved into Opened. From then on only
  // the Runtime's root is valid, which is why the guide below uses runtime->root().
  std::optional<DriveWatch> drive = seed_drive_watch(root, options.mounts);

  // The key has to be made here: its constructor is private to start_core, so make_unique can pass
  // one on but could not create it.
  auto runtime = std::make_unique<Runtime>(Runtime::StartKey{}, Runtime::Opened{
                                                                    .root = std::move(root),
                                                                    .boot = std::move(boot),
                                                                    .cache_dir = std::move(cache_dir),
                                                                    .db = std::move(db),
                                                                    .lock = std::move(lock),
                                                                    .keys = std::move(keys),
                                                                    .claude = std::move(claude),
                                                                    .mount_point = std::move(mount_point),
                                                                    .home = home_for_files(),
                                                                    .drive = std::move(drive),
                                                                    .mounts = options.mounts,
                                                                });
  clear_plugin_staging(runtime->plugins());
  // The guide Settings › Plugins points to; a drive that refuses it only loses the guide.
  if (auto guide = write_plugin_guide(runtime->root().path); !guide) {
    log::warn(kRuntimeLogTarget, kGuideFailedLine, guide.error().display());
  }
  return runtime;
}

void run_drive_watch(const SessionSource& session, const DriveWatchEnv& env, const DriveEventSink& sink,
                     const std::function<void()>& sleep) {
  for (;;) {
    sleep();
    // Dropped at the end of each pass, so the sleeping thread does not keep an ended session
    // alive. If this is the last owner, the Runtime is destroyed on this thread.
    const std::shared_ptr<Runtime> runtime = session();
    if (!runtime || runtime->shutting_down()) return;
    DriveSession parts = runtime->drive_parts();
    drive_watch_pass(parts, env, sink);
  }
}

Result<void> start_drive_watch(SessionSource session, DriveWatchEnv env, DriveEventSink sink) {
  try {
    // The callables are moved into the thread because it is detached and may outlast the caller's
    // own objects.
    std::thread thread([session = std::move(session), env = std::move(env), sink = std::move(sink)] {
      ::pthread_setname_np(::pthread_self(), std::string(kDriveThreadName).c_str());
      run_drive_watch(session, env, sink, [] { std::this_thread::sleep_for(kDriveCheckInterval); });
    });
    thread.detach();
  } catch (const std::system_error& e) {
    // std::thread reports a failed creation by throwing; callers here expect a Result.
    return fail(CoreError::io_errno(e.code().value()));
  }
  return {};
}

}  // namespace quib
