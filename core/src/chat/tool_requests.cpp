/*
 * Hands a value to a thread that waits for it under a request id. The waiting side registers the
 * id, which puts a shared state in the map and gives back a slot, then blocks in await_answer; the
 * answering side takes the map entry out and fills that state. Where both locks are held, the
 * map's comes first, so never ask for the map while holding a state's mutex. Remembered approvals
 * are a separate set of strings and play no part in the waiting.
 */
#include "chat/tool_requests.hpp"

#include <fmt/format.h>

#include "chat/store.hpp"

namespace quib {

namespace detail {

// Guarded by wakeup->mutex.
struct AnswerState {
  std::shared_ptr<claude::Wakeup> wakeup = std::make_shared<claude::Wakeup>();
  std::optional<nlohmann::json> value;
  bool closed = false;    // the entry went without a value
  bool receiving = true;  // the waiting side still holds its slot
};

}  // namespace detail

AnswerSlot::~AnswerSlot() {
  // A slot that was moved from holds no state and has nothing to give up.
  if (!state_) return;
  std::lock_guard lock(state_->wakeup->mutex);
  state_->receiving = false;
}

ToolRequests::Sender& ToolRequests::Sender::operator=(Sender&& other) noexcept {
  if (this != &other) {
    close();
    state = std::move(other.state);
  }
  return *this;
}

ToolRequests::Sender::~Sender() {
  close();
}

void ToolRequests::Sender::close() {
  if (!state) return;
  {
    std::lock_guard lock(state->wakeup->mutex);
    state->closed = true;
    state->wakeup->cv.notify_all();
  }
  state.reset();
}

std::string ToolRequests::new_request_id(std::string_view prefix) {
  const std::uint64_t n = counter_.fetch_add(1);
  return fmt::format("{}-{}-{}", prefix, n, new_random_id());
}

AnswerSlot ToolRequests::register_pending_request(const std::string& request_id) {
  auto state = std::make_shared<detail::AnswerState>();
  std::optional<Sender> replaced;
  {
    auto pending = pending_.lock();
    auto [at, inserted] = pending->try_emplace(request_id, state);
    if (!inserted) {
      // The old Sender is moved out whole, so the entry has no state left when the new one is put
      // in.
      replaced.emplace(std::move(at->second));
      at->second.state = state;
    }
  }
  // The replaced entry's slot is closed outside the map's lock.
  replaced.reset();
  return AnswerSlot(std::move(state));
}

AwaitOutcome ToolRequests::await_answer(const std::string& request_id, AnswerSlot& slot,
                                        const claude::CancelReceiver& cancel, std::chrono::seconds limit,
                                        claude::Clock& clock) {
  detail::AnswerState& state = *slot.state_;
  {
    // The cancel watch gets this wakeup, so that a stop wakes the wait as an answer does.
    const auto subscription = cancel.subscribe(state.wakeup);
    const auto deadline = clock.now() + limit;
    std::unique_lock lock(state.wakeup->mutex);
    clock.wait_until(state.wakeup, lock, deadline,
                     [&] { return state.value.has_value() || state.closed || cancel.stopped(); });
  }

  // The entry goes whatever the wait ended with; an answer that took it
  // first has filled the slot by now.
  std::optional<Sender> removed;
  {
    auto pending = pending_.lock();
    const auto found = pending->find(request_id);
    // The same id may have been registered again meanwhile; comparing states keeps this wait from
    // removing the newer entry.
    if (found != pending->end() && found->second.state == slot.state_) {
      removed.emplace(std::move(found->second));
      pending->erase(found);
    }
  }
  std::optional<nlohmann::json> value;
  {
    std::lock_guard lock(state.wakeup->mutex);
    // A value counts even when the time limit or a stop ended the wait just before it came.
    if (state.value) value = std::move(state.value);
    state.receiving = false;
  }
  // Emptied without close(): the destructor would mark the slot closed, and a timeout would then
  // be reported below as Stopped.
  if (removed) removed->state.reset();
  if (value) return AwaitOutcome{AwaitOutcome::Answer{std::move(*value)}};
  {
    std::lock_guard lock(state.wakeup->mutex);
    if (state.closed) return AwaitOutcome{AwaitOutcome::Stopped{}};
  }
  if (cancel.stopped()) return AwaitOutcome{AwaitOutcome::Stopped{}};
  return AwaitOutcome{AwaitOutcome::TimedOut{}};
}

bool ToolRequests::chat_tool_answer(const std::string& request_id, nlohmann::json value) {
  // The map stays locked until the slot is filled: await_answer locks it before reading the value,
  // so it can't miss an answer whose entry is already gone.
  auto pending = pending_.lock();
  const auto found = pending->find(request_id);
  if (found == pending->end()) return false;
  Sender sender = std::move(found->second);
  pending->erase(found);
  bool taken = false;
  {
    std::lock_guard lock(sender.state->wakeup->mutex);
    if (sender.state->receiving) {
      sender.state->value = std::move(value);
      taken = true;
    }
    sender.state->wakeup->cv.notify_all();
  }
  sender.state.reset();
  return taken;
}

bool ToolRequests::is_approval_remembered(std::string_view conversation_id, std::string_view scope) const {
  const std::string key = fmt::format("{}|{}", conversation_id, scope);
  return remembered_.with([&](const auto& set) { return set.contains(key); });
}

void ToolRequests::remember_approval(std::string_view conversation_id, std::string_view scope) {
  std::string key = fmt::format("{}|{}", conversation_id, scope);
  remembered_.with([&](auto& set) { set.insert(std::move(key)); });
}

void ToolRequests::forget_remembered_approvals(std::string_view prefix) {
  remembered_.with([&](auto& set) {
    std::erase_if(set, [&](const std::string& key) {
      // Only the first bar splits the key: for "c1|a|b" the scope is "a|b", which the prefix "a"
      // matches.
      const std::size_t bar = key.find('|');
      const std::string_view scope =
          bar == std::string::npos ? std::string_view() : std::string_view(key).substr(bar + 1);
      return scope.starts_with(prefix);
    });
  });
}

std::size_t ToolRequests::pending_count() const {
  return pending_.with([](const auto& map) { return map.size(); });
}

}  // namespace quib
