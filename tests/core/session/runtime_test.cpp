#include "session/runtime.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/logging.hpp"
#include "claude/client.hpp"
#include "key/key_state.hpp"
#include "posix/fd.hpp"
#include "root_child.hpp"
#include "session_bus.hpp"
#include "session_child.hpp"
#include "session_root.hpp"
#include "store/activity.hpp"
#include "temp_dir.hpp"

namespace quib {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;
using Strings = std::vector<std::string>;

const std::string kStartLine = "INFO  quib_core::runtime: QuibOS 0.1.0 starting";

std::string root_line(const fs::path& root, const std::string& source) {
  return "INFO  quib_core::runtime: portable root " + root.native() + " (" + source + ")";
}

// True when another open file can take the lock on the file at `path` now.
bool lockable_by_another(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return ok;
}

// The log file's lines without their time stamps: "LEVEL target: message".
Strings log_lines(const fs::path& root) {
  Strings lines;
  std::string text = read_file(Layout(root).log_file());
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    lines.push_back(line.size() > 20 ? line.substr(20) : line);
    start = end + 1;
  }
  return lines;
}

std::size_t count(const Strings& lines, const std::string& line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// A root apart from the host, on which each test starts with no logger.
class RuntimeTest : public ::testing::Test, public test::SessionRoot {
 protected:
  // Ends a session the way a clean shutdown leaves the drive: lock file gone.
  static void end_cleanly(std::unique_ptr<Runtime>& runtime) {
    release_instance_lock(**runtime->instance_lock().lock());
    runtime.reset();
    reset_logging_for_tests();
  }
};

TEST_F(RuntimeTest, StartsOnANewRootWithItsLogLinesLockAndFacts) {
  // An interrupted plugin install of an earlier session, and a stale temp file.
  write_file(root / "plugins/.old-notes/index.html", "old");
  write_file(root / "cache/tmp/leftover.bin", "x");

  ScopedEnv base_url("QUIBOS_CLAUDE_BASE_URL", "http://127.0.0.1:8080/");
  auto runtime = start();
  ASSERT_TRUE(runtime) << runtime.error().display();
  Runtime& rt = **runtime;

  const Strings lines = log_lines(root);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], kStartLine);
  EXPECT_EQ(lines[1], root_line(root, "EnvOverride"));

  const fs::path lock = root / "data/quibos.lock";
  EXPECT_EQ(read_file(lock), "pid=" + std::to_string(::getpid()) + "\n");
  EXPECT_FALSE(lockable_by_another(lock));
  {
    const auto held = rt.instance_lock().lock();
    ASSERT_TRUE(held->has_value());
    EXPECT_FALSE((*held)->existed());
  }

  const BootInfo& boot = rt.boot();
  EXPECT_EQ(boot.root, root.native());
  EXPECT_EQ(boot.version, "0.1.0");
  EXPECT_TRUE(boot.first_run);
  EXPECT_FALSE(boot.unclean_previous);
  EXPECT_FALSE(boot.integrity);
  EXPECT_EQ(boot.source, RootSource::EnvOverride);
  EXPECT_EQ(boot.layout, (Strings{"files", "conversations", "config", "data", "database", "themes", "plugins",
                                  "backups", "logs", "cache"}));
  EXPECT_FALSE(boot.storage);  // no mount holds the root in the staged table
  EXPECT_TRUE(boot.warnings.empty());
  EXPECT_FALSE(boot.eject_available);
  EXPECT_EQ(boot.eject_unavailable_reason, "QuibOS couldn't identify the drive it's running from.");

  nlohmann::ordered_json report = boot;
  EXPECT_EQ(report.dump(),
            R"({"version":"0.1.0","root":")" + root.native() +
                R"(","source":"envOverride","firstRun":true,"storage":null,"uncleanPrevious":false,)"
                R"("integrity":null,"warnings":[],"ejectAvailable":false,)"
                R"("ejectUnavailableReason":"QuibOS couldn't identify the drive it's running from.",)"
                R"("layout":["files","conversations","config","data","database","themes","plugins",)"
                R"("backups","logs","cache"]})");

  auto entries = action_log(rt.db(), 10);
  ASSERT_TRUE(entries) << entries.error().display();
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].actor, "system");
  EXPECT_EQ((*entries)[0].action, "session.start");
  EXPECT_EQ((*entries)[0].detail, "0.1.0 from " + root.native());
  EXPECT_EQ((*entries)[0].outcome, "ok");

  EXPECT_TRUE(fs::is_directory(root / "cache/tmp"));
  EXPECT_TRUE(fs::is_empty(root / "cache/tmp"));
  EXPECT_FALSE(fs::exists(root / "plugins/.old-notes"));

  EXPECT_EQ(rt.keys().path(), root / "config/secrets.vault");
  auto key = require_api_key(rt.keys());
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().display(), "Add your Anthropic API key in Settings \u2192 Claude first.");
  EXPECT_EQ(rt.claude().base_url(), "http://127.0.0.1:8080");
  EXPECT_EQ(rt.claude().conversations_dir(), root / "conversations");
  EXPECT_EQ(rt.root().path, root);
  EXPECT_EQ(rt.layout().root(), root);
  EXPECT_EQ(rt.layout().themes(), root / "themes");
  EXPECT_EQ(rt.files().context().my_files_folder, root / "files");
  EXPECT_FALSE(rt.files().context().drive_mount_point);
  EXPECT_EQ(rt.plugins().tmp_dir(), root / "cache/tmp");

  {
    const auto record = rt.drive().lock();
    ASSERT_TRUE(record->has_value());
    const DriveWatch& watch = **record;
    EXPECT_EQ(watch.drive_id, read_marker_drive_id(root));
    EXPECT_EQ(watch.root, root);
    EXPECT_FALSE(watch.mount_point);
    EXPECT_TRUE(watch.relative_root.empty());
  }
  EXPECT_TRUE(rt.drive().current().is_connected());

  EXPECT_EQ(rt.computer().status(), ComputerStatus{});
  EXPECT_FALSE(rt.stop_computer_task());
  EXPECT_FALSE(rt.shutting_down());
}

