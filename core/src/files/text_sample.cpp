/*
 * Judges a sample as text by its UTF-8 validity, forgiving a last character that the sample's end
 * cuts short. looks_like_text finds the valid prefix, and is_cut_character examines what is left.
 */
#include "files/text_sample.hpp"

#include <cstring>

#include "base/utf8.hpp"

namespace quib {

namespace {

// Whether `rest` (one to three bytes) is the valid beginning of a multi-byte
// character that needs more bytes than it has.
bool is_cut_character(std::string_view rest) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(rest[i]); };
  const unsigned char lead = at(0);
  std::size_t needed = 0;
  unsigned char second_low = 0x80;
  unsigned char second_high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 3;
    // Some lead bytes narrow the second byte's range, which rules out overlong forms, surrogates
    // and values above U+10FFFF: E0 80 is refused, E0 A0 is a cut character.
    if (lead == 0xE0) second_low = 0xA0;
    if (lead == 0xED) second_high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 4;
    if (lead == 0xF0) second_low = 0x90;
    if (lead == 0xF4) second_high = 0x8F;
  } else {
    return false;
  }
  // With all its bytes present the character isn't cut off but invalid.
  if (rest.size() >= needed) return false;
  if (rest.size() > 1 && (at(1) < second_low || at(1) > second_high)) return false;
  if (rest.size() > 2 && (at(2) < 0x80 || at(2) > 0xBF)) return false;
  return true;
}

}  // namespace

bool looks_like_text(std::string_view sample) {
  if (std::memchr(sample.data(), '\0', sample.size()) != nullptr) return false;
  const std::size_t valid = valid_utf8_prefix(sample);
  if (valid == sample.size()) return true;
  const std::string_view rest = sample.substr(valid);
  return rest.size() <= 3 && is_cut_character(rest);
}

}  // namespace quib
