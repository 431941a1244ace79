// Times plugins_list over plugin folders of 2,000 files each (a manifest, a
// page and 1,998 small files) through the command harness against `du -sb`
// of the same folders, A B A B, and prints the medians and the ratio
// ours/reference last. The folders live in the session's own temporary root
// and go with it.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/layout.hpp"
#include "bench_files.hpp"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const int plugins = argc > 1 ? std::atoi(argv[1]) : 20;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 6;

  quib::bench::BenchSession session;
  if (!session.harness) return 1;
  const fs::path folder = quib::Layout(session.root.root).plugins();
  for (int p = 0; p < plugins; ++p) {
    const std::string id = "plugin-" + std::to_string(p);
    const fs::path dir = folder / id;
    fs::create_directories(dir / "assets");
    quib::test::write_file(dir / "manifest.json", R"({"manifestVersion": 1, "id": ")" + id +
                                                      R"(", "name": "Plugin )" + std::to_string(p) +
                                                      R"(", "version": "1.0.0", "permissions": ["storage"],
                                "panels": [{"id": "main", "title": "Main", "entry": "index.html"}]})");
    quib::test::write_file(dir / "index.html", "<p>plugin</p>");
    for (int i = 0; i < 1998; ++i) {
      const int fd =
          ::open((dir / "assets" / ("f" + std::to_string(i))).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd < 0 || ::write(fd, "xy", static_cast<std::size_t>(i % 3)) < 0) return 1;
      ::close(fd);
    }
  }

  const auto ours = [&] { return quib::bench::time_call(*session.harness, "plugins_list", "{}"); };
  const auto du = [&] { return quib::bench::time_program({"du", "-sb", folder.string()}); };
  // One unmeasured run each, so both find the folders' metadata in memory.
  if (ours() < 0 || du() < 0) return 1;
  std::printf("plugins=%d files=%d rounds=%d\n", plugins, plugins * 2000, rounds);
  std::vector<double> a, b;
  for (int round = 0; round < rounds; ++round) {
    const double ta = ours();
    const double tb = du();
    if (ta < 0 || tb < 0) return 1;
    std::printf("round %d: ours %.1f ms, du %.1f ms\n", round + 1, ta * 1e3, tb * 1e3);
    a.push_back(ta);
    b.push_back(tb);
  }
  const double ma = quib::bench::median_of(a), mb = quib::bench::median_of(b);
  std::printf("ours_median=%.1f ms\ndu_median=%.1f ms\n", ma * 1e3, mb * 1e3);
  std::printf("ratio=%.3f\n", ma / mb);
  return 0;
}
