// The program's desktop start with WebKit automation allowed, for end-to-end
// tests driven by WebKitWebDriver. Built with the tests, never installed.
//
// It runs the same start-up as the program (environment, portable root,
// cache folder, core session, window main, threads, dispatcher). When
// QUIBOS_E2E_CALLS names a file, the name of every call that reaches the
// command handler is appended to it, one per line, so a test can tell which
// calls got through the bridge. When QUIBOS_E2E_SCHEME names a file, every
// request on the quibos scheme appends the name of the thread that answers
// it and the request's path, so a test can tell where requests are answered.
#include <pthread.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

#include "desktop.hpp"

namespace {

void record_call(std::string_view name) {
  static std::mutex mutex;
  const char* path = std::getenv("QUIBOS_E2E_CALLS");
  if (!path || !*path) return;
  std::lock_guard lock(mutex);
  std::ofstream out(path, std::ios::app);
  out << name << '\n';
}

void record_scheme_request(const quib::webview::SchemeRequest& request) {
  static std::mutex mutex;
  const char* path = std::getenv("QUIBOS_E2E_SCHEME");
  if (!path || !*path) return;
  char name[16] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  std::lock_guard lock(mutex);
  std::ofstream out(path, std::ios::app);
  out << name << ' ' << request.path << '\n';
}

}  // namespace

int main() {
  quibos::DesktopHooks hooks;
  hooks.automation = true;
  hooks.on_call = record_call;
  hooks.on_scheme_request = record_scheme_request;
  return quibos::run_desktop(hooks);
}
