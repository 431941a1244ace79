/*
 * Checks that a UniqueFd closes its descriptor once, through scope end, replacement or an explicit
 * close, using the two ends of a real pipe.
 */
#include "posix/fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace quib {
namespace {

bool is_open(int fd) {
  // F_GETFD changes nothing and fails on a closed descriptor.
  return ::fcntl(fd, F_GETFD) != -1;
}

TEST(UniqueFd, ClosesOnceWhateverEndsItsOwnership) {
  auto pipe = open_pipe();
  ASSERT_TRUE(pipe.has_value());
  // The raw numbers are kept because the owners give them up below.
  const int read_fd = pipe->read.get();
  const int write_fd = pipe->write.get();
  EXPECT_TRUE(::fcntl(read_fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(write_fd, F_GETFD) & FD_CLOEXEC);

  {
    UniqueFd moved = std::move(pipe->read);
    EXPECT_FALSE(pipe->read);
    EXPECT_EQ(moved.get(), read_fd);
    EXPECT_TRUE(is_open(read_fd));
  }
  EXPECT_FALSE(is_open(read_fd));

  // Replacing closes the old descriptor; a released one stays open.
  UniqueFd owner(std::move(pipe->write));
  // dup may reuse the number of read_fd, so that one has to be checked before this.
  const int copy = ::dup(write_fd);
  ASSERT_GE(copy, 0);
  owner.reset(copy);
  EXPECT_FALSE(is_open(write_fd));
  EXPECT_EQ(owner.release(), copy);
  EXPECT_FALSE(owner);
  EXPECT_TRUE(is_open(copy));
  UniqueFd(copy).reset();
  EXPECT_FALSE(is_open(copy));
}

TEST(UniqueFd, ClosingKeepsErrnoForTheCaller) {
  auto pipe = open_pipe();
  ASSERT_TRUE(pipe.has_value());
  errno = ENOSPC;
  pipe->read.reset();
  EXPECT_EQ(errno, ENOSPC);
  // close_now is the one close that reports.
  EXPECT_EQ(pipe->write.close_now(), 0);
  EXPECT_FALSE(pipe->write);
}

}  // namespace
}  // namespace quib
