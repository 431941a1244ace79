// The instance lock: one session per portable root. An exclusive,
// non-blocking advisory lock on `data/quibos.lock`; the file's presence when
// a session starts tells that the previous one did not end cleanly.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "base/error.hpp"
#include "base/guarded.hpp"

namespace quib {

inline constexpr std::string_view kLockLogTarget = "quib_core::lock";

// The held lock. Dropping it without release closes the descriptor (the
// kernel frees the lock) and leaves the file in place.
class InstanceLock {
 public:
  InstanceLock() = default;
  InstanceLock(std::filesystem::path path, int file, bool existed)
      : path_(std::move(path)), file_(file), existed_(existed) {}
  ~InstanceLock() { close(); }
  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The descriptor that carries the lock; -1 once released or closed.
  int file() const { return file_; }
  // The lock file was there before this session opened it.
  bool existed() const { return existed_; }

  // Closes the descriptor and keeps the file, as dropping the lock does.
  void close();

 private:
  friend void release_instance_lock(InstanceLock& lock);

  std::filesystem::path path_;
  int file_ = -1;
  bool existed_ = false;
};

// The session's hold on its lock, behind the mutex that the session end and
// the drive watch take to release or retake it; empty once released.
using InstanceLockHolder = Guarded<std::optional<InstanceLock>>;

// The lock call (flock(2)); replaceable so that tests can stage a file system
// without lock support or a lock file replaced at the wrong moment.
using FlockCall = std::function<int(int fd, int operation)>;

// Takes the lock on `lock_file`; `root` only names the folder in the
// AlreadyRunning message.
Result<InstanceLock> acquire_instance_lock(const std::filesystem::path& lock_file,
                                           const std::filesystem::path& root);
Result<InstanceLock> acquire_instance_lock(const std::filesystem::path& lock_file,
                                           const std::filesystem::path& root, const FlockCall& flock_call);

// Ends the lock of a clean shutdown: the lock file is removed while the lock
// is still held, then the descriptor is closed. A second call does nothing.
void release_instance_lock(InstanceLock& lock);

}  // namespace quib
