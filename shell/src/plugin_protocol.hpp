// The plugin file server behind the `quibos` scheme: plugin pages, icons and
// files at quibos://localhost/plugin/<id>/<file>, and the script library and
// base style sheet every plugin page includes. Only window main is answered,
// only GET and HEAD, and only files of an installed plugin that is turned on
// (its icon also when it is not); every file goes out with the plugin page
// policy below.
#pragma once

#include <cstdint>
#include <string_view>

#include "webview/webview.hpp"

namespace quibos {

class AppState;

namespace plugin_text {
inline constexpr std::string_view kForbidden = "forbidden";
inline constexpr std::string_view kMethodNotAllowed = "method not allowed";
inline constexpr std::string_view kNotReady = "QuibOS isn't ready";
inline constexpr std::string_view kNotFound = "not found";
inline constexpr std::string_view kInvalidPath = "invalid path";
}  // namespace plugin_text

inline constexpr std::string_view kPluginProtocolLogTarget = "quibos_lib::plugin_protocol";

// The most bytes of one plugin file served; a file of exactly this size is.
inline constexpr std::uint64_t kMaxPluginFileBytes = 20971520;

// The policy of every plugin page: scripts and styles only from the scheme
// (inline styles, no inline scripts), images, fonts and media also from data:
// (images and media also blob:), and no connection, form, base, frame,
// worker or object at all.
inline constexpr std::string_view kPluginCsp =
    "default-src 'none'; script-src 'self' quibos: quibos://localhost; "
    "style-src 'self' quibos: quibos://localhost 'unsafe-inline'; "
    "img-src 'self' quibos: quibos://localhost data: blob:; font-src 'self' quibos: quibos://localhost "
    "data:; "
    "media-src 'self' quibos: quibos://localhost data: blob:; connect-src 'none'; form-action 'none'; "
    "base-uri 'none'; frame-src 'none'; worker-src 'none'; object-src 'none'";

// The script library and the base style sheet, compiled into the program.
extern const std::string_view kPluginSdkScript;
extern const std::string_view kPluginStyleSheet;

// A plain-text error answer: the status, Content-Type and Cache-Control, and
// the message as body.
quib::webview::SchemeResponse plain_error_response(int status, std::string_view message);

// The answer to one request, in this order: 403 when it does not come from
// window main (`from_main` false), 405 for a method other than GET and HEAD,
// 404 for an address that is not /plugin/<id>/<file> after percent-decoding,
// 503 without a core session (`state` null or holding the start-up error),
// then the file, or 404 for every refusal of the plugin or the file (each
// written to the debug log as "plugin asset {id}/{file}: {error}").
quib::webview::SchemeResponse plugin_file_response(const AppState* state, bool from_main,
                                                   const quib::webview::SchemeRequest& request);

// Answers the request exactly once through `responder`. Runs on a thread of
// the blocking pool (the desktop hands every request there).
void plugin_file_server(quib::webview::AppHandle app, bool from_main, quib::webview::SchemeRequest request,
                        quib::webview::SchemeResponder responder);

}  // namespace quibos
