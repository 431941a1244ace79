// Reading ZIP archives over zlib: the central directory (with its ZIP64
// records) is read and checked once when the archive is opened, and each
// entry's data is then read, stored or deflated, through a reader that checks
// the entry's CRC-32 and size when the data ends.
//
// Nothing in an archive is trusted: every offset and length is checked
// against the file and against the directory before it is used, the local
// header of every entry must agree with its directory record, entries may not
// overlap each other or the directory, and a name given twice is refused. The
// reader never holds more than one compressed chunk of an entry in memory;
// how many bytes are read is the caller's choice, so a lying archive cannot
// make it read more than it asks for.
//
// Errors are short lower-case reasons without a final full stop. An archive
// and its readers may be used from one thread at a time each; several entry
// readers of one archive may be open at once (they read with pread), and
// none may outlive its archive, whose file they read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quib::zip {

struct Error {
  std::string reason;
  int os_error = 0;  // the errno of a failed read of the file; 0 for a fault of the archive
};

template <class T>
using Expected = std::expected<T, Error>;

// One entry of the central directory, with the offset of its data found in
// its local header.
struct Entry {
  std::string name;                        // the bytes as stored
  std::optional<std::uint32_t> unix_mode;  // the recorded mode, when the entry was made on Unix
  std::uint64_t size = 0;                  // uncompressed size, as declared
  std::uint64_t compressed_size = 0;
  std::uint16_t method = 0;  // 0 stored, 8 deflated; others are refused when read
  std::uint16_t flags = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t header_offset = 0;  // of the local header
  std::uint64_t data_offset = 0;    // of the first byte after the local header

  bool encrypted() const { return (flags & 1) != 0; }
};

class Archive;

// The uncompressed data of one entry.
class EntryReader {
 public:
  EntryReader(EntryReader&&) noexcept;
  EntryReader& operator=(EntryReader&&) noexcept;
  ~EntryReader();

  // Up to `capacity` more bytes of the data into `out`; 0 once the data has
  // ended with the size and CRC-32 the directory declares.
  Expected<std::size_t> read(char* out, std::size_t capacity);

 private:
  friend class Archive;
  struct Inflater;
  EntryReader(int fd, const Entry& entry);

  int fd_;
  std::uint64_t next_;      // file offset of the next compressed byte
  std::uint64_t left_;      // compressed bytes not yet read
  std::uint64_t declared_;  // declared uncompressed size
  std::uint32_t expected_crc_;
  std::uint32_t crc_ = 0;
  std::uint64_t produced_ = 0;
  bool done_ = false;
  std::optional<Error> failure_;        // reported by every read after the data ended wrong
  std::unique_ptr<Inflater> inflater_;  // none for stored data
};

class Archive {
 public:
  // Reads the directory of the archive in the open file `fd`, which the
  // archive takes over (and closes, also when opening fails).
  static Expected<Archive> open(int fd);

  Archive(Archive&&) noexcept;
  Archive& operator=(Archive&&) noexcept;
  ~Archive();

  std::size_t size() const { return entries_.size(); }
  const Entry& entry(std::size_t index) const { return entries_[index]; }
  const std::vector<Entry>& entries() const { return entries_; }
  // The index of the entry named exactly `name` (byte for byte).
  std::optional<std::size_t> find(std::string_view name) const;

  // A reader of the entry's data; refuses an encrypted entry and a method
  // other than stored and deflated.
  Expected<EntryReader> open_entry(std::size_t index) const;
  // The whole data of the entry, refused when it is longer than `limit`.
  Expected<std::string> read_entry(std::size_t index, std::size_t limit) const;

 private:
  explicit Archive(int fd) : fd_(fd) {}

  int fd_ = -1;
  std::vector<Entry> entries_;
  std::vector<std::size_t> by_name_;  // entry indexes in byte order of their names
};

}  // namespace quib::zip
