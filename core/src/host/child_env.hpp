// The environment of the host computer for every program started for the
// user, the program lookup on the host's search path, and the one way child
// processes are created.
//
// The launcher of the application image and the program's own start-up change
// the process environment (the image's folder on the search paths, launcher
// bookkeeping, a private cache folder, web-view work-arounds). Children get
// the host's environment back: the saved host values are restored and the
// image's traces are removed.
#pragma once

#include <sys/types.h>

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "posix/fd.hpp"

#include "base/error.hpp"

namespace quib {

// Variable name to value, both byte strings, sorted by name in byte order; a
// child started with it receives its variables in that order.
using EnvMap = std::map<std::string, std::string>;

// A saved host value of NAME is `QUIBOS_HOST_<NAME>`, or
// `QUIBOS_HOST_<NAME>_UNSET` = "1" when the host did not have NAME.
inline constexpr std::string_view kHostEnvPrefix = "QUIBOS_HOST_";
inline constexpr std::string_view kHostEnvUnsetSuffix = "_UNSET";

// Restored from their saved host values, in this order.
inline constexpr std::array<std::string_view, 4> kRestoredEnvNames = {
    "XDG_CACHE_HOME", "GDK_BACKEND", "WEBKIT_DISABLE_DMABUF_RENDERER", "MESA_SHADER_CACHE_DIR"};

// Set by the image's launcher; never passed to a child.
inline constexpr std::array<std::string_view, 7> kLauncherEnvNames = {
    "APPDIR", "APPIMAGE", "ARGV0", "OWD", "QUIBOS_HOME", "QUIBOS_LAUNCHER", "QUIBOS_ALLOW_ROOT"};

// Saves the host's value of `name` before the program changes it. The first
// save wins: when either saved form already exists nothing changes. Calls
// setenv, so it must run in start-up before any other thread exists.
void remember_host_env(std::string_view name);

// A copy of the process environment (the first entry of a repeated name wins).
EnvMap process_environment();

// The host's environment rebuilt from a process environment: saved values
// restored (the unset marker winning), GDK_BACKEND dropped under an
// application folder when nothing was saved, the launcher variables and every
// QUIBOS_HOST_ variable removed, and the application folder's pieces removed
// from every value that holds them (a variable left empty is removed).
EnvMap host_environment(const EnvMap& process_env);
// The same over the current process environment; built afresh at every call.
EnvMap host_environment();

// HOME of the process environment when it is set and not empty.
std::optional<std::filesystem::path> home_dir();

// A regular file (links followed) with at least one execute bit set; any
// error gives false.
bool is_executable(const std::filesystem::path& path);

// A name holding "/" is a path, found when it is executable. Any other name is
// looked up in the absolute folders of the PATH of `env` in order; empty and
// relative entries are skipped, so nothing is ever found in the current folder.
std::optional<std::filesystem::path> find_executable(std::string_view name, const EnvMap& env);
// The same on the PATH of host_environment().
std::optional<std::filesystem::path> find_executable(std::string_view name);

// Where one standard stream of a child goes.
class Stdio {
 public:
  enum class Kind { Inherit, Null, Pipe, Fd };

  // Shared with this program (the default).
  static Stdio inherit() { return Stdio(Kind::Inherit, -1); }
  // The null device.
  static Stdio null() { return Stdio(Kind::Null, -1); }
  // A new pipe; this program keeps the other end (Child::take_stdin ...).
  static Stdio piped() { return Stdio(Kind::Pipe, -1); }
  // A descriptor this program keeps owning; the child gets a copy.
  static Stdio from_fd(int fd) { return Stdio(Kind::Fd, fd); }

  Kind kind() const { return kind_; }
  int fd() const { return fd_; }

 private:
  Stdio(Kind kind, int fd) : kind_(kind), fd_(fd) {}
  Kind kind_;
  int fd_;
};

// How a child ended: the raw wait status.
struct ExitStatus {
  int raw = 0;

  // The exit code when the child exited normally.
  std::optional<int> code() const;
  // The signal that ended the child.
  std::optional<int> signal() const;
  bool success() const { return code() == 0; }
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// A started child. Dropping it closes this program's pipe ends; it neither
// waits for nor stops the child (use wait, or hand it to a thread that does).
class Child {
 public:
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  pid_t id() const { return pid_; }
  UniqueFd take_stdin() { return std::move(stdin_); }
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }

  // Closes this program's end of a piped standard input, then waits for the
  // end; later calls give the same status again.
  Result<ExitStatus> wait();
  // The status when the child has ended, nothing while it runs.
  Result<std::optional<ExitStatus>> try_wait();
  // Sends a signal to the child unless it has already been waited for.
  Result<void> kill(int signal);

 private:
  friend class Command;
  Child(pid_t pid, UniqueFd in, UniqueFd out, UniqueFd err);

  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
  UniqueFd stdin_, stdout_, stderr_;
};

// A child process not yet started: program, arguments, environment, working
// folder, standard streams, process group. The program is started by its
// absolute path: a relative path is taken from this program's working folder,
// a bare name is looked up (like find_executable) on the PATH of the child's
// environment. Every descriptor of this program other than the three
// standard streams stays closed in the child, and the child starts with no
// blocked signals and every signal at its default action.
class Command {
 public:
  explicit Command(std::string program);

  Command& arg(std::string value);
  Command& args(const std::vector<std::string>& values);

  // Without any of these calls the child inherits this program's environment.
  Command& env_clear();
  Command& envs(const EnvMap& vars);
  Command& env(std::string name, std::string value);
  Command& env_remove(const std::string& name);

  // Without a working folder the child starts in this program's.
  Command& current_dir(std::filesystem::path folder);

  // Each stream is shared with this program unless set. A descriptor given
  // with Stdio::from_fd should lie above 2 or be the same stream.
  Command& set_stdin(Stdio stdio);
  Command& set_stdout(Stdio stdio);
  Command& set_stderr(Stdio stdio);

  // Puts the child in a process group of its own (group id = its process id).
  Command& new_process_group();
  // Makes the child the leader of a new session; with a terminal, its
  // standard streams are that terminal (opened by path in the child), which
  // becomes the session's controlling terminal. A new session is also a new
  // process group.
  Command& new_session();
  Command& terminal(std::filesystem::path tty_path);

  const std::string& program() const { return program_; }
  const std::vector<std::string>& arguments() const { return args_; }
  // The child's environment: this program's when none was given.
  EnvMap environment() const;
  const std::optional<std::filesystem::path>& working_dir() const { return cwd_; }

  // Starts the child; fails with the Io error of the system's failure (a bare
  // name not found on the search path is ENOENT).
  Result<Child> spawn() const;

 private:
  std::string program_;
  std::vector<std::string> args_;
  std::optional<EnvMap> env_;
  std::optional<std::filesystem::path> cwd_;
  Stdio stdin_stdio_ = Stdio::inherit();
  Stdio stdout_stdio_ = Stdio::inherit();
  Stdio stderr_stdio_ = Stdio::inherit();
  bool new_group_ = false;
  bool new_session_ = false;
  std::optional<std::filesystem::path> tty_;
};

// A Command for `program` with exactly the environment of host_environment()
// and the home folder (when known) as working folder.
Command host_command(std::string program);
// host_command of "/bin/sh"; callers add "-c", the script and its arguments.
Command shell_command();

}  // namespace quib
