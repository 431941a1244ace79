// The text cleaner for short texts from outside (a plugin's notification, a
// backup's note): control characters dropped, the length kept to a number of
// characters. Nothing else changes: no trimming, other white space stays.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quib {

// A control character: U+0000 to U+001F or U+007F to U+009F.
bool is_control_character(char32_t c);

// Drops every control character and keeps at most `limit` of the remaining
// characters (Unicode scalar values); invalid bytes are first made text by
// the lossy UTF-8 rule.
std::string clean_text(std::string_view text, std::size_t limit);
// The same, but line feeds (U+000A) stay; carriage returns go with the other
// controls.
std::string clean_text_keeping_newlines(std::string_view text, std::size_t limit);

// The number of characters of valid UTF-8 text.
std::size_t character_count(std::string_view text);
// The first `limit` characters of valid UTF-8 text (all of a shorter one).
std::string_view first_characters(std::string_view text, std::size_t limit);

}  // namespace quib
