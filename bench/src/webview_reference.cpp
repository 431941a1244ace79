// The reference of the window benchmarks: a bare GTK + WebKitGTK window with
// the same WebKit settings, window settings and pages as the program's. Its
// page calls a bare script-message-with-reply handler that answers at once on
// the main thread; a bare scheme handler serves the same embedded pages.
// Usage: bench-webview_reference --startup | --bridge | --memory | --idle |
// --panel | --listing FOLDER (the Files window benchmark's reference,
// files_listing.hpp) | --images WIDTH HEIGHT STEPS START PICTURE… (the image
// viewer benchmark's reference, image_viewer_reference.hpp)
// (BENCH_SANDBOX=1 turns the web process sandbox on, as the program decides.
// With --idle the window shows the page of the file BENCH_SNAPSHOT_IN: the
// program's ready desktop without its scripts, over the same embedded style
// sheets and fonts. With --panel a bare `quibos` scheme handler answers
// /plugin/<id>/<file> with the file of that name in the folder BENCH_PLUGIN_DIR,
// read on the main thread, with nothing checked and no headers but its type.)
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench_probe.hpp"
#include "files_listing.hpp"
#include "image_viewer_reference.hpp"
#include "web_assets.hpp"

namespace {

// The request goes out as JSON text: invoke('x', {y: 1}) posts {"n":"x","a":{"y":1}}. The reply is
// parsed as JSON too, so the handler has to answer with a string holding valid JSON.
constexpr const char* kBareBridge = R"js(window.__quibos = {
  invoke: (name, args) => window.webkit.messageHandlers.bridge
      .postMessage(JSON.stringify({ n: name, a: args })).then((r) => JSON.parse(r)),
};
)js";

// Goes by the end of the path and is case-sensitive: a.png is image/png, while a.PNG falls to
// application/octet-stream.
const char* type_of(const std::string& path) {
  auto ends = [&](const char* s) { return path.size() >= std::strlen(s) && path.ends_with(s); };
  if (ends(".html")) return "text/html";
  if (ends(".js")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".woff2")) return "font/woff2";
  return "application/octet-stream";
}

// main loads this same path, written out in its own address for the idle mode, so the two must
// change together.
constexpr const char* kSnapshotPath = "/snapshot.html";

// Tries the snapshot file first, when one is set and its path is asked for, then the embedded
// resources. A snapshot that can't be read isn't an error by itself: the request goes on to the
// resource lookup and fails only if nothing is found there.
void serve(WebKitURISchemeRequest* request, gpointer) {
  const std::string path = webkit_uri_scheme_request_get_path(request);
  if (const char* snapshot = std::getenv("BENCH_SNAPSHOT_IN"); snapshot && path == kSnapshotPath) {
    gchar* html = nullptr;
    gsize length = 0;
    if (g_file_get_contents(snapshot, &html, &length, nullptr)) {
      // The stream takes over html and frees it with g_free, so it must not be freed here.
      GInputStream* stream = g_memory_input_stream_new_from_data(html, static_cast<gssize>(length), g_free);
      webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(length), "text/html");
      g_object_unref(stream);
      return;
    }
  }
  // The path keeps its leading slash, so it is appended to the prefix with no separator.
  const std::string resource = std::string(quibos::kWebResourcePrefix) + path;
  GBytes* bytes =
      g_resource_lookup_data(quibos::web_assets(), resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (!bytes) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The stream holds its own reference to the bytes, which is why the one from the lookup can be
  // dropped at the end.
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_bytes_get_size(bytes)),
                                   type_of(path));
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Serves the plugin files of the panel mode. The id in the path only has to be there; its value
// doesn't affect which file is read.
void serve_plugin_file(WebKitURISchemeRequest* request, gpointer) {
  const std::string path = webkit_uri_scheme_request_get_path(request);
  const char* folder = std::getenv("BENCH_PLUGIN_DIR");
  // The search starts at 8, the length of "/plugin/", and finds the slash after the id. For
  // /plugin/abc/main.js that is position 11, so substr gives /main.js, which is appended to the
  // folder.
  const std::size_t file = path.starts_with("/plugin/") ? path.find('/', 8) : std::string::npos;
  gchar* bytes = nullptr;
  gsize length = 0;
  // The order of the tests matters: a null folder can't become a std::string, and substr would
  // throw on npos, so both are ruled out before the path is built.
  if (!folder || file == std::string::npos ||
      !g_file_get_contents((std::string(folder) + path.substr(file)).c_str(), &bytes, &length, nullptr)) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(bytes, static_cast<gssize>(length), g_free);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(length), type_of(path));
  g_object_unref(stream);
}

