/*
 * Checks that Guarded lets one thread at a time reach its value, first with a reader blocked by a
 * held guard, then with eight threads changing one vector through both lock and with.
 */
#include "base/guarded.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quib {
namespace {

using namespace std::chrono_literals;

TEST(Guarded, AHeldGuardKeepsEveryOtherAccessWaiting) {
  Guarded<std::string> value("before");
  std::future<std::string> read;
  {
    auto held = value.lock();
    // launch::async forces a second thread; a deferred task would make wait_for return deferred
    // instead of timeout.
    read = std::async(std::launch::async, [&] { return value.get(); });
    // The reader cannot get past the held guard.
    EXPECT_EQ(read.wait_for(20ms), std::future_status::timeout);
    *held = "after";
  }
  EXPECT_EQ(read.get(), "after");
}

TEST(Guarded, ChangesFromManyThreadsAreNeverLost) {
  Guarded<std::vector<int>> values;
  constexpr int kThreads = 8;
  constexpr int kEach = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (i % 2 == 0) {
          // The temporary guard lives until the end of the statement, so push_back runs under it.
          values.lock()->push_back(t);
        } else {
          values.with([t](std::vector<int>& v) { v.push_back(t); });
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const auto done = std::as_const(values).lock();
  EXPECT_EQ(done->size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace quib
