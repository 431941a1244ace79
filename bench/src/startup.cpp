// Wall time from exec to the page's first painted answer (the boot_status
// record shown, then the next animation frame), for the real desktop start and
// for the bare reference window, alternating A B A B.
// Usage: bench-startup [build folder]; the last line is ratio=<ours/reference>.
#include <cstdio>

#include "bench_common.hpp"
#include "bench_runner.hpp"

int main(int argc, char** argv) {
  const auto programs = quib::bench::programs(argc, argv);
  const quib::bench::Home home;
  constexpr int kRounds = 9;
  std::vector<double> ours, reference;
  for (int round = 0; round < kRounds + 1; ++round) {
    for (bool is_ours : {true, false}) {
      auto run = quib::bench::launch(is_ours ? programs.ours : programs.reference, "--startup", home);
      if (run.line != "painted") {
        std::fprintf(stderr, "%s did not paint its answer\n", is_ours ? "ours" : "reference");
        return 1;
      }
      if (round > 0) (is_ours ? ours : reference).push_back(run.ms);  // the first round warms the caches
    }
  }
  const double a = quib::bench::median(ours), b = quib::bench::median(reference);
  std::printf("startup to first painted answer, median of %d: ours %.1f ms, reference %.1f ms\n", kRounds, a,
              b);
  std::printf("ratio=%.3f\n", a / b);
  return 0;
}
