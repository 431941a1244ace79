// Terminal sessions on pseudo-terminals: the registry of open sessions, one
// open session with its output flow control, and the events it sends.
#pragma once

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "terminal/pty.hpp"
#include "terminal/writer.hpp"

namespace quib {

// At most this many sessions are open at once.
inline constexpr std::size_t kMaxTerminals = 32;
// The reader stops reading once this many output bytes are unacknowledged...
inline constexpr std::uint64_t kFlowPauseBytes = 1048576;
// ...and goes on once fewer than this many are.
inline constexpr std::uint64_t kFlowResumeBytes = 262144;
inline constexpr std::uint64_t kTerminalUnackedLimit = kFlowResumeBytes - 1;
// Once the page's drawing speed is known, the reader gets at most about this
// much of its drawing time ahead of it (never under kFlowMinPauseBytes, never
// over kFlowPauseBytes) and goes on below three quarters of that, so the page
// always has output to draw while its acknowledgement travels and the reader
// catches up; a page that drew everything while the reader waited gets the
// mark doubled. A page drawing a flood of short lines slowly then shows the
// prompt soon after Ctrl+C, as the prompt waits behind all output sent
// before it.
inline constexpr std::chrono::milliseconds kFlowDrawingAhead{60};
inline constexpr std::uint64_t kFlowMinPauseBytes = 65536;
// The page's speed is measured over acknowledgements of at least this many
// bytes, all made while it still had output to draw.
inline constexpr std::uint64_t kFlowSampleBytes = 131072;

// Output bytes sent to the page and not yet acknowledged, shared by the
// session and its reader, with the page's drawing speed that sets how far
// ahead of it the reader may get. Everything but `closed` is under the
// mutex.
struct OutputFlow {
  using Clock = std::chrono::steady_clock;

  std::mutex mutex;
  std::condition_variable wake;
  std::uint64_t unacked = 0;
  std::atomic<bool> closed{false};  // set once by close_terminal
  // The reader pauses at pause_bytes unacknowledged and goes on below
  // resume_bytes.
  std::uint64_t pause_bytes = kFlowPauseBytes;
  std::uint64_t resume_bytes = kFlowResumeBytes;
  // The acknowledgements since the page was last seen behind (an
  // acknowledgement that left output to draw), none while it keeps up.
  std::optional<Clock::time_point> behind_since;
  std::uint64_t drawn_since = 0;

  bool must_pause() const { return unacked >= pause_bytes; }
  bool may_resume() const { return unacked < resume_bytes; }
  // Counts `bytes` as drawn at `now`, measures the page's speed when enough
  // was drawn while it was behind, and answers whether the reader may go on.
  bool acknowledge(std::uint64_t bytes, Clock::time_point now);
};

// Set by the reader when it ends; the exit waiter waits a while for it.
struct ReaderDone {
  std::mutex mutex;
  std::condition_variable wake;
  bool done = false;
};

// What a session sends to the page: a piece of output, or the child's end.
struct TerminalEvent {
  enum class Kind { Data, Exit };
  Kind kind = Kind::Data;
  std::string data;                   // Data: the text
  std::uint64_t bytes = 0;            // Data: its length in bytes
  std::optional<int> code;            // Exit: the exit status
  std::optional<std::string> signal;  // Exit: the signal's description

  static TerminalEvent output(std::string text);
  static TerminalEvent exit(std::optional<int> code, std::optional<std::string> signal);
};

// {"type":"data","data","bytes"} or {"type":"exit","code","signal"}.
nlohmann::ordered_json to_json(const TerminalEvent& event);
// The same object as its compact JSON text, written straight from the event:
// output is most of what the page is sent, so its text is escaped in one
// pass instead of through a JSON value.
std::string terminal_event_text(const TerminalEvent& event);

// Carries a session's events to the page; a failed send is the sink's own
// business. Called from the session's threads.
using TerminalEventSink = std::shared_ptr<const std::function<void(const TerminalEvent&)>>;

// The child of a session and the one way to signal it: never after the
// exit waiter has seen it end, so a reused process id is never hit.
struct TerminalChild {
  pid_t pid = -1;
  std::mutex mutex;
  bool exited = false;             // under the mutex
  std::atomic<bool> ended{false};  // the same, for readers without the lock
};

// One open session; the registry holds one reference, a command in
// progress may hold another.
struct OpenTerminal {
  std::uint32_t id = 0;
  std::string title;
  std::string shell;
  std::string cwd;
  std::optional<std::string> history_file;
  std::optional<std::uint32_t> pid;
  std::int64_t started_at = 0;
  std::shared_ptr<OutputFlow> flow;
  std::shared_ptr<TerminalChild> child;
  // The primary side (resize, foreground group), behind its own lock.
  std::mutex primary_mutex;
  std::optional<Pty> primary;
  // Input to the child, written in order without blocking its callers.
  std::shared_ptr<TerminalWriter> writer;
  // Work of the session's owner tied to its end, run by close_terminal
  // once the child has been signalled.
  std::function<void()> on_close;
};

class TerminalRegistry {
 public:
  // A place among the kMaxTerminals taken before a session is opened and
  // given back when the open fails.
  class Slot {
   public:
    Slot(Slot&& other) noexcept : registry_(std::exchange(other.registry_, nullptr)) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot();

   private:
    friend class TerminalRegistry;
    explicit Slot(TerminalRegistry* registry) : registry_(registry) {}
    TerminalRegistry* registry_;
  };

  // A slot, or none when kMaxTerminals sessions are open or being opened.
  std::optional<Slot> reserve();
  // The next id: 1 for the first session of a run, never reused.
  std::uint32_t next_id();
  // Registers a session in its reserved slot.
  void insert(Slot slot, std::shared_ptr<OpenTerminal> session);
  std::shared_ptr<OpenTerminal> find(std::uint32_t id) const;
  // Removes the session and gives it; null when there was none.
  std::shared_ptr<OpenTerminal> take(std::uint32_t id);
  std::vector<std::uint32_t> ids() const;
  // The sessions registered.
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::size_t reserved_ = 0;  // slots taken, not yet registered or given back
  std::map<std::uint32_t, std::shared_ptr<OpenTerminal>> sessions_;
  std::atomic<std::uint32_t> next_id_{0};
};

// Lowers the terminal's unacknowledged count by bytes (not below 0) and wakes
// its reader when the count is below its resume mark; an unknown id is
// ignored.
void acknowledge_terminal_output(TerminalRegistry& terminals, std::uint32_t id, std::uint64_t bytes);

// The session, or NotFound "terminal {id}".
Result<std::shared_ptr<OpenTerminal>> get_terminal(const TerminalRegistry& terminals, std::uint32_t id);

// Removes the session, stops its reader, fails its pending input and sends
// its child the hang-up signal (unless it has ended); NotFound "terminal
// {id}" for an unknown id. Does not wait for the child.
Result<void> close_terminal(TerminalRegistry& terminals, std::uint32_t id);

// Closes every open session; returns how many were open. Every child has
// been sent its hang-up signal when it returns.
std::size_t close_all_terminals(TerminalRegistry& terminals);

}  // namespace quib
