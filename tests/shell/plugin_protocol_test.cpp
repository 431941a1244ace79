// The plugin file server's answers before any plugin file is served.
#include "plugin_protocol.hpp"

#include <gtest/gtest.h>

#include "app_state.hpp"
#include "harness.hpp"

namespace quibos {
namespace {

TEST(PluginProtocol, RefusesOtherWindowsMethodsAndAMissingSessionInThatOrder) {
  const AppState session = quib::test::stand_in_session();
  const AppState failed = AppState::failed("QuibOS could not start.");
  struct Case {
    const char* name;
    const AppState* state;
    bool from_main;
    const char* method;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"overlay window", &session, false, "GET", 403, "forbidden"},
      {"overlay window, POST, no session", nullptr, false, "POST", 403, "forbidden"},
      {"POST", &session, true, "POST", 405, "method not allowed"},
      {"PUT without a session", &failed, true, "PUT", 405, "method not allowed"},
      {"no state", nullptr, true, "GET", 503, "QuibOS isn't ready"},
      {"failed start", &failed, true, "HEAD", 503, "QuibOS isn't ready"},
      {"plugin file", &session, true, "GET", 404, "not found"},
      {"plugin file, HEAD", &session, true, "HEAD", 404, "not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quib::webview::SchemeRequest request;
    request.method = c.method;
    request.uri = "quibos://localhost/plugin/hello/index.html";
    request.path = "/plugin/hello/index.html";
    request.window = c.from_main ? "main" : "control";
    const auto response = plugin_file_response(c.state, c.from_main, request);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    ASSERT_FALSE(response.headers.empty());
    EXPECT_EQ(response.headers.front(),
              (std::pair<std::string, std::string>{"Content-Type", "text/plain; charset=utf-8"}));
  }
}

}  // namespace
}  // namespace quibos
