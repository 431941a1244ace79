// quib-core-session: a core session, or only a root's instance lock, in a
// process of its own, for tests that need a second session beside their own.
// A test process has threads of its own, and a child forked from it may only
// call what is safe after fork, which starting a session is not; so the
// tests run this program instead.
//
//   quib-core-session [--as-nobody] [--mount-table FILE] [--proc DIR]
//                     session ROOT hold|kill|exit
//       starts a core session on ROOT (found as by QUIBOS_HOME), with FILE
//       as the mount table and DIR as /proc when given, and leaves a file of
//       work in progress at cache/tmp/work.txt; prints "started" or the
//       start's error sentence. Then, after a start: hold waits until its
//       standard input ends, kill ends the process with SIGKILL, exit leaves
//       main (the session is dropped, not ended, as by a crash).
//   quib-core-session [--as-nobody] lock LOCK_FILE ROOT
//       takes the instance lock on LOCK_FILE (ROOT names the folder in the
//       message) and prints "locked" or the error sentence; then holds it
//       until its standard input ends.
//
// --as-nobody runs as the unprivileged user (uid and gid 65534, no
// supplementary groups) from the start. Exit status: 0 when the session or
// the lock was taken, 1 when it was refused, 2 for a usage error.
#include <grp.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/lock.hpp"
#include "session/portable.hpp"
#include "session/runtime.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUsage =
    "usage: quib-core-session [--as-nobody] [--mount-table FILE] [--proc DIR] session ROOT hold|kill|exit\n"
    "       quib-core-session [--as-nobody] lock LOCK_FILE ROOT\n";
constexpr uid_t kNobody = 65534;

int usage() {
  std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
  return 2;
}

void print_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Returns once standard input has ended (the test closed its end or exited).
void wait_for_end_of_input() {
  char buffer[256];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  bool as_nobody = false;
  quib::StartOptions options;
  std::size_t at = 0;
  for (; at < args.size() && args[at].starts_with("--"); ++at) {
    if (args[at] == "--as-nobody") {
      as_nobody = true;
    } else if (args[at] == "--mount-table" && at + 1 < args.size()) {
      options.mounts.mount_table = args[++at];
    } else if (args[at] == "--proc" && at + 1 < args.size()) {
      options.proc = args[++at];
    } else {
      return usage();
    }
  }
  const std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(at), args.end());
  if (rest.size() != 3) return usage();

  if (as_nobody && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
    print_line(std::string("cannot become nobody: ") + std::strerror(errno));
    return 2;
  }

  if (rest[0] == "lock") {
    auto lock = quib::acquire_instance_lock(rest[1], rest[2]);
    print_line(lock ? "locked" : lock.error().display());
    if (!lock) return 1;
    wait_for_end_of_input();
    return 0;
  }

  if (rest[0] != "session") return usage();
  const std::string& end = rest[2];
  if (end != "hold" && end != "kill" && end != "exit") return usage();
  const fs::path root = rest[1];
  auto runtime = quib::start_core(quib::PortableRoot{root, std::nullopt, quib::RootSource::EnvOverride},
                                  std::nullopt, options);
  if (!runtime) {
    print_line(runtime.error().display());
    return 1;
  }
  try {
    quib::test::write_file(quib::Layout(root).cache_tmp() / "work.txt", "in progress");
  } catch (const std::exception&) {
    // A cache/tmp this user cannot write to keeps no work file.
  }
  print_line("started");
  if (end == "kill") ::kill(::getpid(), SIGKILL);
  if (end == "hold") wait_for_end_of_input();
  return 0;
}
