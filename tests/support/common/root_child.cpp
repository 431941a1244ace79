/*
 * Forks a child that first takes on the requested limits, then runs the body and sends its text
 * back through a pipe. The parent collects the text until the pipe closes, reaps the child and
 * returns the text. Setup failures and standard exceptions travel the same way as ordinary
 * results, so a caller tells them apart by their wording.
 */
#include "root_child.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "posix/fd.hpp"

namespace quib::test {

namespace {

constexpr uid_t kNobody = 65534;

std::string apply_limits(const ChildLimits& limits) {
  if (limits.as_nobody) {
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
      return std::string("child setup failed: cannot become nobody: ") + std::strerror(errno);
  }
  // By default SIGXFSZ would kill the child at the limit; ignored, it lets the write fail with
  // EFBIG instead.
  if (limits.max_file_size) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit: the body may lift it again.
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = *limits.max_file_size;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
      return std::string("child setup failed: setrlimit: ") + std::strerror(errno);
  }
  return {};
}

}  // namespace

std::string run_in_child(const ChildLimits& limits, const std::function<std::string()>& body) {
  auto pipe = open_pipe();
  if (!pipe) throw std::runtime_error("pipe failed");
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    pipe->read.reset();
    std::string result = apply_limits(limits);
    if (result.empty()) {
      try {
        result = body();
      } catch (const std::exception& e) {
        result = std::string("child threw: ") + e.what();
      }
    }
    // The child leaves through _exit, so the exit handlers and stdio buffers it inherited from the
    // test are not run or flushed a second time.
    write_all(pipe->write.get(), result);
    ::_exit(0);
  }
  // While the parent holds a write end, its read loop would never see the end of the pipe.
  pipe->write.reset();
  std::string out;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(pipe->read.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  // Waiting comes after the reading: a child with more text than the pipe holds would block in its
  // write and never exit.
  pipe->read.reset();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "child ended abnormally (wait status " + std::to_string(status) + "): " + out;
  return out;
}

void make_traversable(const std::filesystem::path& folder) {
  std::filesystem::permissions(folder,
                               std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                   std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                   std::filesystem::perms::others_exec);
}

}  // namespace quib::test
