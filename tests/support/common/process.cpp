/*
 * Runs a program to its end with given input and gathers its output, its errors and its status.
 * The child gets three pipes and a merged environment, both made ready before the fork. The parent
 * then serves all three pipes from one poll loop, so neither side can block the other on a full
 * pipe, and collects the status only once every pipe is closed.
 */
#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "posix/fd.hpp"

extern char** environ;

namespace quib::test {

namespace {

// Starts from the test's own variables and lays the options over them: a value replaces, an empty
// optional removes. The map keeps each name once.
std::vector<std::string> merged_environment(const ProcessOptions& options) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : options.env) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  auto in = open_pipe();
  auto out = open_pipe();
  auto err = open_pipe();
  if (!in || !out || !err) throw std::runtime_error("pipe failed");

  // c_env and c_argv only point into these strings, so `env` and `argv` must stay unchanged until
  // the exec.
  std::vector<std::string> env = merged_environment(options);
  std::vector<char*> c_argv, c_env;
  for (const auto& a : argv) c_argv.push_back(const_cast<char*>(a.c_str()));
  c_argv.push_back(nullptr);
  for (const auto& e : env) c_env.push_back(const_cast<char*>(e.c_str()));
  c_env.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(in->read.get(), 0);
    dup2(out->write.get(), 1);
    dup2(err->write.get(), 2);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    // execve doesn't search PATH, so argv[0] must be a path. Status 127 means the program could
    // not be started, 126 that the folder could not be entered.
    execve(c_argv[0], c_argv.data(), c_env.data());
    _exit(127);
  }
  // The parent drops the child's ends; while it held a write end itself, reading the output would
  // never reach its end.
  in->read.reset();
  out->write.reset();
  err->write.reset();

  ProcessResult result;
  std::size_t written = 0;
  // Standard output, standard error, standard input; each closed when done.
  UniqueFd ends[3] = {std::move(out->read), std::move(err->read), std::move(in->write)};
  // With nothing to send, the child sees the end of its input at once.
  if (options.input.empty()) ends[2].reset();
  char buffer[65536];
  while (ends[0] || ends[1] || ends[2]) {
    pollfd fds[3] = {{ends[0].get(), POLLIN, 0}, {ends[1].get(), POLLIN, 0}, {ends[2].get(), POLLOUT, 0}};
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up can come with data still in the pipe, so the end is closed only when a read
      // gives nothing more.
      if (ends[i] && (fds[i].revents & (POLLIN | POLLHUP))) {
        ssize_t n = read(ends[i].get(), buffer, sizeof buffer);
        if (n > 0) {
          (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
        } else {
          ends[i].reset();
        }
      }
    }
    if (ends[2] && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = write(ends[2].get(), options.input.data() + written, options.input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      // A pipe may take only part of the input, so `written` marks where to go on. Closing after
      // the last byte tells the child that its input has ended.
      if (n <= 0 || written == options.input.size()) ends[2].reset();
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal is reported as a shell would: signal 9 gives 128 + 9 = 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace quib::test
