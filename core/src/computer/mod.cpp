#include "computer/mod.hpp"

#include "session/runtime.hpp"

namespace quib {

ComputerStatus ComputerAgent::status() const {
  std::lock_guard guard(status_mutex_);
  return status_;
}

void ComputerAgent::set_status(ComputerStatus status) {
  std::lock_guard guard(status_mutex_);
  status_ = std::move(status);
}

bool stop_computer_task(Runtime& runtime) {
  const ComputerStatus status = runtime.computer.status();
  if (!status.active || !status.conversation) return false;
  return cancel_task(runtime, *status.conversation);
}

}  // namespace quib
