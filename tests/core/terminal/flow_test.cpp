// How far the reader may get ahead of the page: the page's drawing speed,
// measured from its acknowledgements on a clock the test sets, sets the
// pause mark between 64 KiB and a mebibyte.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "terminal/registry.hpp"

namespace quib::test {
namespace {

using namespace std::chrono_literals;

TEST(OutputFlow, ThePageSpeedSetsHowMuchOutputMayWaitForIt) {
  struct Step {
    std::chrono::microseconds at;
    std::uint64_t sent;   // output sent just before
    std::uint64_t acked;  // then acknowledged (none when 0)
    std::uint64_t pause;  // the pause mark after it
    bool resume;          // whether the reader may go on after it
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"a page drawing two megabytes a second gets 60 ms ahead",
       {{0us, 1048576, 0, 1048576, false},
        {32768us, 0, 65536, 1048576, false},  // behind from here
        {65536us, 0, 65536, 1048576, false},
        {98304us, 0, 65536, 120000, false},    // 128 KiB in 65.536 ms
        {479288us, 0, 761968, 120000, false},  // as fast: 90,000 left
        {519288us, 0, 1, 120000, true}}},      // below three quarters of the mark
      {"a fast page keeps the mebibyte",
       {{0us, 1048576, 0, 1048576, false},
        {2048us, 0, 65536, 1048576, false},
        {4096us, 0, 65536, 1048576, false},
        {6144us, 0, 65536, 1048576, false},
        {8192us, 0, 655360, 1048576, true}}},
      {"a very slow page is still sent 64 KiB",
       {{0us, 1048576, 0, 1048576, false},
        {1000000us, 0, 65536, 1048576, false},
        {2000000us, 0, 65536, 1048576, false},
        {3000000us, 0, 65536, 65536, false}}},
      {"the time after the page caught up is not drawing time",
       {{0us, 102400, 0, 1048576, true},
        {64000us, 0, 65536, 1048576, true},
        {100000us, 0, 36864, 1048576, true},  // all drawn: idle until more comes
        {5000000us, 1048576, 0, 1048576, false},
        {5032768us, 0, 65536, 1048576, false},
        {5065536us, 0, 65536, 1048576, false},
        {5098304us, 0, 65536, 120000, false}}},
      {"a page that speeds up gets the mebibyte back",
       {{0us, 1048576, 0, 1048576, false},
        {32768us, 0, 65536, 1048576, false},
        {98304us, 0, 131072, 120000, false},
        {100352us, 0, 65536, 120000, false},
        {102400us, 0, 65536, 1048576, true}}},
      {"a page that drew everything while the reader waited gets the mark doubled",
       {{0us, 1048576, 0, 1048576, false},
        {32768us, 0, 65536, 1048576, false},
        {65536us, 0, 65536, 1048576, false},
        {98304us, 0, 65536, 120000, false},
        {524288us, 0, 851968, 240000, true},  // measured again, then all drawn
        {530000us, 245760, 0, 240000, false},
        {540000us, 0, 245760, 480000, true},
        {550000us, 491520, 0, 480000, false},
        {560000us, 0, 491520, 960000, true},
        {570000us, 983040, 0, 960000, false},
        {580000us, 0, 983040, 1048576, true}}},
      {"acknowledging one big piece measures nothing",
       {{0us, 1048576, 0, 1048576, false},
        {700000us, 0, 786432, 1048576, false},
        {1000000us, 0, 1, 1048576, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutputFlow flow;
    const OutputFlow::Clock::time_point start{};
    for (const Step& step : c.steps) {
      SCOPED_TRACE(std::to_string(step.at.count()) + " us");
      flow.unacked += step.sent;
      bool resume = flow.may_resume();
      if (step.acked > 0) resume = flow.acknowledge(step.acked, start + step.at);
      EXPECT_EQ(flow.pause_bytes, step.pause);
      EXPECT_EQ(resume, step.resume);
      EXPECT_EQ(flow.must_pause(), flow.unacked >= step.pause);
    }
  }
}

}  // namespace
}  // namespace quib::test
