// Whether a file's first bytes look like text, the one test that previews,
// the text editor and Claude's file reading share.
#pragma once

#include <string_view>

namespace quib {

// True when the sample holds no NUL byte and is valid UTF-8, or is invalid
// only because a multi-byte character is cut off within its last three bytes
// (a sample taken from the start of a longer file may end inside one).
bool looks_like_text(std::string_view sample);

}  // namespace quib
