#include "terminal/pty.hpp"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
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

// The file actions and attributes of one start, released at the end.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  bool ok = false;
  SpawnSetup() {
    const bool have_actions = posix_spawn_file_actions_init(&actions) == 0;
    const bool have_attributes = posix_spawnattr_init(&attributes) == 0;
    ok = have_actions && have_attributes;
    if (!have_actions && have_attributes) posix_spawnattr_destroy(&attributes);
    if (have_actions && !have_attributes) posix_spawn_file_actions_destroy(&actions);
  }
  ~SpawnSetup() {
    if (!ok) return;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

Result<Pty> Pty::open(std::uint16_t rows, std::uint16_t cols) {
  int primary = -1;
  int secondary = -1;
  winsize size = cells(rows, cols);
  if (::openpty(&primary, &secondary, nullptr, nullptr, &size) != 0) return fail(CoreError::io_errno(errno));
  // Other children of this process must not keep the terminal open.
  set_cloexec(primary);
  set_cloexec(secondary);
  char name[128];
  if (const int rc = ::ptsname_r(primary, name, sizeof name); rc != 0) {
    ::close(primary);
    ::close(secondary);
    return fail(CoreError::io_errno(rc));
  }
  return Pty(UniqueFd(primary), UniqueFd(secondary), name);
}

Result<pid_t> Pty::start(const PtyProgram& program) {
  if (!secondary_) return fail(CoreError::io_errno(EBADF));

  // Everything the child needs, built before it exists.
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

  SpawnSetup setup;
  if (!setup.ok) return fail(CoreError::io_errno(ENOMEM));
  // The child leads a new session; the secondary side, opened by its name
  // there, becomes its controlling terminal and its three standard streams.
  // Every other descriptor stays closed in it.
  int rc = 0;
  auto step = [&rc](int result) {
    if (rc == 0) rc = result;
  };
  step(posix_spawn_file_actions_addopen(&setup.actions, 0, secondary_name_.c_str(), O_RDWR, 0));
  step(posix_spawn_file_actions_adddup2(&setup.actions, 0, 1));
  step(posix_spawn_file_actions_adddup2(&setup.actions, 0, 2));
  step(posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3));
  step(posix_spawn_file_actions_addchdir_np(&setup.actions, program.cwd.c_str()));
  sigset_t none;
  sigemptyset(&none);
  // Every signal back to its default, the two the C library keeps for its
  // threads included: sigfillset leaves them out, and the child would then
  // start the program with them ignored.
  sigset_t all;
  sigemptyset(&all);
  constexpr std::size_t kWordBits = 8 * sizeof(all.__val[0]);
  for (int sig = 1; sig < NSIG; ++sig) {
    const auto bit = static_cast<std::size_t>(sig - 1);
    all.__val[bit / kWordBits] |= 1UL << (bit % kWordBits);
  }
  step(posix_spawnattr_setsigmask(&setup.attributes, &none));
  step(posix_spawnattr_setsigdefault(&setup.attributes, &all));
  step(posix_spawnattr_setflags(&setup.attributes,
                                POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  if (rc != 0) return fail(CoreError::io_errno(rc));

  pid_t pid = -1;
  rc = ::posix_spawn(&pid, program.path.c_str(), &setup.actions, &setup.attributes, argv.data(), envp.data());
  if (rc != 0) return fail(CoreError::io_errno(rc));
  // The terminal now belongs to the child; this side keeps the primary.
  secondary_.reset();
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
