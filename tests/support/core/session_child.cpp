/*
 * Starts the session tool as a separate process and learns from its first output line how that
 * went. The two factories turn their arguments into a command line; the private constructor spawns
 * it and blocks until the line or the end of output arrives. A holding child runs on until kill()
 * or the destructor stops it.
 */
#include "session_child.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace quib::test {

namespace {

// The tool's path in the build tree.
const std::string kTool = std::string(QUIB_BUILD_DIR) + "/quib-core-session";

// The first line the child prints; empty at its end.
std::string read_line(int fd) {
  // Reads byte by byte up to the newline, which is left out. A signal's interruption is retried;
  // another error or the end of output returns what has come so far.
  std::string line;
  char c;
  for (;;) {
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') return line;
    line.push_back(c);
  }
}

}  // namespace

SessionChild SessionChild::session(const std::filesystem::path& root, const StartOptions& options,
                                   After after, bool as_nobody) {
  std::vector<std::string> args;
  if (as_nobody) args.emplace_back("--as-nobody");
  args.insert(args.end(), {"--mount-table", options.mounts.mount_table.string(), "--proc",
                           options.proc.string(), "session", root.string()});
  args.emplace_back(after == After::Hold ? "hold" : after == After::Killed ? "kill" : "exit");
  return SessionChild(args, after);
}

SessionChild SessionChild::lock(const std::filesystem::path& lock_file, const std::filesystem::path& root) {
  return SessionChild({"lock", lock_file.string(), root.string()}, After::Hold);
}

SessionChild::SessionChild(const std::vector<std::string>& args, After after) {
  Command command(kTool);
  command.args(args).set_stdin(Stdio::piped()).set_stdout(Stdio::piped());
  auto child = command.spawn();
  if (!child) {
    outcome_ = "could not start " + kTool + ": " + child.error().display();
    return;
  }
  pid_ = child->id();
  input_ = child->take_stdin();
  const UniqueFd output = child->take_stdout();
  outcome_ = read_line(output.get());
  if (outcome_.empty()) outcome_ = "quib-core-session ended without a word";
  child_.emplace(std::move(*child));
  // Waiting here means the process is gone when the caller gets the object.
  if (after != After::Hold) (void)child_->wait();
}

SessionChild::~SessionChild() {
  kill();
}

// Can be called again, or before the destructor: once child_ is reset it returns at once. pid()
// and outcome() keep their values.
void SessionChild::kill() {
  if (!child_) return;
  (void)child_->kill(SIGKILL);
  (void)child_->wait();
  child_.reset();
  input_.reset();
}

}  // namespace quib::test
