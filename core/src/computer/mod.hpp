// Computer use: the state of the agent through which Claude controls the
// host's desktop. At most one computer task runs in a session; its visible
// state is one record behind a mutex, and every reader takes a copy.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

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

enum class RiskCategory : std::uint8_t { Observe, Interact, Consequential };

enum class ApprovalDecision : std::uint8_t { Allow, AllowTask, Deny, Stop };

// A step that waits for the user's answer.
struct PendingApproval {
  std::string request_id;
  std::string step_id;
  std::string tool;
  std::string summary;
  RiskCategory category = RiskCategory::Observe;
  std::optional<std::string> warning;  // why the step is risky, when it is
  std::optional<std::string> thumb;    // "data:image/jpeg;base64,…"
  bool can_trust_task = false;
  friend bool operator==(const PendingApproval&, const PendingApproval&) = default;
};

// The task's visible state.
struct ComputerStatus {
  std::optional<std::string> conversation;  // of the current or last task
  std::optional<std::string> current;       // the action being executed now
  std::optional<PendingApproval> approval;  // the step waiting for the user
  std::optional<std::string> backend;       // label of the connected back end
  std::optional<std::string> note;          // shown with the state
  std::uint32_t step = 0;
  bool active = false;  // a task holds the computer
  ComputerTaskState state = ComputerTaskState::Idle;

  friend bool operator==(const ComputerStatus&, const ComputerStatus&) = default;
};

// The user's answer to an approval request.
struct ApprovalAnswer {
  ApprovalDecision decision = ApprovalDecision::Stop;
  std::optional<std::string> reason;
};

// The controls of the running task that the commands reach: the pause flag
// and the one approval request that waits for its answer.
class TaskControl {
 public:
  bool paused() const;
  void set_paused(bool paused);
  // Waits until the pause flag is false or `stopped` holds, looking at
  // `stopped` at least every 50 ms; false when it was the stop.
  bool wait_while_paused(const std::function<bool()>& stopped);

  // Puts a request up for an answer, replacing any earlier one (whose
  // waiter then sees no answer).
  std::shared_ptr<std::optional<ApprovalAnswer>> ask(std::string request_id);
  // Answers the waiting request when its id is this one; false otherwise.
  bool answer(std::string_view request_id, ApprovalAnswer answer);
  // Waits for the answer of the request until `stopped` holds (looked at
  // every 50 ms at least); none when stopped or replaced.
  std::optional<ApprovalAnswer> wait_for_answer(const std::shared_ptr<std::optional<ApprovalAnswer>>& slot,
                                                const std::function<bool()>& stopped);
  // Takes the request down; a later answer finds nothing.
  void clear_pending();

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool paused_ = false;
  std::optional<std::string> request_id_;
  std::shared_ptr<std::optional<ApprovalAnswer>> slot_;
};

// The session's computer-use service; created idle, with no task.
class ComputerAgent {
 public:
  ComputerStatus status() const;
  // Replaces the status; the agent loop drives every change.
  void set_status(ComputerStatus status);
  // Changes the status in place under its mutex.
  void update_status(const std::function<void(ComputerStatus&)>& change);

  // The running task's controls; none between tasks.
  std::shared_ptr<TaskControl> task_control() const;
  void set_task_control(std::shared_ptr<TaskControl> control);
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

  // Held by a computer_run from its first check to its reply, so that the
  // session's end can let it finish its writes before the database closes.
  class RunHold {
   public:
    explicit RunHold(const ComputerAgent& agent);
    RunHold(RunHold&& other) noexcept : agent_(std::exchange(other.agent_, nullptr)) {}
    RunHold(const RunHold&) = delete;
    RunHold& operator=(const RunHold&) = delete;
    RunHold& operator=(RunHold&&) = delete;
    ~RunHold();

   private:
    const ComputerAgent* agent_;
  };
  RunHold hold_run() const { return RunHold(*this); }
  // Waits until no run is held, at most until the deadline; false when one
  // still is then.
  bool wait_runs_ended(std::chrono::steady_clock::time_point deadline) const;

 private:
  mutable std::mutex runs_mutex_;
  mutable std::condition_variable runs_changed_;
  mutable std::size_t runs_ = 0;
  mutable std::mutex status_mutex_;
  ComputerStatus status_;
  mutable std::mutex control_mutex_;
  std::shared_ptr<TaskControl> control_;
  std::atomic<std::uint64_t> approvals_{0};
  std::mutex desktop_mutex_;  // held while a connection is opened or released
  std::shared_ptr<DesktopConnection> desktop_;
};

// Sets the state; the note is replaced when one is given or the state is
// running (running without a note clears it), else kept.
void set_computer_task_state(ComputerAgent& computer, ComputerTaskState state,
                             std::optional<std::string> note = std::nullopt);
// After a task, on every path: drops its controls, then makes the status
// inactive without approval or current action; how the task ended stays.
void clear_live_task_state(ComputerAgent& computer);

// "data:image/jpeg;base64,…" of the bytes.
std::string jpeg_data_url(std::span<const std::uint8_t> jpeg);

// Empties the desktop-session slot, closing a portal session. Never fails.
void release_screen_control(ComputerAgent& computer);

// Signals the running computer task to stop, through the running-replies
// registry of its conversation. True when a task that still listened was
// signalled; false when none is active. Never fails; changes no status.
bool stop_computer_task(const ComputerAgent& computer, claude::RunningReplies& replies);

}  // namespace quib
