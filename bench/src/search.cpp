// Times files_search of a tree of 200,000 files (2,000 folders of 100) for
// two words that about 300 names hold, through the command harness, against
// `find DIR -iname '*w1*' -iname '*w2*'` of the same tree, A B then B A, and
// prints the medians and the ratio ours/reference last. Both must find the
// same names, else the benchmark fails.
#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_files.hpp"

namespace {

// How many lines `find` prints for the query; -1 when it fails.
long find_count(const std::string& tree) {
  const std::string command = "find '" + tree + "' -iname '*alpha*' -iname '*omega*'";
  FILE* out = ::popen(command.c_str(), "r");
  if (!out) return -1;
  long lines = 0;
  for (int c; (c = std::fgetc(out)) != EOF;)
    if (c == '\n') ++lines;
  return ::pclose(out) == 0 ? lines : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s WORK_FOLDER [FOLDERS] [ROUNDS]\n", argv[0]);
    return 2;
  }
  namespace fs = std::filesystem;
  const fs::path work = fs::absolute(argv[1]);
  const int folders = argc > 2 ? std::atoi(argv[2]) : 2000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 6;
  const fs::path tree = work / "tree";
  fs::remove_all(work);
  // Every 667th name holds both words (in mixed case), every 97th only one.
  int made = 0;
  for (int d = 0; d < folders; ++d) {
    const fs::path folder = tree / ("project-" + std::to_string(d / 50)) / ("folder-" + std::to_string(d));
    fs::create_directories(folder);
    for (int i = 0; i < 100; ++i, ++made) {
      std::string name = "document-" + std::to_string(made) + ".txt";
      if (made % 667 == 0) {
        name = "Report-ALPHA-" + std::to_string(made) + "-Omega.pdf";
      } else if (made % 97 == 0) {
        name = "alpha-only-" + std::to_string(made) + ".txt";
      }
      const int fd = ::open((folder / name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd < 0) return 1;
      ::close(fd);
    }
  }

  bool done = false;
  {
    quib::bench::BenchSession session;
    if (!session.harness) return 1;
    const std::string args =
        nlohmann::json{{"dir", tree.string()}, {"query", "Alpha omega"}, {"showHidden", false}}.dump();
    const auto first = session.harness->call("files_search", args);
    const long ours =
        first.reply.ok ? static_cast<long>(nlohmann::json::parse(first.reply.text)["entries"].size()) : -1;
    const long reference = find_count(tree.string());
    std::printf("files=%d folders=%d found=%ld find_found=%ld rounds=%d\n", made, folders, ours, reference,
                rounds);
    if (ours < 0 || ours != reference) {
      std::fprintf(stderr, "the two found different numbers of names\n");
    } else {
      done = quib::bench::compare(
          rounds, "find", [&] { return quib::bench::time_call(*session.harness, "files_search", args); },
          [&] {
            return quib::bench::time_program(
                {"find", tree.string(), "-iname", "*alpha*", "-iname", "*omega*"});
          });
    }
  }
  fs::remove_all(work);
  std::error_code ec;
  fs::remove(work.parent_path(), ec);  // only when nothing else is in it
  return done ? 0 : 1;
}
