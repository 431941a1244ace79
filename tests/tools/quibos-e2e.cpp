// The program's desktop start with WebKit automation allowed, for end-to-end
// tests driven by WebKitWebDriver. Built with the tests, never installed.
//
// It runs the same start-up as the program (environment, portable root,
// cache folder, core session, window main, threads, dispatcher). When
// QUIBOS_E2E_CALLS names a file, the name of every call that reaches the
// command handler is appended to it, one per line, so a test can tell which
// calls got through the bridge. The fixture pages of
// tests/e2e/fixtures/plugin/<id>/ are served at
// quibos://localhost/plugin/<id>/<file> ahead of the plugin file server, and
// quibos://localhost/plugin/e2e-thread/index.html is a page that posts the
// name of the thread that answered it to its parent; every other address on
// the scheme reaches the real one.
#include <pthread.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "desktop.hpp"

#ifndef QUIB_SOURCE_DIR
#error "QUIB_SOURCE_DIR must be defined"
#endif

namespace {

void record_call(std::string_view name) {
  static std::mutex mutex;
  const char* path = std::getenv("QUIBOS_E2E_CALLS");
  if (!path || !*path) return;
  std::lock_guard lock(mutex);
  std::ofstream out(path, std::ios::app);
  out << name << '\n';
}

std::string content_type(const std::string& path) {
  if (path.ends_with(".html")) return "text/html; charset=utf-8";
  if (path.ends_with(".js")) return "text/javascript; charset=utf-8";
  return "text/plain; charset=utf-8";
}

// A page that posts the name of the thread that answered it to its parent.
quib::webview::SchemeResponse answering_thread_page() {
  char name[16] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  quib::webview::SchemeResponse response;
  response.headers = {{"Content-Type", "text/html; charset=utf-8"}};
  response.body = std::string("<!doctype html><script>parent.postMessage('") + name + "', '*');</script>";
  return response;
}

// A fixture file for /plugin/<id>/<file>, or the answering thread's page;
// nothing for any other address.
std::optional<quib::webview::SchemeResponse> serve_fixture(const quib::webview::SchemeRequest& request) {
  const std::string& path = request.path;
  if (path == "/plugin/e2e-thread/index.html") return answering_thread_page();
  if (!path.starts_with("/plugin/") || path.find("..") != std::string::npos) return std::nullopt;
  const std::filesystem::path file =
      std::filesystem::path(QUIB_SOURCE_DIR) / "tests/e2e/fixtures" / path.substr(1);
  std::ifstream in(file, std::ios::binary);
  if (!in || !std::filesystem::is_regular_file(file)) return std::nullopt;
  quib::webview::SchemeResponse response;
  response.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  response.headers = {{"Content-Type", content_type(path)}, {"X-Requested-By", request.window}};
  return response;
}

}  // namespace

int main() {
  quibos::DesktopHooks hooks;
  hooks.automation = true;
  hooks.on_call = record_call;
  hooks.scheme_fixture = serve_fixture;
  return quibos::run_desktop(hooks);
}
