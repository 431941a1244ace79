/*
 * Holds the shared state of one computer task and lets command threads steer the thread that runs
 * it. The status, the controls pointer and the count of held runs each sit behind a mutex of their
 * own. Commands fetch the TaskControl from the agent and flip its pause flag or fill its answer
 * slot, which wakes the task thread from a timed wait. A stop takes another road, through the
 * replies registry, and the waits notice it by polling their `stopped` callback.
 */
#include "computer/mod.hpp"

#include <sodium.h>

#include <chrono>

#include "claude/running_replies.hpp"

namespace quib {

ComputerStatus ComputerAgent::status() const {
  std::lock_guard guard(status_mutex_);
  return status_;
}

void ComputerAgent::set_status(ComputerStatus status) {
  std::lock_guard guard(status_mutex_);
  status_ = std::move(status);
}

// `change` runs with the status mutex held, so it must not call status() or set_status() on the
// same agent: the mutex isn't recursive.
void ComputerAgent::update_status(const std::function<void(ComputerStatus&)>& change) {
  std::lock_guard guard(status_mutex_);
  change(status_);
}

std::shared_ptr<TaskControl> ComputerAgent::task_control() const {
  std::lock_guard guard(control_mutex_);
  return control_;
}

void ComputerAgent::set_task_control(std::shared_ptr<TaskControl> control) {
  std::lock_guard guard(control_mutex_);
  control_ = std::move(control);
}

ComputerAgent::RunHold::RunHold(const ComputerAgent& agent) : agent_(&agent) {
  std::lock_guard guard(agent.runs_mutex_);
  ++agent.runs_;
}

ComputerAgent::RunHold::~RunHold() {
  if (!agent_) return;
  std::lock_guard guard(agent_->runs_mutex_);
  --agent_->runs_;
  // Notified with the mutex still held, so a waiter can't see zero and return before this call has
  // been made.
  agent_->runs_changed_.notify_all();
}

bool ComputerAgent::wait_runs_ended(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(runs_mutex_);
  return runs_changed_.wait_until(lock, deadline, [this] { return runs_ == 0; });
}

bool TaskControl::paused() const {
  std::lock_guard guard(mutex_);
  return paused_;
}

void TaskControl::set_paused(bool paused) {
  {
    std::lock_guard guard(mutex_);
    paused_ = paused;
  }
  changed_.notify_all();
}

bool TaskControl::wait_while_paused(const std::function<bool()>& stopped) {
  std::unique_lock lock(mutex_);
  while (paused_) {
    if (stopped()) return false;
    // A stop doesn't notify this condition variable, hence the timed wait.
    changed_.wait_for(lock, std::chrono::milliseconds(50));
  }
  return !stopped();
}

std::shared_ptr<std::optional<ApprovalAnswer>> TaskControl::ask(std::string request_id) {
  auto slot = std::make_shared<std::optional<ApprovalAnswer>>();
  {
    std::lock_guard guard(mutex_);
    request_id_ = std::move(request_id);
    slot_ = slot;
  }
  changed_.notify_all();
  return slot;
}

bool TaskControl::answer(std::string_view request_id, ApprovalAnswer answer) {
  {
    std::lock_guard guard(mutex_);
    // The first answer detaches the slot below, so a second one with the same id gets false.
    if (!request_id_ || *request_id_ != request_id || !slot_) return false;
    *slot_ = std::move(answer);
    request_id_.reset();
    slot_.reset();
  }
  changed_.notify_all();
  return true;
}

std::optional<ApprovalAnswer> TaskControl::wait_for_answer(
    const std::shared_ptr<std::optional<ApprovalAnswer>>& slot, const std::function<bool()>& stopped) {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Checked before the identity test, because answer() also resets `slot_` and a given answer
    // would otherwise look like a replaced request.
    if (slot->has_value()) return *slot;
    // Replaced by a newer request or taken down: no answer will come.
    if (slot_ != slot) return std::nullopt;
    if (stopped()) return std::nullopt;
    changed_.wait_for(lock, std::chrono::milliseconds(50));
  }
}

void TaskControl::clear_pending() {
  {
    std::lock_guard guard(mutex_);
    request_id_.reset();
    slot_.reset();
  }
  changed_.notify_all();
}

void set_computer_task_state(ComputerAgent& computer, ComputerTaskState state,
                             std::optional<std::string> note) {
  computer.update_status([&](ComputerStatus& status) {
    status.state = state;
    if (note || state == ComputerTaskState::Running) status.note = std::move(note);
  });
}

void clear_live_task_state(ComputerAgent& computer) {
  computer.set_task_control(nullptr);
  computer.update_status([](ComputerStatus& status) {
    status.active = false;
    status.approval.reset();
    status.current.reset();
  });
}

std::string jpeg_data_url(std::span<const std::uint8_t> jpeg) {
  // The encoded length includes the NUL: 3 bytes need 5 characters here and leave 4 after the
  // resize.
  std::string encoded(sodium_base64_encoded_len(jpeg.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(encoded.data(), encoded.size(), jpeg.data(), jpeg.size(), sodium_base64_VARIANT_ORIGINAL);
  encoded.resize(encoded.size() - 1);  // the terminating NUL
  return "data:image/jpeg;base64," + encoded;
}

bool stop_computer_task(const ComputerAgent& computer, claude::RunningReplies& replies) {
  const ComputerStatus status = computer.status();
  if (!status.active || !status.conversation) return false;
  return replies.cancel(*status.conversation);
}

}  // namespace quib
