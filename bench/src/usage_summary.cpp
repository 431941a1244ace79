// Times usage_summary with its JSON over 1,000,000 usage_log rows against the
// sqlite3 shell running the same three statements on the same file with the
// same engine settings, A B then B A, and prints the medians and the ratio
// ours/reference last.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json_text.hpp"
#include "bench_compare.hpp"
#include "chat/usage_summary.hpp"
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

// The statement of usage_by_model with its parameter written in.
std::string usage_statement(std::int64_t since) {
  return "SELECT model, COUNT(*), SUM(input_tokens), SUM(output_tokens), SUM(cache_write), SUM(cache_read),\n"
         "                        SUM(cost_usd), SUM(CASE WHEN cost_usd IS NULL THEN 1 ELSE 0 END)\n"
         "                 FROM usage_log WHERE ts >= " +
         std::to_string(since) + " GROUP BY model ORDER BY SUM(cost_usd) DESC;\n";
}

bool check(const quib::Result<void>& done, const char* what) {
  if (!done) std::fprintf(stderr, "%s: %s\n", what, done.error().display().c_str());
  return done.has_value();
}

// The rows, spread over the 400 days before now across twelve models, one
// in ten without a price, in one transaction.
bool fill(const fs::path& path, int rows, std::int64_t now) {
  auto db = quib::open_db(path);
  if (!db) {
    std::fprintf(stderr, "open_db: %s\n", db.error().display().c_str());
    return false;
  }
  auto guard = (*db)->lock();
  if (!guard || !check(guard->exec("BEGIN"), "begin")) return false;
  auto row = guard->prepare(
      "INSERT INTO usage_log(ts, conversation_id, model, input_tokens, output_tokens, cache_write, "
      "cache_read, "
      "cost_usd) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  if (!row) return false;
  const std::int64_t span = 400 * 86'400;
  for (int r = 0; r < rows; ++r) {
    row->reset();
    row->bind(1, now - (static_cast<std::int64_t>(r) * 7919) % span)
        .bind(2, "c" + std::to_string(r % 500))
        .bind(3, "claude-model-" + std::to_string(r % 12))
        .bind(4, 1000 + r % 977)
        .bind(5, 200 + r % 311)
        .bind(6, r % 5 == 0 ? 4096 : 0)
        .bind(7, r % 3 == 0 ? 8192 : 0);
    if (r % 10 == 0) {
      row->bind(8, nullptr);
    } else {
      row->bind(8, 0.0001 * (r % 97));
    }
    if (!check(row->run(), "insert usage")) return false;
  }
  return check(guard->exec("COMMIT"), "commit");
}

double run_ours(const fs::path& path, std::int64_t now, std::size_t& bytes) {
  const auto start = Clock::now();
  auto db = quib::open_db(path);
  if (!db) return -1;
  auto summary = quib::usage_summary(**db, now);
  if (!summary) {
    std::fprintf(stderr, "usage_summary: %s\n", summary.error().display().c_str());
    return -1;
  }
  const std::string text = quib::dump_json(nlohmann::ordered_json(*summary));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  bytes = text.size();
  return seconds;
}

double run_reference(const fs::path& path, const fs::path& script) {
  return quib::bench::time_program({"sqlite3", "-bail", "-json", path.string()}, script.string());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s WORK_FOLDER [ROWS] [ROUNDS]\n", argv[0]);
    return 2;
  }
  const fs::path work = argv[1];
  const int rows = argc > 2 ? std::atoi(argv[2]) : 1'000'000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  const fs::path path = work / "quibos.db";
  const fs::path script = work / "reference.sql";
  // One fixed moment for both sides, so that they read the same periods.
  const std::int64_t now = quib::unix_now();
  if (!fill(path, rows, now)) return 1;
  {
    std::ofstream out(script);
    out << kShellSettings << usage_statement(quib::month_start_of(now)) << usage_statement(now - 2'592'000)
        << usage_statement(0);
  }
  // One unmeasured run each warms the file cache.
  std::size_t bytes = 0;
  if (run_ours(path, now, bytes) < 0 || run_reference(path, script) < 0) return 1;

  const auto medians = quib::bench::run_rounds(
      rounds, "sqlite3", [&] { return run_ours(path, now, bytes); },
      [&] { return run_reference(path, script); });
  if (!medians) return 1;
  const double ma = medians->ours, mb = medians->reference;
  std::printf("rows=%d rounds=%d json_bytes=%zu\n", rows, rounds, bytes);
  std::printf("usage_summary_median_s=%.4f\n", ma);
  std::printf("sqlite3_median_s=%.4f\n", mb);
  std::printf("ratio=%.3f\n", ma / mb);
  return 0;
}
