// Unix seconds written as UTC text, computed on the integer alone: no time
// zone database and no calendar library.
#pragma once

#include <cstdint>
#include <string>

namespace quib {

// "YYYY-MM-DD HH:MM:SS" in UTC on the proleptic Gregorian calendar. The year
// has at least four characters, zero-padded after a minus sign ("-001",
// "0000", "10000"); the other fields have two digits. Defined for every
// 64-bit value.
std::string format_utc_timestamp(std::int64_t seconds);

}  // namespace quib
