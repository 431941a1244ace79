#include "terminal/session.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "base/logging.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "base/version.hpp"
#include "files/paths.hpp"

namespace quib {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kReadBufferBytes = 65536;
constexpr auto kFlowWaitSlice = std::chrono::milliseconds(500);
constexpr auto kExitGrace = std::chrono::milliseconds(400);
// How long the reader waits for output before it looks at the closed flag
// again, so a closed session's reader lets go of the terminal even while a
// child that ignores the hang-up keeps it open.
constexpr int kReadWaitMs = 250;

void name_thread(const std::string& name) {
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

// What one turn of the reader got: the bytes now in its buffer, and whether
// the output ended (end of file or a read error) after them.
struct ReadOutcome {
  std::size_t bytes = 0;
  bool ended = false;
};

// Reads what the terminal holds now, up to the buffer's size. A flood
// arrives a few kilobytes per read; gathering the reads that are ready at
// once into one event spares a channel message, a main-thread wake-up and
// a delivery item for each of them. The descriptor is non-blocking, so a
// read with nothing left answers EAGAIN instead of waiting.
ReadOutcome read_available(int fd, std::string& buffer) {
  ReadOutcome got;
  while (got.bytes < buffer.size()) {
    const ssize_t n = ::read(fd, buffer.data() + got.bytes, buffer.size() - got.bytes);
    if (n > 0) {
      got.bytes += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    got.ended = true;
    break;
  }
  return got;
}

// Sends `piece` as text, with the bytes of a character cut at the end of
// the previous piece (`carry`) before it and those cut at its own end kept
// for the next one.
void send_output(std::string_view piece, std::string& carry, OutputFlow& flow,
                 const TerminalEventSink& sink) {
  if (!carry.empty()) {
    carry.append(piece);
    piece = carry;
  }
  std::size_t unfinished = 0;
  std::string text = lossy_utf8_piece(piece, unfinished);
  carry = std::string(piece.substr(piece.size() - unfinished));
  if (text.empty()) return;
  {
    std::lock_guard lock(flow.mutex);
    flow.unacked += text.size();
  }
  (*sink)(TerminalEvent::output(std::move(text)));
}

// The body of "term-{id}-read": output as text events, paced by the page's
// acknowledgements.
void terminal_reader(UniqueFd reader, std::shared_ptr<OutputFlow> flow, TerminalEventSink sink,
                     std::shared_ptr<ReaderDone> done) {
  std::string buffer(kReadBufferBytes, '\0');
  std::string carry;
  // Non-blocking for read_available (the writer's descriptor, whose file
  // status this one shares, already is).
  if (const int flags = ::fcntl(reader.get(), F_GETFL); flags >= 0)
    (void)::fcntl(reader.get(), F_SETFL, flags | O_NONBLOCK);
  while (true) {
    bool closed;
    {
      std::unique_lock lock(flow->mutex);
      if (flow->must_pause()) {
        while (!flow->closed.load()) {
          flow->wake.wait_for(lock, kFlowWaitSlice);
          if (flow->may_resume()) break;
        }
      }
      closed = flow->closed.load();
    }
    if (closed) {
      carry.clear();
      break;
    }
    pollfd ready{reader.get(), POLLIN, 0};
    const int polled = ::poll(&ready, 1, kReadWaitMs);
    if (polled == 0 || (polled < 0 && errno == EINTR)) continue;
    const ReadOutcome got = read_available(reader.get(), buffer);
    if (got.bytes > 0) send_output(std::string_view(buffer.data(), got.bytes), carry, *flow, sink);
    if (got.ended) {
      // The end of the output (a read error ends it too).
      if (!carry.empty() && !flow->closed.load())
        (*sink)(TerminalEvent::output(std::string(kReplacementCharacter)));
      break;
    }
  }
  reader.reset();
  {
    std::lock_guard lock(done->mutex);
    done->done = true;
  }
  done->wake.notify_all();
}

// The host's description of a signal, or "Signal {n}".
std::string signal_text(int sig) {
  if (const char* text = ::sigdescr_np(sig)) return text;
  return fmt::format("Signal {}", sig);
}

// The body of "term-{id}-wait": reaps the child (and only it), then reports
// its end after the reader's last output, waiting at most the grace time.
void terminal_exit_waiter(std::shared_ptr<TerminalChild> child, std::shared_ptr<ReaderDone> done,
                          TerminalEventSink sink) {
  // Seen ended first without reaping, so that close_terminal, which signals
  // under the same lock, never signals a process id already given back.
  siginfo_t info{};
  int rc;
  while ((rc = ::waitid(P_PID, static_cast<id_t>(child->pid), &info, WEXITED | WNOWAIT)) < 0 &&
         errno == EINTR) {
  }
  std::optional<ExitStatus> status;
  {
    std::lock_guard lock(child->mutex);
    child->exited = true;
    child->ended.store(true);
    if (rc == 0) {
      if (auto reaped = wait_for_child(child->pid)) status = *reaped;
    }
  }
  {
    std::unique_lock lock(done->mutex);
    done->wake.wait_for(lock, kExitGrace, [&] { return done->done; });
  }
  std::optional<int> code;
  std::optional<std::string> signal;
  if (status) {
    code = status->code();
    if (auto sig = status->signal()) signal = signal_text(*sig);
  }
  (*sink)(TerminalEvent::exit(code, std::move(signal)));
}

bool blocked_name(std::string_view name) {
  for (std::string_view blocked : kBlockedEnvNames)
    if (name == blocked) return true;
  for (std::string_view prefix : kBlockedEnvPrefixes)
    if (name.starts_with(prefix)) return true;
  return false;
}

std::optional<std::string> login_shell() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (1u << 20))
    buffer.resize(buffer.size() * 2);
  if (!found || !found->pw_shell) return std::nullopt;
  return std::string(found->pw_shell);
}

bool is_folder(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The working folder: the request's when it is an absolute existing folder,
// else the home folder, else USERPROFILE, else "/".
std::string working_folder(const std::optional<std::string>& wanted) {
  if (wanted && wanted->starts_with('/') && is_folder(*wanted)) return *wanted;
  if (auto home = home_dir()) return home->native();
  if (const char* profile = std::getenv("USERPROFILE")) return profile;
  return "/";
}

// The history file of the shell in `dir`, which is made (0700: typed
// commands are nobody else's business) when missing; none for another
// shell or when the folder can't be made.
std::optional<std::string> history_file(const std::string& shell, const fs::path& dir) {
  const std::string name = title_from_path(shell);
  const char* file = name == "bash" ? "bash_history" : name == "zsh" ? "zsh_history" : nullptr;
  if (!file) return std::nullopt;
  std::error_code ec;
  fs::create_directories(dir.parent_path(), ec);
  if (ec) return std::nullopt;
  if (::mkdir(dir.c_str(), 0700) != 0 && !(errno == EEXIST && is_folder(dir.native()))) return std::nullopt;
  return (dir / file).native();
}

// Starts a thread running `body`; the Io error when it can't.
template <class F>
Result<void> start_thread(F body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    return fail(CoreError::io_errno(e.code().value()));
  }
  return {};
}

}  // namespace

