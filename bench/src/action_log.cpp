// Times 20,000 activity-log writes, each its own commit as in use, against the
// sqlite3 shell making the same single-row inserts with the same engine
// settings on the same kind of file, A B then B A, and prints the medians and the
// ratio ours/reference last.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_compare.hpp"
#include "store/activity.hpp"
#include "store/db.hpp"

namespace {

namespace fs = std::filesystem;
using quib::bench::Clock;

// The engine settings of open_database, in the shell's words.
constexpr const char* kShellSettings =
    ".dbconfig defensive on\n"
    "PRAGMA trusted_schema = OFF;\n"
    "PRAGMA busy_timeout = 5000;\n"
    "PRAGMA journal_mode = TRUNCATE;\n"
    "PRAGMA synchronous = FULL; PRAGMA foreign_keys = ON; PRAGMA temp_store = MEMORY;\n";

std::string detail(int i) {
  return "notes-" + std::to_string(i) + ".txt";
}

void remove_database(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  fs::remove(path.string() + "-journal", ec);
}

// A new, migrated database, closed again.
bool fresh_database(const fs::path& path) {
  remove_database(path);
  auto db = quib::open_db(path);
  if (!db) std::fprintf(stderr, "open_db: %s\n", db.error().display().c_str());
  // Nothing left over from setting up (the script, removed files) is written
  // back while a run is timed.
  ::sync();
  return db.has_value();
}

double run_ours(const fs::path& path, int count) {
  if (!fresh_database(path)) return -1;
  auto db = std::move(quib::open_db(path).value());
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    if (auto done = quib::log_action(*db, "user", "file.delete", detail(i), "ok"); !done) {
      std::fprintf(stderr, "log_action: %s\n", done.error().display().c_str());
      return -1;
    }
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double run_reference(const fs::path& path, const fs::path& script) {
  if (!fresh_database(path)) return -1;
  return quib::bench::time_program({"sqlite3", "-bail", path.string()}, script.string());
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
    remove_database(ours());
    remove_database(reference());
    std::error_code ec;
    fs::remove(script(), ec);
    // Deepest first; a folder that holds anything else stays.
    for (const fs::path& p : made_) fs::remove(p, ec);
  }
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;

  fs::path ours() const { return folder_ / "ours.db"; }
  fs::path reference() const { return folder_ / "reference.db"; }
  fs::path script() const { return folder_ / "reference.sql"; }

 private:
  fs::path folder_;
  std::vector<fs::path> made_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s WORK_FOLDER [WRITES] [ROUNDS]\n", argv[0]);
    return 2;
  }
  const int count = argc > 2 ? std::atoi(argv[2]) : 20000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 2;
  const WorkFolder work{fs::path(argv[1])};
  const fs::path ours = work.ours();
  const fs::path reference = work.reference();
  const fs::path script = work.script();
  {
    // Each insert runs on its own, so each is its own transaction.
    std::ofstream out(script);
    out << kShellSettings;
    for (int i = 0; i < count; ++i) {
      out << "INSERT INTO action_log (ts, actor, action, detail, outcome, conversation_id, thumb) VALUES ("
          << quib::unix_now() << ", 'user', 'file.delete', '" << detail(i) << "', 'ok', NULL, NULL);\n";
    }
  }

  const auto medians = quib::bench::run_rounds(
      rounds, "sqlite3", [&] { return run_ours(ours, count); },
      [&] { return run_reference(reference, script); });
  if (!medians) return 1;
  const double ma = medians->ours, mb = medians->reference;
  std::printf("writes=%d rounds=%d\n", count, rounds);
  std::printf("ours_median=%.3f s (%.1f us per write)\n", ma, ma / count * 1e6);
  std::printf("sqlite3_median=%.3f s (%.1f us per write)\n", mb, mb / count * 1e6);
  std::printf("ratio=%.3f\n", ma / mb);
  return 0;
}
