// Unix seconds written as UTC text, computed on the integer alone: no time
// zone database and no calendar library.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quib {

// "YYYY-MM-DD HH:MM:SS" in UTC on the proleptic Gregorian calendar. The year
// has at least four characters, zero-padded after a minus sign ("-001",
// "0000", "10000"); the other fields have two digits. Defined for every
// 64-bit value.
std::string format_utc_timestamp(std::int64_t seconds);

}  // namespace quib

namespace quib {

// A copy of the UTF-8 text with every character `a` and every character `b`
// replaced by `replacement` (whole characters: a byte of a longer sequence
// never matches); the backup file-name stamp is
// replace_chars(format_utc_timestamp(s), U' ', U':', U'-').
std::string replace_chars(std::string_view text, char32_t a, char32_t b, char32_t replacement);

}  // namespace quib
