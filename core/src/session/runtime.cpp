#include "session/runtime.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "base/logging.hpp"
#include "base/version.hpp"
#include "claude/client.hpp"
#include "host/child_env.hpp"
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
constexpr const char* kSessionStartDetail = "{} from {}";

constexpr const char* kDevModeTitle = "Development mode";
constexpr const char* kDevModeDetail = "Data is stored in {}.";
constexpr const char* kNotRemovableTitle = "Not running from a removable drive";
constexpr const char* kNotRemovableDetail =
    "QuibOS works, but your data is being saved on this computer's disk next to the AppImage.";
constexpr const char* kFat32Title = "FAT32 drive detected";
constexpr const char* kFat32Detail =
    "FAT32 can't mark files as executable and limits files to 4 GB. Reformatting the drive as exFAT makes "
    "QuibOS start faster.";
constexpr const char* kLowSpaceTitle = "Your drive is almost full";
constexpr const char* kLowSpaceDetail =
    "Less than 256 MB is free. Free up space so QuibOS can keep saving safely.";

constexpr const char* kEjectUnknownDrive = "QuibOS couldn't identify the drive it's running from.";
constexpr const char* kEjectNoUdisksctl =
    "udisksctl isn't installed on this computer. Shut down, then eject from your file manager.";
constexpr const char* kEjectNotRemovable = "QuibOS isn't running from a removable drive.";

constexpr std::string_view kCacheFolderPrefix = "quibos-cache-";

// Empties the session's temporary folder, creating it when missing.
void reset_cache_tmp(const fs::path& root) {
  const fs::path tmp = cache_tmp_dir(root);
  std::error_code ec;
  fs::remove_all(tmp, ec);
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
    watch.relative_root = relative_to_mount(root.path, mount->mount_point);
    watch.mount_point = std::move(mount->mount_point);
    watch.device = std::move(mount->device);
  }
  return watch;
}

// The user's home folder for the files context: HOME, else USERPROFILE.
std::optional<fs::path> home_for_files() {
  if (auto home = home_dir()) return home;
  const char* profile = std::getenv("USERPROFILE");
  if (profile && *profile) return fs::path(profile);
  return std::nullopt;
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const DriveWarning& warning) {
  out = nlohmann::ordered_json::object();
  out["code"] = warning.code;
  out["title"] = warning.title;
  out["detail"] = warning.detail;
}

void to_json(nlohmann::ordered_json& out, const BootInfo& boot) {
  using json = nlohmann::ordered_json;
  out = json::object();
  out["version"] = boot.version;
  out["root"] = boot.root;
  out["source"] = root_source_json_name(boot.source);
  out["firstRun"] = boot.first_run;
  out["storage"] = boot.storage ? json(*boot.storage) : json(nullptr);
  out["uncleanPrevious"] = boot.unclean_previous;
  out["integrity"] = boot.integrity ? json(*boot.integrity) : json(nullptr);
  out["warnings"] = json(boot.warnings);
  out["ejectAvailable"] = boot.eject_available;
  out["ejectUnavailableReason"] =
      boot.eject_unavailable_reason ? json(*boot.eject_unavailable_reason) : json(nullptr);
  out["layout"] = json(boot.layout);
}

std::vector<DriveWarning> drive_warnings(const PortableRoot& root,
                                         const std::optional<StorageInfo>& storage) {
  std::vector<DriveWarning> warnings;
  const bool development = root.source == RootSource::Development;
  if (development) {
    warnings.push_back({"dev_mode", kDevModeTitle, fmt::format(kDevModeDetail, display_path(root.path))});
  }
  if (!storage) return warnings;
  if (!storage->removable && !storage->usb && !development) {
    warnings.push_back({"not_removable", kNotRemovableTitle, kNotRemovableDetail});
  }
  if (is_fat_filesystem(storage)) warnings.push_back({"fat32", kFat32Title, kFat32Detail});
  if (storage->free_bytes && *storage->free_bytes < kLowSpaceBytes) {
    warnings.push_back({"low_space", kLowSpaceTitle, kLowSpaceDetail});
  }
  return warnings;
}

EjectDecision decide_eject(const std::optional<StorageInfo>& storage, bool udisksctl) {
  if (!storage) return {false, kEjectUnknownDrive};
  if (storage->device && storage->disk && (storage->removable || storage->usb)) {
    if (udisksctl) return {true, std::nullopt};
    return {false, kEjectNoUdisksctl};
  }
  return {false, kEjectNotRemovable};
}

