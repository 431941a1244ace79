/*
 * Raises real signals in the test process and checks who receives them, using the kernel's mask of
 * caught signals as evidence beside the code's own return values. The handlers and the log belong
 * to the whole process, so the fixture resets both after each test. The first two tests drive a
 * SignalWaiter by hand through create, install, raise and wait. The last two run the listener
 * built on it, once on its own thread and once directly, and read its last log line.
 */
#include "session/signals.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/logging.hpp"
#include "temp_dir.hpp"

namespace quib {
namespace {

using namespace std::chrono_literals;

// The signals this process catches, from the kernel's own view.
std::uint64_t caught_signals() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The label is 7 characters long; stoull skips the tab after it and reads the mask as
    // hexadecimal.
    if (line.starts_with("SigCgt:")) return std::stoull(line.substr(7), nullptr, 16);
  }
  return 0;
}

bool catches(int signal) {
  // Bit 0 stands for signal 1, so SIGTERM, 15 on Linux, is bit 14: a mask of 0x4000 shifted right
  // by 14 gives 1.
  return (caught_signals() >> (signal - 1)) & 1U;
}

bool catches_all_three() {
  return catches(SIGTERM) && catches(SIGHUP) && catches(SIGINT);
}

// Waits (a few seconds at most) until the condition holds.
template <class F>
bool eventually(F condition) {
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

class Signals : public ::testing::Test {
 protected:
  void TearDown() override {
    reset_signal_handling_for_tests();
    reset_logging_for_tests();
  }
};

TEST_F(Signals, WaiterWakesForEachSignalAndPutsTheDefaultsBack) {
  for (int signal : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(signal_name(signal));
    {
      // The inner block destroys the waiter before the mask is read again below; that destruction
      // is what gives the handlers up.
      Result<SignalWaiter> waiter = SignalWaiter::create();
      ASSERT_TRUE(waiter.has_value());
      ASSERT_TRUE(waiter->install());
      EXPECT_TRUE(catches_all_three());
      // Caught, not the default end of the process.
      ASSERT_EQ(::raise(signal), 0);
      Result<int> got = waiter->wait();
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, signal);
    }
    EXPECT_FALSE(catches(SIGTERM) || catches(SIGHUP) || catches(SIGINT));
  }
}

TEST_F(Signals, OnlyOneWaiterHoldsTheHandlers) {
  Result<SignalWaiter> first = SignalWaiter::create();
  Result<SignalWaiter> second = SignalWaiter::create();
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->install());
  // The refused install must leave the first waiter's handlers working, which the SIGHUP below
  // shows.
  EXPECT_FALSE(second->install());
  ASSERT_EQ(::raise(SIGHUP), 0);
  Result<int> got = first->wait();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, SIGHUP);
}

TEST_F(Signals, ListenerLogsEndsTheSessionThenExitsAndIgnoresLaterSignals) {
  test::TempDir logs("quib-logs");
  start_logging(logs.path());

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> steps;
  auto note = [&](std::string step) {
    std::lock_guard lock(mutex);
    steps.push_back(std::move(step));
    changed.notify_all();
  };
  ASSERT_TRUE(start_signal_thread({[&] { note("end session"); }, [&] { note("exit"); }}).has_value());
  // A SIGTERM sent before the handlers are in place would end the test process.
  ASSERT_TRUE(eventually(catches_all_three));

  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  {
    std::unique_lock lock(mutex);
    // The predicate also covers steps noted before this wait began.
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return steps.size() == 2; }));
    EXPECT_EQ(steps, (std::vector<std::string>{"end session", "exit"}));
  }
  // A second signal reaches the kept handler and does nothing more: this
  // process lives on and nothing is ended twice.
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(steps.size(), 2U);
  }
  const std::vector<std::string> tail = logs_tail(logs.path(), 10);
  ASSERT_FALSE(tail.empty());
  // A log line for the later SIGINT would come last and fail this check.
  EXPECT_TRUE(tail.back().ends_with(" INFO  quib_core::shutdown: SIGTERM received: saving and quitting"))
      << tail.back();
}

TEST_F(Signals, ListenerWithoutHandlersLogsWhyAndReturns) {
  test::TempDir logs("quib-logs");
  start_logging(logs.path());
  Result<SignalWaiter> holder = SignalWaiter::create();
  ASSERT_TRUE(holder.has_value());
  ASSERT_TRUE(holder->install());

  bool ended = false;
  // Called on the test's own thread, so a listener that waited despite the failed install would
  // hang here.
  signal_listener({[&] { ended = true; }, [&] { ended = true; }});
  EXPECT_FALSE(ended);
  const std::vector<std::string> tail = logs_tail(logs.path(), 10);
  ASSERT_FALSE(tail.empty());
  EXPECT_TRUE(tail.back().ends_with(" WARN  quib_core::shutdown: could not install signal handlers"))
      << tail.back();
}

}  // namespace
}  // namespace quib
