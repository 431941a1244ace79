/*
 * Hands descriptors from one owner to the next and loops over system calls that can stop early,
 * with failures returned as errno values rather than thrown.
 */
#include "posix/fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace quib {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

int UniqueFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) {
    const int saved = errno;
    ::close(fd_);
    errno = saved;
  }
  fd_ = fd;
}

int UniqueFd::close_now() {
  const int rc = ::close(fd_) == 0 ? 0 : errno;
  // The descriptor is given up even when close failed, so the destructor does not close the same
  // number again.
  fd_ = -1;
  return rc;
}

std::expected<PipeEnds, int> open_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  return PipeEnds{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write of 3 out of 10 bytes leaves the last 7 for the next round.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

int fsync_retrying(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace quib
