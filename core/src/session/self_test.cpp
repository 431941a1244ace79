/*
 * Runs the start-up checks one after another and gathers their findings, worded for the user, into
 * one report. Each check appends to a shared Report, which works out the overall verdict when the
 * run ends. The checks of the computer itself come first and need no root. If the root cannot be
 * found or prepared the run ends there, because the write, storage, session and database checks
 * all work on that folder.
 */
#include "session/self_test.hpp"

#include "base/layout.hpp"
#include "base/utf8.hpp"
#include "posix/fd.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gnu/libc-version.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <expected>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "key/keyring.hpp"
#include "session/boot.hpp"
#include "session/lock.hpp"
#include "store/db.hpp"

namespace quib {

namespace fs = std::filesystem;

namespace {

// The checks' ids and titles, in report order.
struct CheckName {
  std::string_view id;
  std::string_view title;
};
constexpr CheckName kSystem{"system", "System"};
constexpr CheckName kDisplay{"display", "Display"};
constexpr CheckName kPerformance{"performance", "Performance"};
constexpr CheckName kKeyring{"keyring", "Keyring"};
constexpr CheckName kTools{"tools", "Host tools"};
constexpr CheckName kDrive{"drive", "Drive"};
constexpr CheckName kLayout{"layout", "Folders"};
constexpr CheckName kWrite{"write", "Write test"};
constexpr CheckName kStorage{"storage", "Storage"};
constexpr CheckName kSession{"session", "Session"};
constexpr CheckName kDatabase{"database", "Database"};

// The texts of this module.
constexpr std::string_view kKernelPart = " · kernel {}";
constexpr std::string_view kArchPart = " · {}";
constexpr std::string_view kGlibcPart = " · glibc {}";

constexpr std::string_view kDisplayX11 = "X11";
constexpr std::string_view kDisplayXWayland = "Wayland (with XWayland)";
constexpr std::string_view kDisplayWayland = "Wayland";
constexpr std::string_view kDisplayNone =
    "No desktop session found (neither WAYLAND_DISPLAY nor DISPLAY is set). Start QuibOS from a graphical "
    "desktop.";

constexpr std::string_view kMemoryText = "{:.1f} GB memory";
constexpr std::string_view kMemoryUnknown = "memory unknown";
constexpr std::string_view kCoresText = "{} core{}";
constexpr std::string_view kPerformanceLow =
    "{}, {}. {} Light mode turns on by itself (no blur or animations).";
constexpr std::string_view kPerformanceOk = "{}, {}";

constexpr std::string_view kKeyringYes =
    "Available: \"Remember on this computer\" can keep your API key unlocked here.";
constexpr std::string_view kKeyringNo =
    "Not available. Your API key stays encrypted on the drive; you'll enter your passphrase each time QuibOS "
    "starts.";

struct HostTool {
  std::string_view name;
  std::string_view use;
};
// The table drives both the search and the list of what is missing. kToolsFound names the tools in
// its own text, so a new entry needs that sentence changed too.
constexpr HostTool kHostTools[] = {
    {"udisksctl", "ejecting the drive after shutdown"},
    {"xdg-open", "opening files and links in other apps"},
};
constexpr std::string_view kToolEntry = "{} (used for {})";
constexpr std::string_view kNoShell = "No shell found ($SHELL or /bin/sh); the Terminal can't start.";
constexpr std::string_view kToolsMissing = "Not installed: {}. Everything else works.";
constexpr std::string_view kToolsFound = "Shell, udisksctl and xdg-open found.";

constexpr std::string_view kDriveFound = "QuibOS folder: {} (found via {})";
constexpr std::string_view kLayoutFailed = "Couldn't prepare the QuibOS folder: {}";
constexpr std::string_view kLayoutFirstRun = "Set up just now (first start from this drive).";
constexpr std::string_view kLayoutPresent = "All present.";

// The process id keeps two self-tests running at once on this computer from using the same file.
constexpr std::string_view kTestFileName = "self-test-{}.bin";
constexpr std::string_view kReadBackDiffers = "what was read back differs from what was written";
constexpr std::string_view kWriteFailed = "Couldn't save to the drive: {}";
constexpr std::string_view kWriteSlow =
    "Saved and read back 4 MB, but slowly ({:.1f} MB/s). QuibOS works; starting and saving take longer. A "
    "USB "
    "3 drive helps.";
constexpr std::string_view kWriteOk = "Saved and read back 4 MB ({:.0f} MB/s).";

constexpr std::string_view kStorageUnknown =
    "Couldn't identify the drive in /proc/self/mountinfo; ejecting from QuibOS won't be offered.";
constexpr std::string_view kDriveText = "{} on {} ({}{})";
constexpr std::string_view kFreeText = ", {:.1f} GB free";
constexpr std::string_view kWarningText = "{}: {}";
constexpr std::string_view kStorageWarned = "{}. {}";

constexpr std::string_view kSessionUnclean =
    "The last session didn't shut down cleanly (power loss, or the drive was pulled out). The database check "
    "below covers it.";
constexpr std::string_view kSessionClean = "The last session shut down cleanly.";
constexpr std::string_view kSessionRunning = "QuibOS is open from this drive right now.";
constexpr std::string_view kSessionFailed = "Couldn't create the lock file: {}";

constexpr std::string_view kDatabaseSkipped =
    "Not checked while QuibOS is open; it checks itself after any unclean shutdown.";
constexpr std::string_view kDatabaseFailed = "Couldn't open the database: {}";
constexpr std::string_view kDatabaseOk = "Integrity check passed.";
constexpr std::string_view kDatabaseProblems =
    "Integrity check found problems: {}. Restore a backup from Settings › Backup & restore.";

// The write test's figures: 4 MB in decimal megabytes, the shortest time the
// speed is computed from, and the speed below which the drive counts as slow.
constexpr double kWriteTestMegabytes = 4.194304;
constexpr double kMinSeconds = 0.001;
constexpr double kSlowMegabytesPerSecond = 1.5;

constexpr double kBytesPerGiB = 1073741824.0;
constexpr double kBytesPerGB = 1000000000.0;

std::string_view root_source_text(RootSource source) {
  switch (source) {
    case RootSource::EnvOverride:
      return "QUIBOS_HOME";
    case RootSource::AppImage:
      return "the AppImage's folder";
    case RootSource::Executable:
      return "the program's folder";
    case RootSource::Development:
      return "development fallback";
  }
  return "";
}

// Collects the checks in the order they are added. finish moves the report out, so it can be
// called only on an rvalue and the collector is spent afterwards.
class Report {
 public:
  void add(CheckName name, CheckStatus status, std::string detail) {
    report_.checks.push_back(BootCheck{name.id, name.title, status, std::move(detail)});
  }
  BootReport finish(bool low_resource) && {
    report_.low_resource = low_resource;
    // Only a failure makes the verdict negative; warnings and skipped checks leave it true.
    report_.ok = std::none_of(report_.checks.begin(), report_.checks.end(),
                              [](const BootCheck& c) { return c.status == CheckStatus::Fail; });
    return std::move(report_);
  }

