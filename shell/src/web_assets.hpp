// The front end's built files, embedded in the program.
#pragma once

#include <gio/gio.h>

#include <optional>
#include <string>

namespace quibos {

// Resource path under which the pages are embedded ("/quibos/web/index.html").
inline constexpr const char* kWebResourcePrefix = "/quibos/web";

// The embedded pages (owned by the program; never freed).
GResource* web_assets();

// One embedded file's bytes by its path below the prefix ("index.html").
std::optional<std::string> web_asset(const std::string& path);

}  // namespace quibos
