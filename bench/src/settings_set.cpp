// Times settings_set of distinct keys through one quib-cmd session, each
// reply read before the next line is sent, against the sqlite3 shell making
// the same upserts, each its own transaction, with the same engine settings,
// each answer read before the next statement is sent. Both start and warm up
// before the clock runs, both write to a fresh database in the same
// disk-backed folder, A B then B A; prints the medians and the ratio
// ours/reference last.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "store/db.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr long kTmpfsMagic = 0x01021994;

// The engine settings of open_database, in the shell's words.
constexpr const char* kShellSettings =
    ".dbconfig defensive on\n"
    "PRAGMA trusted_schema = OFF;\n"
    "PRAGMA busy_timeout = 5000;\n"
    "PRAGMA journal_mode = TRUNCATE;\n"
    "PRAGMA synchronous = FULL; PRAGMA foreign_keys = ON; PRAGMA temp_store = MEMORY;\n";

std::string key(int i) {
  return "bench.key" + std::to_string(i);
}

// A child with its standard input and output on pipes, standard error kept.
class Child {
 public:
  static std::optional<Child> start(const std::vector<std::string>& argv,
                                    const std::vector<std::string>& env) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return std::nullopt;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
      ::close(in[1]);
      ::close(out[0]);
      return std::nullopt;
    }
    return Child(pid, in[1], out[0]);
  }

  Child(Child&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)),
        in_(std::exchange(other.in_, -1)),
        out_(std::exchange(other.out_, -1)),
        buffer_(std::move(other.buffer_)) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  Child& operator=(Child&&) = delete;
  ~Child() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool send(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(in_, text.data() + done, text.size() - done);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // The next line of the child's output, without its line feed.
  std::optional<std::string> line() {
    for (;;) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string text = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return text;
      }
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Closes its input and waits for it; true when it exited with status 0.
  bool finish() {
    ::close(std::exchange(in_, -1));
    int status = 0;
    ::waitpid(std::exchange(pid_, -1), &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  Child(pid_t pid, int in, int out) : pid_(pid), in_(in), out_(out) {}
  pid_t pid_;
  int in_;
  int out_;
  std::string buffer_;
};

void remove_database(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  fs::remove(path.string() + "-journal", ec);
}

double run_ours(const std::string& quib_cmd, const fs::path& root, int count) {
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directories(root);
  auto child = Child::start({quib_cmd}, {"QUIBOS_HOME=" + root.string()});
  if (!child) {
    std::fprintf(stderr, "cannot start %s\n", quib_cmd.c_str());
    return -1;
  }
  // The session is open once the first reply is in.
  if (!child->send("settings_get_all {}\n") || !child->line()) {
    std::fprintf(stderr, "quib-cmd did not answer\n");
    return -1;
  }
  ::sync();
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    const std::string line =
        "settings_set {\"key\":\"" + key(i) + "\",\"value\":" + std::to_string(i) + "}\n";
    const auto reply = child->send(line) ? child->line() : std::nullopt;
    if (reply != "{\"ok\":null}") {
      std::fprintf(stderr, "settings_set: %s\n", reply ? reply->c_str() : "no reply");
      return -1;
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!child->finish()) {
    std::fprintf(stderr, "quib-cmd failed\n");
    return -1;
  }
  return seconds;
}

double run_reference(const fs::path& path, int count) {
  remove_database(path);
  if (auto db = quib::open_db(path); !db) {
    std::fprintf(stderr, "open_db: %s\n", db.error().display().c_str());
    return -1;
  }
  auto child = Child::start({"sqlite3", "-bail", path.string()}, {});
  if (!child) {
    std::fprintf(stderr, "cannot start sqlite3\n");
    return -1;
  }
  if (!child->send(std::string(kShellSettings) + "SELECT 'ready';\n")) return -1;
  for (auto line = child->line(); line != "ready"; line = child->line()) {
    if (!line) {
      std::fprintf(stderr, "sqlite3 did not answer\n");
      return -1;
    }
  }
  ::sync();
  const auto now = std::to_string(quib::unix_now());
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    const std::string statement = "INSERT INTO settings (key, value, updated_at) VALUES ('" + key(i) +
                                  "', '" + std::to_string(i) + "', " + now +
                                  ") ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = "
                                  "excluded.updated_at;\nSELECT 1;\n";
    const auto answer = child->send(statement) ? child->line() : std::nullopt;
    if (answer != "1") {
      std::fprintf(stderr, "sqlite3: %s\n", answer ? answer->c_str() : "no answer");
      return -1;
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!child->finish()) {
    std::fprintf(stderr, "sqlite3 failed\n");
    return -1;
  }
  return seconds;
}

// The benchmark's files, and the folders it made for them, removed however
// it ends.
class WorkFolder {
 public:
  explicit WorkFolder(fs::path folder) : folder_(std::move(folder)) {
    for (fs::path p = folder_; !p.empty() && !fs::exists(p); p = p.parent_path()) {
      made_.push_back(p);
      if (p == p.parent_path()) break;
    }
    fs::create_directories(folder_);
  }
  ~WorkFolder() {
    std::error_code ec;
    fs::remove_all(root(), ec);
    remove_database(reference());
    // Deepest first; a folder that holds anything else stays.
    for (const fs::path& p : made_) fs::remove(p, ec);
  }
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;

  const fs::path& folder() const { return folder_; }
  fs::path root() const { return folder_ / "root"; }
  fs::path reference() const { return folder_ / "reference.db"; }

 private:
  fs::path folder_;
  std::vector<fs::path> made_;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s QUIB_CMD WORK_FOLDER [WRITES] [ROUNDS]\n", argv[0]);
    return 2;
  }
  const std::string quib_cmd = fs::absolute(argv[1]).string();
  const int count = argc > 3 ? std::atoi(argv[3]) : 200;
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 4;
  const WorkFolder work{fs::absolute(argv[2])};
  struct statfs fs_info {};
  if (::statfs(work.folder().c_str(), &fs_info) != 0 || static_cast<long>(fs_info.f_type) == kTmpfsMagic) {
    std::fprintf(stderr, "%s is not on a disk: give BENCH_DIR a disk-backed folder\n", work.folder().c_str());
    return 1;
  }

  std::vector<double> a, b;
  for (int round = 0; round < rounds; ++round) {
    // A B, then B A: neither side always runs first.
    double ta = 0, tb = 0;
    if (round % 2 == 0) {
      ta = run_ours(quib_cmd, work.root(), count);
      tb = run_reference(work.reference(), count);
    } else {
      tb = run_reference(work.reference(), count);
      ta = run_ours(quib_cmd, work.root(), count);
    }
    if (ta < 0 || tb < 0) return 1;
    std::printf("round %d: ours %.3f s, sqlite3 %.3f s\n", round + 1, ta, tb);
    std::fflush(stdout);
    a.push_back(ta);
    b.push_back(tb);
  }

  const double ma = median(a), mb = median(b);
  std::printf("writes=%d rounds=%d\n", count, rounds);
  std::printf("ours_median=%.3f s (%.1f us per write)\n", ma, ma / count * 1e6);
  std::printf("sqlite3_median=%.3f s (%.1f us per write)\n", mb, mb / count * 1e6);
  std::printf("ratio=%.3f\n", ma / mb);
  return 0;
}