TEST_F(RuntimeTest, AKilledSessionGivesTheUncleanEndFactsAndTheIntegrityCheck) {
  {
    const auto killed = test::SessionChild::session(root, options, test::SessionChild::After::Killed);
    ASSERT_TRUE(killed.ok()) << killed.outcome();
  }
  ASSERT_TRUE(fs::exists(root / "data/quibos.lock"));
  const std::size_t before = log_lines(root).size();

  auto runtime = start();
  ASSERT_TRUE(runtime) << runtime.error().display();
  const BootInfo& boot = (*runtime)->boot();
  EXPECT_FALSE(boot.first_run);
  EXPECT_TRUE(boot.unclean_previous);
  EXPECT_EQ(boot.integrity, "ok");

  const Strings lines = log_lines(root);
  ASSERT_EQ(lines.size(), before + 4);
  EXPECT_EQ(
      Strings(lines.begin() + before, lines.end()),
      (Strings{
          kStartLine, root_line(root, "EnvOverride"),
          "WARN  quib_core::runtime: previous session did not shut down cleanly; running integrity check",
          "INFO  quib_core::runtime: integrity check: ok"}));
  nlohmann::ordered_json report = boot;
  EXPECT_EQ(report["uncleanPrevious"], true);
  EXPECT_EQ(report["integrity"], "ok");
  // The stale temp file of the killed session is gone.
  EXPECT_FALSE(fs::exists(root / "cache/tmp/work.txt"));
}

