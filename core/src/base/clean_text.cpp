/*
 * Filters and cuts UTF-8 text by whole characters. Both cleaning functions run through clean(),
 * which makes the bytes valid UTF-8 first, because the decoding after it relies on the lead byte
 * for the length of a sequence. The counting functions take valid text as given and only look for
 * bytes that begin a character.
 */
#include "base/clean_text.hpp"

#include "base/utf8.hpp"

namespace quib {

namespace {

// The length of the sequence a valid UTF-8 lead byte begins.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

char32_t decode(std::string_view sequence) {
  const auto lead = static_cast<unsigned char>(sequence[0]);
  if (sequence.size() == 1) return lead;
  // The mask strips the length marker from the lead byte: for two bytes 0x7F >> 2 is 0x1F, so C3
  // A9 gives 3, then 3 << 6 | 0x29 = 0xE9.
  char32_t c = lead & (0x7F >> sequence.size());
  for (std::size_t i = 1; i < sequence.size(); ++i)
    c = (c << 6) | (static_cast<unsigned char>(sequence[i]) & 0x3F);
  return c;
}

std::string clean(std::string_view input, std::size_t limit, bool keep_newlines) {
  const std::string valid = is_valid_utf8(input) ? std::string(input) : lossy_utf8(input);
  std::string out;
  std::size_t kept = 0;
  for (std::size_t at = 0; at < valid.size() && kept < limit;) {
    const std::size_t length = sequence_length(static_cast<unsigned char>(valid[at]));
    const std::string_view sequence = std::string_view(valid).substr(at, length);
    at += length;
    const char32_t c = decode(sequence);
    // A dropped character does not use up the limit: "\ta\tb" with limit 2 gives "ab".
    if (is_control_character(c) && !(keep_newlines && c == U'\n')) continue;
    out.append(sequence);
    ++kept;
  }
  return out;
}

}  // namespace

bool is_control_character(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

std::string clean_text(std::string_view text, std::size_t limit) {
  return clean(text, limit, false);
}

std::string clean_text_keeping_newlines(std::string_view text, std::size_t limit) {
  return clean(text, limit, true);
}

std::size_t character_count(std::string_view text) {
  std::size_t count = 0;
  for (const char byte : text)
    if ((static_cast<unsigned char>(byte) & 0xC0) != 0x80) ++count;
  return count;
}

std::string_view first_characters(std::string_view text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;
    // Tested at the next character's first byte, so the one before stays whole: "aéb" with limit 2
    // is cut at byte 3.
    if (count == limit) return text.substr(0, at);
    ++count;
  }
  return text;
}

}  // namespace quib
