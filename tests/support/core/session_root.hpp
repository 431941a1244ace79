// A portable root in a temporary folder on which a real core session can be
// started, kept apart from the host: XDG_RUNTIME_DIR names an empty folder of
// its own, the mount table is empty (no drive of this computer plays a part)
// and /proc is an empty folder. The process-wide logger is reset on both
// ends, so every session starts its log as in a new process.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/logging.hpp"
#include "scoped_env.hpp"
#include "session/runtime.hpp"
#include "temp_dir.hpp"

namespace quib::test {

class SessionRoot {
 public:
  SessionRoot() {
    std::filesystem::create_directories(run_dir);
    std::filesystem::create_directories(proc);
    write_file(base / "no-mounts", "");
    options.mounts.mount_table = base / "no-mounts";
    options.proc = proc;
    reset_logging_for_tests();
  }
  ~SessionRoot() { reset_logging_for_tests(); }
  SessionRoot(const SessionRoot&) = delete;
  SessionRoot& operator=(const SessionRoot&) = delete;

  Result<std::unique_ptr<Runtime>> start(RootSource source = RootSource::EnvOverride) const {
    return start_core(PortableRoot{root, std::nullopt, source}, std::nullopt, options);
  }

  TempDir tmp{"quib-session"};
  std::filesystem::path base = std::filesystem::canonical(tmp.path());
  std::filesystem::path root = base / "QuibOS";  // not created: the first start makes it
  std::filesystem::path run_dir = base / "run";
  std::filesystem::path proc = base / "proc";
  ScopedEnv runtime_env{"XDG_RUNTIME_DIR", run_dir.native()};
  StartOptions options;
};

}  // namespace quib::test
