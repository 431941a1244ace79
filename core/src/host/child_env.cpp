/*
 * Prepares the environment for programs of the host and starts them through posix_spawn.
 * remember_host_env saves a variable under a prefixed name in this process; host_environment later
 * puts the saved values back, drops the bookkeeping names and cuts out what lies in the folder
 * named by APPDIR. A Command collects arguments, environment, streams and session choices, and its
 * spawn turns them into a Child that holds the process id and this program's pipe ends. The owner
 * has to wait for the Child itself, because destroying one neither waits nor sends a signal.
 */
#include "host/child_env.hpp"

#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "base/utf8.hpp"

extern char** environ;

namespace quib {

namespace {

// The length is passed along, so the view needs no terminating zero.
bool valid_utf8(std::string_view text) {
  return g_utf8_validate_len(text.data(), text.size(), nullptr);
}

// The value of APPDIR without its trailing "/"; it counts only when it is
// valid text at least two bytes long (so "/" means no folder).
std::optional<std::string> application_folder(const EnvMap& env) {
  auto it = env.find("APPDIR");
  if (it == env.end() || !valid_utf8(it->second)) return std::nullopt;
  std::string folder = it->second;
  while (!folder.empty() && folder.back() == '/') folder.pop_back();
  if (folder.size() < 2) return std::nullopt;
  return folder;
}

// The value without the pieces that are the folder or lie inside it; nothing
// when what is left is empty.
std::optional<std::string> without_folder(std::string_view value, std::string_view folder) {
  // With the folder "/tmp/app", the value "/tmp/app/bin:/usr/bin:/tmp/apple" becomes
  // "/usr/bin:/tmp/apple": the last piece merely begins with the same letters, which is why the
  // byte after the folder must be "/".
  std::string joined;
  bool first = true;
  for (std::string_view piece : split(value, ':')) {
    bool inside = piece == folder ||
                  (piece.starts_with(folder) && piece.size() > folder.size() && piece[folder.size()] == '/');
    if (inside) continue;
    // A flag rather than a test for an empty result, so that an empty first piece that is kept
    // still gets its ":" and the value keeps its meaning.
    if (!first) joined += ':';
    joined += piece;
    first = false;
  }
  if (joined.empty()) return std::nullopt;
  return joined;
}

bool is_launcher_name(std::string_view name) {
  return std::find(kLauncherEnvNames.begin(), kLauncherEnvNames.end(), name) != kLauncherEnvNames.end();
}

// The markers for unset variables carry the same prefix, so they match here as well.
bool is_saved_host_name(std::string_view name) {
  return name.starts_with(kHostEnvPrefix) && valid_utf8(name);
}

bool contains_slash(std::string_view text) {
  return text.find('/') != std::string_view::npos;
}

// Owns one set of file actions and releases it only if its set-up succeeded. Copying is ruled out
// because two owners would destroy the same underlying storage.
class SpawnActions {
 public:
  SpawnActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnActions() {
    if (ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  bool ok_ = false;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ok_ = posix_spawnattr_init(&attributes_) == 0; }
  ~SpawnAttributes() {
    if (ok_) posix_spawnattr_destroy(&attributes_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
  bool ok_ = false;
};

// The first error of a sequence of posix_spawn set-up calls.
struct FirstError {
  // The posix_spawn set-up functions return their error number instead of setting errno, so the
  // codes are gathered here and tested once before the spawn.
  int code = 0;
  void operator()(int rc) {
    if (code == 0 && rc != 0) code = rc;
  }
};

}  // namespace

// Has to run before this program changes the variable, since it saves whatever value is current. A
// second call does nothing: either mark, the saved value or the unset marker, shows that the first
// state is already kept. It is inherited by child processes too, so a restarted program keeps the
// original values. As setenv may move the environment, no other thread should be using it
// meanwhile.
void remember_host_env(std::string_view name) {
  std::string saved = std::string(kHostEnvPrefix) + std::string(name);
  std::string unset = saved + std::string(kHostEnvUnsetSuffix);
  if (std::getenv(saved.c_str()) != nullptr || std::getenv(unset.c_str()) != nullptr) return;
  std::string variable(name);
  if (const char* value = std::getenv(variable.c_str())) {
    ::setenv(saved.c_str(), value, 1);
  } else {
    ::setenv(unset.c_str(), "1", 1);
  }
}

EnvMap process_environment() {
  EnvMap env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    // The first "=" divides the entry, so "A=b=c" gives the name "A" and the value "b=c".
    std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return env;
}

EnvMap host_environment(const EnvMap& process_env) {
  EnvMap env = process_env;
  // Read before anything is restored or erased below, because APPDIR itself may be among the names
  // that go.
  std::optional<std::string> folder = application_folder(env);

  for (std::string_view name_view : kRestoredEnvNames) {
    std::string name(name_view);
    std::string saved = std::string(kHostEnvPrefix) + name;
    // The unset marker is looked at first: the variable did not exist at the time of saving, so it
    // is removed rather than set to an empty text. A name with neither mark keeps its present
    // value, apart from GDK_BACKEND, which is dropped when an application folder is known.
    if (env.contains(saved + std::string(kHostEnvUnsetSuffix))) {
      env.erase(name);
    } else if (auto it = env.find(saved); it != env.end()) {
      env[name] = it->second;
    } else if (name == "GDK_BACKEND" && folder) {
      env.erase(name);
    }
  }

  // Runs after the loop above, which still needs the saved copies.
  std::erase_if(env, [](const auto& entry) {
    return is_saved_host_name(entry.first) || is_launcher_name(entry.first);
  });

  if (folder) {
    for (auto it = env.begin(); it != env.end();) {
      const std::string& value = it->second;
      // Values that do not mention the folder, or are not valid text, pass through byte for byte
      // and are not split at all.
      if (value.find(*folder) == std::string::npos || !valid_utf8(value)) {
        ++it;
        continue;
      }
      // A variable whose pieces all lay in the folder is erased, not left empty, as an empty value
      // can mean something different from a missing one.
      if (std::optional<std::string> cleaned = without_folder(value, *folder)) {
        it->second = std::move(*cleaned);
        ++it;
      } else {
        it = env.erase(it);
      }
    }
  }
  return env;
}

EnvMap host_environment() {
  return host_environment(process_environment());
}

std::optional<std::filesystem::path> home_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  return std::filesystem::path(home);
}

// Follows links, so a link to a program counts. Any one of the three execute bits is enough;
// whether this user may run the file shows only when it is started.
bool is_executable(const std::filesystem::path& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return false;
  return S_ISREG(info.st_mode) && (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

std::optional<std::filesystem::path> find_executable(std::string_view name, const EnvMap& env) {
  if (contains_slash(name)) {
    // A name with a slash skips the search path; a relative one is tested against this program's
    // working folder and returned unchanged.
    std::filesystem::path path(name);
    if (is_executable(path)) return path;
    return std::nullopt;
  }
  auto it = env.find("PATH");
  if (it == env.end()) return std::nullopt;
  for (std::string_view entry : split(it->second, ':')) {
    // An empty or relative entry would name the current folder (or one
    // below it): a program there is never started.
    if (!entry.starts_with('/')) continue;
    std::filesystem::path candidate = std::filesystem::path(entry) / std::filesystem::path(name);
    if (is_executable(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> find_executable(std::string_view name) {
  return find_executable(name, host_environment());
}

// Holds a value only after a normal exit; for a child ended by a signal it is empty and signal()
// has the number instead.
std::optional<int> ExitStatus::code() const {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  return std::nullopt;
}

std::optional<int> ExitStatus::signal() const {
  if (WIFSIGNALED(raw)) return WTERMSIG(raw);
  return std::nullopt;
}

Child::Child(pid_t pid, UniqueFd in, UniqueFd out, UniqueFd err)
    : pid_(pid), stdin_(std::move(in)), stdout_(std::move(out)), stderr_(std::move(err)) {}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(other.status_),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    pid_ = std::exchange(other.pid_, -1);
    status_ = other.status_;
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

Child::~Child() = default;

// Blocks until the child ends. The status is kept, because the system hands it out once; later
// calls return the stored one. A child writing to a piped output may block when the pipe is full,
// so the caller should read such output before or while waiting.
Result<ExitStatus> Child::wait() {
  if (status_) return *status_;
  if (pid_ < 0) return fail(CoreError::io_errno(ECHILD));
  // Close our end of the child's input first, so that a child reading it
  // sees its end instead of waiting forever.
  stdin_.reset();
  int raw = 0;
  while (::waitpid(pid_, &raw, 0) < 0) {
    // A signal handled by this program can interrupt the wait without the child having ended, so
    // that case just tries again.
    if (errno != EINTR) return fail(CoreError::io_errno(errno));
  }
  status_ = ExitStatus{raw};
  return *status_;
}

// Has three outcomes: an error, a success holding no status while the child still runs, and a
// success holding the status. Unlike wait, it leaves the child's input open, so it can be polled
// while input is still being written.
Result<std::optional<ExitStatus>> Child::try_wait() {
  if (status_) return status_;
  if (pid_ < 0) return fail(CoreError::io_errno(ECHILD));
  int raw = 0;
  pid_t done;
  while ((done = ::waitpid(pid_, &raw, WNOHANG)) < 0) {
    if (errno != EINTR) return fail(CoreError::io_errno(errno));
  }
  if (done == 0) return std::optional<ExitStatus>();
  status_ = ExitStatus{raw};
  return status_;
}

Result<void> Child::kill(int signal) {
  // Once the child has been reaped, its process id may belong to another process, so nothing is
  // sent and the call counts as done. Until then the id stays reserved, even if the child has
  // already ended.
  if (status_) return {};
  if (pid_ < 0) return fail(CoreError::io_errno(ESRCH));
  if (::kill(pid_, signal) != 0) return fail(CoreError::io_errno(errno));
  return {};
}

Command::Command(std::string program) : program_(std::move(program)) {}

Command& Command::arg(std::string value) {
  args_.push_back(std::move(value));
  return *this;
}

Command& Command::args(const std::vector<std::string>& values) {
  args_.insert(args_.end(), values.begin(), values.end());
  return *this;
}

// Starts from an empty environment and drops earlier changes, so it belongs before envs and env.
// Without any of these calls env_ stays unset and the child gets this process's environment as it
// is at the spawn.
Command& Command::env_clear() {
  env_ = EnvMap{};
  return *this;
}

Command& Command::envs(const EnvMap& vars) {
  // The first change takes a copy of the process environment; later changes to the process itself
  // no longer reach this command.
  if (!env_) env_ = process_environment();
  for (const auto& [name, value] : vars) (*env_)[name] = value;
  return *this;
}

Command& Command::env(std::string name, std::string value) {
  if (!env_) env_ = process_environment();
  (*env_)[std::move(name)] = std::move(value);
  return *this;
}

Command& Command::env_remove(const std::string& name) {
  if (!env_) env_ = process_environment();
  env_->erase(name);
  return *this;
}

Command& Command::current_dir(std::filesystem::path folder) {
  cwd_ = std::move(folder);
  return *this;
}

Command& Command::set_stdin(Stdio stdio) {
  stdin_stdio_ = stdio;
  return *this;
}

Command& Command::set_stdout(Stdio stdio) {
  stdout_stdio_ = stdio;
  return *this;
}

Command& Command::set_stderr(Stdio stdio) {
  stderr_stdio_ = stdio;
  return *this;
}

Command& Command::new_process_group() {
  new_group_ = true;
  return *this;
}

Command& Command::new_session() {
  new_session_ = true;
  return *this;
}

// The terminal becomes the child's input, output and error, and the three stream settings are then
// ignored. A new session is required, since a process can gain a controlling terminal only as a
// session leader without one.
Command& Command::terminal(std::filesystem::path tty_path) {
  new_session_ = true;
  tty_ = std::move(tty_path);
  return *this;
}

EnvMap Command::environment() const {
  return env_ ? *env_ : process_environment();
}

Result<Child> Command::spawn() const {
  // The program by its absolute path: a bare name is looked up on the
  // child's own search path (not this program's), a relative path is taken
  // from this program's working folder, not from the child's.
  std::string path;
  if (contains_slash(program_)) {
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(program_, error);
    if (error) return fail(CoreError::io_errno(error.value()));
    path = absolute.native();
  } else {
    std::optional<std::filesystem::path> found = find_executable(program_, environment());
    if (!found) return fail(CoreError::io_errno(ENOENT));
    path = found->native();
  }

  std::vector<std::string> env_entries;
  std::vector<char*> envp;
  if (env_) {
    env_entries.reserve(env_->size());
    // The entries are completed before their addresses are taken below; adding to the vector
    // afterwards could move the texts and leave envp pointing at freed memory.
    for (const auto& [name, value] : *env_) env_entries.push_back(name + "=" + value);
    for (auto& entry : env_entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
  }
  std::vector<std::string> argv_entries;
  argv_entries.reserve(args_.size() + 1);
  // The child sees the program name as it was given, not the path found for it.
  argv_entries.push_back(program_);
  argv_entries.insert(argv_entries.end(), args_.begin(), args_.end());
  std::vector<char*> argv;
  for (auto& entry : argv_entries) argv.push_back(entry.data());
  argv.push_back(nullptr);

  SpawnActions actions;
  SpawnAttributes attributes;
  if (!actions.ok() || !attributes.ok()) return fail(CoreError::io_errno(ENOMEM));
  FirstError check;

  // This program's ends of the pipes, and the child's ends (closed here once
  // the child holds its copies).
  UniqueFd parent_ends[3];
  // These close when spawn returns, on failure too. If this program kept the write end of an
  // output pipe, reading from that pipe would never come to an end.
  UniqueFd child_ends[3];
  const Stdio* streams[3] = {&stdin_stdio_, &stdout_stdio_, &stderr_stdio_};
  if (tty_) {
    // The session is created before the file actions run, so on Linux opening the terminal here,
    // without O_NOCTTY, also makes it the child's controlling terminal.
    check(posix_spawn_file_actions_addopen(actions.get(), 0, tty_->c_str(), O_RDWR, 0));
    check(posix_spawn_file_actions_adddup2(actions.get(), 0, 1));
    check(posix_spawn_file_actions_adddup2(actions.get(), 0, 2));
  } else {
    for (int target = 0; target < 3; ++target) {
      const Stdio& stdio = *streams[target];
      switch (stdio.kind()) {
        case Stdio::Kind::Inherit:
          break;
        case Stdio::Kind::Null:
          check(posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null",
                                                 target == 0 ? O_RDONLY : O_WRONLY, 0));
          break;
        case Stdio::Kind::Pipe: {
          auto pipe = open_pipe();
          if (!pipe) return fail(CoreError::io_errno(pipe.error()));
          // The direction is reversed for input: the child reads what this program writes, while
          // for output and error this program reads.
          if (target == 0) {
            parent_ends[target] = std::move(pipe->write);
            child_ends[target] = std::move(pipe->read);
          } else {
            parent_ends[target] = std::move(pipe->read);
            child_ends[target] = std::move(pipe->write);
          }
          check(posix_spawn_file_actions_adddup2(actions.get(), child_ends[target].get(), target));
          break;
        }
        case Stdio::Kind::Fd:
          check(posix_spawn_file_actions_adddup2(actions.get(), stdio.fd(), target));
          break;
      }
    }
  }
  // Nothing else of this program reaches the child: a descriptor left open
  // by mistake (a lock file, a terminal) would outlive the session in it.
  check(posix_spawn_file_actions_addclosefrom_np(actions.get(), 3));
  // Comes after the streams are opened, so a relative terminal path is still taken from this
  // program's working folder. The program's path is absolute and unaffected.
  if (cwd_) check(posix_spawn_file_actions_addchdir_np(actions.get(), cwd_->c_str()));

  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  // Blocked and ignored signals would otherwise survive into the new program, which might then not
  // react to a request to end. The child starts with nothing blocked and default handling.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  check(posix_spawnattr_setsigmask(attributes.get(), &none));
  check(posix_spawnattr_setsigdefault(attributes.get(), &all));
  // A session leader already leads a group of its own and may not change it, so the group setting
  // is used only without a new session.
  if (new_session_) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (new_group_) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Zero makes the child's own process id the id of its new group.
    check(posix_spawnattr_setpgroup(attributes.get(), 0));
  }
  check(posix_spawnattr_setflags(attributes.get(), flags));
  if (check.code != 0) return fail(CoreError::io_errno(check.code));

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), actions.get(), attributes.get(), argv.data(),
                         env_ ? envp.data() : environ);
  if (rc != 0) return fail(CoreError::io_errno(rc));
  // Streams that were not piped hand over an empty descriptor.
  return Child(pid, std::move(parent_ends[0]), std::move(parent_ends[1]), std::move(parent_ends[2]));
}

// The environment is computed now, not at the spawn, and replaces the inherited one entirely. The
// child starts in the home folder, or in this program's working folder when HOME is unset or
// empty.
Command host_command(std::string program) {
  Command command(std::move(program));
  command.env_clear().envs(host_environment());
  if (std::optional<std::filesystem::path> home = home_dir()) command.current_dir(*home);
  return command;
}

Command shell_command() {
  return host_command("/bin/sh");
}

}  // namespace quib
