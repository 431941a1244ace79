// Times files_transfer copying a tree of 64 big files and many 4 KiB ones
// through the command harness, its flush included, against `cp -r` of the
// same tree followed by `sync -f` of the target's folder, A B then B A. The
// tree is made once and written out; each run copies into a fresh target,
// removed outside the timed span. Prints the medians and the ratio
// ours/reference last.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_files.hpp"

namespace {

namespace fs = std::filesystem;

bool write_bytes(const fs::path& path, const std::string& block, std::size_t count) {
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = true;
  for (std::size_t i = 0; i < count && ok; ++i) {
    ok = ::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
  }
  return ::close(fd) == 0 && ok;
}

bool make_tree(const fs::path& tree, int big_mib, int small) {
  fs::create_directories(tree / "big");
  std::string mib(1 << 20, '\0');
  for (std::size_t i = 0; i < mib.size(); ++i) mib[i] = static_cast<char>((i * 131) % 251);
  for (int i = 0; i < 64; ++i) {
    if (!write_bytes(tree / "big" / ("f" + std::to_string(i)), mib, static_cast<std::size_t>(big_mib))) {
      return false;
    }
  }
  const std::string page(4096, 'x');
  for (int i = 0; i < small; ++i) {
    const fs::path folder = tree / ("small-" + std::to_string(i / 1000));
    if (i % 1000 == 0) fs::create_directories(folder);
    if (!write_bytes(folder / ("s" + std::to_string(i)), page, 1)) return false;
  }
  return quib::bench::time_program({"sync", "-f", tree.string()}) >= 0;
}

// Seconds of one files_transfer to its reply, without the harness's limit of
// a minute; negative when it failed.
double time_transfer(quib::test::CommandHarness& harness, const std::string& args) {
  const auto start = quib::bench::Clock::now();
  const auto result = harness.start("files_transfer", quibos::Payload::json(args)).wait(std::nullopt);
  const double seconds = std::chrono::duration<double>(quib::bench::Clock::now() - start).count();
  if (!result.reply.ok ||
      result.reply.text.find(R"("done":1,"skipped":0,"failures":[])") == std::string::npos) {
    std::fprintf(stderr, "files_transfer: %s\n", result.reply.text.c_str());
    return -1;
  }
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s WORK_FOLDER [BIG_MIB] [SMALL] [ROUNDS]\n", argv[0]);
    return 2;
  }
  const fs::path work = fs::absolute(argv[1]);
  const int big_mib = argc > 2 ? std::atoi(argv[2]) : 16;
  const int small = argc > 3 ? std::atoi(argv[3]) : 20000;
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 4;
  const fs::path tree = work / "tree";
  const fs::path ours_dest = work / "ours";
  const fs::path reference_dest = work / "reference";
  fs::remove_all(work);
  fs::create_directories(ours_dest);
  fs::create_directories(reference_dest);
  const std::string args = R"({"op":"copy","sources":[")" + tree.string() + R"("],"dest":")" +
                           ours_dest.string() + R"(","policy":"skip","onEvent":{"__channel__":1}})";

  bool done = false;
  if (make_tree(tree, big_mib, small)) {
    quib::bench::BenchSession session;
    if (!session.harness) return 1;
    std::printf("big=64x%d MiB small=%d rounds=%d\n", big_mib, small, rounds);
    done = quib::bench::compare(
        rounds, "cp+sync",
        [&] {
          fs::remove_all(ours_dest / "tree");
          return time_transfer(*session.harness, args);
        },
        [&] {
          fs::remove_all(reference_dest / "tree");
          const double copied =
              quib::bench::time_program({"cp", "-r", tree.string(), reference_dest.string()});
          const double synced = quib::bench::time_program({"sync", "-f", reference_dest.string()});
          return copied < 0 || synced < 0 ? -1.0 : copied + synced;
        });
  }
  fs::remove_all(work);
  std::error_code ec;
  fs::remove(work.parent_path(), ec);  // only when nothing else is in it
  return done ? 0 : 1;
}
