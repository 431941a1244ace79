// Starts the benchmarked window programs and reads what they report.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "temp_dir.hpp"
#include "webview/util.hpp"
#include "x_session.hpp"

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

// A portable root and a runtime folder of the benchmark's own, shared by its
// runs (the first start makes the root, later ones open it as a user's start
// does) and removed with everything in them when the benchmark ends. A run
// gets an empty cache folder of its own unless it is given one: the program
// points XDG_CACHE_HOME at a new per-run folder at every start, so the
// reference is given the same.
class Home {
 public:
  Home() {
    std::filesystem::create_directories(runtime_dir());
    ::chmod(runtime_dir().c_str(), 0700);
  }
  std::filesystem::path root() const { return dir_ / "root"; }
  std::filesystem::path runtime_dir() const { return dir_ / "run"; }
  // The program's lasting graphics shader cache under the root.
  std::filesystem::path shader_cache() const { return root() / "cache" / "shaders"; }
  std::filesystem::path fresh_cache() const {
    auto folder = dir_ / ("cache-" + std::to_string(++caches_));
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    return folder;
  }
  quib::test::Env env() const {
    return {{"QUIBOS_HOME", root().string()}, {"XDG_RUNTIME_DIR", runtime_dir().string()}};
  }

 private:
  quib::test::TempDir dir_{"quib-bench"};
  mutable int caches_ = 0;
};

struct Run {
  std::optional<std::string> line;  // the first line reported, if any in time
  double ms = 0;                    // from just before exec to that line
  std::unique_ptr<quib::test::Child> child;
};

// Runs `program mode` on `home` and waits for its first report line; with
// `cache`, XDG_CACHE_HOME is that folder instead of a new one.
inline Run launch(const std::string& program, const std::string& mode, const Home& home,
                  std::optional<std::filesystem::path> cache = std::nullopt,
                  std::chrono::seconds limit = std::chrono::seconds(120)) {
  static const bool sandbox = !quib::webview::sandbox_unavailable_reason().has_value();
  int fds[2];
  Run run;
  if (::pipe2(fds, O_CLOEXEC) != 0) return run;
  quib::test::Env env = {{"BENCH_FD", std::to_string(fds[1])}, {"BENCH_SANDBOX", sandbox ? "1" : "0"}};
  env.merge(home.env());
  env.merge(quib::test::Env{{"XDG_CACHE_HOME", (cache ? *cache : home.fresh_cache()).string()}});
  const auto start = std::chrono::steady_clock::now();
  run.child = quib::test::Child::start({program, mode}, env, fds[1]);
  ::close(fds[1]);
  run.line = quib::test::read_line(fds[0], limit);
  run.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  ::close(fds[0]);
  return run;
}

}  // namespace quib::bench
