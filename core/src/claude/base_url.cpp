/*
 * Decides which base URL is used and how its host name is pinned. loopback_override holds the one
 * rule for accepting a value; choose_base_url and base_url_from_environment both fall back to the
 * public endpoint when it gives nothing. loopback_pins reads the port back out of a URL chosen
 * this way.
 */
#include "claude/base_url.hpp"

#include <glib.h>

#include <algorithm>
#include <cstdlib>

#include "base/logging.hpp"

namespace quib::claude {
namespace {

constexpr std::string_view kLoopbackPrefixes[] = {"http://127.0.0.1:", "http://localhost:"};
constexpr std::string_view kNamePrefix = "http://localhost:";
constexpr std::string_view kLogTarget = "quib_core::claude";
// The value itself is never logged: it may carry anything, a key included.
constexpr const char* kIgnoredWarning =
    "QUIBOS_CLAUDE_BASE_URL is not a plain-HTTP loopback address with a port and was ignored; the public "
    "endpoint is used";

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// After the prefix: a port of digits only, then the end or a path.
bool is_port_and_path(std::string_view rest) {
  const auto port_end = std::find_if_not(rest.begin(), rest.end(), is_digit);
  return port_end == rest.end() || *port_end == '/';
}

// The override a value names, when it qualifies.
std::optional<std::string> loopback_override(std::string_view value) {
  if (!g_utf8_validate(value.data(), static_cast<gssize>(value.size()), nullptr)) return std::nullopt;
  for (std::string_view prefix : kLoopbackPrefixes) {
    if (value.starts_with(prefix) && is_port_and_path(value.substr(prefix.size()))) {
      return without_trailing_slashes(value);
    }
  }
  return std::nullopt;
}

}  // namespace

std::string without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

std::string choose_base_url(std::optional<std::string_view> value) {
  if (value) {
    if (auto chosen = loopback_override(*value)) return std::move(*chosen);
  }
  return kPublicBaseUrl;
}

std::string base_url_from_environment() {
  const char* value = std::getenv(kBaseUrlVariable);
  // An empty value asks for nothing.
  if (!value || !*value) return kPublicBaseUrl;
  if (auto chosen = loopback_override(value)) return std::move(*chosen);
  log::warn(kLogTarget, kIgnoredWarning);
  return kPublicBaseUrl;
}

std::vector<std::string> loopback_pins(std::string_view base_url) {
  if (!base_url.starts_with(kNamePrefix)) return {};
  std::string_view rest = base_url.substr(kNamePrefix.size());
  rest = rest.substr(0, std::find_if_not(rest.begin(), rest.end(), is_digit) - rest.begin());
  // At most five digits reach std::stoul, so it cannot throw for range; 65536 to 99999 are turned
  // away after it.
  if (rest.size() > 5) return {};
  // Without digits the port is 80, the default of plain HTTP.
  const unsigned long port = rest.empty() ? 80 : std::stoul(std::string(rest));
  if (port > 65535) return {};
  return {"localhost:" + std::to_string(port) + ":127.0.0.1"};
}

}  // namespace quib::claude
