// A value and the mutex that guards it, kept together so that the value can
// only be reached with its lock held.
#pragma once

#include <mutex>
#include <type_traits>
#include <utility>

namespace quib {

template <class T>
class Guarded {
 public:
  // The value while its lock is held; the lock goes with the guard.
  template <class V>
  class Locked {
   public:
    V& operator*() const { return *value_; }
    V* operator->() const { return value_; }

   private:
    friend class Guarded;
    Locked(std::mutex& mutex, V& value) : lock_(mutex), value_(&value) {}

    std::unique_lock<std::mutex> lock_;
    V* value_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Waits for the lock and gives the value until the guard is dropped.
  Locked<T> lock() { return Locked<T>(mutex_, value_); }
  Locked<const T> lock() const { return Locked<const T>(mutex_, value_); }

  // Runs fn on the value under the lock and gives its result.
  template <class F>
  decltype(auto) with(F&& fn) {
    std::lock_guard guard(mutex_);
    return std::forward<F>(fn)(value_);
  }
  template <class F>
  decltype(auto) with(F&& fn) const {
    std::lock_guard guard(mutex_);
    return std::forward<F>(fn)(value_);
  }

  // A copy of the value, taken under the lock.
  T get() const requires std::is_copy_constructible_v<T> {
    std::lock_guard guard(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace quib
