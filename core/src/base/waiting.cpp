/*
 * Carries a cancel flag from one sender to its receivers, and supplies the real clock. Both ends
 * share one reference-counted state, so it outlives whichever end goes first. The sender changes
 * the atomics and only then notifies the subscribed wake-ups, whose waiters read the state again
 * through their receivers. The clock blocks on the same kind of wake-up, so a single wait can end
 * by a cancel or by its deadline.
 */
#include "base/waiting.hpp"

#include <algorithm>

namespace quib::claude {
namespace detail {

// The atomics are read without the mutex. `version` counts sends, so repeating the same value
// still shows as a change.
struct WatchState {
  std::atomic<bool> value{false};
  std::atomic<std::uint64_t> version{0};
  std::atomic<bool> closed{false};
  std::atomic<int> receivers{0};

  std::mutex mutex;  // guards subscribers
  std::vector<std::shared_ptr<Wakeup>> subscribers;

  // Wakes every subscriber. The list is copied first: a subscriber's mutex is
  // never taken while `mutex` is held, so a waiter that subscribes or leaves
  // while holding its own mutex cannot deadlock against a sender.
  void wake_all() {
    std::vector<std::shared_ptr<Wakeup>> targets;
    {
      std::lock_guard lock(mutex);
      targets = subscribers;
    }
    for (const auto& wakeup : targets) wakeup->notify();
  }
};

}  // namespace detail

std::pair<CancelSender, CancelReceiver> cancel_watch() {
  auto state = std::make_shared<detail::WatchState>();
  return {CancelSender(state), CancelReceiver(state)};
}

CancelSender& CancelSender::operator=(CancelSender&& other) noexcept {
  if (this != &other) {
    // Receivers of the watch given up here see it closed, just as if this sender had been
    // destroyed.
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

CancelSender::~CancelSender() {
  close();
}

void CancelSender::close() {
  if (!state_) return;
  // Set before the wake-up, or a woken waiter could find nothing changed and sleep on.
  state_->closed.store(true);
  state_->wake_all();
  state_.reset();
}

void CancelSender::send(bool value) {
  if (!state_) return;
  state_->value.store(value);
  state_->version.fetch_add(1);
  state_->wake_all();
}

bool CancelSender::has_receivers() const {
  return state_ && state_->receivers.load() > 0;
}

CancelReceiver::CancelReceiver(std::shared_ptr<detail::WatchState> state) : state_(std::move(state)) {
  state_->receivers.fetch_add(1);
  // Later sends are measured against this number: made at version 2, the receiver reports a change
  // once it reads 3.
  seen_version_ = state_->version.load();
}

CancelReceiver::CancelReceiver(const CancelReceiver& other)
    : state_(other.state_), seen_version_(other.seen_version_) {
  if (state_) state_->receivers.fetch_add(1);
}

CancelReceiver& CancelReceiver::operator=(const CancelReceiver& other) {
  if (this != &other) {
    // The copy is counted before the move gives up the old watch's count.
    CancelReceiver copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// The count travels with the state, so it stays unchanged; the emptied receiver subtracts nothing
// later.
CancelReceiver::CancelReceiver(CancelReceiver&& other) noexcept
    : state_(std::move(other.state_)), seen_version_(other.seen_version_) {}

CancelReceiver& CancelReceiver::operator=(CancelReceiver&& other) noexcept {
  if (this != &other) {
    if (state_) state_->receivers.fetch_sub(1);
    state_ = std::move(other.state_);
    seen_version_ = other.seen_version_;
  }
  return *this;
}

CancelReceiver::~CancelReceiver() {
  if (state_) state_->receivers.fetch_sub(1);
}

bool CancelReceiver::is_set() const {
  // A moved-from receiver has no state and reads as cancelled.
  return !state_ || state_->value.load();
}

bool CancelReceiver::changed_or_closed() const {
  return !state_ || state_->closed.load() || state_->version.load() != seen_version_;
}

CancelReceiver::Subscription CancelReceiver::subscribe(std::shared_ptr<Wakeup> wakeup) const {
  if (state_) {
    std::lock_guard lock(state_->mutex);
    state_->subscribers.push_back(wakeup);
  }
  return Subscription(state_, std::move(wakeup));
}

CancelReceiver::Subscription::Subscription(Subscription&& other) noexcept
    : state_(std::move(other.state_)), wakeup_(std::move(other.wakeup_)) {}

CancelReceiver::Subscription::~Subscription() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  auto& list = state_->subscribers;
  // Removes one entry only, so another subscription of the same wake-up stays registered.
  auto it = std::find(list.begin(), list.end(), wakeup_);
  if (it != list.end()) list.erase(it);
}

namespace {

class SystemClock final : public Clock {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }

  std::int64_t wall_ms() override {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  }

  bool wait_until(const std::shared_ptr<Wakeup>& wakeup, std::unique_lock<std::mutex>& lock,
                  TimePoint deadline, const std::function<bool()>& ready) override {
    if (deadline == kNever) {
      wakeup->cv.wait(lock, ready);
      return true;
    }
    // At the deadline this returns `ready()` once more, so a change arriving just then still
    // counts.
    return wakeup->cv.wait_until(lock, deadline, ready);
  }
};

}  // namespace

std::shared_ptr<Clock> system_clock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace quib::claude