// Gives the same kBootStatus to every message, without looking at the name or arguments sent. The
// result is created in the context of the incoming value, and TRUE tells WebKit the message was
// handled.
gboolean answer(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  JSCValue* result = jsc_value_new_string(jsc_value_get_context(value), quib::bench::kBootStatus);
  webkit_script_message_reply_return_value(reply, result);
  g_object_unref(result);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  const quib::bench::Mode mode = quib::bench::mode_of(argc, argv);
  g_set_prgname("QuibOS");
  if (!gtk_init_check(nullptr, nullptr)) return 1;

  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  const char* sandbox = std::getenv("BENCH_SANDBOX");
  // Has to be set before the context starts a web process. An unset variable leaves the sandbox
  // off.
  webkit_web_context_set_sandbox_enabled(context, sandbox && std::string(sandbox) == "1");
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
  webkit_web_context_register_uri_scheme(context, "app", serve, nullptr, nullptr);
  // In the other modes the quibos scheme has no handler in this program.
  if (mode == quib::bench::Mode::Panel) {
    webkit_security_manager_register_uri_scheme_as_secure(security, "quibos");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "quibos");
    webkit_web_context_register_uri_scheme(context, "quibos", serve_plugin_file, nullptr, nullptr);
  }

  WebKitSettings* settings = webkit_settings_new();
  g_object_set(settings, "javascript-can-open-windows-automatically", FALSE, "enable-developer-extras", FALSE,
               "allow-file-access-from-file-urls", FALSE, "allow-universal-access-from-file-urls", FALSE,
               "enable-back-forward-navigation-gestures", FALSE, nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The null world name means the page's own script world, the one kBareBridge is also injected
  // into.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "bridge", nullptr);
  // In this mode answer isn't connected. It would reply to each bridge message with kBootStatus
  // and, by returning TRUE, keep later handlers from seeing it.
  const bool images = argc > 1 && std::string(argv[1]) == "--images";
  if (!images)
    g_signal_connect(content, "script-message-with-reply-received::bridge", G_CALLBACK(answer), nullptr);
  // Injected at document start so that window.__quibos exists before the page's own scripts run,
  // and only in the top frame, so frames inside the page don't get it.
  WebKitUserScript* script =
      webkit_user_script_new(kBareBridge, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings",
                                            settings, "user-content-manager", content, nullptr));
  // Needs the folder as argv[2], hence argc > 2. A lone --listing isn't treated as a listing and
  // goes on to the probe.
  const bool listing = argc > 2 && std::string(argv[1]) == "--listing";
  // Exactly one of the three is attached, and before anything is loaded, so it is in place when
  // the load starts.
  if (listing)
    quib::bench::attach_listing(view, argv[2]);
  else if (images) {
    // The arguments after --images are checked in attach_images; when it returns false the program
    // ends with status 2 before a window is made.
    if (!quib::bench::attach_images(view, content, argc, argv)) {
      std::fprintf(stderr, "usage: bench-webview_reference --images WIDTH HEIGHT STEPS START PICTURE...\n");
      return 2;
    }
  } else
    quib::bench::attach_probe(view, mode);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "QuibOS");
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
  GdkGeometry hints{};
  hints.min_width = 1024;
  hints.min_height = 640;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  // The window asks to be maximized, so 1440 x 900 matters only where the window manager doesn't
  // do that or the window is restored.
  gtk_window_maximize(GTK_WINDOW(window));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  if (listing)
    webkit_web_view_load_html(view, quib::bench::kListingPage, "app://localhost/");
  else if (images)
    webkit_web_view_load_html(view, quib::bench::kImagesPage, "app://localhost/");
  else
    webkit_web_view_load_uri(view, mode == quib::bench::Mode::Idle ? "app://localhost/snapshot.html"
                                                                   : "app://localhost/index.html");
  gtk_widget_show_all(window);
  // Runs until something quits the loop, at the latest when the window is destroyed; the status is
  // 0 in either case.
  gtk_main();
  return 0;
}
