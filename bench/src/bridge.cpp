// Round trips of boot_status calls from the page: the median of 2,000
// sequential calls (the ratio) and the time of 2,000 concurrent ones
// (reported), for the real desktop start and for the bare reference whose
// handler answers at once on the main thread, alternating A B A B.
// Usage: bench-bridge [build folder]; the last line is ratio=<ours/reference>.
#include <cstdio>
#include <nlohmann/json.hpp>

#include "bench_common.hpp"
#include "bench_runner.hpp"

int main(int argc, char** argv) {
  const auto programs = quib::bench::programs(argc, argv);
  const quib::bench::Home home;
  constexpr int kRounds = 5;
  std::vector<double> seq_ours, seq_ref, conc_ours, conc_ref;
  for (int round = 0; round < kRounds; ++round) {
    for (bool is_ours : {true, false}) {
      auto run = quib::bench::launch(is_ours ? programs.ours : programs.reference, "--bridge", home);
      const auto result = nlohmann::json::parse(run.line.value_or(""), nullptr, false);
      if (result.is_discarded() || !result.contains("sequentialMedianUs")) {
        std::fprintf(stderr, "%s: no bridge result (%s)\n", is_ours ? "ours" : "reference",
                     run.line.value_or("nothing").c_str());
        return 1;
      }
      (is_ours ? seq_ours : seq_ref).push_back(result["sequentialMedianUs"].get<double>());
      (is_ours ? conc_ours : conc_ref).push_back(result["concurrentMs"].get<double>());
    }
  }
  const double a = quib::bench::median(seq_ours), b = quib::bench::median(seq_ref);
  std::printf("2000 concurrent calls, median of %d: ours %.1f ms, reference %.1f ms\n", kRounds,
              quib::bench::median(conc_ours), quib::bench::median(conc_ref));
  std::printf("sequential round trip, median of %d runs of 2000: ours %.1f us, reference %.1f us\n", kRounds,
              a, b);
  std::printf("ratio=%.3f\n", a / b);
  return 0;
}
