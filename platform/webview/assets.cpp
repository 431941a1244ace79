// Scheme requests: the embedded pages on the app scheme, and the app's own
// custom schemes answered asynchronously.
#include <fmt/format.h>

#include "webview/internal.hpp"
#include "webview/util.hpp"

namespace quib::webview {

namespace {

// Answers URI scheme requests from the web view in two ways. serve_asset looks the path up in the
// embedded resources and finishes the request before it returns. serve_custom copies the request
// into plain data, wraps the WebKit object in a SchemeResponder and passes both to a handler,
// directly or through an executor. The responder's answer travels through AppCore::deliver to the
// main thread, where the request is finished with a response or an error and the reference taken
// in serve_custom is dropped.
void finish(WebKitURISchemeRequest* request, int status, GBytes* body,
            const std::vector<std::pair<std::string, std::string>>& headers) {
  const Ref<GInputStream> stream(g_memory_input_stream_new_from_bytes(body));
  const Ref<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(body))));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), nullptr);
  // The headers hide the type given with set_content_type from fetch(), so
  // Content-Type goes into both.
  SoupMessageHeaders* soup = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers) {
    soup_message_headers_append(soup, name.c_str(), value.c_str());
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
      webkit_uri_scheme_response_set_content_type(response.get(), value.c_str());
    }
  }
  webkit_uri_scheme_response_set_http_headers(response.get(), soup);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Wraps the text without copying its characters: the string moves to the heap, the GBytes points
// into it, and the free function deletes it with the last reference. The data pointer must be read
// after the move, because a short string keeps its characters inside the object itself.
glib::Bytes bytes_of(std::string text) {
  auto* owned = new std::string(std::move(text));
  return glib::Bytes(g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer data) { delete static_cast<std::string*>(data); }, owned));
}

}  // namespace

void serve_asset(App::Impl& app, WebKitURISchemeRequest* request) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  const std::optional<std::string> resource = asset_resource_path(app.config.asset_prefix, path ? path : "/");
  glib::Bytes bytes;
  // An unusable path, a missing resource bundle and a failed lookup all leave bytes empty and end
  // in the same 404 below.
  if (resource && app.config.assets) {
    bytes.reset(
        g_resource_lookup_data(app.config.assets, resource->c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr));
  }
  std::vector<std::pair<std::string, std::string>> headers;
  int status = 200;
  if (bytes) {
    // Dereferencing resource is valid here because bytes can only be set when resource holds a
    // path.
    headers.emplace_back("Content-Type", std::string(content_type_for(*resource)));
  } else {
    status = 404;
    bytes = bytes_of("not found");
    headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  }
  if (!app.config.content_security_policy.empty()) {
    headers.emplace_back("Content-Security-Policy", app.config.content_security_policy);
  }
  // Makes the browser keep to the declared Content-Type instead of guessing from the body, so the
  // type chosen above has to be right.
  headers.emplace_back("X-Content-Type-Options", "nosniff");
  finish(request, status, bytes.get(), headers);
}

void serve_custom(App::Impl& app, const std::shared_ptr<const CustomScheme>& scheme,
                  WebKitURISchemeRequest* request) {
  SchemeRequest info;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  info.method = method ? method : "GET";
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  info.uri = uri ? uri : "";
  const char* path = webkit_uri_scheme_request_get_path(request);
  info.path = path ? path : "";
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, headers);
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&iter, &name, &value)) info.headers.emplace_back(name, value);
  }
  if (WindowImpl* window = app.find_view(webkit_uri_scheme_request_get_web_view(request))) {
    info.window = window->label();
  }
  auto state = std::make_unique<SchemeResponder::State>();
  state->core = app.core;
  // This extra reference keeps the request alive after serve_custom returns; the task queued by
  // finish or fail releases it.
  state->request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
  SchemeResponder responder(std::move(state));
  if (!scheme->executor) {
    // A handler that throws before answering still gets the request ended, since the responder
    // fails it when destroyed.
    try {
      scheme->handler(std::move(info), std::move(responder));
    } catch (...) {
      log_failure(*app.core, "scheme handler");
    }
    return;
  }
  // The work owns the request and its responder: work that never runs drops
  // the responder, which fails the request on the main thread.
  SchemeWork work = [scheme, core = app.core, info = std::move(info),
                     responder = std::move(responder)]() mutable {
    try {
      scheme->handler(std::move(info), std::move(responder));
    } catch (...) {
      log_failure(*core, "scheme handler");
    }
  };
  try {
    scheme->executor(std::move(work));
  } catch (...) {
    log_failure(*app.core, "scheme executor");
  }
}

// ---- SchemeResponder -----------------------------------------------------

void SchemeResponder::State::finish(SchemeResponse response) {
  // The first answer wins: a second respond, or the destructor after a respond, finds the flag set
  // and does nothing.
  if (answered) return;
  answered = true;
  WebKitURISchemeRequest* held = std::exchange(request, nullptr);
  // The task captures the bare request pointer and the response but not this, since the State may
  // be destroyed before the main thread gets to it.
  core->deliver([held, response = std::move(response)](App&) mutable {
    const glib::Bytes body = bytes_of(std::move(response.body));
    quib::webview::finish(held, response.status, body.get(), response.headers);
    g_object_unref(held);
  });
}

// Shares the answered flag with finish, but ends the request with a GError, so the page sees a
// failed load and not an HTTP status.
void SchemeResponder::State::fail(std::string message) {
  if (answered) return;
  answered = true;
  WebKitURISchemeRequest* held = std::exchange(request, nullptr);
  core->deliver([held, message = std::move(message)](App&) {
    const glib::Error error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, message.c_str()));
    webkit_uri_scheme_request_finish_error(held, error.get());
    g_object_unref(held);
  });
}

SchemeResponder::SchemeResponder(std::unique_ptr<State> state) : state_(std::move(state)) {}

SchemeResponder::SchemeResponder(SchemeResponder&& other) noexcept = default;

SchemeResponder& SchemeResponder::operator=(SchemeResponder&& other) noexcept {
  if (this != &other) {
    // The old state moves into a temporary that dies at the end of this block, so a request still
    // unanswered is failed rather than forgotten when another takes its place.
    SchemeResponder dropped(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

SchemeResponder::~SchemeResponder() {
  // A moved-from responder has no state and stays silent; only the last holder can fail the
  // request.
  if (state_ && !state_->answered) state_->fail(std::string(Texts::kSchemeUnanswered));
}

void SchemeResponder::respond(SchemeResponse response) {
  if (state_) state_->finish(std::move(response));
}

}  // namespace quib::webview
