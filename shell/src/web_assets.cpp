#include "web_assets.hpp"

extern "C" GResource* quib_web_get_resource(void);

namespace quibos {

GResource* web_assets() {
  return quib_web_get_resource();
}

std::optional<std::string> web_asset(const std::string& path) {
  const std::string full = std::string(kWebResourcePrefix) + "/" + path;
  GBytes* bytes = g_resource_lookup_data(web_assets(), full.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (!bytes) return std::nullopt;
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string out(data, size);
  g_bytes_unref(bytes);
  return out;
}

}  // namespace quibos