 private:
  BootReport report_;
};

// stat follows links, so a link to a program counts, while a dangling link, a folder or an empty
// path does not. Execute permission is not looked at.
bool names_regular_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void system_check(Report& report, const SystemInfo& info) {
  std::string detail = info.os_name;
  if (info.kernel) detail += fmt::format(kKernelPart, *info.kernel);
  detail += fmt::format(kArchPart, info.arch);
  if (const char* glibc = ::gnu_get_libc_version()) {
    std::string_view version(glibc);
    // The version is added only when the lossy conversion leaves it unchanged, that is when it is
    // valid UTF-8; other bytes would make the JSON dump of the whole report throw.
    if (lossy_utf8(version) == version) detail += fmt::format(kGlibcPart, version);
  }
  report.add(kSystem, CheckStatus::Pass, std::move(detail));
}

void display_check(Report& report, const DisplayInfo& display) {
  if (display.server == "x11") {
    report.add(kDisplay, CheckStatus::Pass, std::string(kDisplayX11));
  } else if (display.server == "wayland") {
    report.add(kDisplay, CheckStatus::Pass,
               std::string(display.xwayland ? kDisplayXWayland : kDisplayWayland));
  } else {
    report.add(kDisplay, CheckStatus::Warn, std::string(kDisplayNone));
  }
}

void performance_check(Report& report, const SystemInfo& info) {
  std::string memory =
      info.mem_total_bytes
          ? fmt::format(kMemoryText, static_cast<double>(*info.mem_total_bytes) / kBytesPerGiB)
          : std::string(kMemoryUnknown);
  std::string cores = fmt::format(kCoresText, info.cpu_count, info.cpu_count == 1 ? "" : "s");
  // The same flag is passed to finish, so this line and the report's lowResource agree.
  if (info.low_resource) {
    report.add(kPerformance, CheckStatus::Warn,
               fmt::format(kPerformanceLow, memory, cores, fmt::join(info.low_resource_reasons, " ")));
  } else {
    report.add(kPerformance, CheckStatus::Pass, fmt::format(kPerformanceOk, memory, cores));
  }
}

void keyring_check(Report& report, const SelfTestHost& host) {
  bool available = host.keyring_available ? host.keyring_available() : quib::keyring_available();
  if (available) {
    report.add(kKeyring, CheckStatus::Pass, std::string(kKeyringYes));
  } else {
    report.add(kKeyring, CheckStatus::Warn, std::string(kKeyringNo));
  }
}

void tools_check(Report& report, const SelfTestHost& host) {
  const std::optional<std::string> path_value = host.env("PATH");
  std::vector<std::string> missing;
  for (const HostTool& tool : kHostTools) {
    if (missing_from_path(tool.name, path_value))
      missing.push_back(fmt::format(kToolEntry, tool.name, tool.use));
  }

  const std::optional<std::string> shell = host.env("SHELL");
  // Either one is enough: an unset, empty or wrong $SHELL does no harm as long as the fallback
  // shell is there.
  const bool shell_found =
      (shell && names_regular_file(fs::path(*shell))) || names_regular_file(host.fallback_shell);

  // Tested first because it is the only finding here that fails the check; the list of missing
  // tools is then not shown.
  if (!shell_found) {
    report.add(kTools, CheckStatus::Fail, std::string(kNoShell));
  } else if (!missing.empty()) {
    report.add(kTools, CheckStatus::Warn, fmt::format(kToolsMissing, fmt::join(missing, ", ")));
  } else {
    report.add(kTools, CheckStatus::Pass, std::string(kToolsFound));
  }
}

std::string os_text(int code) {
  return IoError::from_errno(code).text();
}

// Reads up to buffer.size() bytes, stopping early only at the end of the file.
std::expected<std::size_t, int> read_up_to(int fd, std::span<std::uint8_t> buffer) {
  std::size_t total = 0;
  while (total < buffer.size()) {
    ssize_t n = ::read(fd, buffer.data() + total, buffer.size() - total);
    if (n < 0) {
      // A signal interrupted the read before it delivered data; total is unchanged, so the same
      // request is repeated.
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
  }
  return total;
}

// Gives 0 or the errno of close, since some file systems report a failed write only at this point.
// It is not retried after an error: Linux has released the descriptor by then, and the number may
// already belong to another file.
int close_checked(int fd) {
  return ::close(fd) == 0 ? 0 : errno;
}

// Deletes the test file when it goes out of scope, whatever happened.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(fs::path path) : path_(std::move(path)) {}
  ~RemoveOnExit() { ::unlink(path_.c_str()); }
  // A copy would delete the file when it went out of scope, while the test was still using it.
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  fs::path path_;
};

// Writes the test file as a new file, forces it to the device and reads it
// back; the result is the time the creation, writing, syncing and closing
// took, or the text of what went wrong.
std::expected<double, std::string> timed_write_and_read_back(const fs::path& file, const SelfTestHost& host) {
  std::vector<std::uint8_t> pattern(kWriteTestBytes);
  fill_write_test_pattern(pattern);

  // Placed before the open so that every return below removes the file, also after a failed write
  // or a mismatch.
  RemoveOnExit remove(file);
  // Started after the pattern is made and stopped before the file is read back, so the speed
  // describes saving alone.
  const auto start = host.monotonic_now();
  // O_EXCL makes the open fail when the name is already taken, even by a link, so the test does
  // not write over an existing file.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(os_text(errno));
  int err = write_all(fd, std::string_view(reinterpret_cast<const char*>(pattern.data()), pattern.size()));
  // Without the sync the time would mostly show how fast the computer's memory takes the data, not
  // the drive.
  if (err == 0) err = fsync_retrying(fd);
  int close_err = close_checked(fd);
  // The file is closed after an error too, but the first error is the one reported; a close error
  // counts only when writing and syncing succeeded.
  if (err == 0) err = close_err;
  if (err != 0) return std::unexpected(os_text(err));
  const auto end = host.monotonic_now();

  fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_text(errno));
  // The data was synced, so its cached pages are clean and can be dropped:
  // the read below then comes from the drive and proves that it kept what
  // it was given, not just that the computer's memory did.
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  // One byte more than was written, so that a longer file shows too.
  std::vector<std::uint8_t> back(kWriteTestBytes + 1);
  auto got = read_up_to(fd, back);
  ::close(fd);
  if (!got) return std::unexpected(os_text(got.error()));
  // The count is needed besides the contents: std::equal looks at the pattern's length only and
  // would accept a longer file, which shows up as one byte more read.
  if (*got != kWriteTestBytes || !std::equal(pattern.begin(), pattern.end(), back.begin())) {
    return std::unexpected(std::string(kReadBackDiffers));
  }
  return std::chrono::duration<double>(end - start).count();
}

void write_check(Report& report, const fs::path& root, const SelfTestHost& host) {
  std::expected<double, std::string> seconds;
  const fs::path folder = Layout(root).cache_tmp();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    // Carried in the same variable as a failed write, so that the one branch below reports both.
    seconds = std::unexpected(os_text(ec.value()));
  } else {
    seconds = timed_write_and_read_back(folder / fmt::format(kTestFileName, ::getpid()), host);
  }

