// Pieces of the web-view layer that need no display: addresses, content
// types, the bridge's page script, the secret and the sandbox probe.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quib::webview {

// The embedded pages live at app://localhost/<path>.
inline constexpr std::string_view kAppScheme = "app";
inline constexpr std::string_view kAppPagePrefix = "app://localhost/";
// Name of the script message handler the bridge posts to.
inline constexpr std::string_view kHandlerName = "bridge";
// Where WebKit looks for the sandbox helpers (fixed when it is built).
inline constexpr std::string_view kBwrapPath = "/usr/bin/bwrap";
inline constexpr std::string_view kDbusProxyPath = "/usr/bin/xdg-dbus-proxy";

// True for an address of an embedded page (the only top-frame content).
bool is_app_page(std::string_view uri);
// The scheme of an absolute address, lower-cased; empty when there is none.
std::string uri_scheme(std::string_view uri);
// Whether any frame may navigate to `uri`: embedded pages, the app's own
// custom schemes, and about:blank / about:srcdoc. Everything else (http, https,
// file, data, ...) is refused before a request is made.
bool navigation_allowed(std::string_view uri, std::span<const std::string> custom_schemes);

// Content-Type of an embedded file by its extension.
std::string_view content_type_for(std::string_view path);
// The resource path of an embedded file from the request path ("/" is
// "/index.html"); nullopt when the path cannot name one (bad escapes, NUL,
// dot segments).
std::optional<std::string> asset_resource_path(std::string_view prefix, std::string_view request_path);

// 32 random bytes as 64 lower-case hex digits; nullopt without a random source.
std::optional<std::string> random_secret();
// Compares in time independent of where the texts differ.
bool secret_equal(std::string_view a, std::string_view b);

// A message of the page's bridge: one string made of the kind ('c' command,
// 'r' ready, 'w' window call), the secret, the name as a JSON string literal
// and the JSON text of the arguments.
struct BridgeMessage {
  char kind = 0;
  std::string secret;
  std::string name;
  std::string args;
};
// nullopt when `text` is not of that form.
std::optional<BridgeMessage> parse_bridge_message(std::string_view text, std::size_t secret_size = 64);
// Decodes the JSON string literal at the start of `text`: its value and the
// length of the literal; nullopt when there is none.
std::optional<std::pair<std::string, std::size_t>> json_string_decode(std::string_view text);

// Whether `name` can be the page global: ASCII letters, digits and "_", not
// beginning with a digit.
bool is_page_global_name(std::string_view name);
// The document-start script that installs window.<global> (and the delivery
// function window.<global>_deliver) in the top frame.
std::string bridge_script(std::string_view secret, std::string_view label, std::string_view global);
// The document-start script that makes a top frame's window.close(), open(),
// resizeTo(), resizeBy(), moveTo() and moveBy() do nothing.
std::string guard_script();
// Script delivering a batch of items, each "[kind,key,\"json\"]" (kind 0: a
// window event named key; kind 1: channel number key), joined by commas,
// through window.<global>_deliver.
std::string deliver_script(std::string_view global, std::string_view items);

// Why the web process sandbox cannot run here (helpers missing, namespaces
// refused), or nullopt when it can. Runs the bubblewrap helper once.
std::optional<std::string> sandbox_unavailable_reason(std::string_view bwrap = kBwrapPath,
                                                      std::string_view dbus_proxy = kDbusProxyPath);

// Local paths of the file:// addresses of a URI list (other addresses and
// other hosts skipped).
std::vector<std::string> file_paths_of(std::span<const std::string> uris);

}  // namespace quib::webview
