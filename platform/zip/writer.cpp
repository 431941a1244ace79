/*
 * Appends an archive front to back through one file descriptor, with offset_ counting the bytes so
 * far so that headers and the directory can record positions. An entry takes begin, then write as
 * often as needed, then end; finish comes once, after the last entry. Stored data goes straight to
 * the file, while deflated data gathers in the Deflater and is appended piece by piece. The
 * records_ list carries CRC-32, sizes and header positions from the entries to the directory. A
 * failed write or compression is kept in failure_ and blocks further writing, while a call out of
 * order is merely refused.
 */
#include "zip/writer.hpp"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <future>
#include <limits>
#include <thread>
#include <utility>

namespace quib::zip {
namespace {

constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint16_t kZip64Extra = 0x0001;
constexpr std::uint16_t kVersionNeeded = 45;             // 4.5: ZIP64
constexpr std::uint16_t kVersionMadeBy = (3 << 8) | 45;  // Unix, 4.5
constexpr std::uint16_t kUtf8Flag = 1 << 11;
// The day is in the low five bits, the month in the next four and the years since 1980 above them:
// 1 + (1 << 5) + 0 = 0x21.
constexpr std::uint16_t kDosDate = 0x0021;  // 1980-01-01
// The upper 16 bits hold the Unix mode, here a regular file with rw-r--r--; readers look for it
// there because kVersionMadeBy names Unix in its high byte.
constexpr std::uint32_t kExternalMode = 0100644u << 16;
constexpr std::uint32_t kMax32 = 0xFFFFFFFF;
constexpr std::uint16_t kMax16 = 0xFFFF;
// The fixed part of a local header, before the name. end() counts from it to find the size fields
// again.
constexpr std::size_t kLocalSize = 30;
// Deflated data is compressed in pieces of this much input, several at once;
// each piece starts with the 32 KiB before it as its dictionary and ends
// byte-aligned (a sync flush), so the pieces laid end to end are one deflate
// stream, compressed almost as tightly as in one go.
constexpr std::size_t kPieceInput = 1 << 20;
// The central directory is written in parts of about this size.
constexpr std::size_t kChunk = 64 * 1024;
// Deflate matches reach back at most 32 KiB, so a longer dictionary would gain nothing.
constexpr std::size_t kDictionary = 32 * 1024;

// ZIP fields are little-endian whatever the machine, so the bytes are taken out by shifting:
// 0x0021 is written as 21 00.
void put16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>(value >> 8));
}

