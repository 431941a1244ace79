// The two references of bench/terminal.
//   bench-terminal_reference --pty FILE
//     cat of FILE on a bare pseudo-terminal whose output this program reads
//     to nowhere; prints the seconds it took.
//   bench-terminal_reference --page FILE WEB_FOLDER COLS ROWS
//     the bytes of FILE written straight into xterm.js (the program's own
//     package from WEB_FOLDER/node_modules, the Terminal window's options, at
//     COLS x ROWS) in a bare GTK + WebKitGTK window with the program's WebKit
//     settings, then a marker line; prints the seconds from the first byte
//     asked for to the marker drawn.
#include <gtk/gtk.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

// Returns the seconds from just before the fork until the terminal has no more output, or -1 when
// the pseudo-terminal can't be opened or cat doesn't exit with status 0. The output is read and
// dropped, so cat can't block on a full terminal buffer.
double pty_cat(const fs::path& file) {
  int primary = -1, secondary = -1;
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 80;
  if (::openpty(&primary, &secondary, nullptr, nullptr, &size) != 0) return -1;
  // The clock starts before the fork, so starting the process and loading cat are part of the
  // result.
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  // The order in the child matters: only a session leader can take a controlling terminal, so
  // setsid comes before TIOCSCTTY, and the terminal is copied to 0, 1 and 2 before its first
  // descriptor is closed. If execl fails, _exit(127) ends the child without flushing stdio buffers
  // inherited from the parent, and the status check below turns 127 into -1.
  if (pid == 0) {
    ::setsid();
    ::ioctl(secondary, TIOCSCTTY, 0);
    ::dup2(secondary, 0);
    ::dup2(secondary, 1);
    ::dup2(secondary, 2);
    ::close(primary);
    ::close(secondary);
    ::execl("/bin/cat", "cat", file.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(secondary);
  static char buffer[65536];
  // Reading ends when the last open secondary side is gone, which Linux reports as an error rather
  // than end of file; the test covers both. The parent must have closed its own copy of secondary
  // first, or this loop would wait forever after cat exits.
  while (::read(primary, buffer, sizeof buffer) > 0) {
  }
  // Taken before waitpid, so reaping the child isn't counted.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::close(primary);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The exit code means something only after a normal exit, hence WIFEXITED first; a cat killed by
  // a signal also gives -1.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

// The page: the Terminal window's emulator options; the file is read as a
// stream and written as it comes, with at most 1 MiB parsed behind (as the
// program's flow control keeps it), line ends converted as the
// pseudo-terminal does for the program.
constexpr const char* kPage = R"html(<!doctype html>
<html><head><meta charset="utf-8">
<link rel="stylesheet" href="bench://localhost/node_modules/@xterm/xterm/css/xterm.css">
<style>
@font-face { font-family: 'JetBrains Mono Variable'; font-weight: 100 800;
  src: url(bench://localhost/node_modules/@fontsource-variable/jetbrains-mono/files/jetbrains-mono-latin-wght-normal.woff2) format('woff2'); }
html, body { margin: 0; height: 100%; background: #0b0a10; }
#t { position: absolute; inset: 0; }
</style></head><body><div id="t"></div>
<script src="bench://localhost/node_modules/@xterm/xterm/lib/xterm.js"></script>
<script src="bench://localhost/node_modules/@xterm/addon-unicode11/lib/addon-unicode11.js"></script>
<script>
const query = new URLSearchParams(location.search);
const term = new Terminal({
  fontFamily: "'JetBrains Mono Variable', 'JetBrains Mono', ui-monospace, 'DejaVu Sans Mono', monospace",
  fontSize: 13, lineHeight: 1.2, cursorBlink: true, cursorStyle: 'bar', cursorInactiveStyle: 'outline',
  scrollback: 10000, allowTransparency: true, drawBoldTextInBrightColors: false, minimumContrastRatio: 1,
  rightClickSelectsWord: false, allowProposedApi: true, convertEol: true,
  cols: Number(query.get('cols')), rows: Number(query.get('rows')),
  theme: { background: 'rgba(0, 0, 0, 0)', foreground: '#e4e2ee' },
});
term.loadAddon(new Unicode11Addon.Unicode11Addon());
term.unicode.activeVersion = '11';
term.open(document.getElementById('t'));
const report = (text) => window.webkit.messageHandlers.bench.postMessage(text);
document.fonts.load("13px 'JetBrains Mono Variable'").catch(() => null).then(async () => {
  const start = performance.now();
  const reader = (await fetch('bench://localhost/data')).body.getReader();
  let behind = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    behind += value.length;
    term.write(value, () => { behind -= value.length; });
    while (behind > 1048576) await new Promise((resolve) => setTimeout(resolve, 1));
  }
  term.write('BENCH-DONE\n', () => requestAnimationFrame(() => report(String((performance.now() - start) / 1000))));
});
</script></body></html>)html";

// Handed to serve as a bare pointer, so the object must live until the main loop in page has
// ended. The temporary made in main does, as it lasts until the call to page returns.
struct PageRun {
  fs::path file;
  fs::path web;
};

// Answers the requests of the bench scheme: /index.html comes from memory, /data is the measured
// file, and other paths are looked up below the web folder.
void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto* run = static_cast<const PageRun*>(data);
  // The path comes without the query, so index.html?cols=120&rows=40 still compares equal to
  // /index.html.
  const std::string path = webkit_uri_scheme_request_get_path(request);
  if (path == "/index.html") {
    // Length -1 means the text ends at its null byte. No free function is given because kPage is
    // static.
    GInputStream* stream = g_memory_input_stream_new_from_data(kPage, -1, nullptr);
    webkit_uri_scheme_request_finish(request, stream, -1, "text/html");
    g_object_unref(stream);
    return;
  }
  // relative_path drops the leading slash. Without it, joining /node_modules/a.js to the web
  // folder would give /node_modules/a.js itself, because an absolute right-hand side replaces the
  // left.
  const fs::path target = path == "/data" ? run->file : run->web / fs::path(path).relative_path();
  GFile* file = g_file_new_for_path(target.c_str());
  GFileInputStream* stream = g_file_read(file, nullptr, nullptr);
  g_object_unref(file);
  if (!stream) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const std::string name = target.string();
  // The type follows the file's name on disk, also for /data. There it makes no difference, since
  // the page reads the body as raw bytes.
  const char* type = name.ends_with(".js")      ? "text/javascript"
                     : name.ends_with(".css")   ? "text/css"
                     : name.ends_with(".woff2") ? "font/woff2"
                                                : "application/octet-stream";
  std::error_code ec;
  const auto size = fs::file_size(target, ec);
  // When the size can't be read the length is passed as -1, unknown, and the stream is served all
  // the same.
  webkit_uri_scheme_request_finish(request, G_INPUT_STREAM(stream), ec ? -1 : static_cast<gint64>(size),
                                   type);
  g_object_unref(stream);
}

// Gets the one message the page posts, the seconds already worked out there as text, prints it and
// ends the main loop, which lets page return.
void on_report(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  std::printf("%s\n", text);
  // Standard output to a pipe is fully buffered, so the flush hands the result over before the
  // window is torn down.
  std::fflush(stdout);
  g_free(text);
  gtk_main_quit();
}

// Returns 1 when GTK can't start, otherwise 0 once the main loop ends. Closing the window early
// ends the loop too, and then no time has been printed.
int page(const PageRun& run, const std::string& cols, const std::string& rows) {
  g_set_prgname("QuibOS");
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  const char* sandbox = std::getenv("BENCH_SANDBOX");
  // Has to be decided before the context starts a web process. The null test comes first because a
  // std::string can't be built from a null pointer.
  webkit_web_context_set_sandbox_enabled(context, sandbox && std::string(sandbox) == "1");
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "bench");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bench");
  // Registered before the load below, since the page, its scripts, its font and the data all
  // arrive through serve. The const_cast only fits the gpointer parameter: serve casts back to
  // const. No destroy function is passed, as run stays the caller's.
  webkit_web_context_register_uri_scheme(context, "bench", serve, const_cast<PageRun*>(&run), nullptr);

  // The program's WebKit settings.
  WebKitSettings* settings = webkit_settings_new();
  g_object_set(settings, "javascript-can-open-windows-automatically", FALSE, "enable-developer-extras", FALSE,
               "allow-file-access-from-file-urls", FALSE, "allow-universal-access-from-file-urls", FALSE,
               "enable-back-forward-navigation-gestures", FALSE, nullptr);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The name bench must match both the signal detail below and messageHandlers.bench in kPage.
  webkit_user_content_manager_register_script_message_handler(content, "bench");
  g_signal_connect(content, "script-message-received::bench", G_CALLBACK(on_report), nullptr);

  // The context and the content manager can only be given at construction, so the view is built
  // with g_object_new and its properties.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings",
                                            settings, "user-content-manager", content, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  // The size travels as text in the query, and the page turns it into numbers for the Terminal
  // options.
  const std::string uri = "bench://localhost/index.html?cols=" + cols + "&rows=" + rows;
  webkit_web_view_load_uri(view, uri.c_str());
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

}  // namespace

// Exit status 0 is a finished run, 1 a failed one and 2 wrong arguments. The argument counts are
// exact and include the program name: 3 for --pty, 6 for --page.
int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "--pty" && argc == 3) {
    const double seconds = pty_cat(argv[2]);
    if (seconds < 0) return 1;
    std::printf("%.6f\n", seconds);
    return 0;
  }
  if (mode == "--page" && argc == 6)
    return page({fs::absolute(argv[2]), fs::absolute(argv[3])}, argv[4], argv[5]);
  std::fprintf(stderr, "usage: %s --pty FILE | --page FILE WEB_FOLDER COLS ROWS\n", argv[0]);
  return 2;
}
