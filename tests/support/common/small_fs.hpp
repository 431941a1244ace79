// A small tmpfs mounted over a folder while the object lives: a drive that
// really is full or read-only, for the failures a test cannot stage with
// ordinary files. Mounting needs root (CAP_SYS_ADMIN); where it is refused,
// problem() says why and the test skips. The destructor unmounts it (lazily
// when something is still open on it), so the folder shows what it held
// before.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace quib::test {

class SmallFilesystem {
 public:
  enum class Mode { ReadWrite, ReadOnly };

  // Mounts a tmpfs of `bytes` (rounded up to whole pages) at `at`, which
  // must be an existing folder.
  SmallFilesystem(const std::filesystem::path& at, std::size_t bytes, Mode mode = Mode::ReadWrite);
  ~SmallFilesystem();
  SmallFilesystem(const SmallFilesystem&) = delete;
  SmallFilesystem& operator=(const SmallFilesystem&) = delete;

  // Empty when the file system is mounted; else why not.
  const std::string& problem() const { return problem_; }

  // Takes up every free byte with the file `name` in it, so that the next
  // write that needs space fails with ENOSPC. False when it could not.
  bool fill(const std::string& name = ".filler") const;

  // Unmounts now (also done by the destructor).
  void unmount();

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
  std::string problem_;
};

}  // namespace quib::test
