#include "plugin_protocol.hpp"

#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "app_state.hpp"

namespace quibos {

namespace {

quib::webview::SchemeResponse plain(int status, std::string_view body) {
  quib::webview::SchemeResponse response;
  response.status = status;
  response.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"Cache-Control", "no-store"}};
  response.body = std::string(body);
  return response;
}

bool has_session(const AppState* state) {
  return state && state->session();
}

}  // namespace

quib::webview::SchemeResponse plugin_file_response(const AppState* state, bool from_main,
                                                   const quib::webview::SchemeRequest& request) {
  if (!from_main) return plain(403, plugin_text::kForbidden);
  if (request.method != "GET" && request.method != "HEAD") {
    auto response = plain(405, plugin_text::kMethodNotAllowed);
    response.headers.emplace_back("Allow", "GET, HEAD");
    return response;
  }
  if (!has_session(state)) return plain(503, plugin_text::kNotReady);
  return plain(404, plugin_text::kNotFound);
}

void plugin_file_server(quib::webview::AppHandle app, bool from_main, quib::webview::SchemeRequest request,
                        quib::webview::SchemeResponder responder) {
  const std::shared_ptr<AppState> state = app.state<AppState>();
  responder.respond(plugin_file_response(state.get(), from_main, request));
}

}  // namespace quibos