TEST_F(RuntimeTest, AStartRefusedByTheLockLeavesTheFirstSessionAlone) {
  const auto first = test::SessionChild::session(root, options, test::SessionChild::After::Hold);
  ASSERT_TRUE(first.ok()) << first.outcome();
  const std::string lock_before = read_file(root / "data/quibos.lock");
  const std::string marker_before = read_file(root / ".quibos");
  const std::string db_before = read_file(root / "database/quibos.db");
  ASSERT_EQ(lock_before, "pid=" + std::to_string(first.pid()) + "\n");

  auto second = start();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display(), "Another QuibOS session is already running from " + root.native() +
                                          ". Close it before starting a new one.");

  EXPECT_EQ(read_file(root / "data/quibos.lock"), lock_before);
  EXPECT_EQ(read_file(root / ".quibos"), marker_before);
  EXPECT_EQ(read_file(root / "database/quibos.db"), db_before);
  EXPECT_EQ(read_file(root / "cache/tmp/work.txt"), "in progress");
  EXPECT_FALSE(lockable_by_another(root / "data/quibos.lock"));

  const Strings lines = log_lines(root);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(Strings(lines.end() - 2, lines.end()), (Strings{kStartLine, root_line(root, "EnvOverride")}));
  EXPECT_EQ(count(lines, kStartLine), 2u);
}

TEST_F(RuntimeTest, AnUnusableLockFileFailsAfterTheStartLines) {
  fs::create_directories(root / "data/quibos.lock");  // a folder where the file belongs
  auto runtime = start();
  ASSERT_FALSE(runtime);
  EXPECT_EQ(runtime.error().display(), "I/O error: Is a directory (os error 21)");
  EXPECT_EQ(log_lines(root), (Strings{kStartLine, root_line(root, "EnvOverride")}));
  EXPECT_FALSE(fs::exists(root / "database/quibos.db"));
}

// Only the session that takes the lock rotates: a start refused by a running
// session leaves that session's large log and the previous generation as
// they are, but for its two start lines at the end of the log.
TEST_F(RuntimeTest, OnlyTheStartHoldingTheLockRotatesTheLog) {
  const fs::path log = root / "logs/quibos.log";
  const fs::path previous = root / "logs/quibos.log.1";
  std::string running;  // 1.2 MiB of the running session's lines
  for (int i = 0; running.size() < 1258291; ++i)
    running += fmt::format("2025-03-01 14:07:09 INFO  quib_core::runtime: running line {}\n", i);
  const std::string older = "2025-02-01 10:00:00 INFO  quib_core::runtime: older generation\n";

  for (const bool refused : {true, false}) {
    SCOPED_TRACE(refused ? "refused by the lock" : "holding the lock");
    reset_logging_for_tests();
    fs::remove_all(root);
    write_file(log, running);
    write_file(previous, older);
    fs::create_directories(root / "data");
    // The running session's lock, taken on its own open file.
    std::optional<InstanceLock> held;
    if (refused) {
      auto taken = acquire_instance_lock(root / "data/quibos.lock", root);
      ASSERT_TRUE(taken) << taken.error().display();
      held = std::move(*taken);
    }

    auto runtime = start();
    const Strings start_lines{kStartLine, root_line(root, "EnvOverride")};
    if (refused) {
      ASSERT_FALSE(runtime);
      EXPECT_EQ(runtime.error().display(), "Another QuibOS session is already running from " + root.native() +
                                               ". Close it before starting a new one.");
      EXPECT_TRUE(read_file(previous) == older) << "the previous generation changed";
      // The running log byte for byte, then the two start lines and nothing else.
      EXPECT_TRUE(read_file(log).starts_with(running));
      const Strings lines = log_lines(root);
      const auto running_lines = static_cast<std::size_t>(std::count(running.begin(), running.end(), '\n'));
      ASSERT_EQ(lines.size(), running_lines + 2);
      EXPECT_EQ(Strings(lines.end() - 2, lines.end()), start_lines);
    } else {
      ASSERT_TRUE(runtime) << runtime.error().display();
      EXPECT_TRUE(read_file(previous) == running) << "the running log was not moved aside whole";
      const Strings lines = log_lines(root);
      ASSERT_GE(lines.size(), 2u);
      EXPECT_EQ(Strings(lines.begin(), lines.begin() + 2), start_lines);
      end_cleanly(*runtime);
    }
  }
}

