/*
 * Runs boot_self_test against a staged computer and a temporary portable folder and compares the
 * status and wording of its checks, then tests missing_from_path and serialize_boot_report on
 * their own. The fixture keeps the staged values as plain members; host() copies them into the
 * callbacks and paths the self-test consults, and run() starts it with QUIBOS_HOME set to the
 * root. A test therefore changes the members first and calls run() afterwards. The fake clock is
 * the exception: it is shared by pointer, so it can be inspected after a run. Steps that change
 * process-wide state happen in a child process that hands back a string.
 */
#include "session/self_test.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gnu/libc-version.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>
#include <map>
#include <memory>
#include <regex>

#include "base/layout.hpp"
#include "db_fixture.hpp"
#include "root_child.hpp"
#include "session_bus.hpp"
#include "store/db.hpp"
#include "temp_dir.hpp"

namespace quib {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;
using ::testing::MatchesRegex;

// The sentences below are compared for equality with what a check reports, so a change of wording
// in the self-test, down to a full stop, has to be repeated here.
constexpr const char* kNoDisplay =
    "No desktop session found (neither WAYLAND_DISPLAY nor DISPLAY is set). Start QuibOS from a graphical "
    "desktop.";
constexpr const char* kKeyringYes =
    "Available: \"Remember on this computer\" can keep your API key unlocked here.";
constexpr const char* kKeyringNo =
    "Not available. Your API key stays encrypted on the drive; you'll enter your passphrase each time QuibOS "
    "starts.";
constexpr const char* kToolsFound = "Shell, udisksctl and xdg-open found.";
constexpr const char* kNoShell = "No shell found ($SHELL or /bin/sh); the Terminal can't start.";
// The two tool entries are kept apart from the sentence around them because HostToolsCheck builds
// its expected text from one of them or from both, joined with a comma.
constexpr const char* kUdisksEntry = "udisksctl (used for ejecting the drive after shutdown)";
constexpr const char* kXdgOpenEntry = "xdg-open (used for opening files and links in other apps)";
constexpr const char* kFirstRun = "Set up just now (first start from this drive).";
constexpr const char* kAllPresent = "All present.";
constexpr const char* kStorageUnknown =
    "Couldn't identify the drive in /proc/self/mountinfo; ejecting from QuibOS won't be offered.";
constexpr const char* kSessionClean = "The last session shut down cleanly.";
constexpr const char* kSessionUnclean =
    "The last session didn't shut down cleanly (power loss, or the drive was pulled out). The database check "
    "below covers it.";
constexpr const char* kDatabaseOk = "Integrity check passed.";

// The order counts: reports are compared with this list as a sequence, and some tests cut it to
// describe a run that ends early. The first six, up to "drive", remain when the root cannot be
// determined; all but the last remain when the lock file cannot be created.
const std::vector<std::string> kAllIds = {"system", "display", "performance", "keyring", "tools",   "drive",
                                          "layout", "write",   "storage",     "session", "database"};

std::vector<std::string> ids_of(const BootReport& report) {
  std::vector<std::string> ids;
  for (const auto& c : report.checks) ids.emplace_back(c.id);
  return ids;
}

// The pointer leads into the report's own vector, so it is good only while that report lives and
// its checks are not changed. A null result means the run ended before that check.
const BootCheck* find_check(const BootReport& report, std::string_view id) {
  for (const auto& c : report.checks) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

// The status and detail of one check, for comparing in one expectation.
std::pair<std::string, std::string> outcome(const BootReport& report, std::string_view id) {
  const BootCheck* c = find_check(report, id);
  // "absent" is none of the four status names, so a check that was not reached can be told from
  // one that reported an empty detail.
  if (!c) return {"absent", ""};
  // Both strings are copied out, which is why callers may pass the temporary result of run()
  // straight in.
  return {std::string(check_status_name(c->status)), c->detail};
}

using Outcome = std::pair<std::string, std::string>;

SystemInfo healthy_computer() {
  SystemInfo info;
  info.os_name = "Debian GNU/Linux 12 (bookworm)";
  info.kernel = "6.1.0-18-amd64";
  info.arch = "x86_64";
  info.display.server = "x11";
  info.cpu_count = 4;
  // 8ull << 30 is 8589934592 bytes, and the performance check shows it as "8.0 GB": memory is
  // divided by 2^30, since dividing by 10^9 would give 8.6. The ull suffix keeps the shift from
  // overflowing a 32-bit int.
  info.mem_total_bytes = 8ull << 30;
  return info;
}

// The version is asked of the C library the test runs on, so the expected text follows the
// machine. The leading separator lets it be appended directly after the architecture.
std::string glibc_part() {
  return std::string(" · glibc ") + ::gnu_get_libc_version();
}

// The monotonic clock of a write test: each reading is `step` after the last.
// At each reading it notes whether the test file exists and, at the second,
// keeps a copy of it, which is what the drive held once the file was closed.
struct FakeClock {
  fs::path test_file;
  // The default of 0.1 seconds gives the speed most tests see: 4194304 bytes in 0.1 s is 41.9
  // MB/s, shown as 42 MB/s.
  std::chrono::nanoseconds step{100'000'000};
  int readings = 0;
  bool existed_at_start = true;
  std::string written;

  std::chrono::steady_clock::time_point read() {
    ++readings;
    if (readings == 1) {
      // The notes are keyed to the reading's number, so they are taken for the first run after the
      // count is zeroed. Later runs without a reset get readings 3 and 4, which record nothing but
      // still lie one step apart, so the reported speed stays the same.
      existed_at_start = fs::exists(test_file);
    } else if (readings == 2) {
      written = read_file(test_file);
    }
    // The first reading is the clock's epoch and the second is epoch plus one step, so the time
    // measured between them is exactly `step`, however long the disk really took.
    return std::chrono::steady_clock::time_point{} + step * (readings - 1);
  }
};

class SelfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin);
    // Empty files are enough here: the tools check reports them as found from their presence in
    // the folder.
    write_file(bin / "udisksctl", "");
    write_file(bin / "xdg-open", "");
    write_file(bin / "sh", "");
    // PATH holds just the staged folder, so programs installed on the machine running the tests
    // cannot change the result.
    vars = {{"PATH", bin.string()}, {"SHELL", (bin / "sh").string()}};
    // With an empty mount table the storage check can only warn that the drive is unknown. A
    // warning leaves report.ok true, so tests that don't care about storage need not stage a
    // mount.
    write_file(mounts / "mountinfo", "");
    clock->test_file = test_file_path();
  }

  // The init-captures copy the members as they are now. Changing vars, info or keyring after this
  // call does not reach the host already built, so a fresh host is made for each run().
  SelfTestHost host() {
    SelfTestHost h;
    h.system_info = [info = info] { return info; };
    h.env = [vars = vars](const std::string& name) -> std::optional<std::string> {
      auto it = vars.find(name);
      // An unset variable is reported as nullopt and not as an empty string, because an empty PATH
      // means something else: one entry naming the current folder.
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    h.fallback_shell = fallback_shell;
    h.keyring_available = [available = keyring] { return available; };
    h.mounts = MountRoots{mounts / "mountinfo", mounts / "sys", mounts / "dev"};
    // Copying the shared_ptr, unlike the copies above, leaves host and test looking at the same
    // FakeClock, so the test can read its notes afterwards.
    h.monotonic_now = [clock = clock] { return clock->read(); };
    return h;
  }

  BootReport run() {
    LaunchEnv env;
    env.quibos_home = root;
    return boot_self_test(env, host());
  }

  // Three disks under the staged /sys: a USB stick's partition sdb1, a fixed
  // SATA disk's partition sda3 and a card reader's mmcblk0p1.
  void stage_disks() {
    const std::pair<std::string, std::string> disks[] = {
        {"pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb/sdb1", "1\n"},
        {"pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda/sda3", "0\n"},
        {"pci0000:00/0000:00:1c.0/0000:02:00.0/mmc_host/mmc0/mmc0:aaaa/block/mmcblk0/mmcblk0p1", "1\n"},
    };
    // create_symlink does not make parent folders, so the folder for the links has to exist before
    // the loop.
    fs::create_directories(mounts / "sys/class/block");
    for (const auto& [partition, removable] : disks) {
      const fs::path dev_dir = mounts / "sys/devices" / partition;
      write_file(dev_dir / "partition", "1\n");
      // As in the real sysfs, the removable flag belongs to the whole disk, one level above the
      // partition: for sdb1 it is written to block/sdb/removable.
      write_file(dev_dir.parent_path() / "removable", removable);
      const std::string name = dev_dir.filename();
      // A relative link is resolved from the folder it lies in: from sys/class/block, "../../" is
      // the staged sys, so sdb1 leads to sys/devices/pci0000:00/.../sdb/sdb1. That resolved path
      // is where "usb2" shows up and tells the USB stick from the card reader, which has the same
      // removable flag.
      fs::create_symlink("../../devices/" + partition, mounts / "sys/class/block" / name);
      write_file(mounts / "dev" / name, "");
    }
  }
  // The mount table: the folder that holds the root is a mount of `source`.
  void mount_root_on(const std::string& source, const std::string& fs_type) {
    // The line follows the mountinfo layout: ids, device number, root, mount point, options, then
    // after the lone "-" the type, source and options of the filesystem. The mount point is the
    // parent of the root because the root may not exist yet and canonical() throws on a path that
    // doesn't. It is canonical because mountinfo lists resolved paths. The device number stays
    // 8:17 for every source, yet the storage cases expect the disk named by the source.
    write_file(mounts / "mountinfo", "36 25 8:17 / " + fs::canonical(dir.path()).string() +
                                         " rw shared:1 - " + fs_type + " " + source + " rw\n");
  }
  void stage_usb_mount(const std::string& fs_type) {
    stage_disks();
    mount_root_on("/dev/sdb1", fs_type);
  }

  // The name carries the process id, so a run inside a child process uses a different file from
  // the one computed here in the parent.
  fs::path test_file_path() const {
    return root / "cache/tmp" / ("self-test-" + std::to_string(::getpid()) + ".bin");
  }

  // Declaration order matters: root is built from dir, and bin, mounts and fallback_shell from
  // staging, so both temporary folders must be initialised first. They are also destroyed last.
  TempDir dir{"quib-self-test"};
  TempDir staging{"quib-self-test-host"};
  fs::path root = dir / "QuibOS";
  fs::path bin = staging / "bin";
  fs::path mounts = staging / "mounts";
  // This path does not exist by default, so the machine's real /bin/sh cannot hide a failed lookup
  // of SHELL.
  fs::path fallback_shell = staging / "no-such-shell";
  std::map<std::string, std::string> vars;
  SystemInfo info = healthy_computer();
  bool keyring = true;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
};

