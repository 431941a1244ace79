// system_info and live_stats through the dispatcher, on a real core session.
#include "commands/system.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "harness.hpp"
#include "host/system_info.hpp"
#include "session_root.hpp"

namespace quibos {
namespace {

using quib::test::CommandHarness;

// Reports a failed reply with its text and goes on with null, so that the parser doesn't throw on
// an error text.
nlohmann::ordered_json value_of(const quib::test::CallResult& result) {
  EXPECT_TRUE(result.reply.ok) << result.reply.text;
  return nlohmann::ordered_json::parse(result.reply.ok ? result.reply.text : "null");
}

TEST(SystemCommands, AnswerTheComputersFactsAndLiveFigures) {
  quib::test::SessionRoot session;
  auto runtime = session.start();
  ASSERT_TRUE(runtime) << runtime.error().display();
  CommandHarness::Options options;
  // Hands the started session over to the application state; runtime must not be used after this
  // line.
  options.state = AppState::with_runtime(std::shared_ptr<quib::Runtime>(std::move(*runtime)));
  options.root = session.root;
  CommandHarness harness(std::move(options));

  // The facts are collected a second time for the comparison, so they have to stay the same
  // between two calls.
  EXPECT_EQ(value_of(harness.call("system_info")), quib::to_json(quib::collect_system_info()));

  // The session's processor sample starts empty: no percentage yet.
  const auto first = value_of(harness.call("live_stats"));
  // A processor percentage is worked out between two samples, and the first call has nothing to
  // compare with. Free storage needs no earlier sample and is there at once.
  EXPECT_TRUE(first["cpuPercent"].is_null());
  EXPECT_TRUE(first["storageFreeBytes"].is_number_unsigned());
  // Gives the second sample a stretch of time to measure.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  const auto second = value_of(harness.call("live_stats"));
  ASSERT_TRUE(second["cpuPercent"].is_number()) << second.dump();
  EXPECT_GE(second["cpuPercent"].get<double>(), 0.0);
  EXPECT_LE(second["cpuPercent"].get<double>(), 100.0);
}

TEST(SystemCommands, AFailedStartIsTheirAnswer) {
  CommandHarness::Options options;
  options.state = AppState::failed("The QuibOS folder is gone.");
  CommandHarness harness(std::move(options));
  // Neither command answers without a session, though the facts about the computer don't come from
  // the root.
  for (const char* name : {"system_info", "live_stats"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(harness.call(name).reply, Reply::error("The QuibOS folder is gone."));
  }
}

}  // namespace
}  // namespace quibos
