/*
 * Runs a host helper program to completion and hands back its standard output, or an error telling
 * why there is none. run_program spawns the child in its own process group and polls both pipes
 * through read_some until both end, the time runs out or the stop flag is set. Only then does it
 * wait for the exit status, which decides between the collected output and the collected error
 * text.
 */
#include "computer/programs.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "base/utf8.hpp"
#include "host/child_env.hpp"

namespace quib {

namespace {

using Clock = std::chrono::steady_clock;

// One output stream of the child, kept up to the limit and drained after it.
struct Stream {
  UniqueFd fd;
  std::string data;
};

// Reads what is there; false at the stream's end or on an error.
bool read_some(Stream& stream, std::size_t limit) {
  // Once the limit is reached, bytes are still read but dropped, so the child doesn't block on a
  // full pipe. With a limit of 100, 90 bytes held and 30 read, room is 10 and 20 bytes are lost
  // without an error.
  char buffer[65536];
  const ssize_t n = ::read(stream.fd.get(), buffer, sizeof buffer);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n <= 0) return false;
  const std::size_t room = limit - std::min(limit, stream.data.size());
  stream.data.append(buffer, std::min(room, static_cast<std::size_t>(n)));
  return true;
}

// 30000 ms gives "30" and 1500 ms gives "1.5".
std::string seconds_text(std::chrono::milliseconds time) {
  return fmt::format("{:g}", static_cast<double>(time.count()) / 1000.0);
}

}  // namespace

Result<std::filesystem::path> require_program(const std::optional<std::filesystem::path>& found,
                                              std::string_view program, std::string_view purpose) {
  if (found) return *found;
  return fail(CoreError::unavailable(
      fmt::format("{} needs \u201c{}\u201d, which isn't installed on this computer", purpose, program)));
}

Result<std::string> run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                                const ProgramLimits& limits) {
  const std::string name = program.filename().string();
  Command command = host_command(program.string());
  command.args(args)
      .set_stdin(Stdio::null())
      .set_stdout(Stdio::piped())
      .set_stderr(Stdio::piped())
      .new_process_group();
  Child child = TRY(command.spawn());
  // Index 0 is standard output and index 1 standard error; the result and the failure text below
  // rely on this order.
  Stream streams[2] = {{child.take_stdout(), {}}, {child.take_stderr(), {}}};

  const Clock::time_point deadline = Clock::now() + limits.time;
  bool timed_out = false, stopped = false;
  while (streams[0].fd || streams[1].fd) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    if (limits.stop && limits.stop->load()) {
      stopped = true;
      break;
    }
    pollfd polls[2];
    nfds_t count = 0;
    Stream* polled[2] = {};
    for (Stream& stream : streams) {
      if (!stream.fd) continue;
      polls[count] = {stream.fd.get(), POLLIN, 0};
      polled[count++] = &stream;
    }
    // Short slices of at most 50 ms let a stop flag be noticed soon; without one, a slice lasts up
    // to a second or the time left.
    const int ready =
        ::poll(polls, count, static_cast<int>(std::min<long long>(left.count(), limits.stop ? 50 : 1000)));
    if (ready < 0 && errno != EINTR) return fail(CoreError::io_errno(errno));
    // A hang-up also sets revents, so the read then meets the end of the stream and the reset
    // descriptor drops out of the next poll.
    for (nfds_t i = 0; ready > 0 && i < count; ++i)
      if (polls[i].revents != 0 && !read_some(*polled[i], limits.output_bytes)) polled[i]->fd.reset();
  }
  if (timed_out || stopped) {
    // The whole group: a helper's own children must not outlive it either.
    ::kill(-child.id(), SIGKILL);
    (void)child.wait();
    if (stopped) return fail(CoreError::plain("stopped"));
    return fail(CoreError::unavailable(
        fmt::format("{} failed: timed out after {} seconds", name, seconds_text(limits.time))));
  }
  const ExitStatus status = TRY(child.wait());
  if (!status.success())
    return fail(CoreError::unavailable(
        fmt::format("{} failed: {}", name, trim_white_space(lossy_utf8(streams[1].data)))));
  return std::move(streams[0].data);
}

}  // namespace quib
