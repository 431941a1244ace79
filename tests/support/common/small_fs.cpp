/*
 * Mounts a tmpfs of limited size over a folder and takes it away again. A refused mount leaves a
 * message in problem_ and mounted_ false, which turns fill and unmount into no-ops.
 */
#include "small_fs.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "posix/fd.hpp"

namespace quib::test {

SmallFilesystem::SmallFilesystem(const std::filesystem::path& at, std::size_t bytes, Mode mode) : at_(at) {
  const std::string data = "size=" + std::to_string(bytes) + ",mode=0755";
  unsigned long flags = MS_NOSUID | MS_NODEV;
  if (mode == Mode::ReadOnly) flags |= MS_RDONLY;
  if (::mount("quib-test", at_.c_str(), "tmpfs", flags, data.c_str()) != 0) {
    problem_ =
        "cannot mount a tmpfs at " + at_.string() + ": " + std::strerror(errno) + " (mounting needs root)";
    return;
  }
  mounted_ = true;
}

SmallFilesystem::~SmallFilesystem() {
  unmount();
}

void SmallFilesystem::unmount() {
  if (!mounted_) return;
  // A plain umount fails while a file on it is open; detaching removes it from the tree now and
  // frees it after the last use.
  if (::umount(at_.c_str()) != 0) ::umount2(at_.c_str(), MNT_DETACH);
  mounted_ = false;
}

bool SmallFilesystem::fill(const std::string& name) const {
  if (!mounted_) return false;
  const UniqueFd file(::open((at_ / name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!file) return false;
  // Large pieces first, then ever smaller ones, until not one byte more fits.
  const std::vector<char> zeros(1 << 16, '\0');
  // Pieces halve from 65536 down to 1 byte, moving on at each ENOSPC. A short write counts as
  // progress and the same size is tried again.
  for (std::size_t piece = zeros.size(); piece > 0; piece /= 2) {
    for (;;) {
      const ssize_t n = ::write(file.get(), zeros.data(), piece);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == ENOSPC) break;
      if (n <= 0) return false;
    }
  }
  return ::fsync(file.get()) == 0;
}

}  // namespace quib::test