  if (!seconds) {
    report.add(kWrite, CheckStatus::Fail, fmt::format(kWriteFailed, seconds.error()));
    return;
  }
  // Two seconds give about 2.1 MB/s, which passes; three give about 1.4, below the limit of 1.5,
  // and warn. The lower bound on the time prevents a division by zero when the clock did not
  // advance and caps the speed at about 4194 MB/s.
  const double speed = kWriteTestMegabytes / std::max(*seconds, kMinSeconds);
  if (speed < kSlowMegabytesPerSecond) {
    report.add(kWrite, CheckStatus::Warn, fmt::format(kWriteSlow, speed));
  } else {
    report.add(kWrite, CheckStatus::Pass, fmt::format(kWriteOk, speed));
  }
}

void storage_check(Report& report, const PortableRoot& root, const SelfTestHost& host) {
  const std::optional<StorageInfo> storage = storage_for_path(root.path, host.mounts);
  if (!storage) {
    report.add(kStorage, CheckStatus::Warn, std::string(kStorageUnknown));
    return;
  }
  // USB is tested first, so a stick that is also marked removable is called USB; only a drive with
  // neither mark is a fixed disk.
  std::string_view kind = storage->usb ? "USB" : storage->removable ? "removable" : "fixed disk";
  std::string free = storage->free_bytes
                         ? fmt::format(kFreeText, static_cast<double>(*storage->free_bytes) / kBytesPerGB)
                         : std::string();
  // The free part brings its own comma, so an unknown figure leaves no gap: `exfat on /dev/sdb1
  // (USB, 12.5 GB free)` becomes `exfat on /dev/sdb1 (USB)`.
  std::string drive =
      fmt::format(kDriveText, storage->fs_type, storage->device.value_or("?"), kind, std::move(free));

  std::vector<std::string> warnings;
  for (const DriveWarning& warning : drive_warnings(root, storage)) {
    warnings.push_back(fmt::format(kWarningText, warning.title, warning.detail));
  }
  if (warnings.empty()) {
    report.add(kStorage, CheckStatus::Pass, std::move(drive));
  } else {
    report.add(kStorage, CheckStatus::Warn, fmt::format(kStorageWarned, drive, fmt::join(warnings, " ")));
  }
}

