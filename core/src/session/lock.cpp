#include "session/lock.hpp"

#include "posix/fd.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "base/logging.hpp"

namespace quib {

namespace fs = std::filesystem;

namespace {

// The texts of this module.
constexpr std::string_view kUnsupportedWarning = "instance lock unsupported on this filesystem: {}";
constexpr std::string_view kPidLine = "pid={}\n";

// How often a lock on a file that another session removed or replaced in
// the meantime is given up and taken again before the root counts as busy.
// Each retry means that another session took and released the root.
constexpr int kMaxAttempts = 64;

// The open file still is the file at the path (device and inode), so a lock
// on it is a lock on the root's lock file and not on one removed meanwhile.
std::expected<bool, int> still_at_path(int fd, const fs::path& path) {
  struct stat open_file {};
  if (::fstat(fd, &open_file) != 0) return std::unexpected(errno);
  struct stat at_path {};
  if (::stat(path.c_str(), &at_path) != 0) return false;
  return open_file.st_dev == at_path.st_dev && open_file.st_ino == at_path.st_ino;
}

// Empties the file and writes this process's pid line onto the drive.
int write_pid_line(int fd) {
  while (::ftruncate(fd, 0) != 0) {
    if (errno != EINTR) return errno;
  }
  if (int err = write_all(fd, fmt::format(kPidLine, ::getpid()))) return err;
  return fsync_retrying(fd);
}

}  // namespace

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : path_(std::move(other.path_)), file_(other.file_), existed_(other.existed_) {
  other.file_ = -1;
}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    close();
    path_ = std::move(other.path_);
    file_ = other.file_;
    existed_ = other.existed_;
    other.file_ = -1;
  }
  return *this;
}

void InstanceLock::close() {
  if (file_ >= 0) ::close(file_);
  file_ = -1;
}

Result<InstanceLock> acquire_instance_lock(const fs::path& lock_file, const fs::path& root) {
  return acquire_instance_lock(lock_file, root, [](int fd, int operation) { return ::flock(fd, operation); });
}

Result<InstanceLock> acquire_instance_lock(const fs::path& lock_file, const fs::path& root,
                                           const FlockCall& flock_call) {
  for (int attempt = 1;; ++attempt) {
    struct stat before {};
    const bool existed = ::stat(lock_file.c_str(), &before) == 0;
    int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return fail(CoreError::io_errno(errno));
    // Owns the descriptor from here on: every early return closes it.
    InstanceLock lock(lock_file, fd, existed);

    int rc = 0;
    int err = 0;
    do {
      rc = flock_call(fd, LOCK_EX | LOCK_NB);
      err = rc == 0 ? 0 : errno;
    } while (err == EINTR);

    if (err == EWOULDBLOCK) return fail(CoreError::already_running(root));
    if (err != 0) {
      log::warn(kLockLogTarget, kUnsupportedWarning, IoError::from_errno(err).text());
    } else {
      auto same = still_at_path(fd, lock_file);
      if (!same) return fail(CoreError::io_errno(same.error()));
      if (!*same) {
        // The session that held the file removed it between our open and
        // our lock; this lock guards nothing. Take the file at the path.
        if (attempt < kMaxAttempts) continue;
        return fail(CoreError::already_running(root));
      }
    }

    if (int write_err = write_pid_line(fd)) return fail(CoreError::io_errno(write_err));
    return lock;
  }
}

void release_instance_lock(InstanceLock& lock) {
  if (lock.file_ < 0) return;
  // Removed while still locked: a session that opened this file meanwhile
  // finds it gone once it gets the lock and starts over on a new file.
  ::unlink(lock.path_.c_str());
  ::close(lock.file_);
  lock.file_ = -1;
}

}  // namespace quib
