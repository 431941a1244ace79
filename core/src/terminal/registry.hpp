// Terminal sessions on pseudo-terminals: the registry of open sessions and
// their output flow control.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace quib {

// Output bytes sent to the page but not yet acknowledged; the reader waits
// while the count is above this.
inline constexpr std::uint64_t kTerminalUnackedLimit = 262143;

struct TerminalSession {
  std::uint32_t id = 0;
  // Flow control between the output reader and the page's acknowledgements.
  std::mutex flow_mutex;
  std::condition_variable flow_wake;
  std::uint64_t unacked_bytes = 0;
  // Ends the session's process and closes its terminal; set by whoever spawned it.
  std::function<void()> close;
};

class TerminalRegistry {
 public:
  std::uint32_t next_id();
  void insert(std::shared_ptr<TerminalSession> session);
  std::shared_ptr<TerminalSession> find(std::uint32_t id) const;
  // Removes the session and closes it; false when there was none.
  bool close(std::uint32_t id);
  std::vector<std::uint32_t> ids() const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::uint32_t next_id_ = 1;
  std::map<std::uint32_t, std::shared_ptr<TerminalSession>> sessions_;
};

// Lowers the terminal's unacknowledged count by bytes (not below 0) and wakes
// its reader when the count is within the limit; an unknown id is ignored.
void acknowledge_terminal_output(TerminalRegistry& terminals, std::uint32_t id, std::uint64_t bytes);

// Closes every open session; returns how many were closed.
std::size_t close_all_terminals(TerminalRegistry& terminals);

}  // namespace quib
