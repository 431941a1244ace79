// Times settings_set of distinct keys through one quib-cmd session, each
// reply read before the next line is sent, against the sqlite3 shell making
// the same upserts, each its own transaction, with the same engine settings,
// each answer read before the next statement is sent. Both start and warm up
// before the clock runs and write to a fresh database in the same
// disk-backed folder; their writes go in turns, A B then B A, so that both
// meet the same state of a shared disk. Prints the medians of the rounds'
// totals and the ratio ours/reference last.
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
#include "bench_compare.hpp"
#include "bench_session.hpp"
#include "store/db.hpp"

namespace {

namespace fs = std::filesystem;
using quib::bench::Child;
using quib::bench::Clock;
using quib::bench::kTmpfsMagic;
using quib::bench::remove_database;
using quib::bench::timed_exchange;
using quib::bench::WorkFolder;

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

// Our side: a quib-cmd session on a fresh root, its first reply in.
std::optional<Child> start_ours(const std::string& quib_cmd, const fs::path& root) {
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directories(root);
  auto child = Child::start({quib_cmd}, {"QUIBOS_HOME=" + root.string()});
  if (!child) {
    std::fprintf(stderr, "cannot start %s\n", quib_cmd.c_str());
    return std::nullopt;
  }
  // The session is open once the first reply is in.
  if (!child->send("settings_get_all {}\n") || !child->line()) {
    std::fprintf(stderr, "quib-cmd did not answer\n");
    return std::nullopt;
  }
  return child;
}

// The reference: the sqlite3 shell on a fresh database of the same schema,
// with the same engine settings, its first answer in.
std::optional<Child> start_reference(const fs::path& path) {
  remove_database(path);
  if (auto db = quib::open_db(path); !db) {
    std::fprintf(stderr, "open_db: %s\n", db.error().display().c_str());
    return std::nullopt;
  }
  auto child = Child::start({"sqlite3", "-bail", path.string()}, {});
  if (!child) {
    std::fprintf(stderr, "cannot start sqlite3\n");
    return std::nullopt;
  }
  if (!child->send(std::string(kShellSettings) + "SELECT 'ready';\n")) return std::nullopt;
  for (auto line = child->line(); line != "ready"; line = child->line()) {
    if (!line) {
      std::fprintf(stderr, "sqlite3 did not answer\n");
      return std::nullopt;
    }
  }
  return child;
}

struct RoundTimes {
  double ours = -1;
  double reference = -1;
};

// One round: both sides started and warmed up, then their writes taken in
// turns, each side's write i next to the other's, the first of each pair
// alternating, so that both meet the same state of the disk.
RoundTimes run_round(const std::string& quib_cmd, const fs::path& root, const fs::path& reference,
                     int count) {
  RoundTimes times;
  auto ours = start_ours(quib_cmd, root);
  auto theirs = start_reference(reference);
  if (!ours || !theirs) return times;
  // Nothing left over from setting up is written back while the writes run.
  ::sync();
  const std::string now = std::to_string(quib::unix_now());
  double a = 0, b = 0;
  for (int i = 0; i < count; ++i) {
    const std::string ours_line =
        "settings_set {\"key\":\"" + key(i) + "\",\"value\":" + std::to_string(i) + "}\n";
    const std::string reference_line =
        "INSERT INTO settings (key, value, updated_at) VALUES ('" + key(i) + "', '" + std::to_string(i) +
        "', " + now +
        ") ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = "
        "excluded.updated_at;\nSELECT 1;\n";
    double ta = 0, tb = 0;
    if (i % 2 == 0) {
      ta = timed_exchange(*ours, ours_line, "{\"ok\":null}");
      tb = timed_exchange(*theirs, reference_line, "1");
    } else {
      tb = timed_exchange(*theirs, reference_line, "1");
      ta = timed_exchange(*ours, ours_line, "{\"ok\":null}");
    }
    if (ta < 0 || tb < 0) return times;
    a += ta;
    b += tb;
  }
  if (!ours->finish()) {
    std::fprintf(stderr, "quib-cmd failed\n");
    return times;
  }
  if (!theirs->finish()) {
    std::fprintf(stderr, "sqlite3 failed\n");
    return times;
  }
  times.ours = a;
  times.reference = b;
  return times;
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
    const RoundTimes t = run_round(quib_cmd, work.root(), work.reference(), count);
    if (t.ours < 0 || t.reference < 0) return 1;
    std::printf("round %d: ours %.3f s, sqlite3 %.3f s\n", round + 1, t.ours, t.reference);
    std::fflush(stdout);
    a.push_back(t.ours);
    b.push_back(t.reference);
  }

  const double ma = quib::bench::median_of(a), mb = quib::bench::median_of(b);
  std::printf("writes=%d rounds=%d\n", count, rounds);
  std::printf("ours_median=%.3f s (%.1f us per write)\n", ma, ma / count * 1e6);
  std::printf("sqlite3_median=%.3f s (%.1f us per write)\n", mb, mb / count * 1e6);
  std::printf("ratio=%.3f\n", ma / mb);
  return 0;
}
