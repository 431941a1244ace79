/*
 * Runs one shell command and drains its two pipes from a single polling loop, which also watches
 * for the shell's exit, a stop request and the time limit. Each pipe has a Drain that decodes the
 * bytes as they arrive, keeps only the beginning and counts the rest. When the loop ends with
 * anything still running or open, the process group is killed and the pipes are read once more.
 * Both drains must be finished before their text goes into the report.
 */
#include "computer/run_command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <optional>

#include "base/utf8.hpp"
#include "host/child_env.hpp"

namespace quib {
namespace {

// One output pipe: the decoded text up to a little past the cut, and the
// decoded length of the whole stream.
class Drain {
 public:
  explicit Drain(UniqueFd fd) : fd_(std::move(fd)) {
    // Non-blocking mode lets read_available empty the pipe and return; a blocking read would hang
    // the loop once the pipe ran dry.
    if (fd_) ::fcntl(fd_.get(), F_SETFL, ::fcntl(fd_.get(), F_GETFL) | O_NONBLOCK);
  }
  int fd() const { return fd_ ? fd_.get() : -1; }
  bool open() const { return static_cast<bool>(fd_); }

  // Reads what the pipe holds now; closes it at its end or on an error.
  void read_available() {
    char buffer[65536];
    while (fd_) {
      const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) {
        finish();
        return;
      }
      add(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
  }
  // Closes the pipe and decodes bytes still held back, since no later read can complete them. A
  // second call adds nothing.
  void finish() {
    fd_ = UniqueFd();
    if (unfinished_.empty()) return;
    const std::string tail = lossy_utf8(unfinished_);
    unfinished_.clear();
    keep(tail);
  }
  // The kept text (at most the cut plus one character) and the total length.
  const std::string& kept() const { return kept_; }
  std::size_t total() const { return total_; }

 private:
  void add(std::string_view bytes) {
    std::string piece = unfinished_;
    piece.append(bytes);
    // The last `left` bytes wait in unfinished_ and are put before the next read, so a character
    // split between two reads is decoded whole.
    std::size_t left = 0;
    std::string text = lossy_utf8_piece(piece, left);
    unfinished_ = piece.substr(piece.size() - left);
    keep(text);
  }
  void keep(std::string_view text) {
    total_ += text.size();
    // The 4 extra bytes, the longest UTF-8 character, let stream_text look at the byte just after
    // the cut.
    const std::size_t room = kCommandKeptBytes + 4;
    if (kept_.size() < room) kept_.append(text.substr(0, room - kept_.size()));
  }

  UniqueFd fd_;
  std::string unfinished_;
  std::string kept_;
  std::size_t total_ = 0;
};

// Strips the end only: "  a\n" becomes "  a", so the indentation of the first line survives.
std::string_view trim_end(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return {};
  return text.substr(0, static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
}

std::string stream_text(const Drain& drain) {
  std::string_view kept = drain.kept();
  if (drain.total() <= kCommandKeptBytes) return std::string(trim_end(kept));
  // Steps back to the start of a character. If a three-byte one begins at 11,999, the cut moves
  // from 12,000 to 11,999, and a total of 12,500 reports 501 more bytes.
  std::size_t cut = kCommandKeptBytes;
  while (cut > 0 && (static_cast<unsigned char>(kept[cut]) & 0xC0) == 0x80) --cut;
  std::string text(kept.substr(0, cut));
  text += fmt::format("\n… ({} more bytes)", drain.total() - cut);
  return std::string(trim_end(text));
}

}  // namespace

Result<std::string> run_shell_command(std::string_view command, const std::atomic<bool>* stop,
                                      const SteadyNow& now) {
  Command shell = shell_command();
  shell.arg("-c").arg(std::string(command));
  shell.set_stdin(Stdio::null()).set_stdout(Stdio::piped()).set_stderr(Stdio::piped()).new_process_group();
  auto started = shell.spawn();
  if (!started)
    return fail(CoreError::plain(fmt::format("couldn't start the shell: {}", started.error().display())));
  Child& child = *started;
  const pid_t group = child.id();
  Drain out(child.take_stdout()), err(child.take_stderr());
  const auto start = now();
  std::optional<ExitStatus> status;
  bool timed_out = false, stopped = false;
  for (;;) {
    if (!status) {
      auto ended = child.try_wait();
      if (!ended) return fail(ended.error());
      status = *ended;
    }
    if (status && !out.open() && !err.open()) break;
    if (stop && stop->load()) {
      stopped = true;
      break;
    }
    if (now() - start >= kCommandTimeLimit) {
      // If the shell has already exited and only a background child holds the pipes, the report
      // still gives the shell's own exit status.
      timed_out = !status;
      break;
    }
    pollfd fds[2] = {{out.fd(), POLLIN, 0}, {err.fd(), POLLIN, 0}};
    // The 50 ms wait bounds how late an exit, a stop or the time limit is noticed. poll ignores
    // the -1 of a closed pipe.
    const int ready = ::poll(fds, 2, 50);
    if (ready > 0) {
      out.read_available();
      err.read_available();
    }
  }
  if (!status || out.open() || err.open()) {
    ::kill(-group, SIGKILL);
    if (!status) {
      auto ended = child.wait();
      if (!ended) return fail(ended.error());
      status = *ended;
    }
    // What the killed group wrote last is still in the pipes.
    out.read_available();
    err.read_available();
  }
  out.finish();
  err.finish();
  // The timeout is tested first because a shell killed for it also ends by a signal.
  std::string line;
  if (timed_out)
    line = "Stopped after 60 seconds (timeout).";
  else if (stopped || status->signal())
    line = "Ended by a signal.";
  else
    line = fmt::format("Exit code {}.", status->code().value_or(0));
  return fmt::format("{}\n--- output ---\n{}\n--- errors ---\n{}", line, stream_text(out), stream_text(err));
}

}  // namespace quib
