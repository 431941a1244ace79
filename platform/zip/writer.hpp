// Writing ZIP archives over zlib, one entry after another and streamed: an
// entry's data is stored or raw-deflated as it comes (large data in pieces
// compressed on several threads at once), and its CRC-32 and sizes
// are written into its local header when the entry ends, so the file must be
// seekable (a regular file) but no entry is ever held whole in memory.
//
// Every entry is a plain file with the same attributes: a UTF-8 name, the
// mode 0o100644, the time 1980-01-01 00:00:00 (MS-DOS date 0x0021, time 0)
// and, in its local header, the ZIP64 extended-information extra field, so an
// entry of 4 GiB or more needs nothing decided in advance. The central
// directory carries the ZIP64 fields only where a value needs them, and the
// ZIP64 end records are written only when the archive needs them.
//
// Errors are short lower-case reasons without a final full stop, as the
// reader's; after any failure the writer refuses to go on.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zip/reader.hpp"

namespace quib::zip {

enum class Method : std::uint16_t { stored = 0, deflated = 8 };

class Writer {
 public:
  // A writer of a new archive into the open file `fd`, which must be empty,
  // writable and seekable; the writer takes it over and closes it.
  explicit Writer(int fd);
  Writer(Writer&&) noexcept;
  Writer& operator=(Writer&&) noexcept;
  ~Writer();

  // Starts the next entry; the one before must have ended.
  Expected<void> begin(std::string_view name, Method method);
  // More data of the current entry.
  Expected<void> write(std::string_view data);
  // Ends the current entry and writes its CRC-32 and sizes into its header.
  Expected<void> end();
  // Writes the central directory and the end records; the archive is then
  // complete (but not synced: see fd()).
  Expected<void> finish();

  // The archive's file, for syncing it after finish().
  int fd() const { return fd_; }
  // The bytes written so far.
  std::uint64_t offset() const { return offset_; }

 private:
  struct Deflater;
  struct Record {
    std::string name;
    Method method;
    std::uint32_t crc32 = 0;
    std::uint64_t size = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t header_offset = 0;
  };

  Expected<void> emit(std::string_view bytes);
  // Hands the input gathered so far to a compressing thread and writes the
  // pieces that are done, in order; the last piece ends the deflate stream
  // and is waited for with every piece before it.
  Expected<void> hand_out(bool last);
  Expected<void> fail(std::string reason, int os_error = 0);
  Expected<void> check_usable() const;

  int fd_ = -1;
  std::uint64_t offset_ = 0;
  std::vector<Record> records_;
  bool open_entry_ = false;
  bool finished_ = false;
  std::unique_ptr<Error> failure_;
  std::unique_ptr<Deflater> deflater_;  // of the current entry when it is deflated
};

}  // namespace quib::zip
