// Feeds random bytes to the ZIP reader as an archive file. Opening either
// refuses with a reason or gives a directory whose every entry can be found
// by its name and lies inside the file; each entry's data is then read in
// small pieces, at most 1 MiB of it, and must end, fail with a reason or be
// cut off by that cap. A crash, a hang or a broken promise aborts the run.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "zip/reader.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = ::memfd_create("zip-fuzz", MFD_CLOEXEC);
  require(fd >= 0);
  for (std::size_t done = 0; done < size;) {
    const ssize_t wrote = ::write(fd, data + done, size - done);
    require(wrote > 0);
    done += static_cast<std::size_t>(wrote);
  }
  auto archive = quib::zip::Archive::open(fd);
  if (!archive) {
    require(!archive.error().reason.empty());
    return 0;
  }
  for (std::size_t i = 0; i < archive->size(); ++i) {
    const quib::zip::Entry& entry = archive->entry(i);
    require(archive->find(entry.name) == i);
    require(entry.data_offset <= size && entry.compressed_size <= size - entry.data_offset);
    auto reader = archive->open_entry(i);
    if (!reader) continue;
    char buffer[4096];
    std::size_t total = 0;
    while (total <= (1u << 20)) {
      const auto got = reader->read(buffer, sizeof buffer);
      if (!got) {
        require(!got.error().reason.empty());
        break;
      }
      if (*got == 0) {
        require(total == entry.size);
        break;
      }
      require(*got <= sizeof buffer);
      total += *got;
    }
  }
  return 0;
}
