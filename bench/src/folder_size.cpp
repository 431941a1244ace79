// Times files_folder_size of a tree of 200,000 entries (200 folders of 999
// files) through the command harness against `du -sb` of the same folder,
// A B then B A, and prints the medians and the ratio ours/reference last.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_files.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s WORK_FOLDER [FOLDERS] [ROUNDS]\n", argv[0]);
    return 2;
  }
  namespace fs = std::filesystem;
  const fs::path work = fs::absolute(argv[1]);
  const int folders = argc > 2 ? std::atoi(argv[2]) : 200;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 6;
  const fs::path tree = work / "tree";
  fs::remove_all(work);
  for (int d = 0; d < folders; ++d) {
    const fs::path folder = tree / ("folder-" + std::to_string(d));
    fs::create_directories(folder);
    for (int i = 0; i < 999; ++i) {
      const int fd =
          ::open((folder / ("f" + std::to_string(i))).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd < 0 || ::write(fd, "x", static_cast<std::size_t>(i % 2)) < 0) return 1;
      ::close(fd);
    }
  }

  bool done = false;
  {
    quib::bench::BenchSession session;
    if (!session.harness) return 1;
    const std::string args = R"({"path":")" + tree.string() + R"("})";
    // One unmeasured run each, so both find the tree's metadata in memory.
    quib::bench::time_call(*session.harness, "files_folder_size", args);
    quib::bench::time_program({"du", "-sb", tree.string()});
    std::printf("entries=%d rounds=%d\n", folders * 1000, rounds);
    done = quib::bench::compare(
        rounds, "du", [&] { return quib::bench::time_call(*session.harness, "files_folder_size", args); },
        [&] {
          return quib::bench::time_program({"du", "-sb", tree.string()});
        });
  }
  fs::remove_all(work);
  std::error_code ec;
  fs::remove(work.parent_path(), ec);  // only when nothing else is in it
  return done ? 0 : 1;
}
