// Times files_list of a folder of 20,000 files through the command harness,
// the reply's JSON text included (the session is started before any timing),
// against `ls -la` of the same folder to /dev/null, A B then B A, and prints
// the medians and the ratio ours/reference last.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_files.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s WORK_FOLDER [FILES] [ROUNDS]\n", argv[0]);
    return 2;
  }
  namespace fs = std::filesystem;
  const fs::path work = fs::absolute(argv[1]);
  const int count = argc > 2 ? std::atoi(argv[2]) : 20000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 10;
  const fs::path folder = work / "folder";
  fs::remove_all(work);
  fs::create_directories(folder);
  // Names of mixed case and kinds, as a download folder has.
  const char* extensions[] = {".txt", ".PNG", ".pdf", ".tar.gz", ".c", ""};
  for (int i = 0; i < count; ++i) {
    const std::string name = (i % 3 ? "File " : "photo_") + std::to_string(i) + extensions[i % 6];
    const int fd = ::open((folder / name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, "data", 4) != 4) return 1;
    ::close(fd);
  }

  bool done = false;
  {
    quib::bench::BenchSession session;
    if (!session.harness) return 1;
    const std::string args = R"({"path":")" + folder.string() + R"(","showHidden":false})";
    // One unmeasured call each: the MIME database is built by the first.
    quib::bench::time_call(*session.harness, "files_list", args);
    quib::bench::time_program({"ls", "-la", folder.string()});
    std::printf("files=%d rounds=%d\n", count, rounds);
    done = quib::bench::compare(
        rounds, "ls", [&] { return quib::bench::time_call(*session.harness, "files_list", args); },
        [&] {
          return quib::bench::time_program({"ls", "-la", folder.string()});
        });
  }
  fs::remove_all(work);
  std::error_code ec;
  fs::remove(work.parent_path(), ec);  // only when nothing else is in it
  return done ? 0 : 1;
}