void database_check(Report& report, const fs::path& root) {
  auto db = open_db(Layout(root).database_file());
  if (!db) {
    report.add(kDatabase, CheckStatus::Fail, fmt::format(kDatabaseFailed, db.error().display()));
    return;
  }
  auto result = quick_check(**db);
  // Destroys the Db before the caller gives up the instance lock, so the database is not left open
  // without it.
  db->reset();
  // An error means the check could not run; an answer other than `ok` describes the problems it
  // found.
  if (!result) {
    report.add(kDatabase, CheckStatus::Fail, fmt::format(kDatabaseFailed, result.error().display()));
  } else if (*result == "ok") {
    report.add(kDatabase, CheckStatus::Pass, std::string(kDatabaseOk));
  } else {
    report.add(kDatabase, CheckStatus::Fail, fmt::format(kDatabaseProblems, *result));
  }
}

// The session check, and the database check when the lock could be taken.
void session_and_database_checks(Report& report, const fs::path& root) {
  auto lock = acquire_instance_lock(Layout(root).lock_file(), root);
  if (!lock) {
    // Testing beside an open session is a normal case, so it passes and the database is left to
    // that session. Any other error fails the session check and adds no database line.
    if (lock.error().kind() == CoreError::Kind::AlreadyRunning) {
      report.add(kSession, CheckStatus::Pass, std::string(kSessionRunning));
      report.add(kDatabase, CheckStatus::Skip, std::string(kDatabaseSkipped));
    } else {
      report.add(kSession, CheckStatus::Fail, fmt::format(kSessionFailed, lock.error().display()));
    }
    return;
  }

  if (lock->existed()) {
    report.add(kSession, CheckStatus::Warn, std::string(kSessionUnclean));
  } else {
    report.add(kSession, CheckStatus::Pass, std::string(kSessionClean));
  }
  database_check(report, root);

  // A lock file that was there before marks an unclean end; it stays, so
  // that the next session start still runs its integrity check.
  if (lock->existed()) {
    lock->close();
  } else {
    // This test created the lock file itself; left behind, it would make the next start report an
    // unclean end.
    release_instance_lock(*lock);
  }
}

}  // namespace