nlohmann::ordered_json to_json(const TerminalInfo& info) {
  using json = nlohmann::ordered_json;
  json out;
  out["id"] = info.id;
  out["pid"] = info.pid ? json(*info.pid) : json(nullptr);
  out["title"] = info.title;
  out["shell"] = info.shell;
  out["cwd"] = info.cwd;
  out["startedAt"] = info.started_at;
  out["historyFile"] = info.history_file ? json(*info.history_file) : json(nullptr);
  return out;
}

std::uint16_t clamp_cells(std::uint16_t n) {
  return n < 2 ? 2 : n > 1000 ? 1000 : n;
}

std::string title_from_path(std::string_view path) {
  if (std::optional<std::string_view> name = last_name(path)) return lossy_utf8(*name);
  return lossy_utf8(path);
}

std::string choose_shell(const EnvMap& host_env) {
  if (auto it = host_env.find("SHELL"); it != host_env.end()) {
    const std::string& shell = it->second;
    if (!shell.empty() && is_valid_utf8(shell) && shell.starts_with('/') && is_executable(shell))
      return shell;
  }
  if (auto shell = login_shell(); shell && is_valid_utf8(*shell) && is_executable(*shell)) return *shell;
  for (const char* candidate : {"/bin/bash", "/usr/bin/bash", "/bin/sh"})
    if (is_executable(candidate)) return candidate;
  return "/bin/sh";
}

EnvMap terminal_environment(const EnvMap& host_env, const std::string& shell,
                            const std::optional<std::string>& history_file) {
  EnvMap env;
  for (const auto& [name, value] : host_env)
    if (!blocked_name(name)) env.emplace(name, value);
  env["TERM"] = "xterm-256color";
  env["COLORTERM"] = "truecolor";
  env["TERM_PROGRAM"] = "QuibOS";
  env["TERM_PROGRAM_VERSION"] = std::string(kVersion);
  env["SHELL"] = shell;
  if (history_file) {
    env["HISTFILE"] = *history_file;
    if (title_from_path(shell) == "bash") {
      std::string prompt = "history -a";
      if (auto it = host_env.find("PROMPT_COMMAND"); it != host_env.end()) {
        const std::string& old = it->second;
        if (is_valid_utf8(old) && !trim_white_space(old).empty())
          prompt = old.find("history -a") != std::string::npos ? old : "history -a; " + old;
      }
      env["PROMPT_COMMAND"] = prompt;
    }
  }
  return env;
}

