// Times plugin_review of a ZIP package of 2,000 entries holding 50 MB of text
// (a manifest, a page, a folder and 1,997 files in it, deflated) through the command harness
// against `unzip -q -d` of the same package into a fresh folder beside the
// staging folders, A B then B A, and prints the medians and the ratio
// ours/reference last. Each review is discarded and each unzipped folder
// removed outside the timing; everything lives in the session's own
// temporary root and goes with it.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "base/layout.hpp"
#include "bench_files.hpp"
#include "raw_zip.hpp"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 6;

  quib::bench::BenchSession session;
  if (!session.harness) return 1;
  const quib::Layout layout(session.root.root);
  const fs::path package = layout.files() / "package.zip";

  // Words drawn at random, so that deflate works about as hard as on real
  // text; 1,997 files of 26,200 bytes fill the 50 MB.
  std::mt19937 random(51);
  const std::vector<std::string> words = {"plugin", "review ", "staging", "folder", "manifest", "quick",
                                          "notes ", "text",    "tools ",  "focus",  "timer",    "linux\n"};
  std::vector<quib::test::RawEntry> entries;
  entries.push_back({.name = "manifest.json",
                     .data = R"({"manifestVersion": 1, "id": "bench", "name": "Bench", "version": "1.0.0",
                               "panels": [{"id": "main", "title": "Bench", "entry": "index.html"}]})",
                     .deflate = true});
  entries.push_back({.name = "index.html", .data = "<p>bench</p>", .deflate = true});
  entries.push_back({.name = "files/", .data = ""});
  for (int i = 0; i < 1997; ++i) {
    std::string data;
    while (data.size() < 26200) data += words[random() % words.size()];
    data.resize(26200);
    entries.push_back(
        {.name = "files/" + std::to_string(i) + ".txt", .data = std::move(data), .deflate = true});
  }
  quib::test::write_raw_zip(package, entries);
  std::printf("package: %zu entries, %ju bytes\n", entries.size(),
              static_cast<std::uintmax_t>(fs::file_size(package)));

  const std::string args = nlohmann::json{{"path", package.string()}}.dump();
  const fs::path unzipped = layout.cache_tmp() / "unzip";
  const auto ours = [&] {
    const auto start = quib::bench::Clock::now();
    const auto result = session.harness->call("plugin_review", args);
    const double seconds = std::chrono::duration<double>(quib::bench::Clock::now() - start).count();
    if (!result.reply.ok) {
      std::fprintf(stderr, "plugin_review: %s\n", result.reply.text.c_str());
      return -1.0;
    }
    const std::string token = nlohmann::json::parse(result.reply.text)["token"];
    session.harness->call("plugin_discard", nlohmann::json{{"token", token}}.dump());
    return seconds;
  };
  const auto unzip = [&] {
    const double seconds =
        quib::bench::time_program({"unzip", "-q", "-d", unzipped.string(), package.string()});
    std::error_code ec;
    fs::remove_all(unzipped, ec);
    return seconds;
  };
  // One unmeasured run each, so both find the package in memory.
  if (ours() < 0 || unzip() < 0) return 1;
  std::printf("rounds=%d\n", rounds);
  return quib::bench::compare(rounds, "unzip", ours, unzip) ? 0 : 1;
}
