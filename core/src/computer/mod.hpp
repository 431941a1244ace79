// Computer use: the state of the agent through which Claude controls the
// host's desktop. At most one computer task runs in a session; its visible
// state is one record behind a mutex, and every reader takes a copy.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace quib {

namespace claude {
class RunningReplies;
}  // namespace claude

enum class ComputerTaskState : std::uint8_t {
  Idle,
  Starting,
  Running,
  Paused,
  Waiting,
  Finished,
  Stopped,
  Failed
};

// The task's visible state. The pending approval joins it with the agent loop.
struct ComputerStatus {
  std::optional<std::string> conversation;  // of the current or last task
  std::optional<std::string> current;       // the action being executed now
  std::optional<std::string> backend;       // label of the connected back end
  std::optional<std::string> note;          // shown with the state
  std::uint32_t step = 0;
  bool active = false;  // a task holds the computer
  ComputerTaskState state = ComputerTaskState::Idle;

  friend bool operator==(const ComputerStatus&, const ComputerStatus&) = default;
};

// The session's computer-use service; created idle, with no task.
class ComputerAgent {
 public:
  ComputerStatus status() const;
  // Replaces the status; the agent loop drives every change.
  void set_status(ComputerStatus status);
  // Numbers the session's approval requests: 1 for the first.
  std::uint64_t next_approval() { return approvals_.fetch_add(1) + 1; }

 private:
  mutable std::mutex status_mutex_;
  ComputerStatus status_;
  std::atomic<std::uint64_t> approvals_{0};
};

// Signals the running computer task to stop, through the running-replies
// registry of its conversation. True when a task that still listened was
// signalled; false when none is active. Never fails; changes no status.
bool stop_computer_task(const ComputerAgent& computer, claude::RunningReplies& replies);

}  // namespace quib
