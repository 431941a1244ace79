#include "claude/base_url.hpp"

#include <glib.h>

#include <algorithm>
#include <cstdlib>

namespace quib::claude {
namespace {

constexpr std::string_view kLoopbackPrefixes[] = {"http://127.0.0.1:", "http://localhost:"};
constexpr std::string_view kNamePrefix = "http://localhost:";

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// After the prefix: a port of digits only, then the end or a path.
bool is_port_and_path(std::string_view rest) {
  const auto port_end = std::find_if_not(rest.begin(), rest.end(), is_digit);
  return port_end == rest.end() || *port_end == '/';
}

}  // namespace

std::string without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

std::string choose_base_url(std::optional<std::string_view> value) {
  if (value && g_utf8_validate(value->data(), static_cast<gssize>(value->size()), nullptr)) {
    for (std::string_view prefix : kLoopbackPrefixes) {
      if (value->starts_with(prefix) && is_port_and_path(value->substr(prefix.size()))) {
        return without_trailing_slashes(*value);
      }
    }
  }
  return kPublicBaseUrl;
}

std::string base_url_from_environment() {
  const char* value = std::getenv(kBaseUrlVariable);
  return choose_base_url(value ? std::optional<std::string_view>(value) : std::nullopt);
}

std::vector<std::string> loopback_pins(std::string_view base_url) {
  if (!base_url.starts_with(kNamePrefix)) return {};
  std::string_view rest = base_url.substr(kNamePrefix.size());
  rest = rest.substr(0, std::find_if_not(rest.begin(), rest.end(), is_digit) - rest.begin());
  if (rest.size() > 5) return {};
  const unsigned long port = rest.empty() ? 80 : std::stoul(std::string(rest));
  if (port > 65535) return {};
  return {"localhost:" + std::to_string(port) + ":127.0.0.1"};
}

}  // namespace quib::claude
