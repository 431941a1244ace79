// Where the Claude API is reached: the public endpoint, or a plain-HTTP
// loopback address named by QUIBOS_CLAUDE_BASE_URL for local testing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quib::claude {

inline constexpr const char* kBaseUrlVariable = "QUIBOS_CLAUDE_BASE_URL";
inline constexpr const char* kPublicBaseUrl = "https://api.anthropic.com";

// The base URL for a value of QUIBOS_CLAUDE_BASE_URL (nullopt: unset). The
// value is used when it is valid UTF-8, "http://127.0.0.1:" or
// "http://localhost:" followed only by digits and then nothing or a path
// starting with "/"; anything else is ignored and the public endpoint used.
// Every trailing "/" is removed.
std::string choose_base_url(std::optional<std::string_view> value);

// choose_base_url of this process's environment. A value that is set, not
// empty and ignored logs one warning saying so, without the value.
std::string base_url_from_environment();

// The address pins (curl's "host:port:address") that keep the loopback host
// name on the loopback address whatever the hosts file says.
std::vector<std::string> loopback_pins(std::string_view base_url);

// Every trailing "/" removed.
std::string without_trailing_slashes(std::string_view url);

}  // namespace quib::claude