void put32(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

void put64(std::string& out, std::uint64_t value) {
  for (int shift = 0; shift < 64; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

// The largest 32-bit value is itself the sign to look in the ZIP64 field, so a value of exactly
// 0xFFFFFFFF counts as too large, just like anything above it.
std::uint32_t clamp32(std::uint64_t value) {
  return value >= kMax32 ? kMax32 : static_cast<std::uint32_t>(value);
}

// Writes at a given place without moving the file position, so that end() can patch a header and
// the next write_all still appends. Returns 0 or the errno; short writes go on from where they
// stopped, and an interrupted call is repeated.
int pwrite_all(int fd, std::string_view bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
    offset += static_cast<std::uint64_t>(wrote);
  }
  return 0;
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return 0;
}

// One piece of deflated data; empty with ok false when zlib refused.
struct Piece {
  std::string data;
  bool ok = false;
};

// Compresses one piece independently of the others, which lets pieces run in parallel. The
// negative window bits give raw deflate without zlib's header and trailer, as ZIP requires. The
// dictionary is not stored: on reading, those bytes are already in the window as the output of the
// piece before.
Piece deflate_piece(const std::string& input, const std::string& dictionary, bool last) {
  Piece piece;
  z_stream stream{};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return piece;
  bool ok =
      dictionary.empty() || deflateSetDictionary(&stream, reinterpret_cast<const Bytef*>(dictionary.data()),
                                                 static_cast<uInt>(dictionary.size())) == Z_OK;
  // Room for the whole output at once (and for the flush's empty block),
  // grown should zlib need more.
  piece.data.resize(deflateBound(&stream, static_cast<uLong>(input.size())) + 16);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  stream.avail_in = static_cast<uInt>(input.size());
  std::size_t produced = 0;
  while (ok) {
    stream.next_out = reinterpret_cast<Bytef*>(piece.data.data() + produced);
    stream.avail_out = static_cast<uInt>(piece.data.size() - produced);
    const int status = deflate(&stream, last ? Z_FINISH : Z_SYNC_FLUSH);
    produced = piece.data.size() - stream.avail_out;
    if (status == Z_STREAM_ERROR) ok = false;
    // The last piece is complete only at Z_STREAM_END. A flush is complete when the input is used
    // up and output room is left over; a full buffer may mean that zlib still holds bytes, so the
    // buffer is doubled and deflate is called again.
    if (last ? status == Z_STREAM_END : stream.avail_in == 0 && stream.avail_out > 0) break;
    piece.data.resize(piece.data.size() * 2);
  }
  piece.data.resize(produced);
  deflateEnd(&stream);
  piece.ok = ok;
  return piece;
}

}  // namespace

// The deflated entry's input not yet handed out, and the pieces being
// compressed, oldest first.
struct Writer::Deflater {
  // Holds less than kPieceInput bytes between calls; write() hands it out as soon as it is full.
  std::string input;
  // The last 32 KiB of the piece handed out before; empty for the first piece.
  std::string dictionary;
  std::deque<std::future<Piece>> pieces;
  // hardware_concurrency may return 0 when the count is unknown, and the clamp makes that 1. The
  // upper bound of 8 limits the memory held by pieces in work.
  std::size_t most_at_once = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
};

Writer::Writer(int fd) : fd_(fd) {}

// The moved-from writer is left with fd_ at -1, so its destructor closes nothing and check_usable
// refuses its use.
Writer::Writer(Writer&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      offset_(other.offset_),
      records_(std::move(other.records_)),
      open_entry_(other.open_entry_),
      finished_(other.finished_),
      failure_(std::move(other.failure_)),
      deflater_(std::move(other.deflater_)) {}

Writer& Writer::operator=(Writer&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    offset_ = other.offset_;
    records_ = std::move(other.records_);
    open_entry_ = other.open_entry_;
    finished_ = other.finished_;
    failure_ = std::move(other.failure_);
    deflater_ = std::move(other.deflater_);
  }
  return *this;
}

// Closing here before deflater_ is destroyed does no harm: the compressing threads work on their
// own copies of the input and never touch the file. The futures from std::async wait for their
// threads when they are destroyed.
Writer::~Writer() {
  if (fd_ >= 0) ::close(fd_);
}

Expected<void> Writer::fail(std::string reason, int os_error) {
  failure_ = std::make_unique<Error>(Error{std::move(reason), os_error});
  return std::unexpected(*failure_);
}

// The stored failure comes first, so later calls repeat the original reason and errno.
Expected<void> Writer::check_usable() const {
  if (failure_) return std::unexpected(*failure_);
  if (fd_ < 0) return std::unexpected(Error{"the archive is not open"});
  if (finished_) return std::unexpected(Error{"the archive is already complete"});
  return {};
}

// Appends at the file position and moves offset_ only when all the bytes are written. After a
// partial write the two differ, which is why the failure is made permanent.
Expected<void> Writer::emit(std::string_view bytes) {
  if (const int error = write_all(fd_, bytes); error != 0)
    return fail("the archive could not be written", error);
  offset_ += bytes.size();
  return {};
}

Expected<void> Writer::begin(std::string_view name, Method method) {
  if (auto usable = check_usable(); !usable) return usable;
  if (open_entry_) return std::unexpected(Error{"the entry before has not ended"});
  if (name.empty() || name.size() > kMax16)
    return std::unexpected(Error{"an entry name is empty or too long"});
  if (method == Method::deflated)
    deflater_ = std::make_unique<Deflater>();
  else
    deflater_.reset();
  // offset_ is still the position of the header about to be written, so the record must be made
  // before emit moves it.
  records_.push_back(Record{std::string(name), method, 0, 0, 0, offset_});

  // The sizes are not known yet: the 32-bit fields say so and the ZIP64
  // field gets them when the entry ends.
  std::string header;
  header.reserve(kLocalSize + name.size() + 20);
  put32(header, kLocalSignature);
  put16(header, kVersionNeeded);
  put16(header, kUtf8Flag);
  put16(header, static_cast<std::uint16_t>(method));
  put16(header, 0);  // time
  put16(header, kDosDate);
  put32(header, 0);  // CRC-32, patched
  put32(header, kMax32);
  put32(header, kMax32);
  put16(header, static_cast<std::uint16_t>(name.size()));
  // The length of the extra field: 4 bytes of tag and length, then two 8-byte sizes.
  put16(header, 20);
  header.append(name);
  put16(header, kZip64Extra);
  put16(header, 16);
  put64(header, 0);  // uncompressed size, patched
  put64(header, 0);  // compressed size, patched
  if (auto wrote = emit(header); !wrote) return wrote;
  open_entry_ = true;
  return {};
}

Expected<void> Writer::write(std::string_view data) {
  if (auto usable = check_usable(); !usable) return usable;
  if (!open_entry_) return std::unexpected(Error{"no entry has begun"});
  Record& record = records_.back();
  // zlib's crc32 takes at most a uInt at a time.
  for (std::string_view left = data; !left.empty();) {
    const std::size_t step = std::min<std::size_t>(left.size(), std::numeric_limits<uInt>::max());
    record.crc32 = static_cast<std::uint32_t>(
        crc32(record.crc32, reinterpret_cast<const Bytef*>(left.data()), static_cast<uInt>(step)));
    left.remove_prefix(step);
  }
  record.size += data.size();
  if (record.method == Method::stored) {
    const std::uint64_t before = offset_;
    if (auto wrote = emit(data); !wrote) return wrote;
    record.compressed_size += offset_ - before;
    return {};
  }
  Deflater& deflater = *deflater_;
  while (!data.empty()) {
    // The gathered input is always short of a full piece here, so each step takes at least one
    // byte. With 0.5 MiB gathered and 0.75 MiB arriving, 0.5 MiB completes a piece and 0.25 MiB
    // stays for later.
    const std::size_t step = std::min(data.size(), kPieceInput - deflater.input.size());
    deflater.input.append(data.substr(0, step));
    data.remove_prefix(step);
    if (deflater.input.size() < kPieceInput) break;
    if (auto handed = hand_out(false); !handed) return handed;
  }
  return {};
}

Expected<void> Writer::hand_out(bool last) {
  Deflater& deflater = *deflater_;
  // Taking the input leaves the buffer empty for the next piece. Its tail becomes the next
  // dictionary while this piece gets the previous one, and both must be copied out before the
  // input moves into the thread.
  std::string input = std::exchange(deflater.input, {});
  std::string dictionary =
      std::exchange(deflater.dictionary, input.substr(input.size() - std::min(input.size(), kDictionary)));
  if (deflater.pieces.empty() && last) {
    // A small entry, or the end of one with nothing else in work: no thread.
    std::promise<Piece> done;
    done.set_value(deflate_piece(input, dictionary, true));
    deflater.pieces.push_back(done.get_future());
  } else {
    deflater.pieces.push_back(
        std::async(std::launch::async, [input = std::move(input), dictionary = std::move(dictionary), last] {
          return deflate_piece(input, dictionary, last);
        }));
  }
  // At most so many pieces in memory: the oldest is written before another begins.
  while (deflater.pieces.size() >= deflater.most_at_once || (last && !deflater.pieces.empty())) {
    // Waits for the oldest piece even when a later one is ready, since the pieces form one stream
    // only in their input order.
    Piece piece = deflater.pieces.front().get();
    deflater.pieces.pop_front();
    if (!piece.ok) return fail("the data could not be compressed");
    if (auto wrote = emit(piece.data); !wrote) return wrote;
    records_.back().compressed_size += piece.data.size();
  }
  return {};
}

Expected<void> Writer::end() {
  if (auto usable = check_usable(); !usable) return usable;
  if (!open_entry_) return std::unexpected(Error{"no entry has begun"});
  Record& record = records_.back();
  if (record.method == Method::deflated) {
    // The last piece goes out even when no input is left, because the stream needs its final
    // block. This must come before the sizes are read below, as compressed_size grows while pieces
    // are written.
    if (auto handed = hand_out(true); !handed) return handed;
    deflater_.reset();
  }
  std::string crc;
  put32(crc, record.crc32);
  std::string sizes;
  put64(sizes, record.size);
  put64(sizes, record.compressed_size);
  // The CRC-32 follows 14 bytes of signature, version, flags, method, time and date.
  if (int error = pwrite_all(fd_, crc, record.header_offset + 14); error != 0)
    return fail("the archive could not be written", error);
  // Skips the name and the 4 bytes of tag and length. For a 5-byte name the sizes begin 30 + 5 + 4
  // = 39 bytes into the header.
  if (int error = pwrite_all(fd_, sizes, record.header_offset + kLocalSize + record.name.size() + 4);
      error != 0)
    return fail("the archive could not be written", error);
  open_entry_ = false;
  return {};
}

Expected<void> Writer::finish() {
  if (auto usable = check_usable(); !usable) return usable;
  if (open_entry_) return std::unexpected(Error{"the last entry has not ended"});
  const std::uint64_t directory_offset = offset_;
  std::string directory;
  for (const Record& record : records_) {
    std::string extra;
    // Only values whose 32-bit field is clamped go in, and in this fixed order, since a reader
    // tells them apart by which fields are 0xFFFFFFFF. An entry of 5 GiB compressed to 1 GiB gets
    // 8 bytes here, 12 with tag and length.
    if (record.size >= kMax32) put64(extra, record.size);
    if (record.compressed_size >= kMax32) put64(extra, record.compressed_size);
    if (record.header_offset >= kMax32) put64(extra, record.header_offset);
    put32(directory, kCentralSignature);
    put16(directory, kVersionMadeBy);
    put16(directory, kVersionNeeded);
    put16(directory, kUtf8Flag);
    put16(directory, static_cast<std::uint16_t>(record.method));
    put16(directory, 0);
    put16(directory, kDosDate);
    put32(directory, record.crc32);
    put32(directory, clamp32(record.compressed_size));
    put32(directory, clamp32(record.size));
    put16(directory, static_cast<std::uint16_t>(record.name.size()));
    put16(directory, static_cast<std::uint16_t>(extra.empty() ? 0 : extra.size() + 4));
    put16(directory, 0);  // comment
    put16(directory, 0);  // disk
    put16(directory, 0);  // internal attributes
    put32(directory, kExternalMode);
    put32(directory, clamp32(record.header_offset));
    directory.append(record.name);
    if (!extra.empty()) {
      put16(directory, kZip64Extra);
      put16(directory, static_cast<std::uint16_t>(extra.size()));
      directory.append(extra);
    }
    if (directory.size() >= kChunk) {
      if (auto wrote = emit(directory); !wrote) return wrote;
      directory.clear();
    }
  }
  if (auto wrote = emit(directory); !wrote) return wrote;
  const std::uint64_t directory_size = offset_ - directory_offset;
  const std::uint64_t count = records_.size();

  std::string end;
  const bool zip64 = count >= kMax16 || directory_size >= kMax32 || directory_offset >= kMax32;
  if (zip64) {
    // The records are gathered in memory first, so offset_ is still where the ZIP64 end record
    // will start, which the locator must give.
    const std::uint64_t record_offset = offset_;
    put32(end, kZip64EndSignature);
    // Leaves out the signature and this field itself, 12 bytes, from the record's 56.
    put64(end, 44);  // the size of the rest of this record
    put16(end, kVersionMadeBy);
    put16(end, kVersionNeeded);
    put32(end, 0);  // this disk
    put32(end, 0);  // the directory's disk
    put64(end, count);
    put64(end, count);
    put64(end, directory_size);
    put64(end, directory_offset);
    put32(end, kZip64LocatorSignature);
    put32(end, 0);
    put64(end, record_offset);
    put32(end, 1);  // disks
  }
  put32(end, kEndSignature);
  put16(end, 0);
  put16(end, 0);
  // A count of 65535 or more is written as 0xFFFF, which sends the reader to the ZIP64 record for
  // the real one.
  put16(end, count >= kMax16 ? kMax16 : static_cast<std::uint16_t>(count));
  put16(end, count >= kMax16 ? kMax16 : static_cast<std::uint16_t>(count));
  put32(end, clamp32(directory_size));
  put32(end, clamp32(directory_offset));
  put16(end, 0);  // comment
  if (auto wrote = emit(end); !wrote) return wrote;
  finished_ = true;
  return {};
}

}  // namespace quib::zip
