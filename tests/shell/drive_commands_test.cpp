// drive_status, drive_restart_elsewhere and the event `drive`, through the
// dispatcher on a real core session whose drive is staged: a mount table
// that lists the session's folder as a drive, and a plain file as its node.
#include "commands/drive.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/layout.hpp"
#include "harness.hpp"
#include "session/runtime.hpp"
#include "session_root.hpp"

namespace quibos {
namespace {

namespace fs = std::filesystem;
using quib::test::CommandHarness;
using quib::test::write_file;

// What the watch sent to the windows.
class RecordedEvents : public WindowEvents {
 public:
  void emit_all(std::string event, std::string json) override {
    std::lock_guard lock(mutex_);
    sent_.emplace_back(std::move(event), std::move(json));
  }
  std::vector<std::pair<std::string, std::string>> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> sent_;
};

// A started session whose root QuibOS sits on a staged drive mounted at the
// session's base folder from /dev/sdz1. A second mount point, media/NEW, is
// where the drive can turn up again.
class StagedSession {
 public:
  StagedSession() {
    write_file(session.base / "dev/sdz1", "");
    mount_drive(true, false);
    session.options.mounts = {session.base / "mountinfo", session.base / "sys", session.base / "dev"};
    auto started = session.start();
    EXPECT_TRUE(started.has_value()) << started.error().display();
    if (started) runtime = std::shared_ptr<quib::Runtime>(std::move(*started));
    env.mounts = session.options.mounts;
    env.now = [this] { return clock; };
  }

  // The mount table: the drive at its old place and/or at media/NEW.
  void mount_drive(bool old_place, bool new_place) {
    std::string table;
    if (old_place) table += fmt::format("36 25 8:33 / {} rw - vfat /dev/sdz1 rw\n", session.base.string());
    if (new_place) table += fmt::format("37 25 8:34 / {} rw - vfat /dev/sdy1 rw\n", new_mount().string());
    write_file(session.base / "mountinfo", table);
  }
  fs::path new_mount() const { return session.base / "media/NEW"; }
  fs::path new_root() const { return new_mount() / "QuibOS"; }

  void pass() {
    clock += 2;
    quib::DriveSession parts = runtime->drive_parts();
    quib::drive_watch_pass(parts, env, drive_event_sender(events));
  }

  // The stick is pulled and its mount goes: two checks later the session
  // knows.
  void lose() {
    fs::remove(session.base / "dev/sdz1");
    fs::rename(session.root / ".quibos", session.root / ".quibos.away");
    mount_drive(false, false);
    pass();
    pass();
  }
  // The stick is back at its old place, under its old node.
  void come_back() {
    fs::rename(session.root / ".quibos.away", session.root / ".quibos");
    write_file(session.base / "dev/sdz1", "");
    mount_drive(true, false);
  }
  // ... or turns up at media/NEW, with a launch script when asked.
  void move(bool with_launch_script) {
    fs::create_directories(new_root());
    fs::copy_file(session.root / ".quibos.away", new_root() / ".quibos");
    if (with_launch_script)
      write_file(new_root() / "launch.sh", "printf '%s %s\\n' \"$PWD\" \"$#\" > started-by-launch\n");
    mount_drive(false, true);
    pass();
  }

  CommandHarness::Options options() const {
    CommandHarness::Options o;
    o.state = AppState::with_runtime(runtime);
    o.root = session.root;
    return o;
  }

  quib::test::SessionRoot session;
  std::shared_ptr<quib::Runtime> runtime;
  quib::DriveWatchEnv env;
  std::int64_t clock = 1700000000;
  std::shared_ptr<RecordedEvents> events = std::make_shared<RecordedEvents>();
};

constexpr const char* kDisconnected = "Your QuibOS drive is disconnected. Plug it back in to continue.";

// Commands that reach the database, with arguments.
const std::pair<const char*, const char*> kDatabaseCalls[] = {
    {"settings_get_all", "{}"},
    {"settings_set", R"({"key":"a","value":1})"},
    {"action_log", R"({"limit":5})"},
    {"notification_add", R"({"title":"t","body":"b","level":"info","source":"system"})"},
    {"notifications_list", R"({"limit":5})"},
    {"notifications_mark_read", "{}"},
};

// Waits a bounded time for something another process or thread does.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

TEST(DriveCommands, StatusAndEventsFollowTheDrive) {
  StagedSession staged;
  ASSERT_TRUE(staged.runtime);
  CommandHarness harness(staged.options());
  EXPECT_EQ(harness.call("drive_status").reply, Reply::value(R"({"state":"connected"})"));

  staged.lose();
  const std::int64_t since = staged.clock;
  const std::string missing =
      fmt::format(R"({{"state":"missing","since":{},"reason":"The drive was unmounted."}})", since);
  EXPECT_EQ(harness.call("drive_status").reply, Reply::value(missing));
  for (const auto& [name, args] : kDatabaseCalls) {
    SCOPED_TRACE(name);
    EXPECT_EQ(harness.call(name, args).reply, Reply::error(kDisconnected));
  }

  staged.move(false);
  const std::string elsewhere =
      fmt::format(R"({{"state":"elsewhere","since":{},"path":"{}"}})", since, staged.new_root().string());
  EXPECT_EQ(harness.call("drive_status").reply, Reply::value(elsewhere));

  // Back at the old place.
  fs::rename(staged.session.root / ".quibos.away", staged.session.root / ".quibos");
  write_file(staged.session.base / "dev/sdz1", "");
  staged.mount_drive(true, false);
  staged.pass();
  EXPECT_EQ(harness.call("drive_status").reply, Reply::value(R"({"state":"connected"})"));
  const auto log = nlohmann::json::parse(harness.call("action_log", R"({"limit":1})").reply.text);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["action"], "drive.reconnected");
  EXPECT_EQ(log[0]["detail"], "database check: ok");
  for (const auto& [name, args] : kDatabaseCalls) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(harness.call(name, args).reply.ok);
  }

