// The waiting primitives of a Claude call: one waiting thread's wake-up, the
// cancel watch that stops a call, and the clock its deadlines are read from
// (replaceable, so that tests never wait in real time).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace quib::claude {

// The mutex and condition variable one thread waits on. Every source the
// thread waits for changes its own state first and then calls notify(), so a
// waiter that checks the sources under `mutex` never misses a change.
struct Wakeup {
  std::mutex mutex;
  std::condition_variable cv;

  void notify() {
    std::lock_guard lock(mutex);
    cv.notify_all();
  }
};

namespace detail {
struct WatchState;
}

class CancelReceiver;

// The sending side of a cancel watch, held by whoever may stop the call.
// Dropping it counts as a cancel for every receiver.
class CancelSender {
 public:
  CancelSender(CancelSender&&) noexcept = default;
  CancelSender& operator=(CancelSender&& other) noexcept;
  CancelSender(const CancelSender&) = delete;
  CancelSender& operator=(const CancelSender&) = delete;
  ~CancelSender();

  // Stores the flag and wakes every receiver; any send counts as a change.
  void send(bool value);
  // True while at least one receiver exists.
  bool has_receivers() const;

 private:
  friend std::pair<CancelSender, CancelReceiver> cancel_watch();
  explicit CancelSender(std::shared_ptr<detail::WatchState> state) : state_(std::move(state)) {}
  void close();
  std::shared_ptr<detail::WatchState> state_;
};

// The receiving side, handed to the call. Copies see the same watch.
class CancelReceiver {
 public:
  CancelReceiver(const CancelReceiver& other);
  CancelReceiver& operator=(const CancelReceiver& other);
  CancelReceiver(CancelReceiver&& other) noexcept;
  CancelReceiver& operator=(CancelReceiver&& other) noexcept;
  ~CancelReceiver();

  // The flag is true.
  bool is_set() const;
  // A value was sent since this receiver was made, or the sender is gone.
  bool changed_or_closed() const;
  bool stopped() const { return is_set() || changed_or_closed(); }

  // Keeps `wakeup` notified of every send and of the sender's end while the
  // returned guard lives.
  class Subscription {
   public:
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&&) = delete;
    Subscription(const Subscription&) = delete;
    ~Subscription();

   private:
    friend class CancelReceiver;
    Subscription(std::shared_ptr<detail::WatchState> state, std::shared_ptr<Wakeup> wakeup)
        : state_(std::move(state)), wakeup_(std::move(wakeup)) {}
    std::shared_ptr<detail::WatchState> state_;
    std::shared_ptr<Wakeup> wakeup_;
  };
  Subscription subscribe(std::shared_ptr<Wakeup> wakeup) const;

 private:
  friend std::pair<CancelSender, CancelReceiver> cancel_watch();
  explicit CancelReceiver(std::shared_ptr<detail::WatchState> state);
  std::shared_ptr<detail::WatchState> state_;
  std::uint64_t seen_version_ = 0;
};

// A new cancel watch with the flag false.
std::pair<CancelSender, CancelReceiver> cancel_watch();

// The time source of deadlines and back-off waits.
class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr TimePoint kNever = TimePoint::max();

  virtual ~Clock() = default;
  // Monotonic time.
  virtual TimePoint now() = 0;
  // Milliseconds since 1970-01-01 UTC from the wall clock; negative before.
  virtual std::int64_t wall_ms() = 0;
  // Called with `lock` held on wakeup->mutex. Waits until `ready()` holds or
  // `deadline` has passed on this clock (kNever: no deadline); returns ready().
  virtual bool wait_until(const std::shared_ptr<Wakeup>& wakeup, std::unique_lock<std::mutex>& lock,
                          TimePoint deadline, const std::function<bool()>& ready) = 0;
};

// The real clocks: std::chrono::steady_clock and the system clock.
std::shared_ptr<Clock> system_clock();

}  // namespace quib::claude
