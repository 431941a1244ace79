// Wall time from exec to the page's first paint (its start-up layer drawn,
// then the next animation frame), for the real desktop start and for the
// bare reference window, alternating A B A B, twice over:
// - the first start, neither with a warm graphics shader cache (the
//   program's lasting one under the root is emptied first, the reference gets
//   a new cache folder);
// - the second start right after it, the program with the shader cache its
//   first start left under the root, the reference with its default, lasting
//   cache (the same cache folder as its first start).
// Usage: bench-startup [build folder]; the last line is ratio=<ours/reference>
// of the second start.
#include <cstdio>
#include <filesystem>

#include "bench_common.hpp"
#include "bench_runner.hpp"

int main(int argc, char** argv) {
  const auto programs = quib::bench::programs(argc, argv);
  const quib::bench::Home home;
  constexpr int kRounds = 9;
  std::vector<double> first[2], second[2];  // [0] ours, [1] reference
  for (int round = 0; round < kRounds + 1; ++round) {
    for (bool is_ours : {true, false}) {
      const std::string& program = is_ours ? programs.ours : programs.reference;
      std::error_code ignored;
      std::filesystem::remove_all(home.shader_cache(), ignored);
      const std::filesystem::path cache = home.fresh_cache();
      for (int start = 0; start < 2; ++start) {
        auto run = quib::bench::launch(program, "--startup", home, cache);
        if (run.line != "painted") {
          std::fprintf(stderr, "%s did not paint its first frame\n", is_ours ? "ours" : "reference");
          return 1;
        }
        // The first round warms the file caches of the programs and pages.
        if (round > 0) (start == 0 ? first : second)[is_ours ? 0 : 1].push_back(run.ms);
      }
    }
  }
  const double a = quib::bench::median(first[0]), b = quib::bench::median(first[1]);
  const double c = quib::bench::median(second[0]), d = quib::bench::median(second[1]);
  std::printf("first start to first paint, median of %d: ours %.1f ms, reference %.1f ms (ratio %.3f)\n",
              kRounds, a, b, a / b);
  std::printf("second start to first paint, median of %d: ours %.1f ms, reference %.1f ms\n", kRounds, c, d);
  std::printf("ratio=%.3f\n", c / d);
  return 0;
}
