// The asynchronous run time: a pool of task workers for command tasks, chat
// turns and other awaiting work, and a second pool for blocking bodies (disk,
// database, processes) that grows with the number of bodies running at once.
//
// Work that has not started when the run time stops is never dropped silently:
// its cancel path runs instead, so that every caller still gets its answer.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace quib {

// "internal task failed: {e}"
std::string internal_task_failed(std::string_view description);
// "task {id} was cancelled", the description of a task that never ran.
std::string task_cancelled(std::uint64_t id);
// The answer for an exception that escaped a body: a fault of the program
// itself, not of the user's data.
std::string internal_fault(std::string_view what);

class TaskRuntime {
 public:
  struct Sizes {
    unsigned task_threads = 0;      // 0: one per processor, at least 2, at most 16
    unsigned blocking_threads = 4;  // started at once; more are added on demand
    unsigned blocking_limit = 512;  // the most blocking threads ever started
  };

  using Work = std::move_only_function<void()>;
  // Gets "internal task failed: task {id} was cancelled".
  using Cancelled = std::move_only_function<void(std::string reason)>;

  TaskRuntime() : TaskRuntime(Sizes{}) {}
  explicit TaskRuntime(Sizes sizes);
  // Stops and joins both pools.
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  // Runs `work` as a task on a worker. When the run time stops first,
  // `cancelled` runs instead (on the stopping thread).
  void spawn(Work work, Cancelled cancelled);

  // Runs `work` on the blocking pool. When the run time stops first,
  // `cancelled` runs instead (on the stopping thread).
  void post_blocking(Work work, Cancelled cancelled);

  // Hands `body` to the blocking pool and returns at once; no worker waits
  // for it. `done` then gets the body's value, its CoreError's display text,
  // or "internal task failed: task {id} was cancelled" when the run time
  // stopped before the body started. `done` runs on the body's thread right
  // after it (no hand-off to another thread), so it must be short: it hands
  // the outcome on. A body that has started always runs to its end.
  template <class T>
  void run_blocking(std::move_only_function<Result<T>()> body,
                    std::move_only_function<void(std::expected<T, std::string>)> done);

  // Stops both pools: bodies and tasks that are running end first; work not
  // yet started takes its cancel path. Later calls of spawn and run_blocking
  // take the cancel path at once. Idempotent.
  void stop();

  // Blocking threads started so far.
  unsigned blocking_thread_count() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

template <class T>
void TaskRuntime::run_blocking(std::move_only_function<Result<T>()> body,
                               std::move_only_function<void(std::expected<T, std::string>)> done) {
  using Outcome = std::expected<T, std::string>;
  using Done = std::move_only_function<void(Outcome)>;
  auto shared_done = std::make_shared<Done>(std::move(done));
  post_blocking(
      [body = std::move(body), shared_done]() mutable {
        Outcome outcome = std::unexpected(std::string());
        try {
          Result<T> result = body();
          if (result)
            outcome = std::move(*result);
          else
            outcome = std::unexpected(result.error().display());
        } catch (const std::exception& e) {
          outcome = std::unexpected(internal_fault(e.what()));
        } catch (...) {
          outcome = std::unexpected(internal_fault("unknown exception"));
        }
        // The body has run: its outcome is what the caller gets, also when
        // the run time is stopping meanwhile.
        (*shared_done)(std::move(outcome));
      },
      [shared_done](std::string reason) mutable { (*shared_done)(std::unexpected(std::move(reason))); });
}

}  // namespace quib
