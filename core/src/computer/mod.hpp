// Computer use: the state of the agent through which Claude controls the
// host's desktop. At most one computer task runs in a session; its visible
// state is one record behind a mutex, and every reader takes a copy.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace quib {

namespace claude {
class RunningReplies;
}  // namespace claude

struct DesktopConnection;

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

  // Stores a new restore token of the portal (never called without one).
  using TokenSaver = std::function<void(const std::optional<std::string>&)>;
  struct Desktop {
    std::shared_ptr<DesktopConnection> connection;
    bool reused = false;  // the kept connection
  };
  // The desktop connection of a task: the kept one while it still works,
  // else a new one (connect_desktop with the saved token), whose new restore
  // token is saved before it is kept. A dead kept connection is dropped
  // first. The slot is held throughout, so two tasks never open two
  // sessions; on failure nothing is kept.
  Result<Desktop> desktop(const std::optional<std::string>& saved_token, const TokenSaver& save);
  // Takes the kept connection out of the slot; a portal session is closed
  // first (Close awaited, errors ignored). Waits while a task connects.
  void release_desktop();

 private:
  mutable std::mutex status_mutex_;
  ComputerStatus status_;
  std::atomic<std::uint64_t> approvals_{0};
  std::mutex desktop_mutex_;  // held while a connection is opened or released
  std::shared_ptr<DesktopConnection> desktop_;
};

// Empties the desktop-session slot, closing a portal session. Never fails.
void release_screen_control(ComputerAgent& computer);

// Signals the running computer task to stop, through the running-replies
// registry of its conversation. True when a task that still listened was
// signalled; false when none is active. Never fails; changes no status.
bool stop_computer_task(const ComputerAgent& computer, claude::RunningReplies& replies);

}  // namespace quib
