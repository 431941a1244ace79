// Reading an open file within a memory bound: at most a given number of
// bytes, whatever the file's size said when it was checked, so a file grown
// since then cannot break the bound. Callers open the file non-blocking, so
// a FIFO or device swapped in for it cannot hold the read up either.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

namespace quib {

// The file's bytes from its current offset up to its end or `limit` bytes,
// whichever comes first; the errno of a failed read (EAGAIN for a FIFO
// without data). Ask for one byte more than allowed to see a file that is
// too large.
std::expected<std::string, int> read_at_most(int fd, std::size_t limit);
// The same without a limit: also a file whose size the kernel reports as
// zero or one page (proc and sysfs files).
std::expected<std::string, int> read_to_end(int fd);

}  // namespace quib
