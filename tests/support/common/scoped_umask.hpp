// Sets this process's file-creation mask for a scope.
#pragma once

#include <sys/stat.h>

namespace quib::test {

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

// The permission bits of the file at `path` (links followed); -1 when it
// cannot be examined.
inline int permission_bits(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

}  // namespace quib::test