std::string_view check_status_name(CheckStatus status) {
  switch (status) {
    case CheckStatus::Pass:
      return "pass";
    case CheckStatus::Warn:
      return "warn";
    case CheckStatus::Fail:
      return "fail";
    case CheckStatus::Skip:
      return "skip";
  }
  return "";
}

void fill_write_test_pattern(std::span<std::uint8_t> buffer) {
  for (std::size_t i = 0; i < buffer.size(); ++i) {
    // Unsigned 32-bit arithmetic wraps modulo 2^32, as the rule asks.
    const std::uint32_t product = static_cast<std::uint32_t>(i) * 1538481u;
    // Takes bits 13 to 20 of the product. Byte 0 is 0, byte 1 is 1538481 / 8192 = 187, and byte 2
    // is 3076962 / 8192 = 375, which keeps its low eight bits, 119. The value depends on the
    // position alone, so every run writes the same data.
    buffer[i] = static_cast<std::uint8_t>(product >> 13);
  }
}

BootReport boot_self_test(const LaunchEnv& env) {
  return boot_self_test(env, SelfTestHost{});
}

BootReport boot_self_test(const LaunchEnv& env, const SelfTestHost& host) {
  Report report;
  // Read once, so that the system, display and performance lines and the low-resource flag all
  // rest on the same facts.
  const SystemInfo info = host.system_info();

  system_check(report, info);
  display_check(report, info.display);
  performance_check(report, info);
  keyring_check(report, host);
  tools_check(report, host);

  auto found = find_portable_root(env);
  if (!found) {
    report.add(kDrive, CheckStatus::Fail, found.error().display());
    return std::move(report).finish(info.low_resource);
  }
  PortableRoot root = std::move(*found);
  report.add(kDrive, CheckStatus::Pass,
             fmt::format(kDriveFound, display_path(root.path), root_source_text(root.source)));

  // This also makes root.path canonical for the checks below. On a new drive it writes the marker,
  // so a start_core that follows finds one and reports first_run as false.
  auto first_run = prepare_layout(root);
  if (!first_run) {
    report.add(kLayout, CheckStatus::Fail, fmt::format(kLayoutFailed, first_run.error().display()));
    return std::move(report).finish(info.low_resource);
  }
  report.add(kLayout, CheckStatus::Pass, std::string(*first_run ? kLayoutFirstRun : kLayoutPresent));

  write_check(report, root.path, host);
  storage_check(report, root, host);
  session_and_database_checks(report, root.path);
  return std::move(report).finish(info.low_resource);
}

Result<std::string> serialize_boot_report(const BootReport& report) {
  try {
    nlohmann::ordered_json j;
    j["version"] = report.version;
    j["ok"] = report.ok;
    j["lowResource"] = report.low_resource;
    // Set as an array up front, so that a report without checks still has `[]`.
    j["checks"] = nlohmann::ordered_json::array();
    for (const BootCheck& check : report.checks) {
      nlohmann::ordered_json c;
      c["id"] = check.id;
      c["title"] = check.title;
      c["status"] = check_status_name(check.status);
      c["detail"] = check.detail;
      j["checks"].push_back(std::move(c));
    }
    // dump throws on a string that is not valid UTF-8; the catch turns that into a failed Result.
    return j.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return fail(CoreError::invalid_data(e.what()));
  }
}

bool missing_from_path(std::string_view name) {
  return missing_from_path(name, process_env_lookup()("PATH"));
}

bool missing_from_path(std::string_view name, const std::optional<std::string>& path_value) {
  // An unset PATH finds nothing, while an empty one is a single empty entry and searches the
  // current folder.
  if (!path_value) return true;
  std::string_view rest = *path_value;
  for (;;) {
    const std::size_t colon = rest.find(':');
    // Without a further colon, substr takes all that is left. `/usr/bin::/bin` gives `/usr/bin`,
    // the empty entry and `/bin`.
    const std::string_view entry = rest.substr(0, colon);
    // An empty entry is the current folder: the bare name.
    const fs::path candidate = entry.empty() ? fs::path(name) : fs::path(entry) / name;
    if (names_regular_file(candidate)) return false;
    // Tested after the lookup, so the last entry is searched too, and before remove_prefix,
    // because npos + 1 wraps to 0 and the loop would repeat that entry forever.
    if (colon == std::string_view::npos) return true;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace quib
