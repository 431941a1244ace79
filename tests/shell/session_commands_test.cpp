// shutdown and busy_status through the dispatcher, on a real core session.
#include "commands/session.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/layout.hpp"
#include "harness.hpp"
#include "host/child_env.hpp"
#include "process.hpp"
#include "session_harness.hpp"
#include "store/activity.hpp"
#include "temp_dir.hpp"

namespace quibos {
namespace {

namespace fs = std::filesystem;
using quib::test::CommandHarness;

// Waits (a few seconds at most) for the exit a command asked for.
std::optional<int> exit_status(const CommandHarness& harness) {
  // Up to 500 waits of 10 ms, about five seconds, ending as soon as an exit is asked for. The
  // condition tests whether a status is there, not its value, so status 0 ends the wait too.
  for (int i = 0; i < 500 && !harness.exit_requested(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // After a timeout this is empty, which is not equal to 0, so the caller's comparison fails.
  return harness.exit_requested();
}

// Gives each test its own root. The harness is made on request, since some tests work without one
// or have to destroy it midway.
class SessionCommands : public ::testing::Test {
 protected:
  // A harness on a session started on the fixture's root.
  std::unique_ptr<CommandHarness> harness() { return quib::test::session_harness(session); }
  // The newest action comes first, so a session that ran and ended reads "session.end",
  // "session.start".
  std::vector<std::string> actions() const { return quib::test::logged_actions(session.root); }

  // Outlives a harness made in a test body, so the root is still there when that harness closes
  // its session.
  quib::test::SessionRoot session;
};

TEST_F(SessionCommands, ShutdownSavesAnswersAndExitsAfterItsDelay) {
  auto h = harness();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->call("shutdown", R"({"eject":false})").reply,
            Reply::value(R"({"ejectScheduled":false,"message":"Everything is saved to your drive."})"));
  // The exit waits for the reply to reach the page.
  EXPECT_FALSE(h->exit_requested());
  // Sent while the first shutdown is waiting to exit. It asks for an eject, but gets only the
  // notice and schedules nothing.
  EXPECT_EQ(h->call("shutdown", R"({"eject":true})").reply,
            Reply::value(R"({"ejectScheduled":false,"message":"QuibOS is already shutting down."})"));

  // Checked before waiting for the exit: the session's end is logged and its lock and temporary
  // files are gone by the time the replies are in. A single "session.end" shows that the second
  // call did not end it again.
  EXPECT_EQ(actions(), (std::vector<std::string>{"session.end", "session.start"}));
  EXPECT_FALSE(fs::exists(quib::Layout(session.root).lock_file()));
  EXPECT_FALSE(fs::exists(quib::Layout(session.root).cache_tmp()));
  EXPECT_EQ(exit_status(*h), 0);
}

TEST_F(SessionCommands, BusyStatusCountsWhatRuns) {
  auto h = harness();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->call("busy_status").reply, Reply::value(R"({"terminals":0,"fileJobs":0})"));
}

// The inner block destroys the harness, and that alone must end the session; no command is sent.
TEST_F(SessionCommands, HarnessEndClosesTheSessionAsTheWindowsExitDoes) {
  {
    auto h = harness();
    ASSERT_TRUE(h);
  }
  EXPECT_EQ(actions(), (std::vector<std::string>{"session.end", "session.start"}));
  EXPECT_FALSE(fs::exists(quib::Layout(session.root).lock_file()));
}

TEST_F(SessionCommands, AFailedStartIsTheirAnswer) {
  CommandHarness::Options options;
  options.state = AppState::failed("The QuibOS folder is gone.");
  CommandHarness h(std::move(options));
  EXPECT_EQ(h.call("shutdown", R"({"eject":false})").reply, Reply::error("The QuibOS folder is gone."));
  EXPECT_EQ(h.call("busy_status").reply, Reply::error("The QuibOS folder is gone."));
  // A shutdown that is answered with the start's error doesn't ask the program to exit either.
  EXPECT_FALSE(h.exit_requested());
}

const std::string kQuibCmd = std::string(QUIB_BUILD_DIR) + "/quib-cmd";

TEST_F(SessionCommands, ThroughQuibCmdShutdownSavesAndTheProgramExits) {
  quib::test::ProcessOptions run;
  run.env["QUIBOS_HOME"] = session.root.string();
  // One command on each line, its name followed by JSON arguments if it has them. The replies come
  // back one to a line in the same order.
  run.input = "busy_status\nshutdown {\"eject\":false}\n";
  const quib::test::ProcessResult result = quib::test::run_process({kQuibCmd}, run);
  EXPECT_EQ(result.out,
            "{\"ok\":{\"terminals\":0,\"fileJobs\":0}}\n"
            "{\"ok\":{\"ejectScheduled\":false,\"message\":\"Everything is saved to your drive.\"}}\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(actions(), (std::vector<std::string>{"session.end", "session.start"}));
  EXPECT_FALSE(fs::exists(quib::Layout(session.root).lock_file()));
  EXPECT_FALSE(fs::exists(quib::Layout(session.root).cache_tmp()));
}

TEST_F(SessionCommands, TheSessionStartWritesThePluginGuideIntoAFreshRoot) {
  const std::string guide = quib::test::read_file(fs::path(QUIB_SOURCE_DIR) / "docs/PLUGINS.md");
  // With an empty guide, the comparison below could succeed on two empty strings and prove
  // nothing.
  ASSERT_FALSE(guide.empty());
  quib::test::TempDir fresh;
  quib::test::ProcessOptions run;
  // The QuibOS folder doesn't exist yet inside the temporary one, so the start has to create it
  // along with docs.
  run.env["QUIBOS_HOME"] = (fresh / "QuibOS").string();
  // No shutdown is sent here: the program also exits with status 0 when its input ends.
  run.input = "busy_status\n";
  const quib::test::ProcessResult result = quib::test::run_process({kQuibCmd}, run);
  EXPECT_EQ(result.out, "{\"ok\":{\"terminals\":0,\"fileJobs\":0}}\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(quib::test::read_file(fresh / "QuibOS/docs/PLUGINS.md"), guide);

  // A docs folder that is a link is left alone, and the session starts all the same.
  quib::test::TempDir linked, elsewhere;
  fs::create_directories(linked / "QuibOS");
  // The link leads out of the root. Writing through it would put the guide into a folder that
  // isn't part of the root, so that folder has to stay empty while the log tells of the failed
  // write.
  fs::create_directory_symlink(elsewhere.path(), linked / "QuibOS/docs");
  run.env["QUIBOS_HOME"] = (linked / "QuibOS").string();
  const quib::test::ProcessResult again = quib::test::run_process({kQuibCmd}, run);
  EXPECT_EQ(again.out, "{\"ok\":{\"terminals\":0,\"fileJobs\":0}}\n");
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  EXPECT_NE(quib::test::read_file(linked / "QuibOS/logs/quibos.log")
                .find("couldn't write the plugin guide docs/PLUGINS.md"),
            std::string::npos);
}

// The signals this process catches, from the kernel's view of it.
bool catches_sigterm(pid_t pid) {
  // The SigCgt line holds a hexadecimal mask in which signal n is bit n - 1. SIGTERM is 15, so bit
  // 14 is tested: a mask of 4000 gives true. A process that has gone has no such file, and the
  // answer is false.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("SigCgt:")) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1U;
  }
  return false;
}

// One line of a child's output; empty at its end.
std::string read_line(int fd) {
  // Reads single bytes so that nothing after the line feed is taken from the pipe. A read
  // interrupted by a signal is tried again; any other error ends the line as the end of the output
  // does.
  std::string line;
  char c;
  for (;;) {
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') return line;
    line.push_back(c);
  }
}

TEST_F(SessionCommands, ASignalEndsTheSessionAndTheProgramWithStatusZero) {
  struct Case {
    int signal;
    const char* name;
    bool session;
  };
  // The last case has no session to save, yet the program must still leave with status 0.
  const Case cases[] = {{SIGTERM, "SIGTERM", true},
                        {SIGHUP, "SIGHUP", true},
                        {SIGINT, "SIGINT", true},
                        {SIGTERM, "no session", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quib::test::TempDir home("quib-signal");
    const fs::path root = home.path() / "QuibOS";
    quib::Command command(kQuibCmd);
    // A relative folder is no portable root: the start fails.
    command.env("QUIBOS_HOME", c.session ? root.string() : "relative/QuibOS")
        .current_dir(home.path())
        .set_stdin(quib::Stdio::piped())
        .set_stdout(quib::Stdio::piped());
    auto child = command.spawn();
    ASSERT_TRUE(child.has_value()) << child.error().display();
    // Stays open until the end of the round. If it were closed, the program could quit because its
    // input ended, and the signal would prove nothing.
    quib::UniqueFd in = child->take_stdin();
    quib::UniqueFd out = child->take_stdout();

    // The session is open once the first reply comes.
    const std::string ask = "busy_status\n";
    ASSERT_EQ(::write(in.get(), ask.data(), ask.size()), static_cast<ssize_t>(ask.size()));
    const std::string reply = read_line(out.get());
    if (c.session) {
      EXPECT_EQ(reply, R"({"ok":{"terminals":0,"fileJobs":0}})");
    } else {
      EXPECT_TRUE(reply.starts_with(R"({"err":)")) << reply;
    }
    // The first reply doesn't prove that the handler is in place. A signal sent too early would
    // kill the process by its default action, so the kernel is asked first, for about five seconds
    // at most.
    for (int i = 0; i < 500 && !catches_sigterm(child->id()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(::kill(child->id(), c.signal), 0);

    auto status = child->wait();
    ASSERT_TRUE(status.has_value());
    // Shows a normal exit: a process killed by the signal would have no exit status of its own.
    EXPECT_EQ(status->code(), 0);
    if (!c.session) {
      // The failed start must not have made the relative folder. There is no root, log or database
      // to look at, so the round ends here.
      EXPECT_FALSE(fs::exists(home.path() / "relative"));
      continue;
    }
    const std::string log = quib::test::read_file(quib::Layout(root).log_file());
    // The log names the signal, which tells the three cases apart.
    EXPECT_NE(
        log.find(std::string(" INFO  quib_core::shutdown: ") + c.name + " received: saving and quitting\n"),
        std::string::npos)
        << log;
    // Opened only after the child has exited, so the entries are those it left behind. The newest
    // one is at the front.
    auto db = quib::open_db(quib::Layout(root).database_file());
    ASSERT_TRUE(db.has_value());
    auto entries = quib::action_log(**db, 10);
    ASSERT_TRUE(entries.has_value());
    ASSERT_FALSE(entries->empty());
    EXPECT_EQ(entries->front().action, "session.end");
    EXPECT_FALSE(fs::exists(quib::Layout(root).lock_file()));
  }
}

}  // namespace
}  // namespace quibos