// A FIFO where the log belongs (nobody reads it) neither stalls the start
// nor takes its lines: the session starts without a log file, and says so.
TEST_F(RuntimeTest, AFifoAtTheLogsPlaceStartsTheSession) {
  const fs::path log = root / "logs/quibos.log";
  fs::create_directories(log.parent_path());
  ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);

  ::testing::internal::CaptureStderr();
  auto started = std::async(std::launch::async, [this] { return start(); });
  UniqueFd reader;  // lets a start that waits on the FIFO go, so the test ends
  if (started.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    reader.reset(::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ADD_FAILURE() << "the start waits for a reader of the FIFO";
  }
  auto runtime = started.get();
  const std::string warnings = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(runtime) << runtime.error().display();
  EXPECT_EQ(warnings,
            "QuibOS: " + log.native() + " is not a regular file; the session goes on without a log file\n");
  EXPECT_TRUE(fs::is_fifo(log));
  EXPECT_EQ(logs_tail(Layout(root).logs(), 10), Strings{});
  end_cleanly(*runtime);
}

TEST_F(RuntimeTest, ALayoutFailureOpensNeitherLogNorLock) {
  write_file(root / ".quibos", R"({"layoutVersion": 2, "driveId": "00112233445566778899aabbccddeeff"})");
  auto runtime = start();
  ASSERT_FALSE(runtime);
  EXPECT_EQ(runtime.error().display(),
            "This QuibOS drive was created by a newer version (layout 2, this build supports 1). Update "
            "QuibOS.AppImage on the drive.");
  EXPECT_FALSE(fs::exists(Layout(root).log_file()));
  EXPECT_FALSE(fs::exists(root / "data/quibos.lock"));
}

// Sets the schema version of a database file the way another program would.
void set_user_version(const fs::path& path, int version) {
  sqlite3* conn = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &conn), SQLITE_OK);
  const std::string sql = "PRAGMA user_version = " + std::to_string(version);
  EXPECT_EQ(sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(conn);
}

TEST_F(RuntimeTest, ADatabaseThatCannotOpenLeavesTheLockFileForTheNextStart) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> spoil;
    std::function<void(const fs::path&)> mend;
    std::string error;
  };
  const Case cases[] = {
      {"newer schema", [](const fs::path& db) { set_user_version(db, 7); },
       [](const fs::path& db) { set_user_version(db, 4); },
       "the database was written by a newer QuibOS (schema 7); update QuibOS.AppImage on this drive"},
      {"not a database",
       [](const fs::path& db) {
         fs::rename(db, db.string() + ".good");
         write_file(db, std::string(4096, 'x'));
       },
       [](const fs::path& db) { fs::rename(db.string() + ".good", db); },
       "Database error: file is not a database"},
  };
  const fs::path db = root / "database/quibos.db";
  const fs::path lock = root / "data/quibos.lock";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clean = start();
    ASSERT_TRUE(clean) << clean.error().display();
    end_cleanly(*clean);
    ASSERT_FALSE(fs::exists(lock));

    c.spoil(db);
    const std::string spoiled = read_file(db);
    auto failed = start();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), c.error);
    EXPECT_EQ(read_file(db), spoiled);
    EXPECT_TRUE(fs::exists(lock));
    EXPECT_TRUE(lockable_by_another(lock));  // dropped, not held
    reset_logging_for_tests();

    c.mend(db);
    auto next = start();
    ASSERT_TRUE(next) << next.error().display();
    EXPECT_TRUE((*next)->boot().unclean_previous);
    EXPECT_EQ((*next)->boot().integrity, "ok");
    end_cleanly(*next);
  }
}

TEST_F(RuntimeTest, ACacheTmpThatCannotBeEmptiedIsLoggedAndTheStartGoesOn) {
  fs::create_directories(root);
  fs::create_directories(run_dir);
  test::make_traversable(base);
  test::make_traversable(run_dir);
  // The unprivileged child owns the root, but not one folder inside cache/tmp.
  ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
  write_file(root / "cache/tmp/locked/file", "kept");
  for (const char* sub : {"cache", "cache/tmp"}) ASSERT_EQ(::chown((root / sub).c_str(), 65534, 65534), 0);

  const auto child =
      test::SessionChild::session(root, options, test::SessionChild::After::Exit, /*as_nobody=*/true);
  EXPECT_EQ(child.outcome(), "started");
  EXPECT_EQ(
      count(
          log_lines(root),
          "WARN  quib_core::runtime: could not reset cache/tmp: I/O error: Permission denied (os error 13)"),
      1u);
  EXPECT_EQ(read_file(root / "cache/tmp/locked/file"), "kept");
}

