// The plugin guide the program carries (docs/PLUGINS.md of the source tree,
// compiled in), and its copy in the portable root's docs folder, so that the
// "docs/PLUGINS.md on your drive" of Settings › Plugins is there on every
// drive, whatever way the program was packaged.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.hpp"

namespace quib {

extern const std::string_view kPluginGuide;

// Where the guide goes under the portable root.
inline constexpr std::string_view kPluginGuideFolder = "docs";
inline constexpr std::string_view kPluginGuideFile = "PLUGINS.md";

enum class GuideWrite { Written, AlreadyThere };

// Writes `text` to <root>/docs/PLUGINS.md when the file is missing or holds
// other bytes: through a temporary file that is synced and then renamed into
// place, so a reader sees the old guide or the new one and never half of
// one. No link is followed: a `docs` that is a link is refused, and a link
// named PLUGINS.md is replaced, not written through.
Result<GuideWrite> write_plugin_guide(const std::filesystem::path& root,
                                      std::string_view text = kPluginGuide);

}  // namespace quib
