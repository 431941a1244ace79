/*
 * Finds the front end's files in the GResource bundle linked into the program and hands out copies
 * of their bytes.
 */
#include "web_assets.hpp"

#include "glib/handles.hpp"

extern "C" GResource* quib_web_get_resource(void);

namespace quibos {

GResource* web_assets() {
  return quib_web_get_resource();
}

std::optional<std::string> web_asset(const std::string& path) {
  // The slash is added here, so "index.html" is looked up as "/quibos/web/index.html".
  const std::string full = std::string(kWebResourcePrefix) + "/" + path;
  const quib::glib::Bytes bytes(
      g_resource_lookup_data(web_assets(), full.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr));
  if (!bytes) return std::nullopt;
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
  // Built from pointer and size, so zero bytes inside a file are kept; the copy outlives the Bytes
  // handle.
  return std::string(data, size);
}

}  // namespace quibos