TEST_F(RuntimeTest, SweepsOnlyTheCacheFoldersOfDeadProcesses) {
  fs::create_directories(proc / "1");
  const fs::path outside = base / "elsewhere";
  write_file(outside / "keep.txt", "not mine");

  enum class Kind { Folder, Link, File };
  struct Case {
    std::string name;
    Kind kind;
    bool kept;
  };
  const Case cases[] = {
      {"quibos-cache-1", Kind::Folder, true},  // a live process
      {"quibos-cache-" + std::to_string(::getpid()), Kind::Folder, true},
      {"quibos-cache-4294967296", Kind::Folder, true},  // beyond 32 bits
      {"quibos-cache-abc", Kind::Folder, true},
      {"quibos-cache-", Kind::Folder, true},
      {"quibos-cache-12x", Kind::Folder, true},
      {"quibos-cache-++12", Kind::Folder, true},
      {"quibos-cache--12", Kind::Folder, true},
      {"other-cache-99999", Kind::Folder, true},
      {"quibos-cache-8888", Kind::File, true},
      {"quibos-cache-99999", Kind::Folder, false},
      {"quibos-cache-+12", Kind::Folder, false},
      {"quibos-cache-4294967295", Kind::Folder, false},
      {"quibos-cache-9999", Kind::Link, false},
  };
  for (const auto& c : cases) {
    const fs::path at = run_dir / c.name;
    switch (c.kind) {
      case Kind::Folder:
        write_file(at / "nested/data", "cache");
        break;
      case Kind::Link:
        fs::create_directory_symlink(outside, at);
        break;
      case Kind::File:
        write_file(at, "a file");
        break;
    }
  }

  auto runtime = start();
  ASSERT_TRUE(runtime) << runtime.error().display();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fs::exists(fs::symlink_status(run_dir / c.name)), c.kept);
  }
  EXPECT_EQ(read_file(outside / "keep.txt"), "not mine");  // the link was not followed
}

// A staged host behind the mount table: one mount on the test's own folder,
// described by a /sys and /dev tree under it.
struct StagedDrive {
  std::string fs_type = "vfat";
  bool usb = true;
  bool removable = true;
  bool known_device = true;  // the mount's device has an entry under /sys
};

void stage_host(const fs::path& base, const StagedDrive& drive) {
  const fs::path sys = base / "sys";
  const std::string disk_dir = drive.usb ? "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/block/sdb"
                                         : "pci0000:00/0000:00:17.0/ata1/host0/block/sdb";
  if (drive.known_device) {
    write_file(sys / "devices" / disk_dir / "removable", drive.removable ? "1\n" : "0\n");
    write_file(sys / "devices" / disk_dir / "sdb1/partition", "1\n");
    fs::create_directories(sys / "class/block");
    fs::create_symlink("../../devices/" + disk_dir + "/sdb1", sys / "class/block/sdb1");
  } else {
    fs::create_directories(sys);
  }
  write_file(base / "dev/sdb1", "");
  write_file(base / "mountinfo",
             "36 25 8:17 / " + base.native() + " rw,nosuid shared:1 - " + drive.fs_type + " /dev/sdb1 rw\n");
}

