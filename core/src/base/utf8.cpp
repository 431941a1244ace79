#include "base/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace quib {
namespace {

// The length of the valid UTF-8 sequence at `p` (1 to 4), or, for an invalid
// one, minus the length of its maximal invalid subpart (at least 1).
int sequence_length(const unsigned char* p, const unsigned char* end) {
  const unsigned char lead = p[0];
  if (lead < 0x80) return 1;
  int need;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the first continuation byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) lo = 0xA0;  // no overlong three-byte forms
    if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;  // no overlong four-byte forms
    if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return -1;  // a continuation byte, C0, C1 or F5..FF
  }
  int taken = 1;
  for (int i = 0; i < need; ++i) {
    if (p + taken >= end) return -taken;
    const unsigned char c = p[taken];
    if (i == 0 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return -taken;
    ++taken;
  }
  return taken;
}

}  // namespace

std::size_t valid_utf8_prefix(std::string_view bytes) {
  const auto* begin = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = begin + bytes.size();
  const auto* p = begin;
  while (p < end) {
    // Eight ASCII bytes at a time.
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      if (word & 0x8080808080808080ull) break;
      p += 8;
    }
    if (p == end) break;
    const int n = sequence_length(p, end);
    if (n < 0) break;
    p += n;
  }
  return static_cast<std::size_t>(p - begin);
}

bool is_valid_utf8(std::string_view bytes) {
  return valid_utf8_prefix(bytes) == bytes.size();
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const std::size_t good = valid_utf8_prefix(bytes);
    out.append(bytes.substr(0, good));
    bytes.remove_prefix(good);
    if (bytes.empty()) break;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const int n = sequence_length(p, p + bytes.size());
    out.append(kReplacementCharacter);
    bytes.remove_prefix(static_cast<std::size_t>(-n));
  }
  return out;
}

}  // namespace quib
