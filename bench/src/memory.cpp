// Proportional set size of the program and all its descendant processes (web,
// network and sandbox helpers) at idle after the first painted answer, for the
// real desktop start and for the bare reference, alternating A B A B.
// Usage: bench-memory [build folder]; the last line is ratio=<ours/reference>.
#include <cstdio>

#include "bench_common.hpp"
#include "bench_runner.hpp"

int main(int argc, char** argv) {
  const auto programs = quib::bench::programs(argc, argv);
  const quib::bench::Home home;
  constexpr int kRounds = 3;
  std::vector<double> ours, reference;
  for (int round = 0; round < kRounds; ++round) {
    for (bool is_ours : {true, false}) {
      auto run = quib::bench::launch(is_ours ? programs.ours : programs.reference, "--memory", home);
      if (run.line != "idle" || !run.child) {
        std::fprintf(stderr, "%s did not reach idle\n", is_ours ? "ours" : "reference");
        return 1;
      }
      (is_ours ? ours : reference)
          .push_back(static_cast<double>(quib::bench::tree_pss_kib(run.child->pid())));
    }
  }
  const double a = quib::bench::median(ours) / 1024, b = quib::bench::median(reference) / 1024;
  std::printf("PSS at idle (program and descendants), median of %d: ours %.1f MiB, reference %.1f MiB\n",
              kRounds, a, b);
  std::printf("ratio=%.3f\n", a / b);
  return 0;
}
