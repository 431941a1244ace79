// Shared by the benchmarks that time ours against a reference tool in the
// same run: a program run as a child process and timed to its end, medians,
// and rounds of the two in A B, B A order.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace quib::bench {

using Clock = std::chrono::steady_clock;

// Seconds of a program run to its end, its input from `input` when given and
// its output into `output` (made anew) when given, else to /dev/null;
// negative when it could not start or failed.
inline double time_program(std::vector<std::string> args, const std::string& input = {},
                           const std::string& output = {}) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!input.empty()) posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  if (output.empty())
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  else
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    std::fprintf(stderr, "cannot start %s\n", argv[0]);
    return -1;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", argv[0]);
    return -1;
  }
  return seconds;
}

inline double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Medians {
  double ours = 0;
  double reference = 0;
};

// Rounds of ours and the reference (each answering seconds, negative on a
// failure), A B then B A; prints each round and answers the medians, or
// nothing when a run failed.
template <class Ours, class Reference>
std::optional<Medians> run_rounds(int rounds, const char* reference_name, Ours ours, Reference reference) {
  std::vector<double> a, b;
  for (int round = 0; round < rounds; ++round) {
    double ta = 0, tb = 0;
    if (round % 2 == 0) {
      ta = ours();
      tb = reference();
    } else {
      tb = reference();
      ta = ours();
    }
    if (ta < 0 || tb < 0) return std::nullopt;
    std::printf("round %d: ours %.1f ms, %s %.1f ms\n", round + 1, ta * 1e3, reference_name, tb * 1e3);
    std::fflush(stdout);
    a.push_back(ta);
    b.push_back(tb);
  }
  return Medians{median_of(a), median_of(b)};
}

// run_rounds, then the medians and the ratio ours/reference last. False
// when a run failed.
template <class Ours, class Reference>
bool compare(int rounds, const char* reference_name, Ours ours, Reference reference) {
  const auto medians = run_rounds(rounds, reference_name, ours, reference);
  if (!medians) return false;
  std::printf("ours_median=%.1f ms\n%s_median=%.1f ms\n", medians->ours * 1e3, reference_name,
              medians->reference * 1e3);
  std::printf("ratio=%.3f\n", medians->ours / medians->reference);
  return true;
}

}  // namespace quib::bench
