// The Content-Type header of a file the plugin file server sends, from a
// fixed table of its own (apart from the MIME database: "md" is plain text
// and "wav" is "audio/wav" here).
#pragma once

#include <filesystem>
#include <string_view>

namespace quib {

// By the text after the last "." of the path (the whole path without one),
// ASCII lower-cased; "application/octet-stream" for anything else.
std::string_view asset_content_type(const std::filesystem::path& path);

}  // namespace quib