TEST_F(RuntimeTest, StagedDrivesGiveEachWarningAndEjectReason) {
  const DriveWarning dev_mode{"dev_mode", "Development mode", ""};  // detail filled per root
  const DriveWarning not_removable{
      "not_removable", "Not running from a removable drive",
      "QuibOS works, but your data is being saved on this computer's disk next to the AppImage."};
  const DriveWarning fat32{
      "fat32", "FAT32 drive detected",
      "FAT32 can't mark files as executable and limits files to 4 GB. Reformatting the drive "
      "as exFAT makes QuibOS start faster."};
  const DriveWarning low_space{"low_space", "Your drive is almost full",
                               "Less than 256 MB is free. Free up space so QuibOS can keep saving safely."};
  const std::string no_udisksctl =
      "udisksctl isn't installed on this computer. Shut down, then eject from your file manager.";
  const std::string not_removable_reason = "QuibOS isn't running from a removable drive.";
  const std::string unknown_reason = "QuibOS couldn't identify the drive it's running from.";

  struct Case {
    const char* name;
    std::optional<StagedDrive> drive;  // nullopt: no mount holds the root
    RootSource source = RootSource::EnvOverride;
    bool udisksctl = true;
    std::optional<std::uint64_t> free_bytes = std::nullopt;
    Strings codes;
    std::optional<std::string> reason;
    std::optional<std::string> storage_line;
  };
  const Case cases[] = {
      {"FAT stick on USB",
       StagedDrive{},
       RootSource::AppImage,
       true,
       std::nullopt,
       {"fat32"},
       std::nullopt,
       "storage vfat on /dev/sdb1 (removable=true, usb=true)"},
      {"exFAT stick, no udisksctl",
       StagedDrive{.fs_type = "exfat"},
       RootSource::AppImage,
       false,
       std::nullopt,
       {},
       no_udisksctl,
       "storage exfat on /dev/sdb1 (removable=true, usb=true)"},
      {"USB disk that is not removable",
       StagedDrive{.fs_type = "ext4", .removable = false},
       RootSource::Executable,
       true,
       std::nullopt,
       {},
       std::nullopt,
       "storage ext4 on /dev/sdb1 (removable=false, usb=true)"},
      {"internal disk",
       StagedDrive{.fs_type = "ext4", .usb = false, .removable = false},
       RootSource::EnvOverride,
       true,
       std::nullopt,
       {"not_removable"},
       not_removable_reason,
       "storage ext4 on /dev/sdb1 (removable=false, usb=false)"},
      {"internal disk in development",
       StagedDrive{.fs_type = "ext4", .usb = false, .removable = false},
       RootSource::Development,
       true,
       std::nullopt,
       {"dev_mode"},
       not_removable_reason,
       "storage ext4 on /dev/sdb1 (removable=false, usb=false)"},
      {"device unknown to /sys",
       StagedDrive{.fs_type = "msdos", .known_device = false},
       RootSource::AppImage,
       true,
       std::nullopt,
       {"not_removable", "fat32"},
       not_removable_reason,
       "storage msdos on ? (removable=false, usb=false)"},
      {"almost full",
       StagedDrive{.fs_type = "exfat"},
       RootSource::AppImage,
       true,
       268435455,
       {"low_space"},
       std::nullopt,
       "storage exfat on /dev/sdb1 (removable=true, usb=true)"},
      {"exactly 256 MiB free",
       StagedDrive{.fs_type = "exfat"},
       RootSource::AppImage,
       true,
       268435456,
       {},
       std::nullopt,
       "storage exfat on /dev/sdb1 (removable=true, usb=true)"},
      {"full FAT disk in development",
       StagedDrive{.fs_type = "fat", .usb = false, .removable = false},
       RootSource::Development,
       true,
       0,
       {"dev_mode", "fat32", "low_space"},
       not_removable_reason,
       "storage fat on /dev/sdb1 (removable=false, usb=false)"},
      {"unknown drive", std::nullopt, RootSource::EnvOverride, true, 1, {}, unknown_reason, std::nullopt},
      {"unknown drive in development",
       std::nullopt,
       RootSource::Development,
       true,
       1,
       {"dev_mode"},
       unknown_reason,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_logging_for_tests();
    TempDir host_dir{"quib-runtime-host"};
    const fs::path host = fs::canonical(host_dir.path());
    write_file(host / "bin/udisksctl", "#!/bin/sh\n");
    fs::permissions(host / "bin/udisksctl", fs::perms::owner_all);
    fs::create_directories(host / "empty-bin");
    ScopedEnv path("PATH", (host / (c.udisksctl ? "bin" : "empty-bin")).native());

    StartOptions staged = options;
    if (c.drive) {
      stage_host(host, *c.drive);
      staged.mounts = {host / "mountinfo", host / "sys", host / "dev"};
    }
    staged.free_bytes = c.free_bytes;
    const fs::path drive_root = host / "QuibOS";
    auto runtime = start_core(PortableRoot{drive_root, std::nullopt, c.source}, std::nullopt, staged);
    ASSERT_TRUE(runtime) << runtime.error().display();
    const BootInfo& boot = (*runtime)->boot();

    std::vector<DriveWarning> expected;
    for (const auto& code : c.codes) {
      if (code == "dev_mode") {
        expected.push_back({"dev_mode", dev_mode.title, "Data is stored in " + drive_root.native() + "."});
      }
      if (code == "not_removable") expected.push_back(not_removable);
      if (code == "fat32") expected.push_back(fat32);
      if (code == "low_space") expected.push_back(low_space);
    }
    EXPECT_EQ(boot.warnings, expected);
    EXPECT_EQ(boot.eject_available, !c.reason);
    EXPECT_EQ(boot.eject_unavailable_reason, c.reason);
    EXPECT_EQ(boot.storage.has_value(), c.drive.has_value());

    const Strings lines = log_lines(drive_root);
    const auto storage_lines = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.starts_with("INFO  quib_core::runtime: storage ");
    });
    EXPECT_EQ(storage_lines, c.storage_line ? 1 : 0);
    if (c.storage_line) {
      EXPECT_EQ(count(lines, "INFO  quib_core::runtime: " + *c.storage_line), 1u);
    }
  }
}

