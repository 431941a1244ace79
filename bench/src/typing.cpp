// Times the computer action `type` of 1,000 characters, one in ten not on
// the keyboard map, into xev on a private Xvfb, against
// `xdotool type --delay 8` of the same text, and prints the medians and the
// ratio ours/reference last.
//
//   bench-typing [ROUNDS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "bench_files.hpp"
#include "computer/agent.hpp"
#include "computer/connection.hpp"
#include "computer/x11.hpp"
#include "x_session.hpp"

namespace {

// Nine letters of the keyboard map, then one it lacks, a hundred times.
std::string bench_text() {
  const char* off_map[] = {"€", "ł", "ß", "ő", "ж"};
  std::string text;
  for (int i = 0; i < 100; ++i) {
    for (int k = 0; k < 9; ++k) text += static_cast<char>('a' + (i + k) % 26);
    text += off_map[i % 5];
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 1;
  auto x = quib::test::XSession::start();
  if (!x) {
    std::fprintf(stderr, "couldn't start Xvfb\n");
    return 1;
  }
  x->enter();
  // The receiver: xev's window under the pointer holds the focus.
  auto xev = quib::test::Child::start({"sh", "-c", "exec xev -geometry 600x400+0+0 >/dev/null"}, x->env());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  if (quib::bench::time_program({"xdotool", "mousemove", "100", "100"}) < 0) return 1;

  auto backend = quib::X11Backend::connect(x->display());
  if (!backend) {
    std::fprintf(stderr, "%s\n", backend.error().display().c_str());
    return 1;
  }
  quib::ComputerContext context;
  context.connection =
      std::make_shared<quib::DesktopConnection>(quib::DesktopConnection{std::move(*backend)});
  const std::string text = bench_text();
  const nlohmann::json input{{"text", text}};
  std::printf("characters=1000 rounds=%d\n", rounds);
  const bool done = quib::bench::compare(
      rounds, "xdotool",
      [&] {
        const auto start = std::chrono::steady_clock::now();
        const quib::ActionResult result = quib::execute_computer_action(context, "type", input);
        if (const auto* error = std::get_if<std::string>(&result)) {
          std::fprintf(stderr, "type: %s\n", error->c_str());
          return -1.0;
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      },
      [&] {
        return quib::bench::time_program({"xdotool", "type", "--delay", "8", text});
      });
  return done ? 0 : 1;
}
