// Pseudo-terminals: a pair opened at a size, a program started on its
// secondary side as the leader of a new session with that side as its
// controlling terminal, and what the primary side tells about it.
//
// The child is made with fork; between the fork and the exec it makes only
// async-signal-safe calls (this process has other threads, whose locks the
// child must never need). Everything it uses (the program's path, the
// argument and environment arrays) is built before the fork. It starts with
// no blocked signals, every signal at its default action, and no descriptor
// of this process but the terminal as its standard streams.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "posix/fd.hpp"

#include "base/error.hpp"
#include "host/child_env.hpp"

namespace quib {

// What to start on a terminal. The program is started by this path as it is.
struct PtyProgram {
  std::filesystem::path path;
  std::vector<std::string> argv;  // argv[0] first
  EnvMap env;                     // exactly the child's environment
  std::filesystem::path cwd;
};

// The primary side of a pseudo-terminal, and its secondary side until a
// program is started on it. Both descriptors are close-on-exec here.
class Pty {
 public:
  // A new pair of `rows` × `cols` cells, pixel sizes 0; the system's error
  // otherwise.
  static Result<Pty> open(std::uint16_t rows, std::uint16_t cols);

  int primary() const { return primary_.get(); }

  // Starts the program on the secondary side, which is then released here.
  // A program that cannot be executed (missing, not executable, a folder
  // that cannot be entered) fails with the child's errno.
  Result<pid_t> start(const PtyProgram& program);

  // A second descriptor of the primary side, close-on-exec.
  Result<UniqueFd> clone() const;
  // Sets the terminal's size in cells, pixel sizes 0.
  Result<void> resize(std::uint16_t rows, std::uint16_t cols) const;
  // The process group in the foreground of the terminal (its leader's
  // process id); none when there is none or it can't be told.
  std::optional<pid_t> foreground_group() const;

 private:
  Pty(UniqueFd primary, UniqueFd secondary)
      : primary_(std::move(primary)), secondary_(std::move(secondary)) {}
  UniqueFd primary_;
  UniqueFd secondary_;
};

// Waits for the child `pid` itself (never any other); the raw wait status,
// or the errno of waitpid.
Result<ExitStatus> wait_for_child(pid_t pid);

}  // namespace quib
