// The events a terminal session sends, kept for a test to wait on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "terminal/registry.hpp"

namespace quib::test {

// Gathers events from whichever thread calls the sink and lets a test thread block until they
// satisfy a condition. The list, its mutex and the condition variable live in one shared state, so
// appending, copying and waiting all use the same lock.
class EventLog {
 public:
  // The callback holds the shared state and not `this`, so a sink that outlives the log can still
  // be called.
  TerminalEventSink sink() {
    return std::make_shared<const std::function<void(const TerminalEvent&)>>(
        [state = state_](const TerminalEvent& event) {
          {
            std::lock_guard lock(state->mutex);
            state->events.push_back(event);
          }
          // Notified after the lock is released, so a woken waiter can take the mutex straight
          // away.
          state->changed.notify_all();
        });
  }

  // Returns a copy made under the lock, which the caller can walk while more events arrive.
  std::vector<TerminalEvent> events() const {
    std::lock_guard lock(state_->mutex);
    return state_->events;
  }

  // Waits until `done` holds for the events, at most `limit`; `done` runs
  // with the log locked.
  bool wait(const std::function<bool(const std::vector<TerminalEvent>&)>& done,
            std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    std::unique_lock lock(state_->mutex);
    // The condition is tested before sleeping too, so events already in the log count. False means
    // the limit passed without it holding.
    return state_->changed.wait_for(lock, limit, [&] { return done(state_->events); });
  }

  bool wait_for_exit(std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    return wait(
        [](const auto& events) { return !events.empty() && events.back().kind == TerminalEvent::Kind::Exit; },
        limit);
  }

  // Waits until the output so far holds `text`.
  bool wait_for_output(const std::string& text,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    // Searches the joined data, so text split over two events is found.
    return wait([&](const auto& events) { return output_of(events).find(text) != std::string::npos; }, limit);
  }

  std::string output() const { return output_of(events()); }

  static std::string output_of(const std::vector<TerminalEvent>& events) {
    std::string all;
    for (const auto& event : events)
      if (event.kind == TerminalEvent::Kind::Data) all += event.data;
    return all;
  }

  std::uint64_t data_bytes() const { return bytes_of(events()); }

  static std::uint64_t bytes_of(const std::vector<TerminalEvent>& events) {
    std::uint64_t total = 0;
    for (const auto& event : events)
      if (event.kind == TerminalEvent::Kind::Data) total += event.bytes;
    return total;
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<TerminalEvent> events;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace quib::test
