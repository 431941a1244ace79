// The one way Computer use starts a helper program of the host (grim, wtype,
// wlrctl, swaymsg, hyprctl), and the message for one that is missing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace quib {

// How long a helper may run and how much of each stream is kept. A helper
// still running at the limit is killed with its whole process group.
struct ProgramLimits {
  std::chrono::milliseconds time = std::chrono::seconds(30);
  std::size_t output_bytes = 64 * 1024 * 1024;  // a screen grab fits
  // A task's stop flag: once set, a running helper is killed with its group
  // and the run fails with Plain "stopped".
  const std::atomic<bool>* stop = nullptr;
};

// A copy of `found`, or Unavailable "{purpose} needs “{program}”, which
// isn't installed on this computer".
Result<std::filesystem::path> require_program(const std::optional<std::filesystem::path>& found,
                                              std::string_view program, std::string_view purpose);

// Runs the program with the host's environment in the home folder, standard
// input the null device, in a process group of its own, reading both output
// streams while it runs. Answers its standard output (bytes); a failed start
// or wait is Io; an unsuccessful exit is Unavailable "{name} failed:
// {trimmed standard error}"; one that outlives the limit "{name} failed:
// timed out after {seconds} seconds".
Result<std::string> run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                                const ProgramLimits& limits = {});

}  // namespace quib
