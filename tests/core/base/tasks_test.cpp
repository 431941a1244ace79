#include "base/tasks.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <latch>
#include <thread>

namespace quib {
namespace {

using Outcome = std::expected<std::string, std::string>;

// Starts a blocking body and gives a future of what its caller gets.
std::future<Outcome> blocking(TaskRuntime& rt, std::move_only_function<Result<std::string>()> body) {
  auto promise = std::make_shared<std::promise<Outcome>>();
  auto future = promise->get_future();
  rt.run_blocking<std::string>(std::move(body), [promise](Outcome outcome) { promise->set_value(outcome); });
  return future;
}

TEST(TaskRuntime, BlockingBodyGivesItsValueOrTheErrorsText) {
  TaskRuntime rt;
  EXPECT_EQ(blocking(rt, [] { return Result<std::string>("done"); }).get(), Outcome("done"));
  EXPECT_EQ(blocking(rt, [] { return Result<std::string>(fail(CoreError::plain("Nothing to do."))); }).get(),
            Outcome(std::unexpected("Nothing to do.")));
  EXPECT_EQ(blocking(rt, []() -> Result<std::string> { throw std::runtime_error("broken invariant"); }).get(),
            Outcome(std::unexpected("QuibOS ran into an internal error: broken invariant")));
}

TEST(TaskRuntime, AWaitingBodyTakesNoTaskWorker) {
  // One worker only: the body waits for a task that needs that worker.
  TaskRuntime rt(TaskRuntime::Sizes{.task_threads = 1});
  auto released = std::make_shared<std::latch>(1);
  auto result = blocking(rt, [released] {
    released->wait();
    return Result<std::string>("released");
  });
  rt.spawn([released] { released->count_down(); }, [](std::string) {});
  EXPECT_EQ(result.get(), Outcome("released"));
}

TEST(TaskRuntime, BlockingPoolGrowsWithTheBodiesRunningAtOnce) {
  // Each body waits until all of them run: a pool that did not grow would
  // never get there.
  constexpr int kBodies = 6;
  TaskRuntime rt(TaskRuntime::Sizes{.task_threads = 2, .blocking_threads = 1});
  auto all_running = std::make_shared<std::latch>(kBodies);
  std::vector<std::future<Outcome>> results;
  for (int i = 0; i < kBodies; ++i)
    results.push_back(blocking(rt, [all_running] {
      all_running->arrive_and_wait();
      return Result<std::string>("ok");
    }));
  for (auto& r : results) EXPECT_EQ(r.get(), Outcome("ok"));
  EXPECT_GE(rt.blocking_thread_count(), static_cast<unsigned>(kBodies));
}

TEST(TaskRuntime, StoppingAnswersWorkThatNeverStarted) {
  TaskRuntime rt(TaskRuntime::Sizes{.task_threads = 1, .blocking_threads = 1, .blocking_limit = 1});
  auto release = std::make_shared<std::latch>(1);
  auto started = std::make_shared<std::latch>(1);
  // Task 1 holds the only blocking thread; task 2 waits behind it.
  auto running = blocking(rt, [release, started] {
    started->count_down();
    release->wait();
    return Result<std::string>("finished");
  });
  auto queued = blocking(rt, [] { return Result<std::string>("never"); });
  // Stop only once task 1 runs, so that it is the one that started.
  started->wait();

  std::thread stopper([&] { rt.stop(); });
  // Once the run time is stopping, new work takes its cancel path at once.
  for (;;) {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    rt.spawn([] {}, [cancelled](std::string) { *cancelled = true; });
    if (*cancelled) break;
    std::this_thread::yield();
  }
  release->count_down();
  stopper.join();

  // A body that has started runs to its end and its caller gets its value.
  EXPECT_EQ(running.get(), Outcome("finished"));
  EXPECT_EQ(queued.get(), Outcome(std::unexpected("internal task failed: task 2 was cancelled")));

  std::string after;
  rt.spawn([] {}, [&](std::string reason) { after = reason; });
  EXPECT_TRUE(after.starts_with("internal task failed: task ")) << after;
  EXPECT_TRUE(after.ends_with(" was cancelled")) << after;
}

}  // namespace
}  // namespace quib
