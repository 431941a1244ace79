// Processor time of the program and all its descendant processes over 30 s
// of the ready desktop, against the bare reference window showing a still
// copy of that desktop: its DOM and style sheets as the program drew them
// (the keyframe animations kept, no scripts), at the same settings (motion
// on, the aurora wallpaper, light mode and the cursor light off), in the same
// viewport and colour depth. Alternating A B A B.
// Usage: bench-desktop_idle [build folder]; the last line is ratio=<ours/reference>.
#include <chrono>
#include <cstdio>
#include <thread>

#include "bench_common.hpp"
#include "bench_runner.hpp"
#include "process.hpp"

namespace {

constexpr auto kMeasured = std::chrono::seconds(30);

// The settings both sides are measured at, stored before the first start.
constexpr const char* kSettings =
    "settings_set {\"key\":\"appearance.motion\",\"value\":true}\n"
    "settings_set {\"key\":\"appearance.wallpaper\",\"value\":\"aurora\"}\n"
    "settings_set {\"key\":\"appearance.performance\",\"value\":\"full\"}\n"
    "settings_set {\"key\":\"appearance.cursorGlow\",\"value\":false}\n"
    "settings_set {\"key\":\"welcome.seen\",\"value\":true}\n";

}  // namespace

int main(int argc, char** argv) {
  const auto programs = quib::bench::programs(argc, argv);
  const std::string build = programs.ours.substr(0, programs.ours.rfind('/'));
  const quib::bench::Home home;
  const std::filesystem::path snapshot = home.root().parent_path() / "desktop.html";

  quib::test::ProcessOptions seed;
  for (const auto& [key, value] : home.env()) seed.env[key] = value;
  seed.input = kSettings;
  const auto seeded = quib::test::run_process({build + "/quib-cmd"}, seed);
  if (seeded.status != 0) {
    std::fprintf(stderr, "the settings could not be stored: %s\n", seeded.err.c_str());
    return 1;
  }

  constexpr int kRounds = 3;
  std::vector<double> ours, reference;
  for (int round = 0; round < kRounds; ++round) {
    for (bool is_ours : {true, false}) {
      ::setenv(is_ours ? "BENCH_SNAPSHOT_OUT" : "BENCH_SNAPSHOT_IN", snapshot.c_str(), 1);
      ::unsetenv(is_ours ? "BENCH_SNAPSHOT_IN" : "BENCH_SNAPSHOT_OUT");
      auto run = quib::bench::launch(is_ours ? programs.ours : programs.reference, "--idle", home);
      if (run.line != "idle" || !run.child) {
        std::fprintf(stderr, "%s did not reach idle (%s)\n", is_ours ? "ours" : "reference",
                     run.line.value_or("no report").c_str());
        return 1;
      }
      const double before = quib::bench::tree_cpu_seconds(run.child->pid());
      std::this_thread::sleep_for(kMeasured);
      const double used = quib::bench::tree_cpu_seconds(run.child->pid()) - before;
      (is_ours ? ours : reference).push_back(used);
    }
  }
  const double a = quib::bench::median(ours), b = quib::bench::median(reference);
  std::printf(
      "processor time over %lld s of the ready desktop, median of %d: ours %.2f s, reference %.2f s\n",
      static_cast<long long>(kMeasured.count()), kRounds, a, b);
  std::printf("ratio=%.3f\n", a / b);
  return 0;
}
