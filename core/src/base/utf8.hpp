// The program's one lossy UTF-8 rule: bytes become text by keeping every
// valid sequence (NUL included) and putting one U+FFFD in place of each
// maximal invalid part, the "maximal subpart" practice of the Unicode
// standard (a truncated sequence is one part; a byte that can begin no
// sequence, or cannot continue the one begun, ends a part).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quib {

inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// The length of the longest prefix of `bytes` that is valid UTF-8.
std::size_t valid_utf8_prefix(std::string_view bytes);
// Whether all of `bytes` is valid UTF-8 (a NUL byte is valid).
bool is_valid_utf8(std::string_view bytes);
// The bytes as UTF-8 text by the rule above; valid text comes back unchanged.
std::string lossy_utf8(std::string_view bytes);
// The same for bytes that arrive in pieces: a sequence cut off by the end of
// `bytes` (a valid beginning that the next piece may finish) is not replaced
// but left out of the text, and `unfinished` gets its length (0 to 3).
std::string lossy_utf8_piece(std::string_view bytes, std::size_t& unfinished);

// The Unicode White_Space property: tab to carriage return, space, U+0085,
// the no-break spaces, U+1680, U+2000 to U+200A, the line and paragraph
// separators, U+205F and U+3000.
bool is_white_space(char32_t c);
// The text without White_Space characters at either end; invalid bytes are
// never white space.
std::string_view trim_white_space(std::string_view text);

// The pieces of the text between the separators, empty ones included: one
// piece more than there are separators.
std::vector<std::string_view> split(std::string_view text, char separator);

}  // namespace quib
