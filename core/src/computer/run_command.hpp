// The run_command action's shell: one command line run with /bin/sh on the
// host, at most 60 seconds, and the short report of its exit status and its
// two output streams that goes back to Claude.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quib {

inline constexpr std::size_t kCommandMaxBytes = 4000;
inline constexpr std::size_t kCommandKeptBytes = 12'000;
inline constexpr std::chrono::seconds kCommandTimeLimit{60};

using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;
inline std::chrono::steady_clock::time_point steady_now() {
  return std::chrono::steady_clock::now();
}

// Runs the command line in a process group of its own, its input the null
// device, both output streams drained while it runs. Running the shell and
// draining its pipes share the time limit: when it is reached (a command
// still running, or a background child still holding the pipes) the whole
// group is killed and the report is made from what was read. A stop kills
// the group at once ("Ended by a signal."). Blocks; the report text, or
// "couldn't start the shell: {}".
Result<std::string> run_shell_command(std::string_view command, const std::atomic<bool>* stop = nullptr,
                                      const SteadyNow& now = steady_now);

}  // namespace quib