  using Sent = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(staged.events->sent(),
            (Sent{
                {"drive", fmt::format(R"({{"status":{},"integrity":null,"error":null}})", missing)},
                {"drive", fmt::format(R"({{"status":{},"integrity":null,"error":null}})", elsewhere)},
                {"drive", R"({"status":{"state":"connected"},"integrity":"ok","error":null})"},
            }));
}

TEST(DriveCommands, ADriveBackWithoutItsLockStaysDisconnected) {
  StagedSession staged;
  ASSERT_TRUE(staged.runtime);
  CommandHarness harness(staged.options());
  staged.lose();
  const std::int64_t since = staged.clock;

  // The stick comes back with a folder where its lock file was: the lock
  // cannot be taken, so nothing on the drive is opened.
  const fs::path lock_file = quib::Layout(staged.session.root).lock_file();
  fs::remove(lock_file);
  fs::create_directory(lock_file);
  staged.come_back();
  staged.pass();
  const std::string missing = fmt::format(
      R"json({{"state":"missing","since":{},"reason":"I/O error: Is a directory (os error 21)"}})json",
      since);
  EXPECT_EQ(harness.call("drive_status").reply, Reply::value(missing));
  EXPECT_EQ(harness.call("settings_set", R"({"key":"a","value":1})").reply, Reply::error(kDisconnected));

  // Without the folder the next check takes the lock and opens the drive.
  fs::remove(lock_file);
  staged.pass();
  EXPECT_EQ(harness.call("drive_status").reply, Reply::value(R"({"state":"connected"})"));
  EXPECT_TRUE(harness.call("settings_set", R"({"key":"a","value":1})").reply.ok);
  EXPECT_EQ(quib::test::read_file(lock_file), "pid=" + std::to_string(::getpid()) + "\n");
}

