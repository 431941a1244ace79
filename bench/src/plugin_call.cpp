// Times the plugin host API's storage through one quib-cmd session: 2,000
// storage.set calls of 100-byte values, then 2,000 storage.get calls, each
// reply read before the next line is sent; against a small reference
// program (this one, started with --reference) that runs the same statements
// of the storage, the same upserts and selects one at a time, each its own
// transaction, through SQLite with the same engine settings, and also
// answers each line before it reads the next. Both start and warm up before
// the clock runs and keep a fresh database in the same disk-backed folder;
// their calls go in turns, A B then B A. Prints the medians of the rounds'
// totals, set_ratio= and get_ratio=, then ratio= (the larger) last.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "bench_session.hpp"
#include "store/db.hpp"

namespace {

namespace fs = std::filesystem;
using quib::bench::Child;
using quib::bench::kTmpfsMagic;
using quib::bench::remove_database;
using quib::bench::timed_exchange;
using quib::bench::WorkFolder;
using Clock = std::chrono::steady_clock;

constexpr const char* kPluginId = "bench-store";
// A JSON string of exactly 100 bytes with its quotes.
const std::string kValue = "\"" + std::string(98, 'v') + "\"";

std::string key(int i) {
  return "key" + std::to_string(i);
}

// --- The reference ---------------------------------------------------------

// The engine settings of open_database.
constexpr const char* kSettings =
    "PRAGMA trusted_schema = OFF; PRAGMA busy_timeout = 5000; PRAGMA journal_mode = TRUNCATE;"
    "PRAGMA synchronous = FULL; PRAGMA foreign_keys = ON; PRAGMA temp_store = MEMORY;";

// Reads lines "set KEY VALUE" and "get KEY" and answers each with one line:
// "true", or the stored value. The statements are those of the plugin
// storage: the sum of the plugin's other values and the upsert for a set,
// the select for a get.
int run_reference(const char* path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK)
    return 1;
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  if (sqlite3_exec(db, kSettings, nullptr, nullptr, nullptr) != SQLITE_OK) return 1;
  sqlite3_stmt *sum = nullptr, *upsert = nullptr, *select = nullptr;
  if (sqlite3_prepare_v2(
          db,
          "SELECT COALESCE(SUM(LENGTH(value)), 0) FROM plugin_storage WHERE plugin_id = ?1 AND "
          "key <> ?2",
          -1, &sum, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(
          db,
          "INSERT INTO plugin_storage(plugin_id, key, value, updated_at) VALUES (?1, ?2, ?3, ?4) "
          "ON CONFLICT(plugin_id, key) DO UPDATE SET value = excluded.value, updated_at = "
          "excluded.updated_at",
          -1, &upsert, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db, "SELECT value FROM plugin_storage WHERE plugin_id = ?1 AND key = ?2", -1,
                         &select, nullptr) != SQLITE_OK)
    return 1;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::string answer;
    if (line.rfind("set ", 0) == 0) {
      const std::size_t space = line.find(' ', 4);
      const std::string k = line.substr(4, space - 4), v = line.substr(space + 1);
      sqlite3_bind_text(sum, 1, kPluginId, -1, SQLITE_STATIC);
      sqlite3_bind_text(sum, 2, k.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(sum) != SQLITE_ROW) return 1;
      const sqlite3_int64 others = sqlite3_column_int64(sum, 0);
      sqlite3_reset(sum);
      if (others + static_cast<sqlite3_int64>(v.size()) > 16777216) return 1;
      sqlite3_bind_text(upsert, 1, kPluginId, -1, SQLITE_STATIC);
      sqlite3_bind_text(upsert, 2, k.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(upsert, 3, v.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(upsert, 4, quib::unix_now());
      if (sqlite3_step(upsert) != SQLITE_DONE) return 1;
      sqlite3_reset(upsert);
      answer = "true";
    } else if (line.rfind("get ", 0) == 0) {
      const std::string k = line.substr(4);
      sqlite3_bind_text(select, 1, kPluginId, -1, SQLITE_STATIC);
      sqlite3_bind_text(select, 2, k.c_str(), -1, SQLITE_TRANSIENT);
      const int rc = sqlite3_step(select);
      answer = rc == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(select, 0)) : "null";
      sqlite3_reset(select);
    } else {
      answer = "ready";
    }
    answer += '\n';
    if (::write(1, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) return 1;
  }
  sqlite3_finalize(sum);
  sqlite3_finalize(upsert);
  sqlite3_finalize(select);
  sqlite3_close(db);
  return 0;
}

// --- The run ---------------------------------------------------------------

// Our side: a quib-cmd session on a fresh root holding one plugin granted
// storage, its first reply in.
std::optional<Child> start_ours(const std::string& quib_cmd, const fs::path& root) {
  std::error_code ec;
  fs::remove_all(root, ec);
  const fs::path plugin = root / "plugins" / kPluginId;
  fs::create_directories(plugin);
  {
    FILE* f = std::fopen((plugin / "manifest.json").c_str(), "w");
    if (!f) return std::nullopt;
    std::fprintf(
        f,
        R"({"manifestVersion": 1, "id": "%s", "name": "Bench", "version": "1", "permissions": ["storage"]})",
        kPluginId);
    std::fclose(f);
  }
  auto child = Child::start({quib_cmd}, {"QUIBOS_HOME=" + root.string()});
  if (!child) {
    std::fprintf(stderr, "cannot start %s\n", quib_cmd.c_str());
    return std::nullopt;
  }
  const std::string grant = std::string("plugin_set_permissions {\"id\":\"") + kPluginId +
                            "\",\"granted\":[\"storage\"],\"enabled\":true}\n";
  const auto answer = child->send(grant) ? child->line() : std::nullopt;
  if (!answer || answer->rfind("{\"ok\":", 0) != 0) {
    std::fprintf(stderr, "quib-cmd did not grant storage: %s\n", answer ? answer->c_str() : "no answer");
    return std::nullopt;
  }
  return child;
}

// The reference on a fresh database of the same schema, its first answer in.
std::optional<Child> start_reference(const std::string& self, const fs::path& path) {
  remove_database(path);
  if (auto db = quib::open_db(path); !db) {
    std::fprintf(stderr, "open_db: %s\n", db.error().display().c_str());
    return std::nullopt;
  }
  auto child = Child::start({self, "--reference", path.string()}, {});
  if (!child || !child->send("hello\n") || child->line() != "ready") {
    std::fprintf(stderr, "the reference did not answer\n");
    return std::nullopt;
  }
  return child;
}

struct RoundTimes {
  double ours_set = -1, reference_set = -1, ours_get = -1, reference_get = -1;
};

std::string call_line(const std::string& method, const std::string& params) {
  return std::string("plugin_call {\"id\":\"") + kPluginId + "\",\"method\":\"" + method +
         "\",\"params\":" + params + "}\n";
}

// One kind of call, `count` times on both sides in turns, the first of each
// pair alternating; the totals of both, or -1.
std::pair<double, double> timed_calls(Child& ours, Child& theirs, int count, bool set) {
  double a = 0, b = 0;
  for (int i = 0; i < count; ++i) {
    const std::string k = key(i);
    const std::string ours_line =
        set ? call_line("storage.set", "{\"key\":\"" + k + "\",\"value\":" + kValue + "}")
            : call_line("storage.get", "{\"key\":\"" + k + "\"}");
    const std::string ours_answer = set ? "{\"ok\":true}" : "{\"ok\":" + kValue + "}";
    const std::string reference_line = set ? "set " + k + " " + kValue + "\n" : "get " + k + "\n";
    const std::string reference_answer = set ? "true" : kValue;
    double ta = 0, tb = 0;
    if (i % 2 == 0) {
      ta = timed_exchange(ours, ours_line, ours_answer);
      tb = timed_exchange(theirs, reference_line, reference_answer);
    } else {
      tb = timed_exchange(theirs, reference_line, reference_answer);
      ta = timed_exchange(ours, ours_line, ours_answer);
    }
    if (ta < 0 || tb < 0) return {-1, -1};
    a += ta;
    b += tb;
  }
  return {a, b};
}

RoundTimes run_round(const std::string& self, const std::string& quib_cmd, const fs::path& root,
                     const fs::path& reference, int count) {
  RoundTimes times;
  auto ours = start_ours(quib_cmd, root);
  auto theirs = start_reference(self, reference);
  if (!ours || !theirs) return times;
  // Nothing left over from setting up is written back while the calls run.
  ::sync();
  const auto [set_a, set_b] = timed_calls(*ours, *theirs, count, true);
  if (set_a < 0) return times;
  const auto [get_a, get_b] = timed_calls(*ours, *theirs, count, false);
  if (get_a < 0) return times;
  if (!ours->finish()) {
    std::fprintf(stderr, "quib-cmd failed\n");
    return times;
  }
  if (!theirs->finish()) {
    std::fprintf(stderr, "the reference failed\n");
    return times;
  }
  return {set_a, set_b, get_a, get_b};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--reference") == 0) return run_reference(argv[2]);
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s QUIB_CMD WORK_FOLDER [CALLS] [ROUNDS]\n", argv[0]);
    return 2;
  }
  const std::string quib_cmd = fs::absolute(argv[1]).string();
  const int count = argc > 3 ? std::atoi(argv[3]) : 2000;
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 3;
  const WorkFolder work{fs::absolute(argv[2])};
  struct statfs fs_info {};
  if (::statfs(work.folder().c_str(), &fs_info) != 0 || static_cast<long>(fs_info.f_type) == kTmpfsMagic) {
    std::fprintf(stderr, "%s is not on a disk: give BENCH_DIR a disk-backed folder\n", work.folder().c_str());
    return 1;
  }
  const std::string own = fs::read_symlink("/proc/self/exe").string();

  std::vector<double> set_a, set_b, get_a, get_b;
  for (int round = 0; round < rounds; ++round) {
    const RoundTimes t = run_round(own, quib_cmd, work.root(), work.reference(), count);
    if (t.ours_set < 0 || t.reference_set < 0 || t.ours_get < 0 || t.reference_get < 0) return 1;
    std::printf("round %d: set ours %.3f s, reference %.3f s; get ours %.3f s, reference %.3f s\n", round + 1,
                t.ours_set, t.reference_set, t.ours_get, t.reference_get);
    std::fflush(stdout);
    set_a.push_back(t.ours_set);
    set_b.push_back(t.reference_set);
    get_a.push_back(t.ours_get);
    get_b.push_back(t.reference_get);
  }
  const double sa = median(set_a), sb = median(set_b), ga = median(get_a), gb = median(get_b);
  std::printf("calls=%d rounds=%d value_bytes=%zu\n", count, rounds, kValue.size());
  std::printf("set: ours_median=%.3f s (%.1f us per call), reference_median=%.3f s (%.1f us per call)\n", sa,
              sa / count * 1e6, sb, sb / count * 1e6);
  std::printf("get: ours_median=%.3f s (%.1f us per call), reference_median=%.3f s (%.1f us per call)\n", ga,
              ga / count * 1e6, gb, gb / count * 1e6);
  std::printf("set_ratio=%.3f\n", sa / sb);
  std::printf("get_ratio=%.3f\n", ga / gb);
  std::printf("ratio=%.3f\n", std::max(sa / sb, ga / gb));
  return 0;
}