TEST_F(SelfTest, FirstRunOnAnEmptyFolderPassesEveryCheck) {
  stage_usb_mount("ext4");
  const BootReport report = run();

  EXPECT_EQ(ids_of(report), kAllIds);
  EXPECT_EQ(report.version, "0.1.0");
  EXPECT_TRUE(report.ok);
  EXPECT_FALSE(report.low_resource);
  const std::string canonical = fs::canonical(root).string();
  // The entries line up with the first eight ids by position. Storage is checked separately below
  // because the free space differs from machine to machine.
  const Outcome expected[] = {
      {"pass", "Debian GNU/Linux 12 (bookworm) · kernel 6.1.0-18-amd64 · x86_64" + glibc_part()},
      {"pass", "X11"},
      {"pass", "8.0 GB memory, 4 cores"},
      {"pass", kKeyringYes},
      {"pass", kToolsFound},
      {"pass", "QuibOS folder: " + root.string() + " (found via QUIBOS_HOME)"},
      {"pass", kFirstRun},
      {"pass", "Saved and read back 4 MB (42 MB/s)."},
  };
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(kAllIds[i]);
    EXPECT_EQ(outcome(report, kAllIds[i]), expected[i]);
  }
  EXPECT_EQ(outcome(report, "storage").first, "pass");
  EXPECT_THAT(outcome(report, "storage").second,
              MatchesRegex(R"(ext4 on /dev/sdb1 \(USB, [0-9]+\.[0-9] GB free\))"));
  EXPECT_EQ(outcome(report, "session"), Outcome("pass", kSessionClean));
  EXPECT_EQ(outcome(report, "database"), Outcome("pass", kDatabaseOk));

  // The folder is set up, the database made, the test file and the lock file gone.
  for (std::string_view folder : Layout::folder_names())
    EXPECT_TRUE(fs::is_directory(root / folder)) << folder;
  EXPECT_TRUE(fs::is_regular_file(root / ".quibos"));
  EXPECT_TRUE(fs::is_regular_file(root / "database/quibos.db"));
  EXPECT_TRUE(fs::is_empty(root / "cache/tmp"));
  EXPECT_FALSE(fs::exists(root / "data/quibos.lock"));

  // A second run finds everything in place.
  clock->readings = 0;
  const BootReport again = run();
  EXPECT_EQ(outcome(again, "layout"), Outcome("pass", kAllPresent));
  EXPECT_EQ(outcome(again, "session"), Outcome("pass", kSessionClean));
  EXPECT_TRUE(again.ok);
}

