// Runs the web-view layer inside the test process, in the real engine, on a
// private X display: test pages compiled into a GResource, an App per test,
// the main loop driven until a condition holds, and scripts evaluated in a
// window's page.
#pragma once

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "glib/handles.hpp"
#include "process.hpp"
#include "temp_dir.hpp"
#include "webview/webview.hpp"
#include "x_session.hpp"

namespace quib::test {

// One X display with a window manager and a session bus for the whole test
// process (under a window manager the engine's own window moves take effect).
inline XSession* shared_display() {
  static std::unique_ptr<XSession> session = [] {
    auto s = XSession::available() ? XSession::start(/*window_manager=*/true) : nullptr;
    if (s) s->enter();
    return s;
  }();
  return session.get();
}

// Compiles `files` (path below the prefix -> bytes) into a GResource.
inline GResource* compile_resource(const TempDir& dir, const std::string& prefix,
                                   const std::map<std::string, std::string>& files) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><gresources><gresource prefix=\"" + prefix + "\">";
  for (const auto& [path, bytes] : files) {
    write_file(dir / "src" / path, bytes);
    xml += "<file>" + path + "</file>";
  }
  xml += "</gresource></gresources>";
  write_file(dir / "res.xml", xml);
  const auto target = (dir / "res.gresource").string();
  const auto tool = find_program("glib-compile-resources");
  if (!tool) return nullptr;
  auto result = run_process(
      {*tool, "--sourcedir=" + (dir / "src").string(), "--target=" + target, (dir / "res.xml").string()});
  if (result.status != 0) return nullptr;
  return g_resource_load(target.c_str(), nullptr);
}

class WebviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!shared_display()) {
      if (on_ci() || XSession::available()) FAIL() << "the private X display did not start";
      GTEST_SKIP() << "Xvfb is not installed";
    }
  }

  void TearDown() override {
    app_.reset();
    // Let the engine settle the destroyed views before the next test.
    pump_for(std::chrono::milliseconds(50));
    if (resource_) g_resource_unref(resource_);
  }

  // The default test pages: index.html with page.js, plus what `extra` adds.
  virtual std::map<std::string, std::string> pages() {
    return {{"index.html",
             "<!doctype html><html><head><title>test page</title>"
             "<script src=\"page.js\"></script></head><body><p id=\"p\">hello</p></body></html>"},
            {"other.html", "<!doctype html><html><head><title>other page</title></head><body></body></html>"},
            {"page.js", "window.pageScriptRan = true;\n"},
            {"style.css", "body { color: red }\n"},
            {"data.json", "{\"a\":1}"},
            {"font.woff2", "wOF2"}};
  }

  quib::webview::AppConfig config() {
    if (!resource_) resource_ = compile_resource(dir_, "/test/web", pages());
    EXPECT_NE(resource_, nullptr) << "the test pages did not compile";
    quib::webview::AppConfig c;
    c.name = "webview-test";
    c.version = "1.2.3";
    c.assets = resource_;
    c.asset_prefix = "/test/web";
    c.content_security_policy = "default-src 'self' quibos:";
    c.bridge_windows = {"main", "second"};
    c.page_global = "__quibos";
    c.log = [this](quib::webview::LogLevel, std::string_view message) { log_lines_.emplace_back(message); };
    return c;
  }

  quib::webview::App& app(quib::webview::AppConfig c) {
    auto made = quib::webview::App::create(std::move(c));
    EXPECT_TRUE(made.has_value());
    app_ = std::move(*made);
    return *app_;
  }
  quib::webview::App& app() { return app(config()); }

  quib::webview::Window* open(const std::string& label, const std::string& page = "index.html") {
    if (!app_) app();
    quib::webview::WindowOptions options;
    options.label = label;
    options.page = page;
    options.title = "window " + label;
    auto window = app_->create_window(std::move(options));
    EXPECT_TRUE(window.has_value()) << (window ? "" : window.error());
    if (!window) return nullptr;
    EXPECT_TRUE(wait_loaded(*window));
    return *window;
  }

  // Runs the main loop until `done` holds; false when `limit` passed first.
  bool run_until(const std::function<bool()>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      g_main_context_iteration(nullptr, FALSE);
      if (!done()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
  }

  void pump_for(std::chrono::milliseconds span) {
    const auto until = std::chrono::steady_clock::now() + span;
    run_until([&] { return std::chrono::steady_clock::now() >= until; }, span + std::chrono::seconds(1));
  }

  bool wait_loaded(quib::webview::Window* window) {
    return run_until([&] {
      WebKitWebView* view = window->web_view();
      const char* uri = webkit_web_view_get_uri(view);
      return !webkit_web_view_is_loading(view) && uri && std::string(uri).starts_with("app://");
    });
  }

  // Runs `body` as an async function in the window's page; the JSON text of
  // what it returns, or the message of what it throws.
  std::expected<std::string, std::string> eval(quib::webview::Window* window, const std::string& body) {
    struct Outcome {
      bool done = false;
      std::expected<std::string, std::string> value = std::unexpected(std::string("no result"));
    } outcome;
    webkit_web_view_call_async_javascript_function(
        window->web_view(), body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr,
        nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* out = static_cast<Outcome*>(data);
          GError* error = nullptr;
          const glib::Ref<JSCValue> value(
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error));
          const glib::Error failure(error);
          if (value) {
            const glib::String json(jsc_value_to_json(value.get(), 0));
            out->value = std::string(json ? json.get() : "undefined");
          } else {
            out->value = std::unexpected(std::string(failure ? failure->message : "failed"));
          }
          out->done = true;
        },
        &outcome);
    if (!run_until([&] { return outcome.done; })) return std::unexpected(std::string("timed out"));
    return outcome.value;
  }

  TempDir dir_{"quib-webview"};
  GResource* resource_ = nullptr;
  std::unique_ptr<quib::webview::App> app_;
  std::vector<std::string> log_lines_;
};

}  // namespace quib::test
