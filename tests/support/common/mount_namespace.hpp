// A private mount namespace for the forked child of a test (run_in_child):
// mounts made in it are seen by that child only and vanish with it, so a
// test can put memory file systems and bind mounts anywhere without
// touching the host. Needs root, or a user namespace where the kernel allows
// one; where neither works the reason is given and the test skips.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quib::test {

// Moves the calling (single-threaded) process into a mount namespace of its
// own in which nothing propagates back. Empty on success, else why not.
std::string enter_private_mount_namespace();

// In such a namespace: a tmpfs at `at` of 16 MiB with extra mount options
// (options that begin with "size=" replace the size), or a bind mount of
// `from` at `at`. Empty on success, else why not.
std::string mount_tmpfs(const std::filesystem::path& at, const std::string& options = "");
std::string bind_mount(const std::filesystem::path& from, const std::filesystem::path& at);

// The text a child gives back when its namespace could not be made; a test
// that reads it calls GTEST_SKIP with it.
inline constexpr std::string_view kNoNamespace = "no private mount namespace: ";

}  // namespace quib::test