TEST_F(SelfTest, WriteTestWritesThePatternAndTimesOnlyTheWrite) {
  const BootReport report = run();
  ASSERT_EQ(outcome(report, "write").first, "pass") << outcome(report, "write").second;

  // The clock was read before the file was made and after it was closed;
  // the read-back is not timed.
  EXPECT_EQ(clock->readings, 2);
  EXPECT_FALSE(clock->existed_at_start);
  // 4194304 is 4 MiB, the size the check's sentence calls "4 MB".
  ASSERT_EQ(clock->written.size(), 4194304u);
  std::size_t differing = 0;
  for (std::uint64_t i = 0; i < clock->written.size(); ++i) {
    // The pattern is computed again independently. The index is 64 bits wide because the product
    // reaches about 6.5 * 10^12 before it is cut to 32 bits. For example, byte 0 is 0, and byte 1
    // is 1538481 >> 13 = 187.
    const std::uint64_t product = (i * 1538481u) % 4294967296u;
    const auto expected = static_cast<unsigned char>((product >> 13) & 0xff);
    // Comparing as unsigned char matters where plain char is signed: a written 187 would read as
    // -69 and count as different.
    if (static_cast<unsigned char>(clock->written[i]) != expected) ++differing;
  }
  EXPECT_EQ(differing, 0u);
  EXPECT_FALSE(fs::exists(clock->test_file));
}

