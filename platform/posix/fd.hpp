// File descriptors: an owning wrapper and the write and sync loops that go on
// after short writes and interrupted calls.
#pragma once

#include <expected>
#include <string_view>

namespace quib {

// Owns one descriptor and closes it at the end of its scope. Closing keeps
// errno as it was, so an owner going out of scope on an error path leaves the
// error to be read.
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
  // Closes the held descriptor (if any) and holds `fd` instead.
  void reset(int fd = -1);
  // Closes now; 0 or the errno of the close itself.
  int close_now();

 private:
  int fd_ = -1;
};

// Both ends of a new pipe, close-on-exec.
struct PipeEnds {
  UniqueFd read;
  UniqueFd write;
};
// The pipe, or the errno of pipe2.
std::expected<PipeEnds, int> open_pipe();

// Writes every byte; 0 or the errno of the failing write.
int write_all(int fd, std::string_view bytes);

// fsync, repeated while interrupted; 0 or the errno.
int fsync_retrying(int fd);

}  // namespace quib
