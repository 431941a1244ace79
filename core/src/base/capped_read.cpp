#include "base/capped_read.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace quib {

std::expected<std::string, int> read_at_most(int fd, std::size_t limit) {
  // Each read asks for as much as was read so far, from 16 KiB up to
  // 256 KiB: a small file costs a small buffer, a large one few reads.
  constexpr std::size_t kFirstPiece = 16 * 1024;
  constexpr std::size_t kLargestPiece = 256 * 1024;
  std::string bytes;
  while (bytes.size() < limit) {
    const std::size_t want =
        std::min(std::clamp(bytes.size(), kFirstPiece, kLargestPiece), limit - bytes.size());
    const std::size_t have = bytes.size();
    bytes.resize(have + want);
    const ssize_t n = ::read(fd, bytes.data() + have, want);
    if (n < 0) {
      bytes.resize(have);
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    bytes.resize(have + static_cast<std::size_t>(n));
    if (n == 0) break;
  }
  return bytes;
}

std::expected<std::string, int> read_to_end(int fd) {
  return read_at_most(fd, std::numeric_limits<std::size_t>::max());
}

}  // namespace quib
