// Times one screenshot step of Computer mode on a private 1920x1080 Xvfb:
// capture the root window, resize it to the shot Claude sees (1429x804,
// triangle filter) and encode it as JPEG quality 80, a whole program run
// each, against ImageMagick's `import -window root -filter Triangle -resize
// 1429x804 -quality 80`, A B then B A; prints the medians and the ratio
// ours/reference last.
//
//   bench-screenshot [ROUNDS]    the benchmark
//   bench-screenshot --shot OUT  one step on DISPLAY, the JPEG written to OUT
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_files.hpp"
#include "computer/capture.hpp"
#include "computer/connection.hpp"
#include "computer/x11.hpp"
#include "temp_dir.hpp"
#include "x_session.hpp"

namespace {

int shot_once(const char* out) {
  quib::Result<std::unique_ptr<quib::X11Backend>> backend = quib::X11Backend::connect(std::nullopt);
  if (!backend) {
    std::fprintf(stderr, "%s\n", backend.error().display().c_str());
    return 1;
  }
  quib::ComputerContext context;
  context.connection = std::make_shared<quib::DesktopConnection>();
  context.connection->value = std::move(*backend);
  const quib::Result<quib::Capture> capture = quib::capture_screenshot(context);
  if (!capture) {
    std::fprintf(stderr, "%s\n", capture.error().display().c_str());
    return 1;
  }
  const quib::RgbImage shot = quib::resize_rgb(*capture->image, context.shot_width, context.shot_height);
  const quib::Result<std::vector<std::uint8_t>> jpeg = quib::encode_jpeg(shot, 80);
  if (!jpeg) return 1;
  std::FILE* file = std::fopen(out, "wb");
  if (!file) return 1;
  const bool written = std::fwrite(jpeg->data(), 1, jpeg->size(), file) == jpeg->size();
  return std::fclose(file) == 0 && written ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "--shot") return shot_once(argv[2]);
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return 1;
  const std::string program(path, static_cast<std::size_t>(n));

  auto x = quib::test::XSession::start(false);
  if (!x) {
    std::fprintf(stderr, "couldn't start Xvfb\n");
    return 1;
  }
  x->enter();
  // Something to see: coloured terminals, as a desktop would show.
  std::vector<std::unique_ptr<quib::test::Child>> terms;
  for (const auto& [geometry, colour] : std::vector<std::pair<const char*, const char*>>{
           {"100x40+0+0", "#3050a0"}, {"80x30+800+200", "#a05030"}, {"90x20+300+700", "#30a050"}})
    terms.push_back(quib::test::Child::start({"xterm", "-geometry", geometry, "-bg", colour, "-e", "sh", "-c",
                                              "ls -l /usr/bin | head -40; sleep 600"}));
  quib::test::TempDir dir{"quib-bench-shot"};
  const std::string ours_out = (dir / "ours.jpg").string(), theirs_out = (dir / "theirs.jpg").string();
  // One unmeasured run each (the terminals are up by then).
  quib::bench::time_program({"sleep", "1"});
  quib::bench::time_program({program, "--shot", ours_out});
  quib::bench::time_program({"import", "-window", "root", "-filter", "Triangle", "-resize", "1429x804",
                             "-quality", "80", theirs_out});
  std::printf("screen=1920x1080 shot=1429x804 rounds=%d\n", rounds);
  const bool done = quib::bench::compare(
      rounds, "import",
      [&] {
        return quib::bench::time_program({program, "--shot", ours_out});
      },
      [&] {
        return quib::bench::time_program({"import", "-window", "root", "-filter", "Triangle", "-resize",
                                          "1429x804", "-quality", "80", theirs_out});
      });
  terms.clear();
  return done ? 0 : 1;
}