bool udisksctl_available() {
  return find_executable("udisksctl").has_value();
}

bool process_alive(std::uint32_t pid, const fs::path& proc) {
  std::error_code ec;
  return fs::exists(proc / std::to_string(pid), ec);
}

std::optional<std::uint32_t> cache_folder_pid(std::string_view name) {
  if (!name.starts_with(kCacheFolderPrefix)) return std::nullopt;
  std::string_view digits = name.substr(kCacheFolderPrefix.size());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

void sweep_stale_cache_folders(const fs::path& runtime_dir, const fs::path& proc, pid_t own_pid) {
  std::error_code ec;
  std::vector<fs::path> stale;
  for (auto it = fs::directory_iterator(runtime_dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const auto pid = cache_folder_pid(it->path().filename().native());
    if (!pid || static_cast<pid_t>(*pid) == own_pid || process_alive(*pid, proc)) continue;
    stale.push_back(it->path());
  }
  for (const auto& path : stale) {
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

Runtime::Runtime() = default;
Runtime::~Runtime() = default;

bool cancel_task(Runtime& runtime, std::string_view conversation_id) {
  return runtime.running_replies.cancel(conversation_id);
}

LiveStats collect_live_stats(Runtime& runtime) {
  return collect_live_stats(HostFiles{}, runtime.cpu_sample, runtime.root.path);
}

Result<std::unique_ptr<Runtime>> start_core(PortableRoot root, std::optional<fs::path> cache_dir,
                                            const StartOptions& options) {
  // The layout first: until it is there, not even the log file opens.
  const bool first_run = TRY(prepare_layout(root));

  start_logging(root.path / "logs");
  log::info(kRuntimeLogTarget, kStartingLine, kVersion);
  log::info(kRuntimeLogTarget, kRootLine, display_path(root.path), root_source_log_name(root.source));

  InstanceLock lock = TRY(acquire_instance_lock(lock_file_path(root.path), root.path));

  reset_cache_tmp(root.path);
  if (auto runtime_dir = xdg_runtime_dir()) sweep_stale_cache_folders(*runtime_dir, options.proc, ::getpid());

  // A failure here drops the lock without releasing it: the lock file stays,
  // so the next start checks the database.
  std::unique_ptr<Db> db = TRY(open_db(database_path(root.path)));

  std::optional<std::string> integrity;
  if (lock.existed()) {
    log::warn(kRuntimeLogTarget, kUncleanLine);
    auto check = quick_check(*db);
    integrity = check ? *check : check.error().display();
    log::info(kRuntimeLogTarget, kIntegrityLine, *integrity);
  }

  std::optional<StorageInfo> storage = storage_for_path(root.path, options.mounts);
  if (storage && options.free_bytes) storage->free_bytes = options.free_bytes;
  if (storage) {
    log::info(kRuntimeLogTarget, kStorageLine, storage->fs_type, storage->device.value_or("?"),
              storage->removable, storage->usb);
  }
  EjectDecision eject = decide_eject(storage, storage ? udisksctl_available() : false);

  auto runtime = std::make_unique<Runtime>();
  BootInfo& boot = runtime->boot;
  boot.root = display_path(root.path);
  boot.warnings = drive_warnings(root, storage);
  boot.layout.assign(LAYOUT_FOLDERS.begin(), LAYOUT_FOLDERS.end());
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
  runtime->vault = std::make_unique<KeyVault>(root.path / "config" / "secrets.vault");
  unlock_from_keyring(*runtime->vault);

  runtime->claude = std::make_unique<claude::ClaudeClient>(claude::session_client_options(root.path));

  std::optional<fs::path> mount_point;
  if (storage) mount_point = fs::path(storage->mount_point);
  runtime->files = make_files_context(root.path, mount_point, home_for_files());

  runtime->plugins.plugins_dir = root.path / "plugins";
  runtime->plugins.my_files = root.path / "files";
  runtime->plugins.tmp_dir = cache_tmp_dir(root.path);
  clear_plugin_staging(runtime->plugins);

  runtime->themes_dir = root.path / "themes";
  runtime->backup_root = root.path;

  runtime->drive_watch = seed_drive_watch(root, options.mounts);

  runtime->db = std::move(db);
  runtime->cache_dir = std::move(cache_dir);
  runtime->instance_lock = std::move(lock);
  runtime->root = std::move(root);
  return runtime;
}

}  // namespace quib
