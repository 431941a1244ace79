/*
 * Turns the first termination signal into ordinary work on a background thread.
 * start_signal_thread runs signal_listener there, which creates a SignalWaiter, installs it,
 * blocks in wait and then calls the hooks. The shared state is handler_fd: install claims it with
 * the waiter's write end, on_signal reads it, and it goes back to -1 when the earlier handlers are
 * restored. After a signal, keep_for_process moves the descriptors and the replaced handlers into
 * kept, where reset_signal_handling_for_tests finds them.
 */
#include "session/signals.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>

#include "base/logging.hpp"
#include "session/shutdown.hpp"

namespace quib {

namespace {

constexpr std::array<int, 3> kSignals = {SIGTERM, SIGHUP, SIGINT};

// Where the handlers write: the pipe of the waiter that installed them.
std::atomic<int> handler_fd{-1};

extern "C" void on_signal(int signal) {
  // A handler can interrupt code between a system call and its look at errno, and write may change
  // errno, so the old value is put back before returning.
  const int saved_errno = errno;
  const int fd = handler_fd.load(std::memory_order_acquire);
  if (fd >= 0) {
    const unsigned char byte = static_cast<unsigned char>(signal);
    // A full pipe drops the byte: one is enough to wake the listener.
    [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
  }
  errno = saved_errno;
}

// The handlers a finished listener left in place, with what they replaced.
struct KeptHandlers {
  std::mutex mutex;
  std::optional<std::array<struct sigaction, 3>> previous;
  int read_fd = -1;
  int write_fd = -1;
};
KeptHandlers kept;

void restore(const std::array<struct sigaction, 3>& previous, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) ::sigaction(kSignals[i], &previous[i], nullptr);
}

}  // namespace

std::string_view signal_name(int signal) {
  switch (signal) {
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    case SIGINT:
      return "SIGINT";
    default:
      return {};
  }
}

Result<SignalWaiter> SignalWaiter::create() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(CoreError::io_errno(errno));
  // The handlers must never block on a full pipe.
  const int flags = ::fcntl(fds[1], F_GETFL);
  if (flags < 0 || ::fcntl(fds[1], F_SETFL, flags | O_NONBLOCK) != 0) {
    // The closes below may overwrite errno, so the code of the failed fcntl is saved first.
    const int code = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return fail(CoreError::io_errno(code));
  }
  return SignalWaiter(fds[0], fds[1]);
}

SignalWaiter::SignalWaiter(SignalWaiter&& other) noexcept
    : read_fd_(other.read_fd_),
      write_fd_(other.write_fd_),
      installed_(other.installed_),
      previous_(other.previous_) {
  // The emptied source neither restores handlers nor closes descriptors when it is destroyed.
  // handler_fd holds the descriptor's number, not the waiter's address, so a move needs no change
  // there.
  other.read_fd_ = -1;
  other.write_fd_ = -1;
  other.installed_ = false;
}

SignalWaiter::~SignalWaiter() {
  if (installed_) {
    // The handlers go back before the pipe is closed; one still in place could write to a
    // descriptor number that has since been reused.
    restore(previous_, kSignals.size());
    handler_fd.store(-1);
  }
  if (read_fd_ >= 0) ::close(read_fd_);
  if (write_fd_ >= 0) ::close(write_fd_);
}

bool SignalWaiter::install() {
  if (installed_) return true;
  // The exchange succeeds only from -1, so a second waiter gets false. The slot is filled before
  // the first sigaction, so a signal that arrives right after it already finds the pipe.
  int expected = -1;
  if (!handler_fd.compare_exchange_strong(expected, write_fd_)) return false;
  struct sigaction action {};
  action.sa_handler = on_signal;
  ::sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    if (::sigaction(kSignals[i], &action, &previous_[i]) != 0) {
      // Entry i was not replaced, so only those before it are restored: if SIGINT fails, i is 2
      // and SIGTERM and SIGHUP go back.
      restore(previous_, i);
      handler_fd.store(-1);
      return false;
    }
  }
  installed_ = true;
  return true;
}

Result<int> SignalWaiter::wait() {
  for (;;) {
    unsigned char byte = 0;
    const ssize_t n = ::read(read_fd_, &byte, 1);
    if (n == 1) return byte;
    if (n < 0 && errno == EINTR) continue;
    return fail(
        CoreError::io(n == 0 ? IoError::custom("the signal pipe was closed") : IoError::from_errno(errno)));
  }
}

void SignalWaiter::keep_for_process() {
  if (!installed_) return;
  std::lock_guard lock(kept.mutex);
  kept.previous = previous_;
  kept.read_fd = read_fd_;
  kept.write_fd = write_fd_;
  // With no descriptors and installed_ false, the destructor does nothing. The read end stays open
  // too, so later writes from the handlers meet neither a broken pipe nor SIGPIPE.
  read_fd_ = -1;
  write_fd_ = -1;
  installed_ = false;
}

void reset_signal_handling_for_tests() {
  std::lock_guard lock(kept.mutex);
  if (!kept.previous) return;
  restore(*kept.previous, kSignals.size());
  handler_fd.store(-1);
  ::close(kept.read_fd);
  ::close(kept.write_fd);
  kept.previous.reset();
  kept.read_fd = -1;
  kept.write_fd = -1;
}

void signal_listener(const SignalListenerHooks& hooks) {
  Result<SignalWaiter> waiter = SignalWaiter::create();
  if (!waiter) {
    log::warn(kShutdownLogTarget, signal_text::kUnavailable, waiter.error().display());
    return;
  }
  if (!waiter->install()) {
    log::warn(kShutdownLogTarget, signal_text::kInstallFailed);
    return;
  }
  Result<int> signal = waiter->wait();
  if (!signal) {
    // The defaults come back as the waiter goes.
    log::warn(kShutdownLogTarget, signal_text::kUnavailable, signal.error().display());
    return;
  }
  // This comes before the hooks, so a second signal during the saving does not end the process
  // halfway.
  waiter->keep_for_process();
  log::info(kShutdownLogTarget, signal_text::kReceived, signal_name(*signal));
  if (hooks.end_session) hooks.end_session();
  if (hooks.exit) hooks.exit();
}

Result<void> start_signal_thread(SignalListenerHooks hooks) {
  try {
    std::thread thread([hooks = std::move(hooks)] {
      ::pthread_setname_np(::pthread_self(), kSignalThreadName.data());
      // An exception that leaves a thread's function terminates the whole process, so whatever a
      // hook throws ends here in the log.
      try {
        signal_listener(hooks);
      } catch (const std::exception& e) {
        log::error(kShutdownLogTarget, "signal listener failed: {}", e.what());
      } catch (...) {
        log::error(kShutdownLogTarget, "signal listener failed");
      }
    });
    thread.detach();
    return {};
  } catch (const std::system_error& e) {
    return fail(CoreError::io_errno(e.code().value()));
  }
}

}  // namespace quib
