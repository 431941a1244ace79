#include "base/capped_read.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "posix/fd.hpp"

namespace quib {
namespace {

// Reads stop at the limit or the end, from where the descriptor stands, also
// past the first guess taken from the file's size (a file that grew, a proc
// file whose size reads as zero), and a FIFO with no writer is not waited for.
TEST(CappedRead, StopsAtTheLimitOrTheEndWithoutWaiting) {
  char name[] = "/tmp/quib-read-XXXXXX";
  const UniqueFd file(::mkstemp(name));
  ASSERT_TRUE(file);
  ::unlink(name);
  const std::string text(200'000, 'x');
  ASSERT_EQ(write_all(file.get(), text), 0);
  struct Case {
    off_t from;
    std::size_t limit;
    std::size_t expected;
  };
  for (const Case c : {Case{0, 0, 0}, Case{0, 10, 10}, Case{0, 200'000, 200'000}, Case{0, 200'001, 200'000},
                       Case{199'990, 100, 10}, Case{200'000, 5, 0}}) {
    SCOPED_TRACE(std::to_string(c.from) + " " + std::to_string(c.limit));
    ASSERT_EQ(::lseek(file.get(), c.from, SEEK_SET), c.from);
    const auto bytes = read_at_most(file.get(), c.limit);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(*bytes, text.substr(0, c.expected));
  }
  ASSERT_EQ(::lseek(file.get(), 0, SEEK_SET), 0);
  ASSERT_EQ(::ftruncate(file.get(), 100), 0);
  const UniqueFd grown(::open(("/proc/self/fd/" + std::to_string(file.get())).c_str(), O_RDWR));
  ASSERT_TRUE(grown);
  ASSERT_EQ(::lseek(grown.get(), 100, SEEK_SET), 100);
  ASSERT_EQ(write_all(grown.get(), std::string(300'000, 'y')), 0);
  EXPECT_EQ(read_to_end(file.get()).value_or("").size(), 300'100U);

  const UniqueFd status(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(status);
  EXPECT_TRUE(read_to_end(status.get()).value_or("").starts_with("Name:"));

  char folder[] = "/tmp/quib-fifo-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string fifo = std::string(folder) + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  {
    const UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader);
    const UniqueFd writer(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(writer);
    const auto bytes = read_at_most(reader.get(), 10);
    ASSERT_FALSE(bytes.has_value());
    EXPECT_EQ(bytes.error(), EAGAIN);
  }
  ::unlink(fifo.c_str());
  ::rmdir(folder);
}
}  // namespace
}  // namespace quib
