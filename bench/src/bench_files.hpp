// Shared by the Files benchmarks: a core session on a portable root of the
// benchmark's own with the command harness over it, the reference tool run
// as a child process, and medians.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "harness.hpp"
#include "session/runtime.hpp"
#include "session_root.hpp"

extern char** environ;

namespace quib::bench {

using Clock = std::chrono::steady_clock;

// A started session and the harness that runs commands on it; null when the
// session did not start.
struct BenchSession {
  test::SessionRoot root;
  std::unique_ptr<test::CommandHarness> harness;

  BenchSession() {
    auto runtime = root.start();
    if (!runtime) {
      std::fprintf(stderr, "session: %s\n", runtime.error().display().c_str());
      return;
    }
    test::CommandHarness::Options options;
    options.state = quibos::AppState::with_runtime(std::shared_ptr<Runtime>(std::move(*runtime)));
    options.root = root.root;
    harness = std::make_unique<test::CommandHarness>(std::move(options));
  }
};

// Seconds of one command call to its reply; negative when it failed.
inline double time_call(test::CommandHarness& harness, const std::string& name, const std::string& args) {
  const auto start = Clock::now();
  const auto result = harness.call(name, args);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!result.reply.ok) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), result.reply.text.c_str());
    return -1;
  }
  return seconds;
}

// Seconds of a program run to its end with its output to /dev/null;
// negative when it could not start or failed.
inline double time_program(std::vector<std::string> args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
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

// Rounds of ours and the reference, A B then B A; prints each round and the
// medians, then the ratio ours/reference last. False when a run failed.
template <class Ours, class Reference>
bool compare(int rounds, const char* reference_name, Ours ours, Reference reference) {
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
    if (ta < 0 || tb < 0) return false;
    std::printf("round %d: ours %.1f ms, %s %.1f ms\n", round + 1, ta * 1e3, reference_name, tb * 1e3);
    std::fflush(stdout);
    a.push_back(ta);
    b.push_back(tb);
  }
  const double ma = median_of(a), mb = median_of(b);
  std::printf("ours_median=%.1f ms\n%s_median=%.1f ms\n", ma * 1e3, reference_name, mb * 1e3);
  std::printf("ratio=%.3f\n", ma / mb);
  return true;
}

}  // namespace quib::bench
