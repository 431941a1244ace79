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

// The code point of the valid sequence of `length` bytes at `p`.
char32_t code_point_at(const unsigned char* p, int length) {
  if (length == 1) return p[0];
  char32_t c = p[0] & (0x7F >> length);
  for (int i = 1; i < length; ++i) c = (c << 6) | (p[i] & 0x3F);
  return c;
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

std::string lossy_utf8_piece(std::string_view bytes, std::size_t& unfinished) {
  unfinished = 0;
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const std::size_t good = valid_utf8_prefix(bytes);
    out.append(bytes.substr(0, good));
    bytes.remove_prefix(good);
    if (bytes.empty()) break;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const int n = sequence_length(p, p + bytes.size());
    // A lead byte whose sequence runs into the end: the next piece may
    // finish it.
    if (p[0] >= 0xC2 && p[0] <= 0xF4 && static_cast<std::size_t>(-n) == bytes.size()) {
      unfinished = bytes.size();
      break;
    }
    out.append(kReplacementCharacter);
    bytes.remove_prefix(static_cast<std::size_t>(-n));
  }
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = begin + text.size();
  std::size_t first = text.size();
  std::size_t last = 0;
  for (const auto* p = begin; p < end;) {
    const int n = sequence_length(p, end);
    const std::size_t length = static_cast<std::size_t>(n < 0 ? -n : n);
    if (n < 0 || !is_white_space(code_point_at(p, n))) {
      if (first == text.size()) first = static_cast<std::size_t>(p - begin);
      last = static_cast<std::size_t>(p - begin) + length;
    }
    p += length;
  }
  if (first == text.size()) return text.substr(0, 0);
  return text.substr(first, last - first);
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace quib