TEST_F(RuntimeTest, TheDriveWatchAndFilesKnowTheRootsMount) {
  stage_host(base, StagedDrive{});
  options.mounts = {base / "mountinfo", base / "sys", base / "dev"};
  auto runtime = start();
  ASSERT_TRUE(runtime) << runtime.error().display();
  Runtime& rt = **runtime;

  {
    const auto record = rt.drive().lock();
    ASSERT_TRUE(record->has_value());
    const DriveWatch& watch = **record;
    EXPECT_EQ(watch.mount_point, base);
    EXPECT_EQ(watch.device, fs::canonical(base / "dev/sdb1"));
    EXPECT_EQ(watch.relative_root, "QuibOS");
  }
  EXPECT_EQ(rt.files().context().drive_mount_point, base);
  EXPECT_EQ(rt.files().mounts().mount_table, base / "mountinfo");
  ASSERT_TRUE(rt.boot().storage);
  EXPECT_EQ(rt.boot().storage->mount_point, base.native());
  nlohmann::ordered_json report = rt.boot();
  EXPECT_EQ(report["storage"], nlohmann::ordered_json(*rt.boot().storage));
}

TEST_F(RuntimeTest, AKeyRememberedOnThisComputerIsUnlockedAtStart) {
  test::SessionBus bus(test::SessionBus::Secrets::GnomeKeyring);
  ASSERT_EQ(bus.problem(), "");
  const std::string unlocked_line = "INFO  quib_core::runtime: API key unlocked from this computer's keyring";
  struct Case {
    const char* name;
    bool remembered;
  };
  for (const Case c : {Case{"remembered here", true}, Case{"not remembered", false}}) {
    SCOPED_TRACE(c.name);
    fs::create_directories(root / "config");
    {
      KeyVault vault(root / "config/secrets.vault");
      auto set_up =
          setup_key(vault, "sk-ant-api03-session-key-0123456789abcdef", "a passphrase of mine", c.remembered);
      ASSERT_TRUE(set_up) << set_up.error().display();
    }
    auto runtime = start();
    ASSERT_TRUE(runtime) << runtime.error().display();
    const KeyStatus status = key_status((*runtime)->keys());
    EXPECT_EQ(status.unlocked, c.remembered);
    EXPECT_EQ(status.source, c.remembered ? std::optional<std::string>("keyring") : std::nullopt);
    EXPECT_EQ(count(log_lines(root), unlocked_line), c.remembered ? 1u : 0u);
    end_cleanly(*runtime);
    // Neither the key nor the passphrase is anywhere on the drive in the
    // clear: not in the vault, the log, the database or any other file.
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (!entry.is_regular_file()) continue;
      SCOPED_TRACE(entry.path().string());
      const std::string bytes = read_file(entry.path());
      EXPECT_EQ(bytes.find("session-key-0123456789abcdef"), std::string::npos);
      EXPECT_EQ(bytes.find("a passphrase of mine"), std::string::npos);
    }
    fs::remove(Layout(root).log_file());
  }
}

