// File descriptors: an owning wrapper and the write and sync loops that go on
// after short writes and interrupted calls.
#pragma once

#include <string_view>

namespace quib {

// Owns one descriptor and closes it at the end of its scope.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release();
  void reset();
  // Closes now; 0 or the errno of the close itself.
  int close_now();

 private:
  int fd_ = -1;
};

// Writes every byte; 0 or the errno of the failing write.
int write_all(int fd, std::string_view bytes);

// fsync, repeated while interrupted; 0 or the errno.
int fsync_retrying(int fd);

}  // namespace quib
