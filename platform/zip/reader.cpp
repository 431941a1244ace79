/*
 * Opens ZIP archives, ZIP64 included, and reads their entries piece by piece. Archive::open()
 * locates the central directory from the end of the file, parses its records and then checks them
 * against each other and against the local headers, so an Archive exists only if its layout is
 * consistent. open_entry() turns an index, such as one from find(), into an EntryReader, which
 * inflates or copies the data and compares its size and CRC with the directory once the data ends.
 * The Archive owns the file descriptor while readers merely borrow it, so it has to outlive them.
 * Reads name their own offset and leave the file position alone, so several readers can take
 * turns.
 */
#include "zip/reader.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

namespace quib::zip {

namespace {

// These are values as u32() returns them, lowest byte first: 0x06054b50 stands in the file as 50
// 4b 05 06.
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kEnd64Signature = 0x06064b50;
constexpr std::uint32_t kLocator64Signature = 0x07064b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
// The sizes cover the fixed part of each record; names, extra fields and comments come on top.
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kLocator64Size = 20;
constexpr std::size_t kEnd64Size = 56;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kLocalSize = 30;
constexpr std::size_t kMaxComment = 0xFFFF;
constexpr std::uint16_t kZip64Extra = 0x0001;
constexpr std::uint8_t kMadeByUnix = 3;
constexpr std::size_t kChunk = 64 * 1024;

// For faults of the archive itself. The 0 says that no system error is behind it; failed system
// calls put errno there.
std::unexpected<Error> bad(std::string reason) {
  return std::unexpected(Error{std::move(reason), 0});
}

// Bytes are put together one by one, so neither the host's byte order nor the alignment of `p`
// matters: 34 12 gives 0x1234. The caller must have checked that the bytes are there.
std::uint16_t u16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
// Each byte is widened before its shift: as a plain int, a top byte of 0x80 or more would run into
// the sign bit.
std::uint32_t u32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t u64(const unsigned char* p) {
  return static_cast<std::uint64_t>(u32(p)) | (static_cast<std::uint64_t>(u32(p + 4)) << 32);
}

// Reads exactly `size` bytes at `offset`; a file that ends first is a cut
// archive.
Expected<void> read_at(int fd, std::uint64_t offset, void* out, std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(out);
  while (size > 0) {
    // off_t is signed, so an offset beyond its range would turn negative in the cast below.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
      return bad("the file is cut short");
    const ssize_t got = ::pread(fd, bytes, size, static_cast<off_t>(offset));
    if (got < 0) {
      // A signal interrupted the call before it read anything; the same read is simply tried
      // again.
      if (errno == EINTR) continue;
      return std::unexpected(Error{"the file can't be read", errno});
    }
    if (got == 0) return bad("the file is cut short");
    // pread() may return less than was asked for, so the loop goes on from where it stopped.
    bytes += got;
    size -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
  return {};
}

// Whether [offset, offset + size) lies inside [0, end).
bool fits(std::uint64_t offset, std::uint64_t size, std::uint64_t end) {
  // Written with a subtraction because offset + size could wrap round for values taken from a
  // file. The first test makes sure that end - offset doesn't wrap either.
  return offset <= end && size <= end - offset;
}

// Where the central directory lies and how many entries it holds.
struct Directory {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint64_t count = 0;
  std::uint64_t end = 0;  // the first byte of the end records after it
};

Expected<Directory> find_directory(int fd, std::uint64_t file_size) {
  if (file_size < kEndSize) return bad("the file is too short to be a ZIP archive");
  // The end record is the last one whose comment reaches exactly to the end
  // of the file.
  const std::size_t tail =
      static_cast<std::size_t>(std::min<std::uint64_t>(file_size, kEndSize + kMaxComment));
  std::vector<unsigned char> buffer(tail);
  if (auto read = read_at(fd, file_size - tail, buffer.data(), tail); !read)
    return std::unexpected(read.error());
  std::optional<std::size_t> at;
  // Runs backwards from tail - 22 to 0, as the test lowers `i` before the body sees it; with a
  // tail of 22 bytes the body runs once, for 0. So the 22 bytes from `i` always lie in the buffer.
  for (std::size_t i = tail - kEndSize + 1; i-- > 0;) {
    // The signature may also occur by chance inside a comment, so the length must fit too: in a
    // tail of 100 bytes, a record at 70 needs a comment of 8, as 70 + 22 + 8 = 100.
    if (u32(&buffer[i]) == kEndSignature && i + kEndSize + u16(&buffer[i + 20]) == tail) {
      at = i;
      break;
    }
  }
  if (!at) return bad("there is no end of central directory record");
  const unsigned char* end = &buffer[*at];
  // Back from the buffer to the file: of 100000 bytes the last 65557 are read, and a record at
  // 65535 in them lies at 34443 + 65535 = 99978.
  const std::uint64_t end_offset = file_size - tail + *at;
  Directory dir;
  dir.count = u16(end + 10);
  dir.size = u32(end + 12);
  dir.offset = u32(end + 16);
  dir.end = end_offset;
  if (u16(end + 4) != 0 || u16(end + 6) != 0 || u16(end + 8) != u16(end + 10))
    return bad("archives split over several disks aren't supported");

  // A field with all bits set means that the real value is in the ZIP64 record, so that record
  // becomes mandatory. If a locator is there without such a field, the ZIP64 values are used all
  // the same.
  const bool zip64 = dir.count == 0xFFFF || dir.size == 0xFFFFFFFF || dir.offset == 0xFFFFFFFF;
  if (end_offset >= kLocator64Size) {
    unsigned char locator[kLocator64Size];
    if (auto read = read_at(fd, end_offset - kLocator64Size, locator, sizeof locator); !read)
      return std::unexpected(read.error());
    if (u32(locator) == kLocator64Signature) {
      const std::uint64_t record = u64(locator + 8);
      if (u32(locator + 4) != 0 || u32(locator + 16) > 1)
        return bad("archives split over several disks aren't supported");
      // The record must end before the locator begins; this also bounds the offset before anything
      // is read from it.
      if (!fits(record, kEnd64Size, end_offset - kLocator64Size))
        return bad("the ZIP64 end record is out of place");
      unsigned char end64[kEnd64Size];
      if (auto read = read_at(fd, record, end64, sizeof end64); !read) return std::unexpected(read.error());
      if (u32(end64) != kEnd64Signature) return bad("the ZIP64 end record is damaged");
      if (u32(end64 + 16) != 0 || u32(end64 + 20) != 0 || u64(end64 + 24) != u64(end64 + 32))
        return bad("archives split over several disks aren't supported");
      dir.count = u64(end64 + 32);
      dir.size = u64(end64 + 40);
      dir.offset = u64(end64 + 48);
      // The directory must now end before the ZIP64 record, which comes ahead of the ordinary end
      // record.
      dir.end = record;
    } else if (zip64) {
      return bad("the ZIP64 end record is missing");
    }
  } else if (zip64) {
    return bad("the ZIP64 end record is missing");
  }
  if (!fits(dir.offset, dir.size, dir.end)) return bad("the central directory is cut short or out of place");
  // A record takes at least 46 bytes, so 460 bytes can hold no more than 10 entries. This keeps a
  // made-up count from driving the reserve() in Archive::open().
  if (dir.count > dir.size / kCentralSize) return bad("the central directory is cut short");
  return dir;
}

// Replaces the fields the 32-bit record marks as too large by those of the
// entry's ZIP64 extra field, in their fixed order.
Expected<void> apply_zip64(Entry& entry, const unsigned char* extra, std::size_t length, bool need_size,
                           bool need_compressed, bool need_offset) {
  std::size_t pos = 0;
  // The extra data is a row of fields, each with a 2-byte id, a 2-byte length and its content. One
  // to three bytes left over at the end are ignored.
  while (pos + 4 <= length) {
    const std::uint16_t id = u16(extra + pos);
    const std::size_t field = u16(extra + pos + 2);
    pos += 4;
    // Checked for fields of other kinds too, since `pos` moves on by this length and must not pass
    // the end.
    if (field > length - pos) return bad("an extra field of the central directory is cut short");
    if (id == kZip64Extra) {
      const unsigned char* p = extra + pos;
      std::size_t left = field;
      auto take = [&](std::uint64_t& value) {
        if (left < 8) return false;
        value = u64(p);
        p += 8;
        left -= 8;
        return true;
      };
      // Only values that are needed take up room in the field, and || evaluates them in order.
      // With size and offset needed but not the compressed size, bytes 0 to 7 are the size and 8
      // to 15 the offset; an 8-byte field would fail.
      if ((need_size && !take(entry.size)) || (need_compressed && !take(entry.compressed_size)) ||
          (need_offset && !take(entry.header_offset)))
        return bad("a ZIP64 extra field is too short");
      return {};
    }
    pos += field;
  }
  if (need_size || need_compressed || need_offset) return bad("a ZIP64 extra field is missing");
  return {};
}

}  // namespace

// Lives on the heap because zlib's internal state points back to its z_stream: the stream must
// keep its address when the EntryReader is moved.
struct EntryReader::Inflater {
  z_stream stream{};
  std::vector<unsigned char> input = std::vector<unsigned char>(kChunk);
  // Set once inflateInit2() has succeeded, so that the destructor doesn't end a stream that was
  // never set up.
  bool ready = false;
  ~Inflater() {
    if (ready) inflateEnd(&stream);
  }
};

// Copies the numbers it needs and keeps no reference to the entry. data_offset must already be
// filled in, which Archive::open() does from the local header.
EntryReader::EntryReader(int fd, const Entry& entry)
    : fd_(fd),
      next_(entry.data_offset),
      left_(entry.compressed_size),
      declared_(entry.size),
      expected_crc_(entry.crc32) {}

// Defaulted here rather than in the class, as Inflater is a complete type only from this point on
// and destroying it needs that.
EntryReader::EntryReader(EntryReader&&) noexcept = default;
EntryReader& EntryReader::operator=(EntryReader&&) noexcept = default;
EntryReader::~EntryReader() = default;

// Returns the number of bytes written to `out`, and 0 at the end of the data or for a capacity of
// 0. The size and CRC are compared only when the end is reached, so the content is confirmed once
// a read with room in the buffer returns 0.
Expected<std::size_t> EntryReader::read(char* out, std::size_t capacity) {
  if (failure_) return std::unexpected(*failure_);
  if (done_ || capacity == 0) return 0;
  std::size_t got = 0;
  // Without an inflater the entry is stored as it is, and its bytes go straight into the caller's
  // buffer.
  if (!inflater_) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(capacity, left_));
    if (want > 0) {
      if (auto read = read_at(fd_, next_, out, want); !read) return std::unexpected(read.error());
      next_ += want;
      left_ -= want;
      got = want;
    }
  } else {
    z_stream& z = inflater_->stream;
    z.next_out = reinterpret_cast<Bytef*>(out);
    // zlib counts in uInt, so a larger buffer is filled only in part; the caller sees that from
    // the returned count.
    z.avail_out = static_cast<uInt>(std::min<std::size_t>(capacity, std::numeric_limits<uInt>::max()));
    bool ended = false;
    while (z.avail_out > 0 && !ended) {
      // New input is fetched only when zlib has used up the old, because the buffer is
      // overwritten. What is left when the output fills up stays there for the next call.
      if (z.avail_in == 0 && left_ > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, left_));
        if (auto read = read_at(fd_, next_, inflater_->input.data(), want); !read)
          return std::unexpected(read.error());
        next_ += want;
        left_ -= want;
        z.next_in = inflater_->input.data();
        z.avail_in = static_cast<uInt>(want);
      }
      const int status = inflate(&z, Z_NO_FLUSH);
      if (status == Z_STREAM_END) {
        ended = true;
      } else if (status == Z_BUF_ERROR && z.avail_in == 0 && left_ == 0) {
        return bad("the compressed data is cut short");
      } else if (status != Z_OK && status != Z_BUF_ERROR) {
        return bad("the compressed data is damaged");
      }
    }
    got = static_cast<std::size_t>(reinterpret_cast<char*>(z.next_out) - out);
    // The output is full but the stream hasn't ended, so the final checks have to wait for a later
    // call. If the data exactly fills the buffer, that call may add no bytes and only find the
    // end.
    if (!ended) {
      produced_ += got;
      crc_ = static_cast<std::uint32_t>(crc32_z(crc_, reinterpret_cast<const Bytef*>(out), got));
      return got;
    }
    // The end of the stream counts, not the recorded compressed size; 0 leads into the final
    // checks below.
    left_ = 0;
  }
  produced_ += got;
  crc_ = static_cast<std::uint32_t>(crc32_z(crc_, reinterpret_cast<const Bytef*>(out), got));
  if (left_ == 0) {
    // The data has ended: it must be what the directory says it is. Data
    // longer than declared is still handed out, so that the caller sees it
    // pass the size it was told; the next read reports it.
    done_ = true;
    if (produced_ != declared_)
      failure_ = Error{"the data doesn't have the size the archive records", 0};
    else if (crc_ != expected_crc_)
      failure_ = Error{"the data fails its CRC check", 0};
    // With 10 bytes declared, ending at 8 fails at once and the last piece is withheld. Ending at
    // 12 still returns the piece, and failure_ makes the next read fail. A wrong CRC has the right
    // size, so it fails at once.
    if (failure_ && (got == 0 || produced_ <= declared_)) return std::unexpected(*failure_);
  }
  return got;
}

