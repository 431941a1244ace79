/*
 * Builds a ZIP archive in memory, and writes it to disk on request. One pass over the entries
 * grows two strings together: local headers with their data go to the output, directory records to
 * a second string that is appended after the last entry. An override in an entry changes the field
 * that is written but not the stored bytes, so an archive can contradict itself. The end records
 * come last because they need the directory's position and size.
 */
#include "raw_zip.hpp"

#include <zlib.h>

#include <stdexcept>

#include "temp_dir.hpp"

namespace quib::test {

namespace {

// ZIP numbers are little-endian: 0x0403 goes out as 03 04. Bits above the field's width are
// dropped without an error.
void put16(std::string& out, std::uint64_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>((value >> 8) & 0xFF));
}
void put32(std::string& out, std::uint64_t value) {
  put16(out, value & 0xFFFF);
  put16(out, (value >> 16) & 0xFFFF);
}
void put64(std::string& out, std::uint64_t value) {
  put32(out, value & 0xFFFFFFFF);
  put32(out, value >> 32);
}

}  // namespace

std::string raw_deflate(const std::string& bytes) {
  z_stream z{};
  // Negative window bits ask zlib for a bare deflate stream, with no zlib header or checksum
  // around it.
  if (deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  // With room for deflateBound bytes, one deflate call with Z_FINISH can complete the stream;
  // anything but Z_STREAM_END is therefore a failure.
  std::string out(deflateBound(&z, bytes.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (status != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

std::string raw_zip(const std::vector<RawEntry>& entries, const RawZipOptions& options) {
  std::string out, central;
  for (const RawEntry& entry : entries) {
    // Only the stored bytes are compressed; the CRC and the default size below come from the
    // uncompressed data.
    const std::string stored = entry.deflate ? raw_deflate(entry.data) : entry.data;
    const std::uint32_t crc = entry.crc.value_or(static_cast<std::uint32_t>(
        crc32_z(0, reinterpret_cast<const Bytef*>(entry.data.data()), entry.data.size())));
    const std::uint64_t size = entry.declared_size.value_or(entry.data.size());
    const std::uint16_t method = entry.method.value_or(entry.deflate ? 8 : 0);
    // Taken before the local header is appended, so it is where that header really starts,
    // whatever the directory is told to record.
    const std::uint64_t offset = out.size();
    const std::uint64_t recorded_offset = entry.header_offset.value_or(offset);
    const std::uint64_t compressed = entry.compressed_size.value_or(stored.size());
    const std::string& local_name = entry.local_name ? *entry.local_name : entry.name;

    std::string local_extra;
    if (entry.zip64) {
      put16(local_extra, 1);
      put16(local_extra, 16);
      put64(local_extra, size);
      // The local header gives the true stored size even when compressed_size is overridden; that
      // override reaches the directory alone.
      put64(local_extra, stored.size());
    }
    put32(out, 0x04034b50);
    put16(out, entry.zip64 ? 45 : 20);
    put16(out, entry.flags);
    put16(out, method);
    put16(out, 0);
    put16(out, 0x21);
    put32(out, crc);
    put32(out, entry.zip64 ? 0xFFFFFFFF : stored.size());
    put32(out, entry.zip64 ? 0xFFFFFFFF : size);
    put16(out, local_name.size());
    put16(out, local_extra.size());
    out += local_name;
    out += local_extra;
    out += stored;

    std::string extra;
    if (entry.zip64) {
      put16(extra, 1);
      put16(extra, 24);
      put64(extra, size);
      put64(extra, compressed);
      put64(extra, recorded_offset);
    }
    put32(central, 0x02014b50);
    // The high byte is the host system (3 for Unix), the low byte the ZIP version 4.5: 0x032D with
    // a mode, 0x002D without.
    put16(central, (entry.unix_mode ? 3 << 8 : 0) | 45);
    put16(central, entry.zip64 ? 45 : 20);
    put16(central, entry.flags);
    put16(central, method);
    put16(central, 0);
    put16(central, 0x21);
    put32(central, crc);
    put32(central, entry.zip64 ? 0xFFFFFFFF : compressed);
    put32(central, entry.zip64 ? 0xFFFFFFFF : size);
    put16(central, entry.name.size());
    put16(central, extra.size());
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    // A mode of 0100644 becomes 0x81A40000, with the mode in the upper half.
    put32(central, entry.unix_mode ? std::uint64_t{*entry.unix_mode} << 16 : 0);
    put32(central, entry.zip64 ? 0xFFFFFFFF : recorded_offset);
    central += entry.name;
    central += extra;
  }
  const std::uint64_t directory = out.size();
  // Signed arithmetic lets the shift go either way: a directory at 100 with a shift of -10 is
  // recorded at 90. The directory itself stays where it is.
  const std::uint64_t recorded =
      static_cast<std::uint64_t>(static_cast<std::int64_t>(directory) + options.directory_shift);
  out += central;
  if (options.zip64_end) {
    const std::uint64_t record = out.size();
    put32(out, 0x06064b50);
    // The record's length without its signature and this field: 4 + 8 + 32 bytes follow.
    put64(out, 44);
    put16(out, 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, entries.size());
    put64(out, entries.size());
    put64(out, central.size());
    put64(out, recorded);
    put32(out, 0x07064b50);
    put32(out, 0);
    put64(out, record);
    put32(out, 1);
  }
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  // All ones in these fields send the reader to the ZIP64 record for the real values.
  put16(out, options.zip64_end ? 0xFFFF : entries.size());
  put16(out, options.zip64_end ? 0xFFFF : entries.size());
  put32(out, options.zip64_end ? 0xFFFFFFFF : central.size());
  put32(out, options.zip64_end ? 0xFFFFFFFF : recorded);
  put16(out, 0);
  return out;
}

void write_raw_zip(const std::filesystem::path& path, const std::vector<RawEntry>& entries,
                   const RawZipOptions& options) {
  write_file(path, raw_zip(entries, options));
}

}  // namespace quib::test
