// Which characters count as letters or digits in a cleaned file name.
#pragma once

namespace quib {

// The Unicode Alphabetic property or a numeric general category (Nd, Nl, No).
bool is_alphabetic_or_numeric(char32_t c);

}  // namespace quib
