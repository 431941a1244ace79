// The program's main window with WebKit automation allowed, for end-to-end
// tests driven by WebKitWebDriver. Built with the tests, never installed.
//
// It opens the same window with the same framework configuration as the
// program. Until the command dispatcher is wired in, its own small handler
// answers `boot_status` with a fixed record and every other name as unknown.
// When QUIBOS_E2E_CALLS names a file, the name of every call that reaches the
// handler is appended to it, one per line, so a test can tell which calls got
// through the bridge. A test-only responder on the `quibos` scheme serves the
// fixture pages of tests/e2e/fixtures/plugin/<id>/ at
// quibos://localhost/plugin/<id>/<file>.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

#include "window.hpp"

#ifndef QUIB_SOURCE_DIR
#error "QUIB_SOURCE_DIR must be defined"
#endif

namespace {

constexpr const char* kBootStatus =
    R"({"ok":false,"error":"quibos-e2e runs the window without a core session","report":null})";

void record_call(const std::string& name) {
  static std::mutex mutex;
  const char* path = std::getenv("QUIBOS_E2E_CALLS");
  if (!path || !*path) return;
  std::lock_guard lock(mutex);
  std::ofstream out(path, std::ios::app);
  out << name << '\n';
}

std::string content_type(const std::string& path) {
  auto ends = [&](const char* suffix) {
    const std::string s(suffix);
    return path.size() >= s.size() && path.compare(path.size() - s.size(), s.size(), s) == 0;
  };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  return "text/plain; charset=utf-8";
}

// Serves tests/e2e/fixtures/plugin/<id>/<file> for /plugin/<id>/<file>.
void serve_fixture(quib::webview::SchemeRequest request, quib::webview::SchemeResponder responder) {
  quib::webview::SchemeResponse response;
  const std::string prefix = "/plugin/";
  std::string path = request.path;
  if (path.rfind(prefix, 0) != 0 || path.find("..") != std::string::npos) {
    response.status = 404;
    response.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
    response.body = "not found";
    responder.respond(std::move(response));
    return;
  }
  std::ifstream in(std::string(QUIB_SOURCE_DIR) + "/tests/e2e/fixtures" + path, std::ios::binary);
  if (!in) {
    response.status = 404;
    response.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
    response.body = "not found";
  } else {
    response.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    response.headers = {{"Content-Type", content_type(path)}, {"X-Requested-By", request.window}};
  }
  responder.respond(std::move(response));
}

}  // namespace

int main() {
  auto app = quib::webview::App::create(quibos::framework_config(/*automation=*/true));
  if (!app) {
    std::fprintf(stderr, "failed to start the QuibOS window: %s\n", app.error().c_str());
    return 1;
  }
  (*app)->on_command([](quib::webview::CommandCall& call) {
    record_call(call.name);
    if (call.name != "boot_status") return false;
    call.reply.ok(kBootStatus);
    return true;
  });
  (*app)->register_scheme("quibos", serve_fixture);
  (*app)->on_setup([](quib::webview::App& a) { return quibos::open_main_window(a, std::nullopt); });
  auto status = (*app)->run();
  if (!status) {
    std::fprintf(stderr, "failed to start the QuibOS window: %s\n", status.error().c_str());
    return 1;
  }
  return *status;
}
