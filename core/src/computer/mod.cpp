#include "computer/mod.hpp"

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

bool stop_computer_task(const ComputerAgent& computer, claude::RunningReplies& replies) {
  const ComputerStatus status = computer.status();
  if (!status.active || !status.conversation) return false;
  return replies.cancel(*status.conversation);
}

}  // namespace quib
