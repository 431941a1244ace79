/*
 * Checks the state that a computer task shares between its agent, its status and the TaskControl
 * that carries pauses and answers. The first three tests put a ComputerStatus on a ComputerAgent,
 * call the free functions that change or read it, and look at the status afterwards. The next uses
 * a TaskControl directly, with short-lived threads that answer, resume or stop it while the test
 * thread waits. The last covers the data URL made from JPEG bytes.
 */
#include "computer/mod.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "claude/running_replies.hpp"
#include "computer/events.hpp"

namespace quib::test {
namespace {

using State = ComputerTaskState;

TEST(ComputerStatus, ANoteIsReplacedWhenGivenOrWhenRunningElseKept) {
  struct Case {
    State state;
    std::optional<std::string> note;
    std::optional<std::string> after;
  };
  const Case cases[] = {
      {State::Paused, std::nullopt, "old"},         {State::Paused, "Paused by you.", "Paused by you."},
      {State::Running, std::nullopt, std::nullopt}, {State::Waiting, std::nullopt, "old"},
      {State::Stopped, "Stopped.", "Stopped."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(task_state_word(c.state));
    ComputerAgent agent;
    ComputerStatus status;
    // Each case starts from this note, so "old" afterwards means it was kept and nullopt that it
    // was cleared.
    status.note = "old";
    status.step = 4;
    agent.set_status(status);
    set_computer_task_state(agent, c.state, c.note);
    EXPECT_EQ(agent.status().state, c.state);
    EXPECT_EQ(agent.status().note, c.after);
    // Step 4 comes from the status, untouched by the state change. A cleared note is sent as a
    // JSON null rather than left out.
    EXPECT_EQ(nlohmann::ordered_json(task_state_event(agent)),
              (nlohmann::ordered_json{{"type", "state"},
                                      {"state", task_state_word(c.state)},
                                      {"step", 4},
                                      {"note", c.after ? nlohmann::ordered_json(*c.after) : nullptr}}));
  }
}

TEST(ComputerStatus, ClearingTheLiveStateKeepsHowTheTaskEnded) {
  ComputerAgent agent;
  agent.set_task_control(std::make_shared<TaskControl>());
  ComputerStatus status;
  status.conversation = "c1";
  status.current = "Click at (1, 2)";
  status.approval =
      PendingApproval{"ask1", "t1", "left_click", "Click", RiskCategory::Interact, {}, {}, true};
  status.backend = "X11";
  status.note = "Stopped.";
  status.step = 3;
  status.active = true;
  status.state = State::Stopped;
  agent.set_status(status);
  clear_live_task_state(agent);
  // Starting from a copy and undoing three fields makes the comparison also prove that the
  // conversation, backend, note, step and state survive.
  ComputerStatus expected = status;
  expected.current.reset();
  expected.approval.reset();
  expected.active = false;
  EXPECT_EQ(agent.status(), expected);
  EXPECT_EQ(agent.task_control(), nullptr);
  // Asking for a number uses it up, so two calls in a row give 1 and then 2.
  EXPECT_EQ(agent.next_approval(), 1u);
  EXPECT_EQ(agent.next_approval(), 2u);
}

// A stop reaches only an active task: not before the first, nor after one
// ended while its conversation is still recorded.
TEST(ComputerStatus, AStopReachesOnlyAnActiveTask) {
  ComputerAgent agent;
  claude::RunningReplies replies;
  EXPECT_FALSE(stop_computer_task(agent, replies));
  // Claimed under the conversation that the status names below; that id ties the active task to
  // this reply's cancel flag.
  Result<claude::ReplyClaim> claim = replies.claim("c1");
  ASSERT_TRUE(claim);
  ComputerStatus status;
  status.conversation = "c1";
  status.active = true;
  status.state = State::Running;
  agent.set_status(status);
  EXPECT_TRUE(stop_computer_task(agent, replies));
  EXPECT_TRUE(claim->cancel().stopped());
  clear_live_task_state(agent);
  EXPECT_EQ(agent.status().conversation, "c1");
  // The claim is still held here, so the refusal comes from the task no longer being active.
  EXPECT_FALSE(stop_computer_task(agent, replies));
  // The status changes only through the loop.
  EXPECT_EQ(agent.status().state, State::Running);
}

TEST(ComputerStatus, ApprovalsAreAnsweredByTheirIdOnlyAndAStopEndsEveryWait) {
  TaskControl control;
  std::atomic<bool> stop{false};
  const auto stopped = [&] { return stop.load(); };

  auto first = control.ask("ask1");
  EXPECT_FALSE(control.answer("ask2", {ApprovalDecision::Allow, {}}));
  // The answer may land before or after the wait begins. Both orders work because ask() has
  // already registered the request.
  std::thread answering([&] { EXPECT_TRUE(control.answer("ask1", {ApprovalDecision::Deny, " not now "})); });
  const auto answer = control.wait_for_answer(first, stopped);
  answering.join();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->decision, ApprovalDecision::Deny);
  EXPECT_EQ(answer->reason, " not now ");
  // An id is good for one answer; a second one is refused.
  EXPECT_FALSE(control.answer("ask1", {ApprovalDecision::Allow, {}}));

  // A request taken down, or replaced by a newer one, gets no answer.
  auto second = control.ask("ask2");
  control.clear_pending();
  EXPECT_EQ(control.wait_for_answer(second, stopped), std::nullopt);
  auto third = control.ask("ask3");
  control.ask("ask4");
  EXPECT_EQ(control.wait_for_answer(third, stopped), std::nullopt);

  control.set_paused(true);
  std::thread resuming([&] { control.set_paused(false); });
  EXPECT_TRUE(control.wait_while_paused(stopped));
  resuming.join();

  control.set_paused(true);
  auto fifth = control.ask("ask5");
  // The thread sets the flag and notifies nobody, so both waits below have to check stopped() by
  // themselves.
  std::thread stopping([&] { stop = true; });
  EXPECT_FALSE(control.wait_while_paused(stopped));
  EXPECT_EQ(control.wait_for_answer(fifth, stopped), std::nullopt);
  stopping.join();
}

TEST(ComputerStatus, JpegBytesBecomeADataUrl) {
  const std::uint8_t jpeg[] = {0xFF, 0xD8, 0xFF, 0xE0};
  // The first three bytes encode to "/9j/" and the one left over to "4A" with two padding signs.
  // Empty input gives the bare prefix.
  EXPECT_EQ(jpeg_data_url(jpeg), "data:image/jpeg;base64,/9j/4A==");
  EXPECT_EQ(jpeg_data_url({}), "data:image/jpeg;base64,");
}

}  // namespace
}  // namespace quib::test
