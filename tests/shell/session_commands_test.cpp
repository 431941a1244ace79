// shutdown and busy_status through the dispatcher, on a real core session.
#include "commands/session.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "../fixtures/runtime/session_root.hpp"
#include "action_log.hpp"
#include "harness.hpp"

namespace quibos {
namespace {

namespace fs = std::filesystem;
using quib::test::CommandHarness;

// Waits (a few seconds at most) for the exit a command asked for.
std::optional<int> exit_status(const CommandHarness& harness) {
  for (int i = 0; i < 500 && !harness.exit_requested(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return harness.exit_requested();
}

class SessionCommands : public ::testing::Test {
 protected:
  // A harness on a session started on the fixture's root.
  std::unique_ptr<CommandHarness> harness() {
    auto runtime = session.start();
    EXPECT_TRUE(runtime) << runtime.error().display();
    if (!runtime) return nullptr;
    CommandHarness::Options options;
    options.state = AppState::with_runtime(std::shared_ptr<quib::Runtime>(std::move(*runtime)));
    options.root = session.root;
    return std::make_unique<CommandHarness>(std::move(options));
  }

  std::vector<std::string> actions() const {
    auto db = quib::open_db(quib::database_path(session.root));
    EXPECT_TRUE(db.has_value());
    std::vector<std::string> out;
    if (!db) return out;
    auto entries = quib::action_log(**db, 100);
    for (const auto& entry : entries.value()) out.push_back(entry.action);
    return out;
  }

  quib::test::SessionRoot session;
};

TEST_F(SessionCommands, ShutdownSavesAnswersAndExitsAfterItsDelay) {
  auto h = harness();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->call("shutdown", R"({"eject":false})").reply,
            Reply::value(R"({"ejectScheduled":false,"message":"Everything is saved to your drive."})"));
  // The exit waits for the reply to reach the page.
  EXPECT_FALSE(h->exit_requested());
  EXPECT_EQ(h->call("shutdown", R"({"eject":true})").reply,
            Reply::value(R"({"ejectScheduled":false,"message":"QuibOS is already shutting down."})"));

  EXPECT_EQ(actions(), (std::vector<std::string>{"session.end", "session.start"}));
  EXPECT_FALSE(fs::exists(quib::lock_file_path(session.root)));
  EXPECT_FALSE(fs::exists(quib::cache_tmp_dir(session.root)));
  EXPECT_EQ(exit_status(*h), 0);
}

TEST_F(SessionCommands, BusyStatusCountsWhatRuns) {
  auto h = harness();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->call("busy_status").reply, Reply::value(R"({"terminals":0,"fileJobs":0})"));
}

TEST_F(SessionCommands, HarnessEndClosesTheSessionAsTheWindowsExitDoes) {
  {
    auto h = harness();
    ASSERT_TRUE(h);
  }
  EXPECT_EQ(actions(), (std::vector<std::string>{"session.end", "session.start"}));
  EXPECT_FALSE(fs::exists(quib::lock_file_path(session.root)));
}

TEST_F(SessionCommands, AFailedStartIsTheirAnswer) {
  CommandHarness::Options options;
  options.state = AppState::failed("The QuibOS folder is gone.");
  CommandHarness h(std::move(options));
  EXPECT_EQ(h.call("shutdown", R"({"eject":false})").reply, Reply::error("The QuibOS folder is gone."));
  EXPECT_EQ(h.call("busy_status").reply, Reply::error("The QuibOS folder is gone."));
  EXPECT_FALSE(h.exit_requested());
}

}  // namespace
}  // namespace quibos
