// A second core session, or only a root's instance lock, in a process of its
// own: the test tool quib-core-session, started with pipes on its standard
// input and output. A child forked from the threaded test process could not
// safely start a session; a program of its own can.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "host/child_env.hpp"
#include "session/runtime.hpp"

namespace quib::test {

class SessionChild {
 public:
  // What the child does once its session has started.
  enum class After {
    Hold,    // keeps it until the child is stopped
    Killed,  // ends with SIGKILL at once; the child is reaped before start returns
    Exit,    // leaves without ending it, as a crash does; reaped before start returns
  };

  // Starts a core session on `root` with the mount table and /proc of
  // `options`, as the unprivileged user when asked. The session leaves
  // cache/tmp/work.txt behind.
  static SessionChild session(const std::filesystem::path& root, const StartOptions& options, After after,
                              bool as_nobody = false);
  // Takes only the instance lock on `lock_file` and holds it until stopped.
  static SessionChild lock(const std::filesystem::path& lock_file, const std::filesystem::path& root);

  ~SessionChild();
  SessionChild(const SessionChild&) = delete;
  SessionChild& operator=(const SessionChild&) = delete;

  // "started" or "locked" when the child took the root, else the error
  // sentence it met (or why it could not run).
  const std::string& outcome() const { return outcome_; }
  bool ok() const { return outcome_ == "started" || outcome_ == "locked"; }
  // The child's process id, as written into the lock file.
  pid_t pid() const { return pid_; }

  // Stops a holding child with SIGKILL and reaps it; its lock file stays.
  void kill();

 private:
  SessionChild(const std::vector<std::string>& args, After after);

  std::optional<Child> child_;
  UniqueFd input_;
  pid_t pid_ = -1;
  std::string outcome_;
};

}  // namespace quib::test
