// Times `cat` of a file of text lines through terminal_spawn, its output
// coming back as channel events that the harness acknowledges one by one
// (terminal_ack), against `cat` of the same file on a bare pseudo-terminal
// whose output this program reads to nowhere, A B then B A; prints the MB/s
// of both, the medians and the ratio ours/reference last.
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "bench_files.hpp"
#include "scoped_env.hpp"

namespace {

namespace fs = std::filesystem;
using quib::bench::Clock;

// A file of numbered lines of 80 bytes, `megabytes` long.
bool write_lines(const fs::path& file, long megabytes) {
  std::FILE* out = std::fopen(file.c_str(), "w");
  if (!out) return false;
  const long total = megabytes * 1000 * 1000;
  std::string line(80, ' ');
  const std::string_view words = "the quick brown fox jumps over the lazy dog, again and again...";
  line.replace(11, words.size(), words);
  line[79] = '\n';
  for (long written = 0, n = 0; written < total; written += 80, ++n) {
    const std::string number = std::to_string(n);
    line.replace(0, 10, std::string(10, ' '));
    line.replace(0, number.size(), number);
    if (std::fwrite(line.data(), 1, 80, out) != 80) return false;
  }
  return std::fclose(out) == 0;
}

// The terminal side: every data event acknowledged as it arrives, the exit
// event noted.
struct Events {
  std::mutex mutex;
  std::condition_variable ended;
  bool exited = false;
  std::uint64_t bytes = 0;
  std::atomic<std::uint32_t> terminal{0};
  quib::test::CommandHarness* harness = nullptr;

  void on_event(std::string_view event) {
    if (event.starts_with(R"({"type":"exit")")) {
      std::lock_guard lock(mutex);
      exited = true;
      ended.notify_all();
      return;
    }
    const auto at = event.rfind(R"("bytes":)");
    if (at == std::string_view::npos) return;
    const std::uint64_t n = std::strtoull(event.data() + at + 8, nullptr, 10);
    {
      std::lock_guard lock(mutex);
      bytes += n;
    }
    harness->start("terminal_ack", quibos::Payload::json(R"({"id":)" + std::to_string(terminal.load()) +
                                                         R"(,"bytes":)" + std::to_string(n) + "}"));
  }
};

double ours(quib::test::CommandHarness& harness, Events& events, const fs::path& file) {
  {
    std::lock_guard lock(events.mutex);
    events.exited = false;
    events.bytes = 0;
  }
  const auto spawned =
      harness.call("terminal_spawn", R"({"cols":80,"rows":24,"cwd":null,"appId":null,"file":null,)"
                                     R"("onEvent":{"__channel__":1}})");
  if (!spawned.reply.ok) {
    std::fprintf(stderr, "terminal_spawn: %s\n", spawned.reply.text.c_str());
    return -1;
  }
  const std::uint32_t id = events.terminal.fetch_add(1) + 1;
  const auto start = Clock::now();
  const auto written =
      harness.call("terminal_write", R"({"id":)" + std::to_string(id) + R"(,"data":"exec cat )" +
                                         file.string() + R"(\n","binary":false})");
  if (!written.reply.ok) return -1;
  std::unique_lock lock(events.mutex);
  events.ended.wait(lock, [&] { return events.exited; });
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  lock.unlock();
  (void)harness.call("terminal_close", R"({"id":)" + std::to_string(id) + "}");
  return seconds;
}

// cat on a bare pseudo-terminal of the same size, read 64 KiB at a time.
double reference(const fs::path& file) {
  int primary = -1, secondary = -1;
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 80;
  if (::openpty(&primary, &secondary, nullptr, nullptr, &size) != 0) return -1;
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    ::ioctl(secondary, TIOCSCTTY, 0);
    ::dup2(secondary, 0);
    ::dup2(secondary, 1);
    ::dup2(secondary, 2);
    ::close(primary);
    ::close(secondary);
    ::execl("/bin/cat", "cat", file.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(secondary);
  static char buffer[65536];
  while (::read(primary, buffer, sizeof buffer) > 0) {
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(primary);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s WORK_FOLDER [MEGABYTES] [ROUNDS]\n", argv[0]);
    return 2;
  }
  const fs::path work = fs::absolute(argv[1]);
  const long megabytes = argc > 2 ? std::atol(argv[2]) : 100;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  fs::remove_all(work);
  fs::create_directories(work / "home");
  const fs::path file = work / "lines.txt";
  if (!write_lines(file, megabytes)) return 1;

  bool done = false;
  {
    // A plain shell with no start-up files, so the measured part is cat.
    quib::test::ScopedEnv shell("SHELL", std::string("/bin/sh"));
    quib::test::ScopedEnv home("HOME", (work / "home").string());
    quib::test::SessionRoot root;
    auto runtime = root.start();
    if (!runtime) {
      std::fprintf(stderr, "session: %s\n", runtime.error().display().c_str());
      return 1;
    }
    Events events;
    quib::test::CommandHarness::Options options;
    options.state = quibos::AppState::with_runtime(std::shared_ptr<quib::Runtime>(std::move(*runtime)));
    options.root = root.root;
    options.on_event = [&](std::string_view event) { events.on_event(event); };
    quib::test::CommandHarness harness(std::move(options));
    events.harness = &harness;

    // One unmeasured run each.
    ours(harness, events, file);
    reference(file);
    std::printf("megabytes=%ld rounds=%d\n", megabytes, rounds);
    std::vector<double> ours_times, reference_times;
    done = quib::bench::compare(
        rounds, "bare_pty",
        [&] {
          const double t = ours(harness, events, file);
          if (t > 0) ours_times.push_back(t);
          return t;
        },
        [&] {
          const double t = reference(file);
          if (t > 0) reference_times.push_back(t);
          return t;
        });
    if (done) {
      const double mb = static_cast<double>(megabytes);
      std::printf("ours_mb_per_s=%.1f\nbare_pty_mb_per_s=%.1f\n", mb / quib::bench::median_of(ours_times),
                  mb / quib::bench::median_of(reference_times));
      // The ratio stays the last line.
      std::printf("ratio=%.3f\n",
                  quib::bench::median_of(ours_times) / quib::bench::median_of(reference_times));
    }
    harness.end_session();
  }
  fs::remove_all(work);
  std::error_code ec;
  fs::remove(work.parent_path(), ec);  // only when nothing else is in it
  return done ? 0 : 1;
}
