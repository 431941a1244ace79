// A private mount namespace for the forked child of a test (run_in_child):
// mounts made in it are seen by that child only and vanish with it, so a
// test can put memory file systems and bind mounts anywhere without
// touching the host. Needs root, or a user namespace where the kernel allows
// one; where neither works the reason is given and the test skips.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quib::test {

// The text a child gives back when its namespace could not be made; a test
// that reads it calls GTEST_SKIP with it.
inline constexpr std::string_view kNoNamespace = "no private mount namespace: ";

// Moves the calling (single-threaded) process into a mount namespace of its
// own in which nothing propagates back. Empty on success, else why not
// (beginning with kNoNamespace).
std::string enter_private_mount_namespace();

// Mounts made in such a namespace, detached again (newest first) when the
// object goes, so that the temporary folders under them can be removed and
// a removal never reaches through a bind mount. Declare it after the
// temporary folders it mounts on.
class PrivateMounts {
 public:
  PrivateMounts() = default;
  ~PrivateMounts();
  PrivateMounts(const PrivateMounts&) = delete;
  PrivateMounts& operator=(const PrivateMounts&) = delete;

  // A tmpfs at `at` of 16 MiB with extra mount options (options that begin
  // with "size=" replace the size). Empty on success, else why not.
  std::string tmpfs(const std::filesystem::path& at, const std::string& options = "");
  // `from` bound at `at`. Empty on success, else why not.
  std::string bind(const std::filesystem::path& from, const std::filesystem::path& at);
  // A drive at `at` that takes every write and then fails to flush it: an
  // ext2 file system of 64 MiB on a loop device whose image lives in a
  // tmpfs of `backing_bytes` at `backing`. Writes land in memory; once the
  // image's tmpfs is full, writing them out fails, which the next flush
  // (syncfs, fsync) reports. Needs mke2fs and a free loop device. Empty on
  // success, else why not.
  std::string flush_failing_drive(const std::filesystem::path& at, const std::filesystem::path& backing,
                                  std::size_t backing_bytes);

 private:
  std::vector<std::filesystem::path> made_;
};

}  // namespace quib::test
