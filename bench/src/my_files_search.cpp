// Times search_my_files over a tree of 45,000 entries (450 folders of 99
// files, in three levels) whose query matches a few names, against
// `find <tree> -iname '*<query>*'` of the same tree, A B then B A, after one
// unmeasured run of each warms the tree's metadata; prints the medians and
// the ratio ours/reference last.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_files.hpp"
#include "chat/my_files_tools.hpp"

namespace {

using quib::bench::Clock;

double time_search(const std::filesystem::path& tree, const nlohmann::json& input) {
  const auto start = Clock::now();
  const auto outcome = quib::execute_my_files_tool(tree, "search_my_files", input);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!outcome) {
    std::fprintf(stderr, "search_my_files: %s\n", outcome.error().c_str());
    return -1;
  }
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s WORK_FOLDER [FOLDERS] [ROUNDS]\n", argv[0]);
    return 2;
  }
  namespace fs = std::filesystem;
  const fs::path work = fs::absolute(argv[1]);
  const int folders = argc > 2 ? std::atoi(argv[2]) : 450;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 10;
  const fs::path tree = work / "My files";
  fs::remove_all(work);
  // Folders nest three deep (Projects/Year/Folder), each with files of mixed
  // case and kinds; one folder in 90 holds a "Quarterly" report.
  const char* extensions[] = {".txt", ".PNG", ".pdf", ".tar.gz", ".md", ""};
  for (int d = 0; d < folders; ++d) {
    const fs::path folder = tree / ("Projects " + std::to_string(d % 5)) /
                            ("Year " + std::to_string(d % 15)) / ("Folder_" + std::to_string(d));
    fs::create_directories(folder);
    for (int i = 0; i < 99; ++i) {
      std::string name = (i % 3 ? "Document " : "IMG_") + std::to_string(d * 100 + i) + extensions[i % 6];
      if (i == 7 && d % 90 == 0) name = "Quarterly Report " + std::to_string(d) + ".pdf";
      const int fd = ::open((folder / name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd < 0) return 1;
      ::close(fd);
    }
  }
  const nlohmann::json input{{"query", "quarterly"}};
  const std::string pattern = "*quarterly*";

  time_search(tree, input);
  quib::bench::time_program({"find", tree.string(), "-iname", pattern});
  std::printf("entries=%d rounds=%d\n", folders * 100, rounds);
  const bool done = quib::bench::compare(
      rounds, "find", [&] { return time_search(tree, input); },
      [&] {
        return quib::bench::time_program({"find", tree.string(), "-iname", pattern});
      });
  fs::remove_all(work);
  std::error_code ec;
  fs::remove(work.parent_path(), ec);  // only when nothing else is in it
  return done ? 0 : 1;
}
