/*
 * Starts the host's opener and reaps children on threads of their own. start_host_opener spawns
 * the command and passes the child to ChildReaper::reap, whose thread sleeps in wait_for until the
 * child ends or the destructor signals stop_. The thread then marks its Waiter done, and a later
 * reap or the destructor joins it. The list and the done flags are guarded by mutex_, which no
 * join may hold, because a finishing thread needs it.
 */
#include "host/opener.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "base/logging.hpp"

namespace quib {

namespace {

constexpr std::string_view kLogTarget = "quib_core::portable";

// How often a wait without a process descriptor looks at its child.
constexpr int kPollMilliseconds = 100;

}  // namespace

struct ChildReaper::Waiter {
  std::thread thread;
  bool done = false;  // under the reaper's mutex
};

// When no event descriptor can be made, stop_ is empty and wait_for relies on stopping_ alone.
ChildReaper::ChildReaper() : stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ChildReaper::~ChildReaper() {
  stopping_.store(true);
  if (stop_) {
    // Nothing reads the counter back, so the descriptor stays readable and this one write wakes
    // every wait.
    const std::uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
  }
  std::list<std::shared_ptr<Waiter>> all;
  {
    std::lock_guard lock(mutex_);
    all.swap(waiters_);
  }
  for (auto& waiter : all)
    if (waiter->thread.joinable()) waiter->thread.join();
}

bool ChildReaper::wait_for(Child& child) const {
  // A process descriptor becomes readable when the child ends, so the wait
  // sleeps until the child's end or the reaper's, whichever comes first.
  const UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, child.id(), 0)));
  if (process && stop_) {
    pollfd fds[2] = {{process.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    for (;;) {
      const int rc = ::poll(fds, 2, -1);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) break;  // look at the child in turns below
      // The child is looked at before the stop signal, so a child that has already ended is still
      // reaped when both are ready.
      if (fds[0].revents != 0) {
        (void)child.wait();
        return true;
      }
      if (fds[1].revents != 0) return false;
    }
  }
  // Without one (a kernel before 5.3): look at the child in turns.
  while (!stopping_.load()) {
    auto status = child.try_wait();
    // An error also counts as ended, since asking again would not help and the thread must finish.
    if (!status || status->has_value()) return true;
    if (stop_) {
      pollfd stop{stop_.get(), POLLIN, 0};
      // Serves as the pause between two looks, cut short when the reaper ends.
      if (::poll(&stop, 1, kPollMilliseconds) > 0) return false;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(kPollMilliseconds));
    }
  }
  return false;
}

void ChildReaper::join_finished() {
  std::list<std::shared_ptr<Waiter>> finished;
  {
    std::lock_guard lock(mutex_);
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      // Taken before the splice, which moves the node, and with it the iterator, into the other
      // list.
      auto next = std::next(it);
      if ((*it)->done) finished.splice(finished.end(), waiters_, it);
      it = next;
    }
  }
  for (auto& waiter : finished) waiter->thread.join();
}

void ChildReaper::reap(Child child, std::function<void()> ended, std::string thread_name) {
  join_finished();
  auto waiter = std::make_shared<Waiter>();
  // Read now because the child is moved into the thread's function below, and the warning still
  // needs the number.
  const pid_t pid = child.id();
  // The thread is made under the lock, so its end (which takes the lock)
  // always finds it in the list.
  std::lock_guard lock(mutex_);
  try {
    waiter->thread = std::thread([this, waiter, child = std::move(child), ended = std::move(ended),
                                  thread_name = std::move(thread_name)]() mutable {
      // Linux allows 15 bytes and a closing NUL for a thread name and refuses a longer one.
      if (!thread_name.empty()) ::pthread_setname_np(::pthread_self(), thread_name.substr(0, 15).c_str());
      // Runs without the lock and before done is set, so once wait_idle gives true the callbacks
      // have returned. A callback must not destroy the reaper, whose destructor would join the
      // calling thread.
      if (wait_for(child) && ended) ended();
      std::lock_guard done_lock(mutex_);
      waiter->done = true;
      changed_.notify_all();
    });
  } catch (const std::system_error& e) {
    log::warn(kLogTarget, "no thread to wait for process {}: {}", pid, e.what());
    return;
  }
  waiters_.push_back(std::move(waiter));
}

// Counts flags, not list entries, because a finished waiter stays listed until it is joined.
std::size_t ChildReaper::waiting() const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const auto& waiter : waiters_)
    if (!waiter->done) ++count;
  return count;
}

bool ChildReaper::wait_idle(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // The condition is tested before sleeping, so an empty list gives true at once, and again when
  // the limit has passed.
  return changed_.wait_for(lock, limit, [this] {
    for (const auto& waiter : waiters_)
      if (!waiter->done) return false;
    return true;
  });
}

std::optional<std::filesystem::path> find_host_opener(bool gio_too) {
  if (auto found = find_executable("xdg-open")) return found;
  if (gio_too) return find_executable("gio");
  return std::nullopt;
}

Command host_opener_command(const std::filesystem::path& opener, const std::string& target) {
  Command command = host_command(opener.native());
  if (opener.filename() == "gio") command.arg("open");
  command.arg(target);
  command.set_stdin(Stdio::null()).set_stdout(Stdio::null()).set_stderr(Stdio::null());
  return command;
}

// Success means only that the opener was started; its exit status is not reported.
Result<void> start_host_opener(const std::filesystem::path& opener, const std::string& target,
                               ChildReaper& reaper) {
  Child child = TRY(host_opener_command(opener, target).spawn());
  reaper.reap(std::move(child));
  return {};
}

}  // namespace quib
