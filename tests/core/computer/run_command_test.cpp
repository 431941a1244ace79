#include "computer/run_command.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <string>
#include <thread>

namespace quib::test {
namespace {

std::string report(std::string_view command, const std::atomic<bool>* stop = nullptr,
                   const SteadyNow& now = steady_now) {
  auto result = run_shell_command(command, stop, now);
  return result ? *result : "error: " + result.error().display();
}

// A clock a hundred times as fast as the real one: the 60 s limit comes
// after 0.6 s.
SteadyNow fast_clock() {
  const auto start = std::chrono::steady_clock::now();
  return [start] { return start + (std::chrono::steady_clock::now() - start) * 100; };
}

TEST(RunCommand, ReportsTheStatusAndBothStreamsCut) {
  const std::string as(12'000, 'a');
  struct Case {
    const char* command;
    std::string report;
  };
  const Case cases[] = {
      {"exit 3", "Exit code 3.\n--- output ---\n\n--- errors ---\n"},
      {"printf 'one\\ntwo\\n\\n\\n  '; echo oops >&2; exit 0",
       "Exit code 0.\n--- output ---\none\ntwo\n--- errors ---\noops"},
      {"kill -9 $$", "Ended by a signal.\n--- output ---\n\n--- errors ---\n"},
      {"head -c 20000 /dev/zero | tr '\\0' a",
       "Exit code 0.\n--- output ---\n" + as + "\n… (8000 more bytes)\n--- errors ---\n"},
      // The cut falls inside the last character, which is left out whole.
      {"head -c 11999 /dev/zero | tr '\\0' a; printf '\\303\\251'",
       "Exit code 0.\n--- output ---\n" + as.substr(1) + "\n… (2 more bytes)\n--- errors ---\n"},
      {"printf 'a\\377b' >&2",
       "Exit code 0.\n--- output ---\n\n--- errors ---\na\xEF\xBF\xBD"
       "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(report(c.command), c.report);
  }
}

// The shell and the drain of its pipes share the limit: a background child
// that keeps the pipes open is killed with its group once it is reached.
TEST(RunCommand, TheTimeLimitAndAStopKillTheWholeGroup) {
  EXPECT_EQ(report("echo started; sleep 100", nullptr, fast_clock()),
            "Stopped after 60 seconds (timeout).\n--- output ---\nstarted\n--- errors ---\n");

  const std::string held = report("sleep 1000 & echo $!", nullptr, fast_clock());
  ASSERT_TRUE(held.starts_with("Exit code 0.\n--- output ---\n")) << held;
  const std::string sleeper =
      held.substr(held.find("---\n") + 4, held.find("\n--- errors") - held.find("---\n") - 4);
  // Killed: soon gone, or a zombie its new parent has yet to reap; a sleep
  // left running would stay sleeping ("S").
  std::string state = "gone";
  for (int i = 0; i < 500; ++i) {
    std::ifstream stat("/proc/" + sleeper + "/stat");
    std::string line;
    state = std::getline(stat, line) ? line.substr(line.rfind(')') + 2, 1) : "gone";
    if (state == "gone" || state == "Z") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(state == "gone" || state == "Z") << state;

  std::atomic<bool> stop{true};
  EXPECT_EQ(report("sleep 300", &stop), "Ended by a signal.\n--- output ---\n\n--- errors ---\n");
}

}  // namespace
}  // namespace quib::test
