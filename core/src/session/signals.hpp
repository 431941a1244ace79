// The signal listener: SIGTERM, SIGHUP and SIGINT end the session in order
// and then the program, with status 0. Its thread quib-signals is detached on
// purpose: it lives as long as the process.
//
// The handlers only write the signal's number into a pipe (the one thing a
// handler may safely do); the thread `quib-signals` reads it and does the
// work. Handlers are process-wide by nature, so only one listener can hold
// them at a time.
#pragma once

#include <signal.h>

#include <array>
#include <functional>
#include <string_view>
#include <thread>

#include "base/error.hpp"

namespace quib {

inline constexpr std::string_view kSignalThreadName = "quib-signals";

namespace signal_text {
inline constexpr std::string_view kUnavailable = "signal handling unavailable: {}";
inline constexpr std::string_view kInstallFailed = "could not install signal handlers";
inline constexpr std::string_view kReceived = "{} received: saving and quitting";
}  // namespace signal_text

// "SIGTERM", "SIGHUP", "SIGINT"; empty for any other signal.
std::string_view signal_name(int signal);

// The reading end of the handlers' pipe.
class SignalWaiter {
 public:
  // Makes the pipe; nothing is installed yet.
  static Result<SignalWaiter> create();

  SignalWaiter(SignalWaiter&& other) noexcept;
  SignalWaiter& operator=(SignalWaiter&&) = delete;
  SignalWaiter(const SignalWaiter&) = delete;
  // Puts the earlier handlers back (unless kept) and closes the pipe.
  ~SignalWaiter();

  // Installs the handlers of SIGTERM, SIGHUP and SIGINT, in this order. From
  // then on these signals no longer end the process by themselves. False
  // when one cannot be installed (or another waiter holds them); the ones
  // already installed are put back then.
  bool install();
  // Blocks until one of the three arrives; gives its number.
  Result<int> wait();
  // Leaves the handlers and the pipe in place for the rest of the process,
  // so that signals arriving later have no effect at all.
  void keep_for_process();

 private:
  SignalWaiter(int read_fd, int write_fd) : read_fd_(read_fd), write_fd_(write_fd) {}

  int read_fd_ = -1;
  int write_fd_ = -1;
  bool installed_ = false;
  std::array<struct sigaction, 3> previous_{};
};

struct SignalListenerHooks {
  // Ends the running session, when there is one, and returns once it has
  // finished.
  std::function<void()> end_session;
  // Asks the application to exit with status 0.
  std::function<void()> exit;
};

// The body of the thread quib-signals: installs the handlers, waits for the
// first of the three signals, logs it, ends the session and asks for the
// exit. Returns early, with a warning in the log, when the handlers cannot be
// set up; the signals then keep their default effect.
void signal_listener(const SignalListenerHooks& hooks);

// Starts the thread quib-signals running signal_listener; it is not joined.
Result<void> start_signal_thread(SignalListenerHooks hooks);

// For tests: puts back the handlers a finished listener kept, so that the
// next listener can install its own.
void reset_signal_handling_for_tests();

}  // namespace quib