TEST(DriveCommands, AReturnCheckedWhileTheSessionEndsOpensNothingAfterTheEnd) {
  StagedSession staged;
  ASSERT_TRUE(staged.runtime);
  staged.lose();
  staged.come_back();
  const fs::path lock_file = quib::Layout(staged.session.root).lock_file();

  // The watch finds the drive back while the test holds the instance lock's
  // mutex, and the end begins meanwhile; then both go on.
  std::thread watch, end;
  quib::ShutdownReply reply;
  {
    auto held = staged.runtime->instance_lock().lock();
    watch = std::thread([&] { staged.pass(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    end = std::thread([&] { reply = staged.runtime->end(false); });
    EXPECT_TRUE(eventually([&] { return staged.runtime->shutting_down(); }));
  }
  watch.join();
  end.join();

  // The end found the drive away and closed a session that stays closed.
  EXPECT_EQ(
      reply.message,
      "QuibOS couldn't save everything to your drive: Your QuibOS drive is disconnected. Plug it back in "
      "to continue.");
  EXPECT_FALSE(fs::exists(lock_file));
  EXPECT_FALSE(staged.runtime->instance_lock().lock()->has_value());
  EXPECT_FALSE(staged.runtime->db().lock().has_value());
  EXPECT_EQ(staged.events->sent().size(), 1u);  // the loss only
}

TEST(DriveCommands, StatusWithoutADriveIdOrASession) {
  {
    StagedSession staged;
    ASSERT_TRUE(staged.runtime);
    staged.runtime->drive().lock()->reset();
    fs::remove(staged.session.base / "dev/sdz1");
    staged.mount_drive(false, false);
    staged.pass();
    staged.pass();
    CommandHarness harness(staged.options());
    EXPECT_EQ(harness.call("drive_status").reply, Reply::value(R"({"state":"connected"})"));
    EXPECT_TRUE(staged.events->sent().empty());
  }
  CommandHarness::Options o;
  o.state = AppState::failed("The QuibOS folder is gone.");
  CommandHarness harness(std::move(o));
  for (const char* name : {"drive_status", "drive_restart_elsewhere"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(harness.call(name).reply, Reply::error("The QuibOS folder is gone."));
  }
  EXPECT_FALSE(harness.exit_requested());
}

TEST(DriveCommands, RestartElsewhereStartsTheLaunchScriptThereAndExits) {
  StagedSession staged;
  ASSERT_TRUE(staged.runtime);
  staged.lose();
  staged.move(true);
  CommandHarness harness(staged.options());

  const auto result = harness.call("drive_restart_elsewhere");
  EXPECT_EQ(result.reply, Reply::value(nlohmann::json(staged.new_root().string()).dump()));
  // The reply goes out before the program exits.
  EXPECT_FALSE(harness.exit_requested());

  const fs::path marker = staged.new_root() / "started-by-launch";
  ASSERT_TRUE(eventually([&] { return quib::test::read_file(marker).ends_with("\n"); }));
  EXPECT_EQ(quib::test::read_file(marker), staged.new_root().string() + " 0\n");
  ASSERT_TRUE(eventually([&] { return harness.exit_requested().has_value(); }));
  EXPECT_EQ(harness.exit_requested(), 0);

  // This session has ended.
  EXPECT_TRUE(staged.runtime->shutting_down());
  EXPECT_FALSE(staged.runtime->db().lock().has_value());
}

TEST(DriveCommands, RestartElsewhereRefusals) {
  struct Case {
    std::string name;
    std::function<void(StagedSession&)> stage;
    std::function<std::string(const StagedSession&)> reply;
    bool no_bash = false;
  };
  const std::vector<Case> cases = {
      {"drive connected", [](StagedSession&) {},
       [](const StagedSession&) { return std::string("The drive hasn't been found at a new place."); }},
      {"drive missing", [](StagedSession& s) { s.lose(); },
       [](const StagedSession&) { return std::string("The drive hasn't been found at a new place."); }},
      {"no launch script",
       [](StagedSession& s) {
         s.lose();
         s.move(false);
       },
       [](const StagedSession& s) {
         return fmt::format("There's no launch.sh in {}. Start QuibOS from there yourself.",
                            s.new_root().string());
       }},
      {"launch script is a folder",
       [](StagedSession& s) {
         s.lose();
         s.move(false);
         fs::create_directory(s.new_root() / "launch.sh");
       },
       [](const StagedSession& s) {
         return fmt::format("There's no launch.sh in {}. Start QuibOS from there yourself.",
                            s.new_root().string());
       }},
      {"no bash",
       [](StagedSession& s) {
         s.lose();
         s.move(true);
       },
       [](const StagedSession&) { return std::string("bash isn't available on this computer."); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StagedSession staged;
    ASSERT_TRUE(staged.runtime);
    c.stage(staged);
    fs::create_directories(staged.session.base / "empty-bin");
    std::optional<quib::test::ScopedEnv> path;
    if (c.no_bash) path.emplace("PATH", (staged.session.base / "empty-bin").string());
    CommandHarness harness(staged.options());
    EXPECT_EQ(harness.call("drive_restart_elsewhere").reply, Reply::error(c.reply(staged)));
    // The session goes on unchanged.
    EXPECT_FALSE(harness.exit_requested());
    EXPECT_FALSE(staged.runtime->shutting_down());
    EXPECT_FALSE(fs::exists(staged.new_root() / "started-by-launch"));
  }
}

TEST(DriveCommands, WatchThreadPassesUntilTheSessionEnds) {
  StagedSession staged;
  ASSERT_TRUE(staged.runtime);
  fs::remove(staged.session.base / "dev/sdz1");
  int sleeps = 0;
  auto state = std::make_shared<const AppState>(AppState::with_runtime(staged.runtime));
  quib::run_drive_watch(session_of([state] { return state; }), staged.env, drive_event_sender(staged.events),
                        [&] {
                          staged.clock += 2;
                          // The shutdown comes after the second check.
                          if (++sleeps == 3) (void)staged.runtime->end_state().begin();
                        });
  EXPECT_EQ(sleeps, 3);
  ASSERT_EQ(staged.events->sent().size(), 1u);
  EXPECT_EQ(staged.events->sent()[0].second,
            fmt::format(R"({{"status":{{"state":"missing","since":{},"reason":"The drive was unplugged."}},)"
                        R"("integrity":null,"error":null}})",
                        staged.clock - 2));

  // Without a session (a failed start, or the application gone) the thread
  // ends at its first pass.
  for (AppStateSource source :
       std::vector<AppStateSource>{[] { return std::make_shared<const AppState>(AppState::failed("no")); },
                                   [] { return std::shared_ptr<const AppState>(); }}) {
    int passes = 0;
    quib::run_drive_watch(session_of(source), staged.env, {}, [&] { ++passes; });
    EXPECT_EQ(passes, 1);
  }
}

TEST(DriveCommands, WatchRunsOnAThreadNamedQuibDrive) {
  auto thread_named = [] {
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      if (name == "quib-drive") return true;
    }
    return false;
  };
  ASSERT_FALSE(thread_named());
  // The application is already gone: the thread ends at its first pass.
  ASSERT_TRUE(start_drive_watch([] { return std::shared_ptr<const AppState>(); }, nullptr).has_value());
  EXPECT_TRUE(eventually(thread_named));
}

}  // namespace
}  // namespace quibos
