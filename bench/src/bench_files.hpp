// Shared by the Files benchmarks: a core session on a portable root of the
// benchmark's own with the command harness over it, and the timing of the
// reference tool and of the rounds (bench_compare.hpp).
#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "bench_compare.hpp"
#include "harness.hpp"
#include "session/runtime.hpp"
#include "session_root.hpp"

namespace quib::bench {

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

}  // namespace quib::bench
