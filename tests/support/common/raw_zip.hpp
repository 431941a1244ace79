// A ZIP writer for test fixtures that writes every header field as told, so
// that a test can build the archives no ordinary tool makes: lying sizes and
// CRCs, hostile names, foreign methods, encrypted flags, ZIP64 records,
// entries that overlap or a directory out of place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quib::test {

struct RawEntry {
  std::string name = "";  // bytes as written, in the local header and the directory
  std::string data = "";  // the uncompressed bytes
  bool deflate = false;
  // Made on Unix with this mode (external attributes mode << 16); made on
  // MS-DOS without a mode when absent.
  std::optional<std::uint32_t> unix_mode = std::nullopt;
  std::optional<std::uint64_t> declared_size = std::nullopt;  // in place of data's size
  std::optional<std::uint32_t> crc = std::nullopt;            // in place of data's CRC-32
  std::optional<std::uint16_t> method = std::nullopt;         // in place of 0 or 8 (the data stays as made)
  std::uint16_t flags = 0;
  // Sizes and offset as 0xFFFFFFFF with a ZIP64 extra field holding them.
  bool zip64 = false;
  // A name in the local header other than the directory's.
  std::optional<std::string> local_name = std::nullopt;
  // The directory's record of where the local header is, and of the
  // compressed size, in place of the true ones.
  std::optional<std::uint64_t> header_offset = std::nullopt;
  std::optional<std::uint64_t> compressed_size = std::nullopt;
};

struct RawZipOptions {
  bool zip64_end = false;  // ZIP64 end record and locator before the end record
  // The directory's recorded offset moved by this many bytes.
  std::int64_t directory_shift = 0;
};

std::string raw_zip(const std::vector<RawEntry>& entries, const RawZipOptions& options = {});
void write_raw_zip(const std::filesystem::path& path, const std::vector<RawEntry>& entries,
                   const RawZipOptions& options = {});

// Raw deflate of the bytes (no zlib header), as ZIP stores them.
std::string raw_deflate(const std::string& bytes);

}  // namespace quib::test
