// Pseudo-terminals: a pair opened at a size, a program started on its
// secondary side as the leader of a new session with that side as its
// controlling terminal, and what the primary side tells about it.
//
// The child is made by the C library's posix_spawn, which runs nothing of
// this program between its clone and the exec (this process has other
// threads, whose locks a child must never need) and copies none of its
// memory (a large process starts a terminal as fast as a small one).
// Everything it uses is built before. It starts with no blocked signals,
// every signal at its default action, and no descriptor of this process but
// the terminal as its standard streams: the secondary side, opened by its
// name after the new session began, which makes it the controlling terminal.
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
  // that cannot be entered) fails with the system's errno.
  Result<pid_t> start(const PtyProgram& program);

  // A second descriptor of the primary side, close-on-exec.
  Result<UniqueFd> clone() const;
  // Sets the terminal's size in cells, pixel sizes 0.
  Result<void> resize(std::uint16_t rows, std::uint16_t cols) const;
  // The process group in the foreground of the terminal (its leader's
  // process id); none when there is none or it can't be told.
  std::optional<pid_t> foreground_group() const;

 private:
  Pty(UniqueFd primary, UniqueFd secondary, std::string secondary_name)
      : primary_(std::move(primary)),
        secondary_(std::move(secondary)),
        secondary_name_(std::move(secondary_name)) {}
  UniqueFd primary_;
  UniqueFd secondary_;
  std::string secondary_name_;
};

// Waits for the child `pid` itself (never any other); the raw wait status,
// or the errno of waitpid.
Result<ExitStatus> wait_for_child(pid_t pid);

}  // namespace quib