Result<TerminalInfo> open_terminal(TerminalRegistry& terminals, const TerminalRequest& request,
                                   TerminalEventSink sink) {
  // 1. A slot among the open sessions, held until the session is registered.
  std::optional<TerminalRegistry::Slot> slot = terminals.reserve();
  if (!slot) return fail(CoreError::plain(fmt::format(terminal_text::kTooMany, kMaxTerminals)));

  // 2. The terminal.
  auto pty = Pty::open(clamp_cells(request.rows), clamp_cells(request.cols));
  if (!pty)
    return fail(CoreError::unavailable(fmt::format(terminal_text::kNoDevice, pty.error().io_error().text())));

  // 3.-7. Shell, working folder, program, history, environment.
  const EnvMap host_env = host_environment();
  const std::string shell = choose_shell(host_env);
  const std::string cwd = working_folder(request.cwd);
  std::optional<std::string> history;
  if (request.history_dir) history = history_file(shell, *request.history_dir);
  const EnvMap env = terminal_environment(host_env, shell, history);

  PtyProgram program;
  std::string title;
  if (request.command && !request.command->empty()) {
    const std::string& word = request.command->front();
    program.argv = *request.command;
    title = request.title ? *request.title : title_from_path(word);
    if (word.find('/') != std::string::npos) {
      program.path = word;
    } else if (auto found = find_executable(word, env)) {
      program.path = *found;
    }
  } else {
    program.argv = {shell};
    program.path = shell;
    title = title_from_path(shell);
  }
  program.env = env;
  program.cwd = cwd;

  // 8. Start.
  Result<pid_t> started =
      program.path.empty() ? Result<pid_t>(fail(CoreError::io_errno(ENOENT))) : pty->start(program);
  if (!started)
    return fail(CoreError::not_found(
        fmt::format(terminal_text::kCannotStart, title, started.error().io_error().text())));
  const pid_t pid = *started;
  // From here a failure ends the child again.
  auto abandon = [pid](CoreError error) -> Result<TerminalInfo> {
    (void)::kill(pid, SIGKILL);
    (void)wait_for_child(pid);
    return fail(std::move(error));
  };

  // 9. Handles.
  auto reader = pty->clone();
  if (!reader)
    return abandon(
        CoreError::unavailable(fmt::format(terminal_text::kNoReader, reader.error().io_error().text())));
  auto writer_fd = pty->clone();
  if (!writer_fd)
    return abandon(
        CoreError::unavailable(fmt::format(terminal_text::kNoWriter, writer_fd.error().io_error().text())));

  // 10. Identity.
  auto session = std::make_shared<OpenTerminal>();
  session->id = terminals.next_id();
  session->title = title;
  session->shell = shell;
  session->cwd = cwd;
  session->history_file = history;
  session->pid = static_cast<std::uint32_t>(pid);
  session->started_at = unix_now();
  session->flow = std::make_shared<OutputFlow>();
  session->child = std::make_shared<TerminalChild>();
  session->child->pid = pid;
  session->writer = std::make_shared<TerminalWriter>(session->id, std::move(*writer_fd));
  session->primary.emplace(std::move(*pty));

  // 11. Threads.
  auto done = std::make_shared<ReaderDone>();
  const std::uint32_t id = session->id;
  if (auto ok = start_thread([id, reader = std::move(*reader), flow = session->flow, sink, done]() mutable {
        name_thread(fmt::format("term-{}-read", id));
        terminal_reader(std::move(reader), std::move(flow), std::move(sink), std::move(done));
      });
      !ok)
    return abandon(ok.error());
  if (auto ok = start_thread([id, child = session->child, done, sink]() mutable {
        name_thread(fmt::format("term-{}-wait", id));
        terminal_exit_waiter(std::move(child), std::move(done), std::move(sink));
      });
      !ok) {
    session->flow->closed.store(true);
    session->flow->wake.notify_all();
    return abandon(ok.error());
  }

  // 12. Register.
  TerminalInfo info{session->id,  session->pid,        session->title,       session->shell,
                    session->cwd, session->started_at, session->history_file};
  terminals.insert(std::move(*slot), std::move(session));
  log::info(kTerminalLogTarget, terminal_text::kStarted, info.id, info.title, fmt::format("Some({})", pid));
  return info;
}

}  // namespace quib
