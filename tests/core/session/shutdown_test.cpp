#include "session/shutdown.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/logging.hpp"
#include "eject_tools.hpp"
#include "key/key_state.hpp"
#include "session/runtime.hpp"
#include "session_root.hpp"
#include "small_fs.hpp"
#include "store/activity.hpp"
#include "temp_dir.hpp"

namespace quib {

// Failures show a reply as the page gets it.
void PrintTo(const ShutdownReply& reply, std::ostream* os) {
  *os << nlohmann::ordered_json(reply).dump();
}

namespace {

// A registered session without a child or a terminal, as the session's end
// sees it.
std::shared_ptr<OpenTerminal> stand_in_terminal(TerminalRegistry& terminals) {
  auto terminal = std::make_shared<OpenTerminal>();
  terminal->id = terminals.next_id();
  terminal->flow = std::make_shared<OutputFlow>();
  terminal->child = std::make_shared<TerminalChild>();
  terminal->child->exited = true;
  return terminal;
}

void register_terminal(TerminalRegistry& terminals, std::shared_ptr<OpenTerminal> terminal) {
  auto slot = terminals.reserve();
  ASSERT_TRUE(slot);
  terminals.insert(std::move(*slot), std::move(terminal));
}

namespace fs = std::filesystem;
namespace text = shutdown_text;
using namespace std::chrono_literals;
using test::EjectTools;
using test::read_file;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;
using Strings = std::vector<std::string>;

const std::string kNoUdisksctl =
    "udisksctl isn't installed on this computer. Shut down, then eject from your file manager.";

// The log file's lines without their time stamps: "LEVEL target: message".
Strings log_lines(const fs::path& root) {
  Strings lines;
  std::istringstream in(read_file(Layout(root).log_file()));
  for (std::string line; std::getline(in, line);) lines.push_back(line.size() > 20 ? line.substr(20) : line);
  return lines;
}

bool contains(const Strings& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// True when this process has no child at all: no helper was started.
bool no_child_started() {
  int status = 0;
  return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

// Waits for the one child, the helper, to end; its exit status.
int wait_for_helper() {
  int status = 0;
  if (::waitpid(-1, &status, 0) <= 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A session on a temporary root. The host's drives play no part (an empty
// mount table), XDG_RUNTIME_DIR names an empty folder, and the eject helper's
// programs are stand-ins that record their calls.
class SessionEnd : public ::testing::Test {
 protected:
  SessionEnd() {
    fs::create_directories(run_dir);
    fs::create_directories(base / "proc");
    write_file(base / "no-mounts", "");
    options.mounts.mount_table = base / "no-mounts";
    options.proc = base / "proc";
  }
  void SetUp() override { reset_logging_for_tests(); }
  void TearDown() override { reset_logging_for_tests(); }

  // Opens a session on a new root named `name` under the test's folder.
  std::unique_ptr<Runtime> open(const std::string& name = "QuibOS",
                                std::optional<fs::path> cache_dir = std::nullopt) {
    reset_logging_for_tests();
    root = base / name;
    Result<std::unique_ptr<Runtime>> runtime =
        start_core(PortableRoot{root, std::nullopt, RootSource::EnvOverride}, std::move(cache_dir), options);
    EXPECT_TRUE(runtime.has_value()) << runtime.error().display();
    return runtime ? std::move(*runtime) : nullptr;
  }

  // The start-up facts as found on a removable drive.
  static BootInfo removable_drive(const BootInfo& found, bool udisksctl,
                                  std::optional<std::string> partition = "/dev/sdb1") {
    BootInfo boot = found;
    StorageInfo storage;
    storage.mount_point = "/media/u/STICK";
    storage.fs_type = "exfat";
    storage.device = std::move(partition);
    storage.disk = "/dev/sdb";
    storage.removable = true;
    storage.usb = true;
    boot.storage = storage;
    boot.eject_available = udisksctl;
    boot.eject_unavailable_reason = udisksctl ? std::nullopt : std::optional<std::string>(kNoUdisksctl);
    return boot;
  }

  // end_session over the session's parts, with `boot` for the start-up facts.
  static ShutdownReply end_on(Runtime& runtime, const BootInfo& boot, bool eject) {
    const SessionEndParts found = runtime.end_parts();
    SessionEndParts parts{
        found.state,     boot,        found.layout,        found.cache_dir,          found.db,     found.keys,
        found.terminals, found.files, found.instance_lock, found.stop_computer_task, found.replies};
    return end_session(parts, eject);
  }

  // The activity entries on the drive, newest first.
  std::vector<ActionLogEntry> activity() const {
    Result<std::unique_ptr<Db>> db = open_db(Layout(root).database_file());
    EXPECT_TRUE(db.has_value());
    if (!db) return {};
    Result<std::vector<ActionLogEntry>> entries = action_log(**db, 100);
    EXPECT_TRUE(entries.has_value());
    return entries ? *entries : std::vector<ActionLogEntry>{};
  }
  std::vector<std::string> actions() const {
    std::vector<std::string> out;
    for (const ActionLogEntry& entry : activity()) out.push_back(entry.action);
    return out;
  }

  TempDir tmp{"quib-end"};
  fs::path base = fs::canonical(tmp.path());
  fs::path run_dir = base / "run";
  fs::path root;
  EjectTools tools;
  ScopedEnv runtime_env{"XDG_RUNTIME_DIR", run_dir.native()};
  ScopedEnv path_env{"PATH", tools.bin().native()};
  StartOptions options;
};

TEST_F(SessionEnd, ClosesTheSessionInOrderAndLeavesTheDriveClean) {
  std::unique_ptr<Runtime> runtime = open();
  ASSERT_TRUE(runtime);
  const fs::path lock_file = Layout(root).lock_file();
  auto db_open = [&] { return runtime->db().lock().has_value(); };

  set_unlocked_key(runtime->keys(), Secret("sk-ant-test"), KeySource::Vault);
  auto key_held = [&] { return require_api_key(runtime->keys()).has_value(); };

  // A terminal, closed after the key is forgotten and while the database
  // and the lock are still there.
  struct AtClose {
    bool key_held, db_open, lock_file;
    bool operator==(const AtClose&) const = default;
  };
  std::optional<AtClose> at_terminal_close;
  auto terminal = stand_in_terminal(runtime->terminals());
  terminal->on_close = [&] { at_terminal_close = AtClose{key_held(), db_open(), fs::exists(lock_file)}; };
  register_terminal(runtime->terminals(), terminal);

  // A copy job that, told to stop, still records its end before it leaves.
  std::shared_ptr<std::atomic<bool>> cancel = runtime->files().start_job(7);
  std::thread job([&] {
    while (!cancel->load()) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
    (void)log_action(runtime->db(), "user", "files.copy", "a.txt", "cancelled");
    runtime->files().finish_job(7);
  });

  const ShutdownReply reply = runtime->end(false);
  job.join();

  EXPECT_EQ(reply, (ShutdownReply{false, std::string(text::kSaved)}));
  nlohmann::ordered_json json = reply;
  EXPECT_EQ(json.dump(), R"({"ejectScheduled":false,"message":"Everything is saved to your drive."})");
  EXPECT_EQ(at_terminal_close, (AtClose{false, true, true}));
  EXPECT_FALSE(key_held());
  EXPECT_EQ(runtime->terminals().size(), 0U);

  const std::vector<ActionLogEntry> entries = activity();
  ASSERT_EQ(entries.size(), 3U);
  EXPECT_EQ(entries[0].action, "files.copy");  // the job's record reached the database
  EXPECT_EQ(entries[1].actor, "system");
  EXPECT_EQ(entries[1].action, "session.end");
  EXPECT_EQ(entries[1].detail, "Clean shutdown");
  EXPECT_EQ(entries[1].outcome, "ok");
  EXPECT_EQ(entries[2].action, "session.start");

  Result<DbGuard> after = runtime->db().lock();
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().display(), "the database is closed for shutdown");
  EXPECT_FALSE(fs::exists(lock_file));
  EXPECT_FALSE(runtime->instance_lock().lock()->has_value());
  EXPECT_FALSE(fs::exists(Layout(root).cache_tmp()));
  EXPECT_TRUE(fs::exists(root / "files"));

  const Strings lines = log_lines(root);
  EXPECT_TRUE(contains(lines, "INFO  quib_core::runtime: closed 1 terminal(s)"));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "INFO  quib_core::runtime: shutdown complete (eject: false)");
  // Nothing to remove and nothing to eject: no helper.
  EXPECT_TRUE(no_child_started());
  EXPECT_TRUE(tools.calls().empty());
}

TEST_F(SessionEnd, SecondCallAnswersAtOnceAndChangesNothing) {
  std::unique_ptr<Runtime> runtime = open();
  ASSERT_TRUE(runtime);
  const BootInfo drive = removable_drive(runtime->boot(), true);
  EXPECT_EQ(end_on(*runtime, drive, false).message, text::kSaved);
  EXPECT_EQ(end_on(*runtime, drive, true), (ShutdownReply{false, std::string(text::kAlreadyShuttingDown)}));
  EXPECT_EQ(actions(), (Strings{"session.end", "session.start"}));
  EXPECT_TRUE(no_child_started());
  // The log file stays open after the end.
  log::info(kRuntimeLogTarget, "after the end");
  EXPECT_EQ(log_lines(root).back(), "INFO  quib_core::runtime: after the end");
}

TEST_F(SessionEnd, EjectRepliesRecordsAndHelper) {
  const std::string too_long(200000, 'x');  // no program can start with it
  struct Case {
    const char* name;
    bool eject;
    bool udisksctl;
    std::optional<std::string> partition;
    bool helper_fails;
    ShutdownReply reply;
    std::string action;
    Strings helper_calls;  // empty: no helper
  };
  const std::vector<Case> cases = {
      {"ejected",
       true,
       true,
       "/dev/sdb1",
       false,
       {true, std::string(text::kEjectScheduled)},
       "session.eject",
       {test::sleep_call(), test::unmount_call("/dev/sdb1"), test::power_off_call("/dev/sdb"),
        test::notify_call(text::kSafeIcon, text::kSafeToRemove)}},
      {"no udisksctl at start", true, false, "/dev/sdb1", false, {false, kNoUdisksctl}, "session.end", {}},
      {"partition unknown",
       true,
       true,
       std::nullopt,
       false,
       {false, std::string(text::kEjectFailed)},
       "session.end",
       {}},
      {"helper cannot start",
       true,
       true,
       "/dev/sdb1",
       true,
       {false, std::string(text::kEjectFailed)},
       "session.eject",
       {}},
      {"eject not asked",
       false,
       true,
       "/dev/sdb1",
       false,
       {false, std::string(text::kSaved)},
       "session.end",
       {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EjectTools case_tools;
    ScopedEnv case_path("PATH", case_tools.bin().native());
    std::unique_ptr<Runtime> runtime = open("QuibOS-" + std::to_string(n++));
    ASSERT_TRUE(runtime);
    const BootInfo drive = removable_drive(runtime->boot(), c.udisksctl, c.partition);

    std::optional<ScopedEnv> huge;
    if (c.helper_fails) huge.emplace("QUIB_TEST_TOO_LONG", too_long);
    EXPECT_EQ(end_on(*runtime, drive, c.eject), c.reply);
    huge.reset();

    EXPECT_EQ(actions(), (Strings{c.action, "session.start"}));
    const Strings lines = log_lines(root);
    EXPECT_TRUE(contains(lines, std::string("INFO  quib_core::runtime: shutdown complete (eject: ") +
                                    (c.action == "session.eject" ? "true" : "false") + ")"));
    if (c.helper_fails) {
      EXPECT_EQ(lines.back(),
                "ERROR quib_core::runtime: could not start eject helper: I/O error: Argument list too long "
                "(os error 7)");
    }
    if (c.helper_calls.empty()) {
      EXPECT_TRUE(no_child_started());
    } else {
      EXPECT_EQ(wait_for_helper(), 0);
    }
    EXPECT_EQ(case_tools.calls(), c.helper_calls);
  }
}

TEST_F(SessionEnd, AFullDriveIsNotReportedAsSaved) {
  const std::string not_saved =
      "QuibOS couldn't save everything to your drive: Database error: database or disk is full";
  struct Case {
    const char* name;
    fs::path on_small_fs;  // under the root: the folder that fills up
    bool eject;
    bool log_has_room;
  };
  const std::vector<Case> cases = {
      {"the whole root on a full drive", "", false, false},
      {"a full drive asked to eject", "", true, false},
      {"a full database folder", "database", false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "QuibOS-" + std::to_string(n++);
    fs::create_directories(base / name / c.on_small_fs);
    test::SmallFilesystem drive(base / name / c.on_small_fs, 4 << 20);
    if (!drive.problem().empty()) GTEST_SKIP() << drive.problem();
    std::unique_ptr<Runtime> runtime = open(name);
    ASSERT_TRUE(runtime);
    ASSERT_TRUE(drive.fill());

    // On a removable drive that could be ejected: a drive that did not take
    // everything is not ejected.
    const ShutdownReply reply = end_on(*runtime, removable_drive(runtime->boot(), true), c.eject);
    EXPECT_EQ(reply, (ShutdownReply{false, not_saved}));
    EXPECT_NE(reply.message, text::kSaved);
    EXPECT_TRUE(no_child_started());
    EXPECT_TRUE(tools.calls().empty());
    EXPECT_FALSE(fs::exists(Layout(root).lock_file()));

    if (c.log_has_room) {
      EXPECT_TRUE(contains(log_lines(root), std::string("ERROR quib_core::runtime: could not record ") +
                                                (c.eject ? "session.eject" : "session.end") +
                                                ": Database error: database or disk is full"));
    }
    // With room again, the database holds no record of the end.
    fs::remove(base / name / c.on_small_fs / ".filler");
    EXPECT_EQ(actions(), (Strings{"session.start"}));
    runtime.reset();
    reset_logging_for_tests();
  }
}

TEST_F(SessionEnd, PerRunCacheFolderGoesOnlyFromTheRuntimeFolder) {
  struct Case {
    const char* name;
    fs::path cache;
    bool runtime_dir_set;
    bool removed;
  };
  // Named with this process's id, which the start's sweep of stale folders keeps.
  const fs::path own = run_dir / ("quibos-cache-" + std::to_string(::getpid()));
  const std::vector<Case> cases = {
      {"in the runtime folder", own, true, true},
      {"under the portable root", base / "QuibOS-1" / "cache" / "host-cache", true, false},
      {"runtime folder unset", own, false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(c.cache / "webkit" / "cache.db", "x");
    std::unique_ptr<Runtime> runtime = open("QuibOS-" + std::to_string(n++), c.cache);
    ASSERT_TRUE(runtime);
    std::optional<ScopedEnv> unset;
    if (!c.runtime_dir_set) unset.emplace("XDG_RUNTIME_DIR", std::nullopt);

    EXPECT_EQ(runtime->end(false), (ShutdownReply{false, std::string(text::kSaved)}));
    if (c.removed) {
      EXPECT_EQ(wait_for_helper(), 0);
      EXPECT_FALSE(fs::exists(c.cache));
    } else {
      EXPECT_TRUE(no_child_started());
      EXPECT_TRUE(fs::exists(c.cache / "webkit" / "cache.db"));
    }
  }
}

TEST_F(SessionEnd, StoppedRepliesFinishBeforeTheDatabaseCloses) {
  std::unique_ptr<Runtime> runtime = open();
  ASSERT_TRUE(runtime);
  auto claim = runtime->running_replies().claim("c1");
  ASSERT_TRUE(claim) << claim.error().display();
  std::thread reply([&, claim = std::move(*claim)]() mutable {
    while (!claim.cancel().is_set()) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
    (void)log_action(runtime->db(), "claude", "chat.reply", "stopped", "cancelled");
    claim.release();
  });
  EXPECT_EQ(runtime->end(false).message, text::kSaved);
  reply.join();
  EXPECT_EQ(actions(), (std::vector<std::string>{"chat.reply", "session.end", "session.start"}));
}

TEST_F(SessionEnd, StuckWorkDoesNotHoldTheEndPastItsLimit) {
  std::unique_ptr<Runtime> runtime = open();
  ASSERT_TRUE(runtime);
  std::shared_ptr<std::atomic<bool>> cancel = runtime->files().start_job(3);
  auto claim = runtime->running_replies().claim("c1");
  ASSERT_TRUE(claim);
  EXPECT_EQ(runtime->end(false, SessionEndLimits{20ms}).message, text::kSaved);
  EXPECT_TRUE(cancel->load());
  EXPECT_TRUE(claim->cancel().is_set());
  EXPECT_FALSE(runtime->db().lock().has_value());
  EXPECT_FALSE(fs::exists(Layout(root).lock_file()));
}

TEST_F(SessionEnd, CallersThatExitWaitForTheFirstEndToFinish) {
  std::unique_ptr<Runtime> runtime = open();
  ASSERT_TRUE(runtime);
  EXPECT_TRUE(runtime->await_end(0ms));  // no end has started

  // The first end stops inside, at its terminal, until released.
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  auto terminal = stand_in_terminal(runtime->terminals());
  terminal->on_close = [&] {
    entered.set_value();
    released.wait();
  };
  register_terminal(runtime->terminals(), terminal);
  std::thread first([&] { (void)runtime->end(false); });
  entered.get_future().wait();

  EXPECT_EQ(runtime->end(false).message, text::kAlreadyShuttingDown);
  EXPECT_FALSE(runtime->await_end(20ms));
  release.set_value();
  EXPECT_TRUE(runtime->await_end(10s));
  first.join();
  EXPECT_FALSE(fs::exists(Layout(root).lock_file()));
}

TEST_F(SessionEnd, BusyStatusCountsTerminalsAndFileJobs) {
  std::unique_ptr<Runtime> runtime = open();
  ASSERT_TRUE(runtime);
  EXPECT_EQ(nlohmann::ordered_json(runtime->busy()).dump(), R"({"terminals":0,"fileJobs":0})");
  for (int i = 0; i < 2; ++i) {
    register_terminal(runtime->terminals(), stand_in_terminal(runtime->terminals()));
  }
  EXPECT_EQ(runtime->busy(), (BusyStatus{2, 0}));
  (void)runtime->files().start_job(1);
  EXPECT_EQ(nlohmann::ordered_json(runtime->busy()).dump(), R"({"terminals":2,"fileJobs":1})");
  EXPECT_EQ(runtime->terminals().size(), 2U);
  runtime->files().finish_job(1);
}

}  // namespace
}  // namespace quib
