#include "terminal/pty.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace quib {

namespace {

void set_cloexec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

winsize cells(std::uint16_t rows, std::uint16_t cols) {
  winsize size{};
  size.ws_row = rows;
  size.ws_col = cols;
  return size;
}

// In the child: reports errno through the pipe and ends. Async-signal-safe.
[[noreturn]] void child_fail(int report_fd) {
  const int code = errno;
  ssize_t written;
  do {
    written = ::write(report_fd, &code, sizeof code);
  } while (written < 0 && errno == EINTR);
  ::_exit(127);
}

}  // namespace

Result<Pty> Pty::open(std::uint16_t rows, std::uint16_t cols) {
  int primary = -1;
  int secondary = -1;
  winsize size = cells(rows, cols);
  if (::openpty(&primary, &secondary, nullptr, nullptr, &size) != 0) return fail(CoreError::io_errno(errno));
  // Other children of this process must not keep the terminal open.
  set_cloexec(primary);
  set_cloexec(secondary);
  return Pty(UniqueFd(primary), UniqueFd(secondary));
}

Result<pid_t> Pty::start(const PtyProgram& program) {
  if (!secondary_) return fail(CoreError::io_errno(EBADF));

  // Everything the child needs, built before the fork.
  std::vector<std::string> env_entries;
  env_entries.reserve(program.env.size());
  for (const auto& [name, value] : program.env) env_entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  envp.reserve(env_entries.size() + 1);
  for (auto& entry : env_entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_entries = program.argv;
  if (argv_entries.empty()) argv_entries.push_back(program.path.native());
  std::vector<char*> argv;
  argv.reserve(argv_entries.size() + 1);
  for (auto& entry : argv_entries) argv.push_back(entry.data());
  argv.push_back(nullptr);
  const char* path = program.path.c_str();
  const char* cwd = program.cwd.c_str();
  const int secondary = secondary_.get();
  sigset_t no_signals;
  sigemptyset(&no_signals);
  // The highest descriptor to mark close-on-exec when the kernel cannot do
  // it in one call.
  rlimit files{};
  int last_fd = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
    last_fd = static_cast<int>(files.rlim_cur < 65536 ? files.rlim_cur : 65536);

  auto report = open_pipe();
  if (!report) return fail(CoreError::io_errno(report.error()));

  const pid_t pid = ::fork();
  if (pid < 0) return fail(CoreError::io_errno(errno));
  if (pid == 0) {
    // The child: async-signal-safe calls only from here to the exec.
    const int report_fd = report->write.get();
    if (::setsid() < 0) child_fail(report_fd);
    if (::ioctl(secondary, TIOCSCTTY, 0) < 0) child_fail(report_fd);
    for (int stream = 0; stream < 3; ++stream) {
      if (::dup2(secondary, stream) < 0) child_fail(report_fd);
    }
    if (secondary > 2) ::close(secondary);
    for (int sig = 1; sig < NSIG; ++sig) {
      struct sigaction action {};
      action.sa_handler = SIG_DFL;
      (void)::sigaction(sig, &action, nullptr);  // SIGKILL, SIGSTOP and the reserved ones refuse
    }
    (void)::sigprocmask(SIG_SETMASK, &no_signals, nullptr);
    if (::chdir(cwd) < 0) child_fail(report_fd);
    // Every descriptor above the standard streams closes at the exec (the
    // report pipe too, which tells the parent the exec worked).
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) < 0) {
      for (int fd = 3; fd < last_fd; ++fd) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
      }
    }
    ::execve(path, argv.data(), envp.data());
    child_fail(report_fd);
  }

  // The terminal now belongs to the child; this side keeps the primary.
  secondary_.reset();
  report->write.reset();
  int code = 0;
  ssize_t got;
  do {
    got = ::read(report->read.get(), &code, sizeof code);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof code)) {
    (void)wait_for_child(pid);
    return fail(CoreError::io_errno(code));
  }
  return pid;
}

Result<UniqueFd> Pty::clone() const {
  const int fd = ::fcntl(primary_.get(), F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return fail(CoreError::io_errno(errno));
  return UniqueFd(fd);
}

Result<void> Pty::resize(std::uint16_t rows, std::uint16_t cols) const {
  winsize size = cells(rows, cols);
  if (::ioctl(primary_.get(), TIOCSWINSZ, &size) != 0) return fail(CoreError::io_errno(errno));
  return {};
}

std::optional<pid_t> Pty::foreground_group() const {
  const pid_t group = ::tcgetpgrp(primary_.get());
  if (group <= 0) return std::nullopt;
  return group;
}

Result<ExitStatus> wait_for_child(pid_t pid) {
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0) {
    if (errno != EINTR) return fail(CoreError::io_errno(errno));
  }
  return ExitStatus{raw};
}

}  // namespace quib
