// Times files_delete of a tree of 100,000 files (100 folders of 1,000)
// through the command harness, its flush included, against `rm -rf` of the
// same tree followed by `sync -f` of its folder, A B then B A. Each run
// deletes a fresh tree made outside the timed span. Prints the medians and
// the ratio ours/reference last.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_files.hpp"

namespace {

namespace fs = std::filesystem;

bool make_tree(const fs::path& tree, int folders) {
  for (int d = 0; d < folders; ++d) {
    const fs::path folder = tree / ("folder-" + std::to_string(d));
    fs::create_directories(folder);
    for (int i = 0; i < 1000; ++i) {
      const int fd =
          ::open((folder / ("f" + std::to_string(i))).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd < 0 || ::write(fd, "x", static_cast<std::size_t>(i % 2)) < 0) return false;
      ::close(fd);
    }
  }
  // Both start from a written-out tree.
  return quib::bench::time_program({"sync", "-f", tree.string()}) >= 0;
}

// Seconds of one files_delete to its reply, without the harness's limit of a
// minute (a slow disk takes longer); negative when it failed.
double time_delete(quib::test::CommandHarness& harness, const std::string& args) {
  const auto start = quib::bench::Clock::now();
  const auto result = harness.start("files_delete", quibos::Payload::json(args)).wait(std::nullopt);
  const double seconds = std::chrono::duration<double>(quib::bench::Clock::now() - start).count();
  if (!result.reply.ok || result.reply.text != R"({"deleted":1,"failures":[]})") {
    std::fprintf(stderr, "files_delete: %s\n", result.reply.text.c_str());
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
  const fs::path work = fs::absolute(argv[1]);
  const int folders = argc > 2 ? std::atoi(argv[2]) : 100;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 4;
  const fs::path tree = work / "tree";
  fs::remove_all(work);
  fs::create_directories(work);
  const std::string args = R"({"paths":[")" + tree.string() + R"("]})";

  bool done = false;
  {
    quib::bench::BenchSession session;
    if (!session.harness) return 1;
    std::printf("files=%d rounds=%d\n", folders * 1000, rounds);
    done = quib::bench::compare(
        rounds, "rm+sync",
        [&] { return make_tree(tree, folders) ? time_delete(*session.harness, args) : -1; },
        [&] {
          if (!make_tree(tree, folders)) return -1.0;
          const double removed = quib::bench::time_program({"rm", "-rf", tree.string()});
          const double synced = quib::bench::time_program({"sync", "-f", work.string()});
          return removed < 0 || synced < 0 ? -1.0 : removed + synced;
        });
  }
  fs::remove_all(work);
  std::error_code ec;
  fs::remove(work.parent_path(), ec);  // only when nothing else is in it
  return done ? 0 : 1;
}
