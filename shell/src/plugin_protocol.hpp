// The plugin file server behind the `quibos` scheme: plugin pages, icons and
// files at quibos://localhost/plugin/<id>/<file>. Until the plugins are
// installed from disk it refuses what it must and answers every other address
// "not found".
#pragma once

#include <string_view>

#include "webview/webview.hpp"

namespace quibos {

class AppState;

namespace plugin_text {
inline constexpr std::string_view kForbidden = "forbidden";
inline constexpr std::string_view kMethodNotAllowed = "method not allowed";
inline constexpr std::string_view kNotReady = "QuibOS isn't ready";
inline constexpr std::string_view kNotFound = "not found";
}  // namespace plugin_text

// The answer to one request: 403 when it does not come from window main
// (`from_main` false), 405 for a method other than GET and HEAD, 503 without
// a core session (`state` null or holding the start-up error), 404 for the
// rest. Plain-text bodies.
quib::webview::SchemeResponse plugin_file_response(const AppState* state, bool from_main,
                                                   const quib::webview::SchemeRequest& request);

// Answers the request exactly once through `responder`. Runs on a thread of
// the blocking pool (the desktop hands every request there).
void plugin_file_server(quib::webview::AppHandle app, bool from_main, quib::webview::SchemeRequest request,
                        quib::webview::SchemeResponder responder);

}  // namespace quibos
