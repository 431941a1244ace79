// Times files_trash of 1,000 files in one call through the command harness
// against `gio trash` of the same files with GIO_USE_VFS=local, both into the
// home trash of a home of the benchmark's own (HOME is set before the
// session starts), A B then B A. The files are made again and the Trash
// emptied before each run, outside the timed span. Prints the medians and
// the ratio ours/reference last.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_files.hpp"

namespace {

namespace fs = std::filesystem;

bool make_files(const fs::path& folder, int count) {
  fs::create_directories(folder);
  for (int i = 0; i < count; ++i) {
    const int fd = ::open((folder / ("file " + std::to_string(i) + ".txt")).c_str(),
                          O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, "data", 4) != 4) return false;
    ::close(fd);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s WORK_FOLDER [FILES] [ROUNDS]\n", argv[0]);
    return 2;
  }
  const fs::path work = fs::absolute(argv[1]);
  const int count = argc > 2 ? std::atoi(argv[2]) : 1000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 10;
  const fs::path folder = work / "items";
  const fs::path home = work / "home";
  fs::remove_all(work);
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");
  ::setenv("GIO_USE_VFS", "local", 1);

  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) names.push_back((folder / ("file " + std::to_string(i) + ".txt")).string());
  std::string args = R"({"paths":[)";
  for (std::size_t i = 0; i < names.size(); ++i) args += (i ? ",\"" : "\"") + names[i] + "\"";
  args += "]}";
  std::vector<std::string> gio{"gio", "trash"};
  gio.insert(gio.end(), names.begin(), names.end());

  // Fresh files and an empty Trash, outside the timed span.
  auto prepare = [&] {
    fs::remove_all(home / ".local/share/Trash");
    return make_files(folder, count);
  };
  bool done = false;
  {
    quib::bench::BenchSession session;
    if (!session.harness) return 1;
    std::printf("files=%d rounds=%d\n", count, rounds);
    done = quib::bench::compare(
        rounds, "gio",
        [&] { return prepare() ? quib::bench::time_call(*session.harness, "files_trash", args) : -1; },
        [&] { return prepare() ? quib::bench::time_program(gio) : -1; });
  }
  fs::remove_all(work);
  std::error_code ec;
  fs::remove(work.parent_path(), ec);  // only when nothing else is in it
  return done ? 0 : 1;
}