// Takes over `fd` on failure as well: on an early return the local Archive is destroyed and closes
// it.
Expected<Archive> Archive::open(int fd) {
  Archive archive(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(Error{"the file can't be read", errno});
  // The search from the end needs a true size and reads at free offsets, which pipes and devices
  // don't offer.
  if (!S_ISREG(st.st_mode)) return bad("it isn't a regular file");
  const auto dir_found = find_directory(fd, static_cast<std::uint64_t>(st.st_size));
  if (!dir_found) return std::unexpected(dir_found.error());
  const Directory& dir = *dir_found;

  // The size can't exceed that of the file, as find_directory() has checked that the directory
  // lies inside it.
  std::vector<unsigned char> central(static_cast<std::size_t>(dir.size));
  if (auto read = read_at(fd, dir.offset, central.data(), central.size()); !read)
    return std::unexpected(read.error());
  std::vector<Entry>& entries = archive.entries_;
  entries.reserve(static_cast<std::size_t>(dir.count));
  std::size_t pos = 0;
  for (std::uint64_t i = 0; i < dir.count; ++i) {
    // `pos` never passes the end of the buffer, so the subtraction can't wrap.
    if (central.size() - pos < kCentralSize) return bad("the central directory is cut short");
    const unsigned char* h = &central[pos];
    if (u32(h) != kCentralSignature) return bad("the central directory is damaged");
    const std::size_t name_length = u16(h + 28), extra_length = u16(h + 30), comment_length = u16(h + 32);
    if (central.size() - pos - kCentralSize < name_length + extra_length + comment_length)
      return bad("the central directory is cut short");
    Entry entry;
    entry.flags = u16(h + 8);
    entry.method = u16(h + 10);
    entry.crc32 = u32(h + 16);
    entry.compressed_size = u32(h + 20);
    entry.size = u32(h + 24);
    entry.header_offset = u32(h + 42);
    entry.name.assign(reinterpret_cast<const char*>(h + kCentralSize), name_length);
    // The high byte names the system the entry was made on. For Unix the upper half of the
    // attributes is the file mode: 0x81A40000 gives 0x81A4, octal 100644, a regular file with
    // rw-r--r--.
    if ((u16(h + 4) >> 8) == kMadeByUnix) entry.unix_mode = u32(h + 38) >> 16;
    if (u16(h + 34) != 0 && u16(h + 34) != 0xFFFF)
      return bad("archives split over several disks aren't supported");
    // Noted from the raw 32-bit values, before apply_zip64() overwrites them.
    const bool big_size = entry.size == 0xFFFFFFFF, big_compressed = entry.compressed_size == 0xFFFFFFFF,
               big_offset = entry.header_offset == 0xFFFFFFFF;
    if (auto applied = apply_zip64(entry, h + kCentralSize + name_length, extra_length, big_size,
                                   big_compressed, big_offset);
        !applied)
      return std::unexpected(applied.error());
    entries.push_back(std::move(entry));
    pos += kCentralSize + name_length + extra_length + comment_length;
  }
  // Bytes left over after the last record mean that the count and the size contradict each other.
  if (pos != central.size()) return bad("the central directory doesn't match its recorded size");

  // Names are unique: an archive that names a file twice could show one
  // content to a check and unpack another.
  std::vector<std::size_t>& by_name = archive.by_name_;
  // Sorting indexes instead of entries keeps entries_ in the directory's order, and find()
  // searches the same list by halves.
  by_name.resize(entries.size());
  for (std::size_t i = 0; i < by_name.size(); ++i) by_name[i] = i;
  std::ranges::sort(by_name, [&](std::size_t a, std::size_t b) { return entries[a].name < entries[b].name; });
  for (std::size_t i = 1; i < by_name.size(); ++i)
    if (entries[by_name[i - 1]].name == entries[by_name[i]].name)
      return bad("two entries have the same name");

  // Each local header must agree with its directory record, and the data of
  // the entries lies before the directory, each entry's apart.
  std::vector<unsigned char> local(kLocalSize + 0xFFFF);
  for (Entry& entry : entries) {
    if (!fits(entry.header_offset, kLocalSize + entry.name.size(), dir.offset))
      return bad("a local header lies outside the archive's data");
    if (auto read = read_at(fd, entry.header_offset, local.data(), kLocalSize + entry.name.size()); !read)
      return std::unexpected(read.error());
    if (u32(local.data()) != kLocalSignature) return bad("a local header is damaged");
    const std::size_t name_length = u16(&local[26]), extra_length = u16(&local[28]);
    if (name_length != entry.name.size() ||
        std::memcmp(&local[kLocalSize], entry.name.data(), name_length) != 0)
      return bad("a local header doesn't match the central directory");
    // The extra length comes from the local header, since it may differ from the one in the
    // directory. A header at 100 with a 5-byte name and no extra field puts the data at 135.
    entry.data_offset = entry.header_offset + kLocalSize + name_length + extra_length;
    if (!fits(entry.data_offset, entry.compressed_size, dir.offset))
      return bad("the data of an entry runs into the central directory");
  }
  // The pointers stay valid because `entries` doesn't grow any more.
  std::vector<const Entry*> by_offset;
  by_offset.reserve(entries.size());
  for (const Entry& entry : entries) by_offset.push_back(&entry);
  std::ranges::sort(by_offset,
                    [](const Entry* a, const Entry* b) { return a->header_offset < b->header_offset; });
  // In order of offset it is enough to compare neighbours. Data may end exactly where the next
  // header begins, and gaps are allowed. The sums can't wrap, as each range was found to lie
  // before the directory.
  for (std::size_t i = 1; i < by_offset.size(); ++i)
    if (by_offset[i - 1]->data_offset + by_offset[i - 1]->compressed_size > by_offset[i]->header_offset)
      return bad("two entries overlap");
  return archive;
}

Archive::Archive(Archive&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      entries_(std::move(other.entries_)),
      by_name_(std::move(other.by_name_)) {}

Archive& Archive::operator=(Archive&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed first, or it would leak. Readers opened from the old
    // archive lose their file here.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    entries_ = std::move(other.entries_);
    by_name_ = std::move(other.by_name_);
  }
  return *this;
}

Archive::~Archive() {
  if (fd_ >= 0) ::close(fd_);
}

// Names are compared byte by byte, so case counts. The result is an index for open_entry() and
// read_entry().
std::optional<std::size_t> Archive::find(std::string_view name) const {
  const auto it = std::ranges::lower_bound(by_name_, name, std::less<>{},
                                           [&](std::size_t i) { return std::string_view(entries_[i].name); });
  if (it == by_name_.end() || entries_[*it].name != name) return std::nullopt;
  return *it;
}

Expected<EntryReader> Archive::open_entry(std::size_t index) const {
  if (index >= entries_.size()) return bad("there is no such entry");
  const Entry& entry = entries_[index];
  if (entry.encrypted()) return bad("the entry is encrypted");
  // Method 0 is stored and 8 is deflate.
  if (entry.method != 0 && entry.method != 8)
    return bad("the entry uses compression method " + std::to_string(entry.method) +
               ", which isn't supported");
  EntryReader reader(fd_, entry);
  if (entry.method == 8) {
    reader.inflater_ = std::make_unique<EntryReader::Inflater>();
    // Negative window bits ask zlib for raw deflate data, as ZIP entries carry no zlib header or
    // checksum of their own.
    if (inflateInit2(&reader.inflater_->stream, -MAX_WBITS) != Z_OK) return bad("out of memory");
    reader.inflater_->ready = true;
  }
  return reader;
}

// Goes on until a read returns 0, so a text is returned only after its size and CRC have been
// confirmed.
Expected<std::string> Archive::read_entry(std::size_t index, std::size_t limit) const {
  auto reader = open_entry(index);
  if (!reader) return std::unexpected(reader.error());
  std::string data;
  char buffer[kChunk];
  for (;;) {
    const auto got = reader->read(buffer, sizeof buffer);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return data;
    // Compared before appending, so `data` never exceeds the limit and the subtraction can't wrap:
    // with a limit of 100 and 90 bytes so far, 10 more are accepted and 11 refused.
    if (*got > limit - data.size()) return bad("the entry is larger than allowed");
    data.append(buffer, *got);
  }
}

}  // namespace quib::zip
