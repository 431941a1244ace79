#include "base/tasks.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/logging.hpp"

namespace quib {

namespace {

constexpr std::string_view kTarget = "quib_core::tasks";

// One unit of work with its cancel path: exactly one of the two runs. A job
// destroyed without running (the pool stopped first) takes the cancel path.
class Job {
 public:
  Job(std::uint64_t id, TaskRuntime::Work work, TaskRuntime::Cancelled cancelled, const char* thread_name)
      : id_(id), work_(std::move(work)), cancelled_(std::move(cancelled)), thread_name_(thread_name) {}
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  ~Job() {
    if (!ran_) cancel();
  }

  void run() {
    ran_ = true;
    name_this_thread();
    try {
      work_();
    } catch (const std::exception& e) {
      // The work's own boundary should have caught this; keep the worker.
      log::error(kTarget, "task {} ended on an exception: {}", id_, e.what());
    } catch (...) {
      log::error(kTarget, "task {} ended on an unknown exception", id_);
    }
  }

  void cancel() {
    ran_ = true;
    try {
      cancelled_(internal_task_failed(task_cancelled(id_)));
    } catch (...) {
      log::error(kTarget, "the cancel path of task {} failed", id_);
    }
  }

 private:
  void name_this_thread() const {
    thread_local bool named = false;
    if (!named) {
      pthread_setname_np(pthread_self(), thread_name_);
      named = true;
    }
  }

  std::uint64_t id_;
  TaskRuntime::Work work_;
  TaskRuntime::Cancelled cancelled_;
  const char* thread_name_;
  bool ran_ = false;
};

unsigned default_task_threads() {
  const unsigned processors = std::thread::hardware_concurrency();
  return std::clamp(processors, 2u, 16u);
}

}  // namespace

std::string internal_task_failed(std::string_view description) {
  return fmt::format("internal task failed: {}", description);
}

std::string task_cancelled(std::uint64_t id) {
  return fmt::format("task {} was cancelled", id);
}

std::string internal_fault(std::string_view what) {
  return fmt::format("QuibOS ran into an internal error: {}", what);
}

struct TaskRuntime::Impl {
  explicit Impl(const Sizes& sizes)
      : blocking_threads(std::max(1u, sizes.blocking_threads)),
        blocking_limit(std::max(blocking_threads.load(), sizes.blocking_limit)) {
    tasks.emplace(sizes.task_threads ? sizes.task_threads : default_task_threads());
    blocking.emplace(blocking_threads.load());
  }

  // Posts a job unless the run time has stopped; then the job is dropped
  // here and takes its cancel path. A posted job that a worker takes up
  // only after the stop began takes its cancel path too: between the flag
  // and the pools' own stop a worker could otherwise still start it.
  void post(asio::thread_pool& pool, std::unique_ptr<Job> job) {
    {
      std::shared_lock lock(state_mutex);
      if (!stopped) {
        asio::post(pool, [this, job = std::move(job)]() mutable {
          if (is_stopped()) {
            job.reset();
            return;
          }
          job->run();
        });
        return;
      }
    }
    job.reset();  // the cancel path runs outside the lock
  }

  bool is_stopped() {
    std::shared_lock lock(state_mutex);
    return stopped;
  }

  // Adds a blocking thread when every thread has a body to run.
  void grow_blocking() {
    std::lock_guard lock(state_mutex);
    if (stopped || blocking_pending.load() <= blocking_threads.load() ||
        blocking_threads.load() >= blocking_limit)
      return;
    try {
      extra_threads.emplace_back([this] { blocking->attach(); });
      blocking_threads.fetch_add(1);
    } catch (const std::system_error& e) {
      log::warn(kTarget, "could not start another blocking thread: {}", e.what());
    }
  }

  std::atomic<std::uint64_t> next_id{1};
  std::shared_mutex state_mutex;  // guards `stopped` and `extra_threads`
  bool stopped = false;
  std::atomic<std::size_t> blocking_pending{0};  // bodies queued or running
  std::atomic<unsigned> blocking_threads;
  const unsigned blocking_limit;
  std::vector<std::thread> extra_threads;  // joined the blocking pool by attach()
  std::optional<asio::thread_pool> tasks;
  std::optional<asio::thread_pool> blocking;
};

TaskRuntime::TaskRuntime(Sizes sizes) : impl_(std::make_unique<Impl>(sizes)) {}

TaskRuntime::~TaskRuntime() {
  stop();
}

void TaskRuntime::spawn(Work work, Cancelled cancelled) {
  impl_->post(*impl_->tasks, std::make_unique<Job>(impl_->next_id.fetch_add(1), std::move(work),
                                                   std::move(cancelled), "quib-task"));
}

void TaskRuntime::post_blocking(Work work, Cancelled cancelled) {
  Impl& impl = *impl_;
  impl.blocking_pending.fetch_add(1);
  auto job = std::make_unique<Job>(
      impl.next_id.fetch_add(1),
      [&impl, work = std::move(work)]() mutable {
        struct Finished {
          Impl& impl;
          ~Finished() { impl.blocking_pending.fetch_sub(1); }
        } finished{impl};
        work();
      },
      std::move(cancelled), "quib-blocking");
  impl.post(*impl.blocking, std::move(job));
  if (impl.blocking_pending.load() > impl.blocking_threads.load()) impl.grow_blocking();
}

void TaskRuntime::stop() {
  Impl& impl = *impl_;
  {
    std::lock_guard lock(impl.state_mutex);
    if (impl.stopped) return;
    impl.stopped = true;
  }
  impl.blocking->stop();
  impl.tasks->stop();
  impl.blocking->join();
  for (auto& thread : impl.extra_threads) thread.join();
  impl.tasks->join();
  // Work that never started is destroyed with the pools' queues, each job
  // taking its cancel path on this thread.
  impl.blocking.reset();
  impl.tasks.reset();
}

unsigned TaskRuntime::blocking_thread_count() const {
  return impl_->blocking_threads.load();
}

}  // namespace quib