TEST_F(SelfTest, WriteSpeedSentences) {
  struct Case {
    std::chrono::nanoseconds elapsed;
    Outcome expected;
  };
  // The speed is 4.194304 MB over the elapsed time. At 2.8 s it is 1.498, which prints as 1.5 yet
  // is still slow; at 2.7 s it is 1.553, which passes and prints rounded to a whole number, 2.
  // Zero elapsed time must not divide by zero: the expected 4194 MB/s is what one millisecond
  // would give.
  const Case cases[] = {
      {std::chrono::seconds(4),
       {"warn",
        "Saved and read back 4 MB, but slowly (1.0 MB/s). QuibOS works; starting and saving take longer. A "
        "USB 3 "
        "drive helps."}},
      {std::chrono::milliseconds(2800),
       {"warn",
        "Saved and read back 4 MB, but slowly (1.5 MB/s). QuibOS works; starting and saving take longer. A "
        "USB 3 "
        "drive helps."}},
      {std::chrono::milliseconds(2700), {"pass", "Saved and read back 4 MB (2 MB/s)."}},
      {std::chrono::milliseconds(100), {"pass", "Saved and read back 4 MB (42 MB/s)."}},
      {std::chrono::nanoseconds(0), {"pass", "Saved and read back 4 MB (4194 MB/s)."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.elapsed.count());
    *clock = FakeClock{};
    // The new FakeClock has an empty test_file, so this test uses the timing and leaves the
    // clock's notes alone. The step has to be set after the reset, which would otherwise put it
    // back to 0.1 s.
    clock->step = c.elapsed;
    EXPECT_EQ(outcome(run(), "write"), c.expected);
  }
}

TEST_F(SelfTest, WriteFailuresAreReportedAndTheRunGoesOn) {
  // The folders are laid out before the run so that cache/tmp already exists as a real folder when
  // the obstacles are put into it.
  PortableRoot prepared{root, std::nullopt, RootSource::EnvOverride};
  ASSERT_TRUE(prepare_layout(prepared));

  // A file of the test file's name in the way: creating fails, and the file goes.
  write_file(test_file_path(), "left over");
  BootReport report = run();
  EXPECT_EQ(outcome(report, "write"),
            Outcome("fail", "Couldn't save to the drive: File exists (os error 17)"));
  // The run removes the file in its way even though creating its own failed, so a leftover does
  // not block the write test at the next start.
  EXPECT_FALSE(fs::exists(test_file_path()));
  EXPECT_EQ(ids_of(report), kAllIds);
  EXPECT_FALSE(report.ok);

  // cache/tmp cannot be made: no test file is tried.
  fs::remove_all(root / "cache/tmp");
  // A regular file takes the folder's place. The layout check lets the run continue, and it is the
  // write check that reports the error.
  write_file(root / "cache/tmp", "not a folder");
  *clock = FakeClock{};
  report = run();
  EXPECT_EQ(outcome(report, "write"),
            Outcome("fail", "Couldn't save to the drive: Not a directory (os error 20)"));
  // No reading at all shows that the clock is started only once the folder is ready.
  EXPECT_EQ(clock->readings, 0);
  EXPECT_EQ(read_file(root / "cache/tmp"), "not a folder");
  EXPECT_EQ(ids_of(report), kAllIds);
}

TEST_F(SelfTest, WriteFailsOnADriveThatTakesTooLittle) {
  // A file size limit stands in for a full drive: the 4 MiB write fails
  // with the system's error and the later checks still run.
  const std::string result = test::run_in_child({.max_file_size = 1 << 20}, [&] {
    // The limit is 1 MiB, so the 4 MiB test file runs into it part-way. The outcome travels back
    // as text because expectations that fail in a child process would not be counted by the
    // parent.
    const BootReport report = run();
    std::string out = outcome(report, "write").first + ": " + outcome(report, "write").second + "\n";
    out += outcome(report, "session").first + " " + outcome(report, "database").first + "\n";
    // The partly written file has to be removed after the failure as well.
    out += fs::is_empty(root / "cache/tmp") ? "cache/tmp empty" : "cache/tmp not empty";
    return out;
  });
  EXPECT_EQ(result,
            "fail: Couldn't save to the drive: File too large (os error 27)\n"
            "pass pass\n"
            "cache/tmp empty");
}

TEST_F(SelfTest, ComputerChecks) {
  struct Case {
    const char* name;
    // Each change starts from the healthy computer, so a case states just what differs from it.
    std::function<void(SystemInfo&)> change;
    Outcome system, display, performance;
  };
  const std::string healthy_system =
      "Debian GNU/Linux 12 (bookworm) · kernel 6.1.0-18-amd64 · x86_64" + glibc_part();
  const Case cases[] = {
      {"healthy",
       [](SystemInfo&) {},
       {"pass", healthy_system},
       {"pass", "X11"},
       {"pass", "8.0 GB memory, 4 cores"}},
      {"wayland with xwayland, kernel unknown",
       [](SystemInfo& i) {
         i.kernel.reset();
         i.display = {"wayland", true, "wayland"};
       },
       {"pass", "Debian GNU/Linux 12 (bookworm) · x86_64" + glibc_part()},
       {"pass", "Wayland (with XWayland)"},
       {"pass", "8.0 GB memory, 4 cores"}},
      {"plain wayland, memory unknown",
       [](SystemInfo& i) {
         i.display = {"wayland", false, std::nullopt};
         i.mem_total_bytes.reset();
       },
       {"pass", healthy_system},
       {"pass", "Wayland"},
       {"pass", "memory unknown, 4 cores"}},
      {"no display, small computer",
       [](SystemInfo& i) {
         i.display = {"unknown", false, std::nullopt};
         i.cpu_count = 1;
         // 1610612736 / 2^30 = 1.5, the figure in the expected sentence. The low_resource flag and
         // its reasons are set by hand because the staged system_info replaces the real probe; the
         // check repeats the reasons as given, between the figures and the note on light mode.
         i.mem_total_bytes = 1610612736;  // 1.5 GiB
         i.low_resource = true;
         i.low_resource_reasons = {"It has 1.5 GB of memory.", "It has 1 processor core."};
       },
       {"pass", healthy_system},
       {"warn", kNoDisplay},
       {"warn",
        "1.5 GB memory, 1 core. It has 1.5 GB of memory. It has 1 processor core. Light mode turns on by "
        "itself "
        "(no blur or animations)."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting afresh keeps one case's changes from leaking into the next, and it has to happen
    // before run(), which copies info.
    info = healthy_computer();
    c.change(info);
    const BootReport report = run();
    EXPECT_EQ(outcome(report, "system"), c.system);
    EXPECT_EQ(outcome(report, "display"), c.display);
    EXPECT_EQ(outcome(report, "performance"), c.performance);
    EXPECT_EQ(report.low_resource, info.low_resource);
    // Warnings alone leave the report ready.
    EXPECT_TRUE(report.ok);
  }
}

TEST_F(SelfTest, KeyringCheckAsksTheSecretStore) {
  // The real question to a secret service on a private session bus, with
  // and without a keyring on it.
  struct Case {
    test::SessionBus::Secrets secrets;
    Outcome expected;
  };
  const Case cases[] = {
      {test::SessionBus::Secrets::GnomeKeyring, {"pass", kKeyringYes}},
      {test::SessionBus::Secrets::None, {"warn", kKeyringNo}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected.first);
    // The bus must be up before the self-test asks its question and stay up until the answer is
    // in; it lives for one pass of the loop, so the two cases don't share a keyring.
    test::SessionBus bus(c.secrets);
    ASSERT_EQ(bus.problem(), "");
    SelfTestHost h = host();
    // An empty callback makes the self-test ask the secret store itself instead of taking the
    // fixture's fixed answer.
    h.keyring_available = nullptr;
    LaunchEnv env;
    env.quibos_home = root;
    const BootReport report = boot_self_test(env, h);
    EXPECT_EQ(outcome(report, "keyring"), c.expected);
    EXPECT_TRUE(report.ok);
  }
}

TEST_F(SelfTest, HostToolsCheck) {
  write_file(staging / "only-xdg/xdg-open", "");
  fs::create_directories(staging / "links");
  fs::create_symlink(bin / "sh", staging / "links/sh");
  struct Case {
    const char* name;
    // nullopt leaves the variable unset in the staged environment.
    std::optional<std::string> path, shell;
    bool fallback_exists;
    Outcome expected;
  };
  const std::string both = bin.string();
  // SHELL is tried first and the fallback second; a link to a file counts, a folder does not. A
  // shell that can't be found fails the check and its sentence stands alone, while absent tools
  // only warn.
  const Case cases[] = {
      {"everything found", both, (bin / "sh").string(), false, {"pass", kToolsFound}},
      {"PATH unset",
       std::nullopt,
       (bin / "sh").string(),
       false,
       {"warn",
        std::string("Not installed: ") + kUdisksEntry + ", " + kXdgOpenEntry + ". Everything else works."}},
      {"only xdg-open",
       (staging / "only-xdg").string() + ":/nonexistent",
       (bin / "sh").string(),
       false,
       {"warn", std::string("Not installed: ") + kUdisksEntry + ". Everything else works."}},
      {"SHELL a link to a file", both, (staging / "links/sh").string(), false, {"pass", kToolsFound}},
      {"SHELL missing, fallback there", both, (staging / "nowhere/sh").string(), true, {"pass", kToolsFound}},
      {"SHELL unset, fallback there", both, std::nullopt, true, {"pass", kToolsFound}},
      {"SHELL a folder, no fallback", both, bin.string(), false, {"fail", kNoShell}},
      {"no shell and no tools: only the shell is told",
       std::nullopt,
       std::nullopt,
       false,
       {"fail", kNoShell}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The PATH and SHELL put in by SetUp must go first, or the "unset" cases would still find
    // them.
    vars.clear();
    if (c.path) vars["PATH"] = *c.path;
    if (c.shell) vars["SHELL"] = *c.shell;
    fallback_shell = c.fallback_exists ? bin / "sh" : staging / "no-such-shell";
    const BootReport report = run();
    EXPECT_EQ(outcome(report, "tools"), c.expected);
    // Only the shell failure makes the report not ok; the run carries on through the later checks
    // in either case.
    EXPECT_EQ(report.ok, c.expected.first != "fail");
    EXPECT_EQ(ids_of(report), kAllIds);
  }
}

TEST(SelfTestPath, MissingFromPath) {
  TempDir dir("quib-path");
  write_file(dir / "a/tool", "");  // not executable: still present
  ::chmod((dir / "a/tool").c_str(), 0644);
  fs::create_directories(dir / "b/tool");  // a folder is no program
  fs::create_directories(dir / "c");
  fs::create_symlink(dir / "a/tool", dir / "c/tool");
  fs::create_directories(dir / "d");
  fs::create_symlink(dir / "gone", dir / "d/tool");  // a dangling link
  struct Case {
    std::optional<std::string> path;
    bool missing;
  };
  // The search goes on past entries that don't exist or hold a folder of that name: "b" alone is
  // missing, but "b:c" finds the link in c. A trailing slash on an entry makes no difference.
  const Case cases[] = {
      {std::nullopt, true},
      {(dir / "a").string(), false},
      {(dir / "b").string(), true},
      {(dir / "b").string() + ":" + (dir / "c").string(), false},
      {(dir / "d").string(), true},
      {"/nonexistent:" + (dir / "a").string() + "/", false},
      {"", true},  // one empty entry: the current folder, which holds no tool
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.value_or("unset"));
    EXPECT_EQ(missing_from_path("tool", c.path), c.missing);
  }

  // An empty entry, at the start, in the middle or at the end, is the
  // current folder; the process's own PATH is the one read.
  test::make_traversable(dir.path());
  // The working folder and PATH belong to the whole process, so they are changed in a child and
  // the other tests keep theirs.
  const std::string result = test::run_in_child({}, [&] {
    if (::chdir((dir / "a").c_str()) != 0) return std::string("chdir failed");
    std::string out;
    // The child stands in "a", which holds the tool, so the first three are found through their
    // empty entry. The fourth has no empty entry and finds nothing.
    for (const char* path : {":/nonexistent", "/nonexistent::/x", "/nonexistent:", "/nonexistent"}) {
      ::setenv("PATH", path, 1);
      out += missing_from_path("tool") ? "missing " : "present ";
    }
    ::unsetenv("PATH");
    // An unset PATH is not treated like an empty one: the current folder is not searched, although
    // the tool lies there.
    out += missing_from_path("tool") ? "missing" : "present";
    return out;
  });
  EXPECT_EQ(result, "present present present missing missing");
}

TEST_F(SelfTest, EarlyStops) {
  // A relative QUIBOS_HOME: the drive check fails and the run ends there.
  LaunchEnv relative;
  relative.quibos_home = "QuibOS";
  BootReport report = boot_self_test(relative, host());
  // The sixth id is "drive", so nothing that needs a root, from the layout check on, is attempted.
  EXPECT_EQ(ids_of(report), std::vector<std::string>(kAllIds.begin(), kAllIds.begin() + 6));
  EXPECT_EQ(
      outcome(report, "drive"),
      Outcome("fail",
              "QuibOS could not determine its portable folder. QUIBOS_HOME must be an absolute path (got "
              "\"QuibOS\")."));
  EXPECT_FALSE(report.ok);

  // A root this user cannot write to: the layout check fails and the run
  // ends after it, with nothing written.
  fs::create_directories(root);
  // The child runs as another user, who must be able to pass through both folders; otherwise the
  // error could come from reaching the root and not from writing to it.
  test::make_traversable(dir.path());
  test::make_traversable(root);
  // Dropping to an unprivileged user makes the permission error appear even when the tests run as
  // root, whom folder permissions would not stop.
  const std::string result = test::run_in_child({.as_nobody = true}, [&] {
    const BootReport r = run();
    std::string out;
    for (const auto& c : r.checks) out += std::string(c.id) + " ";
    return out + "\n" + outcome(r, "layout").first + ": " + outcome(r, "layout").second + "\n" +
           (r.ok ? "ok" : "not ok");
  });
  EXPECT_THAT(result,
              MatchesRegex("system display performance keyring tools drive layout \n"
                           "fail: Couldn't prepare the QuibOS folder: The QuibOS folder .* is not writable "
                           "\\(Permission denied \\(os error 13\\)\\)\\. If the drive is write-protected or "
                           "mounted read-only, QuibOS cannot save your data\\.\n"
                           "not ok"));
  EXPECT_TRUE(fs::is_empty(root));
}

TEST_F(SelfTest, StorageCheck) {
  // This run comes before any mount is staged, so it sees the empty table from SetUp.
  EXPECT_EQ(outcome(run(), "storage"), Outcome("warn", kStorageUnknown));

  const std::string fat32 =
      "FAT32 drive detected: FAT32 can't mark files as executable and limits files to 4 GB. Reformatting the "
      "drive as exFAT makes QuibOS start faster.";
  const std::string fixed =
      "Not running from a removable drive: QuibOS works, but your data is being saved on this computer's "
      "disk "
      "next to the AppImage.";
  struct Case {
    std::string source, fs_type;
    Outcome expected;  // the free space written as N
  };
  // The label comes from two facts: a USB bus in the device path gives "USB", otherwise a
  // removable flag of 1 gives "removable" (mmcblk0p1), and the rest is "fixed disk". A source that
  // is no device, such as tmpfs, shows as "?" and counts as fixed. When both warnings apply, as
  // for msdos on sda3, the fixed-disk sentence comes first.
  const Case cases[] = {
      {"/dev/sdb1", "exfat", {"pass", "exfat on /dev/sdb1 (USB, N GB free)"}},
      {"/dev/sdb1", "vfat", {"warn", "vfat on /dev/sdb1 (USB, N GB free). " + fat32}},
      {"/dev/mmcblk0p1", "ext4", {"pass", "ext4 on /dev/mmcblk0p1 (removable, N GB free)"}},
      {"/dev/sda3", "ext4", {"warn", "ext4 on /dev/sda3 (fixed disk, N GB free). " + fixed}},
      {"/dev/sda3", "msdos", {"warn", "msdos on /dev/sda3 (fixed disk, N GB free). " + fixed + " " + fat32}},
      {"tmpfs", "tmpfs", {"warn", "tmpfs on ? (fixed disk, N GB free). " + fixed}},
  };
  stage_disks();
  const std::regex free_space(", [0-9]+\\.[0-9] GB free");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source + " " + c.fs_type);
    mount_root_on(c.source, c.fs_type);
    auto [status, detail] = outcome(run(), "storage");
    // The free space is replaced by N before comparing, while a mismatch prints the original
    // detail.
    EXPECT_EQ(Outcome(status, std::regex_replace(detail, free_space, ", N GB free")), c.expected) << detail;
  }
}

TEST_F(SelfTest, SessionCheckAndTheLockAfterwards) {
  struct Case {
    const char* name;
    std::function<void()> stage;
    // The ids differ by case because a failed session check ends the run before the database is
    // opened.
    std::vector<std::string> ids;
    Outcome session, database;
    std::optional<std::string> lock_after;  // nullopt: no lock file
  };
  const fs::path lock = root / "data/quibos.lock";
  // After a crash the file stays but its contents are replaced: the staged pid=4000000 gives way
  // to this process's id.
  const std::string own_pid = "pid=" + std::to_string(::getpid()) + "\n";
  const std::vector<std::string> without_database(kAllIds.begin(), kAllIds.end() - 1);
  const Case cases[] = {
      {"clean", [] {}, kAllIds, {"pass", kSessionClean}, {"pass", kDatabaseOk}, std::nullopt},
      // The lock file of a crash stays for the next start's integrity check.
      {"after a crash",
       [&] { write_file(lock, "pid=4000000\n"); },
       kAllIds,
       {"warn", kSessionUnclean},
       {"pass", kDatabaseOk},
       own_pid},
      {"lock file unusable",
       [&] { fs::create_directories(lock); },
       without_database,
       {"fail", "Couldn't create the lock file: I/O error: Is a directory (os error 21)"},
       {"absent", ""},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a root without the previous one's lock file or folder. The data folder is
    // made here because the stages put something into it.
    fs::remove_all(root);
    fs::create_directories(root / "data");
    c.stage();
    const BootReport report = run();
    EXPECT_EQ(ids_of(report), c.ids);
    EXPECT_EQ(outcome(report, "session"), c.session);
    EXPECT_EQ(outcome(report, "database"), c.database);
    EXPECT_EQ(report.ok, c.session.first != "fail");
    if (c.lock_after) {
      EXPECT_EQ(read_file(lock), *c.lock_after);
      // Only closed: nobody holds it any more.
      int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      // flock belongs to the open file, not to the process, so a new descriptor would be refused
      // here even if this same process still held the lock. LOCK_NB makes that an error instead of
      // a hang.
      EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
      ::close(fd);
    } else if (!fs::is_directory(lock)) {
      EXPECT_FALSE(fs::exists(lock));
    }
  }
}

TEST_F(SelfTest, DatabaseCheckFailures) {
  const fs::path db_file = root / "database/quibos.db";
  struct Case {
    const char* name;
    std::function<void()> stage;
    std::string prefix;
  };
  const Case cases[] = {
      {"not a database", [&] { write_file(db_file, std::string(4096, 'x')); },
       "Couldn't open the database: Database error: file is not a database"},
      {"a damaged page",
       [&] {
         auto db = open_db(db_file);
         ASSERT_TRUE(db) << db.error().display();
         // Two thousand rows spread the table over many pages, so that the middle of the file is
         // ordinary content, far from page 1.
         test::exec_sql(
             **db,
             "WITH RECURSIVE s(value) AS (SELECT 1 UNION ALL SELECT value + 1 FROM s WHERE value < "
             "2000) INSERT INTO usage_log (ts, model) SELECT value, 'model' FROM s");
         const auto pages = test::query_int(**db, "PRAGMA page_count");
         const auto page_size = test::query_int(**db, "PRAGMA page_size");
         // The connection is closed before the file is handled as raw bytes, so that its changes
         // are in the main file and it holds no stale pages or locks.
         db->reset();
         std::string bytes = read_file(db_file);
         // Dividing before multiplying keeps the offset on a page boundary: with 41 pages of 4096
         // bytes it is 20 * 4096 = 81920, the start of page 21. The 64 bytes overwrite that page's
         // header. The file's own header stays intact, so opening succeeds and the integrity check
         // is what finds the damage.
         bytes.replace(static_cast<std::size_t>(pages / 2 * page_size), 64, std::string(64, '\xff'));
         write_file(db_file, bytes);
       },
       "Integrity check found problems: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    fs::create_directories(root / "database");
    c.stage();
    const BootReport report = run();
    const auto [status, detail] = outcome(report, "database");
    EXPECT_EQ(status, "fail");
    // Only the beginning is compared, since the rest is SQLite's own wording. substr from position
    // 0 also copes with a detail shorter than the prefix.
    EXPECT_EQ(detail.substr(0, c.prefix.size()), c.prefix) << detail;
    if (c.prefix.starts_with("Integrity")) {
      EXPECT_THAT(detail, MatchesRegex(".*Page .*\\. Restore a backup from Settings › Backup & restore\\."));
    }
    EXPECT_FALSE(report.ok);
    // The lock is given back after a failed database check too.
    EXPECT_FALSE(fs::exists(root / "data/quibos.lock"));
  }
}

TEST(SelfTestJson, SerializedForm) {
  BootReport report;
  report.ok = false;
  report.low_resource = true;
  report.checks = {
      {"system", "System", CheckStatus::Pass, "Linux · x86_64"},
      {"display", "Display", CheckStatus::Warn, "none"},
      {"session", "Session", CheckStatus::Fail, "Couldn't create the lock file: \"x\""},
      {"database", "Database", CheckStatus::Skip, "skipped"},
  };
  auto json = serialize_boot_report(report);
  ASSERT_TRUE(json) << json.error().display();
  // The whole text is compared, so key order, two-space indentation and the camelCase
  // "lowResource" are fixed too. The version is not set above: it comes from BootReport's default.
  // The quotes in the session detail must come out escaped, while the non-ASCII "·" stays as it
  // is.
  EXPECT_EQ(*json,
            "{\n"
            "  \"version\": \"0.1.0\",\n"
            "  \"ok\": false,\n"
            "  \"lowResource\": true,\n"
            "  \"checks\": [\n"
            "    {\n"
            "      \"id\": \"system\",\n"
            "      \"title\": \"System\",\n"
            "      \"status\": \"pass\",\n"
            "      \"detail\": \"Linux · x86_64\"\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"display\",\n"
            "      \"title\": \"Display\",\n"
            "      \"status\": \"warn\",\n"
            "      \"detail\": \"none\"\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"session\",\n"
            "      \"title\": \"Session\",\n"
            "      \"status\": \"fail\",\n"
            "      \"detail\": \"Couldn't create the lock file: \\\"x\\\"\"\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"database\",\n"
            "      \"title\": \"Database\",\n"
            "      \"status\": \"skip\",\n"
            "      \"detail\": \"skipped\"\n"
            "    }\n"
            "  ]\n"
            "}");

  // Text that is not UTF-8 cannot be written as JSON: an error, not a crash.
  report.checks[0].detail = "bad \xff byte";
  EXPECT_FALSE(serialize_boot_report(report));
}

}  // namespace
}  // namespace quib
