/*
 * Checks the list of running file jobs and the progress object that a transfer reports through.
 * FileJobs hands out ids and cancel flags; TransferProgress turns counts into JSON events, holds
 * back those that come too soon and collects failures. Time comes from a clock that the test moves
 * by hand, so the waits are exact and nothing sleeps.
 */
#include "files/jobs.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "files/context.hpp"

namespace quib {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A reporter on a clock the test moves by hand, keeping what it sends.
struct Reporter {
  Clock::time_point now = Clock::time_point{} + 1h;
  std::vector<std::string> sent;
  // Both callbacks hold this object's address, so a copied Reporter would still write to the first
  // one. It stands last so that the clock and the list exist before it.
  TransferProgress progress{std::make_shared<std::atomic<bool>>(false),
                            [this](const nlohmann::ordered_json& event) { sent.push_back(event.dump()); },
                            [this] { return now; }};
};

TEST(FileJobs, IdsRunFromOneAndOnlyRegisteredJobsCanBeCancelled) {
  FileJobs jobs;
  jobs.cancel_all();  // nothing running: nothing happens
  const FileJobs::Registered first = jobs.add_next();
  const FileJobs::Registered second = jobs.add_next();
  EXPECT_EQ(first.id, 1u);
  EXPECT_EQ(second.id, 2u);
  jobs.remove(first.id);
  // A job that was removed is as unknown as id 99, which was never given out.
  EXPECT_FALSE(jobs.cancel(first.id));
  EXPECT_FALSE(jobs.cancel(99));
  EXPECT_FALSE(second.cancel->load());
  EXPECT_TRUE(jobs.cancel(second.id));
  // The registry and the caller share one flag, so a cancel by id is seen through the copy that
  // add_next returned.
  EXPECT_TRUE(second.cancel->load());
  // Cancelling doesn't take a job off the list; that is left to remove.
  EXPECT_EQ(jobs.size(), 1u);
  // Ids aren't used again: 1 has been free since its job was removed, yet the next one is 3.
  EXPECT_EQ(jobs.add_next().id, 3u);
}

TEST(FileJobs, EventsHaveTheirKeysInOrder) {
  EXPECT_EQ(started_event(1).dump(), R"({"type":"started","jobId":1})");
  EXPECT_EQ(
      progress_event("syncing", {1, 2, 3, 4}, std::nullopt).dump(),
      R"({"type":"progress","phase":"syncing","doneBytes":1,"totalBytes":2,"doneItems":3,"totalItems":4,)"
      R"("current":null})");
}

TEST(FileJobs, ProgressTicksAreThrottledToOnePer120Milliseconds) {
  Reporter r;
  r.progress.counts = {5, 10, 1, 2};
  // The first tick goes at once: nothing was sent yet.
  r.progress.progress_tick("copying", "/a/b/first.txt");
  ASSERT_EQ(r.sent.size(), 1u);
  EXPECT_EQ(
      r.sent[0],
      R"({"type":"progress","phase":"copying","doneBytes":5,"totalBytes":10,"doneItems":1,"totalItems":2,)"
      R"("current":"first.txt"})");
  struct Case {
    std::chrono::milliseconds after;
    bool sends;
  };
  // Waits count from the last event sent, not from the last tick. 50 and 69 make 119, still too
  // soon; 1 more reaches 120 and sends. The count restarts: 119 is too soon, then 130 more make
  // 249 and send.
  const Case cases[] = {{50ms, false}, {69ms, false}, {1ms, true}, {119ms, false}, {130ms, true}, {2s, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.after.count());
    const std::size_t before = r.sent.size();
    r.now += c.after;
    r.progress.progress_tick("copying", "/a/next");
    EXPECT_EQ(r.sent.size(), before + (c.sends ? 1 : 0));
  }
  // An unthrottled send goes whatever the time and restarts the wait.
  r.now += 1ms;
  r.progress.send_progress_now("syncing");
  EXPECT_TRUE(r.sent.back().find(R"("phase":"syncing")") != std::string::npos);
  const std::size_t before = r.sent.size();
  r.now += 100ms;
  r.progress.progress_tick("copying", "/a/next");
  EXPECT_EQ(r.sent.size(), before);
}

TEST(FileJobs, FailuresKeepTheirOrderAndAPageThatIsGoneStopsNothing) {
  // With no callback, ticks and unthrottled sends go nowhere, while failures are still collected.
  TransferProgress progress(std::make_shared<std::atomic<bool>>(false), nullptr);
  progress.progress_tick("copying", "/x");
  progress.send_progress_now("scanning");
  progress.record_failure("/a/pipe", "special files (devices, sockets, pipes) are skipped");
  // The error number is turned into words for the user, and the path is kept apart from them.
  progress.record_io_failure("/a/gone", IoError::from_errno(ENOENT));
  ASSERT_EQ(progress.failures.size(), 2u);
  EXPECT_EQ(progress.failures[0],
            (FileFailure{"/a/pipe", "special files (devices, sockets, pipes) are skipped"}));
  EXPECT_EQ(progress.failures[1], (FileFailure{"/a/gone", "it no longer exists"}));
}

}  // namespace
}  // namespace quib
