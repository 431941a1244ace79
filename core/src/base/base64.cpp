/*
 * Encodes bytes as Base64, looking up two characters at a time in a table built at compile time.
 * encode_whole turns complete three-byte groups into text for both append_base64 and
 * Base64Appender::whole. Only append_base64 deals with one or two bytes left over and pads them,
 * so it has to come last in a stream.
 */
#include "base/base64.hpp"

#include <array>
#include <cstdint>
#include <cstring>

namespace quib {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two characters of every 12-bit group, so that three bytes take two
// look-ups.
struct PairTable {
  std::array<char, 4096 * 2> chars{};
  constexpr PairTable() {
    for (std::size_t i = 0; i < 4096; ++i) {
      chars[2 * i] = kAlphabet[i >> 6];
      chars[2 * i + 1] = kAlphabet[i & 63];
    }
  }
};
constexpr PairTable kPairs;

// Writes the four characters of each of `groups` groups of three bytes.
void encode_whole(const unsigned char* in, std::size_t groups, char* out) {
  const char* pairs = kPairs.chars.data();
  for (std::size_t g = 0; g < groups; ++g, in += 3, out += 4) {
    // "Man" is 0x4D616E: the upper 12 bits, 0x4D6, give "TW" and the lower, 0x16E, give "Fu".
    const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
    std::memcpy(out, pairs + 2 * (v >> 12), 2);
    std::memcpy(out + 2, pairs + 2 * (v & 0xFFF), 2);
  }
}

}  // namespace

void append_base64(std::string& out, std::string_view bytes) {
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t groups = bytes.size() / 3;
  const std::size_t rest = bytes.size() - groups * 3;
  const std::size_t at = out.size();
  out.resize(at + base64_length(bytes.size()));
  // Taken after the resize, which may move the string's buffer.
  char* dst = out.data() + at;
  encode_whole(in, groups, dst);
  if (rest == 0) return;
  const unsigned char* tail = in + groups * 3;
  // Missing bytes count as zero bits: "M" alone gives "TQ==".
  const std::uint32_t v = (std::uint32_t{tail[0]} << 16) | (rest == 2 ? std::uint32_t{tail[1]} << 8 : 0);
  dst += groups * 4;
  dst[0] = kAlphabet[v >> 18];
  dst[1] = kAlphabet[(v >> 12) & 63];
  dst[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
  dst[3] = '=';
}

void Base64Appender::whole(std::string_view bytes) {
  const std::size_t at = out_.size();
  // The division drops a remainder, so a piece of four bytes would lose its last one.
  const std::size_t groups = bytes.size() / 3;
  out_.resize(at + groups * 4);
  encode_whole(reinterpret_cast<const unsigned char*>(bytes.data()), groups, out_.data() + at);
}

}  // namespace quib
