// The benchmark probe both window programs attach to their view: the painted
// signal, the bridge run, the plugin panel loads and the idle signal,
// reported to the driver.
#pragma once

#include <webkit2/webkit2.h>

#include <cstring>
#include <string>

#include "bench_common.hpp"

namespace quib::bench {

enum class Mode { Startup, Bridge, Memory, Idle, Panel };

inline Mode mode_of(int argc, char** argv) {
  const std::string arg = argc > 1 ? argv[1] : "--startup";
  if (arg == "--bridge") return Mode::Bridge;
  if (arg == "--memory") return Mode::Memory;
  if (arg == "--idle") return Mode::Idle;
  if (arg == "--panel") return Mode::Panel;
  return Mode::Startup;
}

struct Probe {
  WebKitWebView* view = nullptr;
  Mode mode = Mode::Startup;
  bool painted = false;
};

inline void on_page_run(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!value) {
    report(std::string("error ") + (error ? error->message : "no result"));
    g_clear_error(&error);
    return;
  }
  char* json = jsc_value_to_json(value, 0);
  report(json ? json : "null");
  g_free(json);
  g_object_unref(value);
}

// The program's snapshot of its ready desktop goes to the file named by
// BENCH_SNAPSHOT_OUT; then the program is idle.
inline void on_snapshot(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!value) {
    report(std::string("error ") + (error ? error->message : "no result"));
    g_clear_error(&error);
    return;
  }
  char* html = jsc_value_to_string(value);
  const char* out = std::getenv("BENCH_SNAPSHOT_OUT");
  const bool written = out && html && g_file_set_contents(out, html, -1, nullptr);
  g_free(html);
  g_object_unref(value);
  report(written ? "idle" : "error no snapshot written");
}

inline void on_probe_message(WebKitUserContentManager*, JSCValue*, gpointer data) {
  auto* probe = static_cast<Probe*>(data);
  if (probe->painted) return;
  probe->painted = true;
  switch (probe->mode) {
    case Mode::Startup:
      report("painted");
      break;
    case Mode::Bridge:
    case Mode::Panel:
      webkit_web_view_call_async_javascript_function(
          probe->view, probe->mode == Mode::Bridge ? kBridgeRun : kPanelRun, -1, nullptr, nullptr, nullptr,
          nullptr, on_page_run, nullptr);
      break;
    case Mode::Idle:
      if (std::getenv("BENCH_SNAPSHOT_OUT")) {
        webkit_web_view_call_async_javascript_function(probe->view, kIdleSnapshot, -1, nullptr, nullptr,
                                                       nullptr, nullptr, on_snapshot, nullptr);
        break;
      }
      [[fallthrough]];
    case Mode::Memory:
      // Idle: the page has painted and nothing else is asked of it.
      g_timeout_add_seconds(
          3,
          [](gpointer) {
            report("idle");
            return G_SOURCE_REMOVE;
          },
          nullptr);
      break;
  }
}

// Adds the probe to the view's content manager (before its page has loaded).
inline void attach_probe(WebKitWebView* view, Mode mode) {
  auto* probe = new Probe{view, mode, false};  // lives as long as the program
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  webkit_user_content_manager_register_script_message_handler(content, "bench");
  g_signal_connect(content, "script-message-received::bench", G_CALLBACK(on_probe_message), probe);
  WebKitUserScript* script =
      webkit_user_script_new(kPaintedProbe, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

}  // namespace quib::bench