TEST_F(RuntimeTest, CancelTaskSignalsOnlyAReplyThatStillListens) {
  auto runtime = start();
  ASSERT_TRUE(runtime) << runtime.error().display();
  Runtime& rt = **runtime;

  EXPECT_FALSE(rt.cancel_task("c1"));  // nothing runs
  EXPECT_FALSE(rt.running_replies().is_running("c1"));
  {
    auto claim = rt.running_replies().claim("c1");
    ASSERT_TRUE(claim) << claim.error().display();
    EXPECT_FALSE(claim->cancel().stopped());

    auto second = rt.running_replies().claim("c1");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().display(), "Claude is already working in this conversation.");

    EXPECT_FALSE(rt.cancel_task("c2"));
    EXPECT_FALSE(claim->cancel().stopped());
    EXPECT_TRUE(rt.cancel_task("c1"));
    EXPECT_TRUE(claim->cancel().is_set());
    EXPECT_TRUE(rt.running_replies().is_running("c1"));  // its task removes the entry

    // The task has ended (its signal is gone) but its entry is still there.
    { claude::CancelReceiver ended = std::move(claim->cancel()); }
    EXPECT_FALSE(rt.cancel_task("c1"));
    EXPECT_TRUE(rt.running_replies().is_running("c1"));
  }
  // The dropped claim released the conversation.
  EXPECT_FALSE(rt.running_replies().is_running("c1"));
  EXPECT_TRUE(rt.running_replies().claim("c1"));
}

TEST_F(RuntimeTest, StopComputerTaskCancelsOnlyAnActiveTask) {
  auto runtime = start();
  ASSERT_TRUE(runtime) << runtime.error().display();
  Runtime& rt = **runtime;
  struct Case {
    const char* name;
    bool active;
    std::optional<std::string> conversation;
    bool stopped;
  };
  const Case cases[] = {
      {"active task", true, "c1", true},
      {"last task, ended", false, "c1", false},
      {"active without a conversation", true, std::nullopt, false},
      {"active in another conversation", true, "c2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto claim = rt.running_replies().claim("c1");
    ASSERT_TRUE(claim);
    ComputerStatus status;
    status.active = c.active;
    status.conversation = c.conversation;
    status.state = c.active ? ComputerTaskState::Running : ComputerTaskState::Finished;
    rt.computer().set_status(status);

    EXPECT_EQ(rt.stop_computer_task(), c.stopped);
    EXPECT_EQ(claim->cancel().is_set(), c.stopped);
    EXPECT_EQ(rt.computer().status(), status);
  }
}

TEST(Runtime, CacheFolderNamesAndLiveProcesses) {
  struct Case {
    std::string name;
    std::optional<std::uint32_t> pid;
  };
  const Case cases[] = {
      {"quibos-cache-0", 0u},
      {"quibos-cache-007", 7u},
      {"quibos-cache-+4294967295", 4294967295u},
      {"quibos-cache-4294967296", std::nullopt},
      {"quibos-cache-99999999999999999999", std::nullopt},
      {"quibos-cache-+", std::nullopt},
      {"quibos-cache- 1", std::nullopt},
      {"quibos-cache-1 ", std::nullopt},
      {"Quibos-cache-1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cache_folder_pid(c.name), c.pid);
  }
  EXPECT_TRUE(process_alive(static_cast<std::uint32_t>(::getpid())));
  TempDir empty;
  EXPECT_FALSE(process_alive(static_cast<std::uint32_t>(::getpid()), empty.path()));
}

}  // namespace
}  // namespace quib
