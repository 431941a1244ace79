// The first app_icon of every application of a staged catalogue: 300
// desktop entries, each naming an icon in a hicolor theme folder, asked for
// through the command harness with empty icon caches (apps_list with refresh
// before each round, not timed), against bench-app_icon_reference doing the
// same job with GTK's icon theme on the same names (its program run whole).
// A B A B; prints the medians and the ratio ours/reference last. The staged
// folders go with the program.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_files.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using quib::bench::Clock;

std::string icon_name(int i) {
  return "org.example.Bench" + std::to_string(i);
}

// An icon-sized file: a PNG signature and filler, as the lookup never decodes it.
std::string icon_bytes(int i) {
  std::string bytes = "\x89PNG\r\n\x1a\n";
  bytes.resize(4096 + static_cast<std::size_t>(i % 7) * 512, static_cast<char>('a' + i % 26));
  return bytes;
}

// Seconds of the first app_icon of every application; negative on a failure or a null answer.
double ours(quib::test::CommandHarness& harness, const std::vector<std::string>& ids) {
  if (!harness.call("apps_list", R"({"refresh":true})").reply.ok) return -1;
  const auto start = Clock::now();
  for (const std::string& id : ids) {
    const auto result = harness.call("app_icon", R"({"id":")" + id + R"("})");
    if (!result.reply.ok || result.reply.text == "null") {
      std::fprintf(stderr, "app_icon %s: %s\n", id.c_str(), result.reply.text.c_str());
      return -1;
    }
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 300;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 6;
  const std::string reference_program = argc > 3 ? argv[3] : "bench-app_icon_reference";

  quib::test::TempDir dir("quib-bench-icons");
  const fs::path home = dir.path() / "home";
  const fs::path data = dir.path() / "data";
  const fs::path icons = data / "icons";
  const fs::path apps = icons / "hicolor/48x48/apps";
  fs::create_directories(home);
  fs::create_directories(data / "applications");
  fs::create_directories(apps);
  fs::create_directories(dir.path() / "nothing");
  quib::test::write_file(icons / "hicolor/index.theme",
                         "[Icon Theme]\nName=Hicolor\nDirectories=48x48/apps\n\n[48x48/apps]\nSize=48\n"
                         "Context=Applications\nType=Threshold\n");
  std::vector<std::string> names, ids;
  for (int i = 0; i < count; ++i) {
    names.push_back(icon_name(i));
    ids.push_back(icon_name(i) + ".desktop");
    quib::test::write_file(data / "applications" / ids.back(),
                           "[Desktop Entry]\nType=Application\nName=Bench App " + std::to_string(i) +
                               "\nExec=true\nIcon=" + names.back() + "\n");
    quib::test::write_file(apps / (names.back() + ".png"), icon_bytes(i));
  }
  std::string listed;
  for (const std::string& name : names) listed += name + "\n";
  quib::test::write_file(dir.path() / "names", listed);
  const auto reference = [&] {
    return quib::bench::time_program({reference_program, icons.string(), (dir.path() / "names").string()});
  };
  quib::test::ScopedEnv home_env("HOME", home.string());
  quib::test::ScopedEnv data_home("XDG_DATA_HOME", data.string());
  quib::test::ScopedEnv data_dirs("XDG_DATA_DIRS", (dir.path() / "nothing").string());

  quib::bench::BenchSession session;
  if (!session.harness) return 1;
  // One unmeasured run each, so both find the files' metadata in memory.
  if (ours(*session.harness, ids) < 0 || reference() < 0) return 1;
  std::printf("apps=%d rounds=%d\n", count, rounds);
  std::vector<double> a, b;
  for (int round = 0; round < rounds; ++round) {
    // A B, then B A.
    double ta = 0, tb = 0;
    if (round % 2 == 0) {
      ta = ours(*session.harness, ids);
      tb = reference();
    } else {
      tb = reference();
      ta = ours(*session.harness, ids);
    }
    if (ta < 0 || tb < 0) return 1;
    std::printf("round %d: ours %.2f ms, gtk %.2f ms\n", round + 1, ta * 1e3, tb * 1e3);
    a.push_back(ta);
    b.push_back(tb);
  }
  const double ma = quib::bench::median_of(a), mb = quib::bench::median_of(b);
  std::printf("ours_median=%.2f ms\ngtk_median=%.2f ms\n", ma * 1e3, mb * 1e3);
  std::printf("ratio=%.3f\n", ma / mb);
  return 0;
}
