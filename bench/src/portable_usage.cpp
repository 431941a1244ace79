// Times portable_usage, called in-process, against `du -sbl` over the same
// ten data folders of a portable root, each holding 40,000 entries (80
// folders, two levels deep, and 39,920 files). A B A B after one unmeasured
// run of each, so both find the metadata in memory; prints the medians and
// the ratio ours/reference last.
//
// The files are hard links of eight small files outside the root: quick to
// make and to remove, and each still an entry of its own for both walks.
// du is given -l so that it counts every link as portable_usage does,
// without its table of files already seen.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/layout.hpp"
#include "bench_files.hpp"
#include "session/portable_folders.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kTopFolders = 40;       // per data folder, each with one nested folder
constexpr int kFilesPerFolder = 499;  // in each of the 80 folders
constexpr int kSources = 8;           // link sources of 0 to 7 bytes

bool make_root(const fs::path& work, const fs::path& root) {
  for (int s = 0; s < kSources; ++s) {
    std::FILE* file = std::fopen((work / ("source-" + std::to_string(s))).c_str(), "w");
    if (!file) return false;
    std::fwrite("xxxxxxx", 1, static_cast<std::size_t>(s), file);
    std::fclose(file);
  }
  int link = 0;
  for (std::string_view name : quib::Layout::folder_names()) {
    for (int top = 0; top < kTopFolders; ++top) {
      const fs::path folder = root / name / ("folder-" + std::to_string(top));
      for (const fs::path& at : {folder, folder / "nested"}) {
        fs::create_directories(at);
        for (int i = 0; i < kFilesPerFolder; ++i, ++link)
          fs::create_hard_link(work / ("source-" + std::to_string(link % kSources)),
                               at / ("f" + std::to_string(i)));
      }
    }
  }
  return true;
}

double time_ours(const quib::Layout& layout, bool& truncated) {
  const auto start = quib::bench::Clock::now();
  const auto usage = quib::portable_usage(layout);
  const double seconds = std::chrono::duration<double>(quib::bench::Clock::now() - start).count();
  for (const auto& entry : usage) truncated = truncated || entry.truncated;
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s WORK_FOLDER [ROUNDS]\n", argv[0]);
    return 2;
  }
  const fs::path work = fs::absolute(argv[1]);
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 9;
  const fs::path root = work / "QuibOS";
  fs::remove_all(work);
  fs::create_directories(work);
  bool done = make_root(work, root);
  if (done) {
    const quib::Layout layout(root);
    std::vector<std::string> du = {"du", "-sbl"};
    for (std::string_view name : quib::Layout::folder_names()) du.push_back((root / name).string());
    bool truncated = false;
    time_ours(layout, truncated);
    quib::bench::time_program(du);
    std::printf("entries=%d per folder, 10 folders, rounds=%d\n", kTopFolders * 2 * (kFilesPerFolder + 1),
                rounds);
    std::vector<double> ours, reference;
    for (int round = 0; round < rounds && done; ++round) {
      const double a = time_ours(layout, truncated);
      const double b = quib::bench::time_program(du);
      done = b >= 0;
      std::printf("round %d: ours %.1f ms, du %.1f ms\n", round + 1, a * 1e3, b * 1e3);
      std::fflush(stdout);
      ours.push_back(a);
      reference.push_back(b);
    }
    if (truncated) {
      std::fprintf(stderr, "a folder's walk stopped at its entry limit\n");
      done = false;
    }
    if (done) {
      const double a = quib::bench::median_of(ours), b = quib::bench::median_of(reference);
      std::printf("ours_median=%.1f ms\ndu_median=%.1f ms\nratio=%.3f\n", a * 1e3, b * 1e3, a / b);
    }
  }
  fs::remove_all(work);
  std::error_code ec;
  fs::remove(work.parent_path(), ec);  // only when nothing else is in it
  return done ? 0 : 1;
}
