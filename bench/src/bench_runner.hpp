// Starts the benchmarked window programs and reads what they report.
#pragma once

#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "../../tests/e2e/x_session.hpp"
#include "webview/util.hpp"

namespace quib::bench {

struct Programs {
  std::string ours;
  std::string reference;
};

// The two programs in the build folder (argument 1, else BUILD_DIR, else build).
inline Programs programs(int argc, char** argv) {
  std::string build = argc > 1 ? argv[1] : (std::getenv("BUILD_DIR") ? std::getenv("BUILD_DIR") : "build");
  return {build + "/bench-webview_ours", build + "/bench-webview_reference"};
}

struct Run {
  std::optional<std::string> line;  // the first line reported, if any in time
  double ms = 0;                    // from just before exec to that line
  std::unique_ptr<quib::test::Child> child;
};

// Runs `program mode` and waits for its first report line.
inline Run launch(const std::string& program, const std::string& mode,
                  std::chrono::seconds limit = std::chrono::seconds(120)) {
  static const bool sandbox = !quib::webview::sandbox_unavailable_reason().has_value();
  int fds[2];
  Run run;
  if (::pipe2(fds, O_CLOEXEC) != 0) return run;
  const auto start = std::chrono::steady_clock::now();
  run.child = quib::test::Child::start(
      {program, mode}, {{"BENCH_FD", std::to_string(fds[1])}, {"BENCH_SANDBOX", sandbox ? "1" : "0"}},
      fds[1]);
  ::close(fds[1]);
  run.line = quib::test::read_line(fds[0], limit);
  run.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  ::close(fds[0]);
  return run;
}

}  // namespace quib::bench
