// Internals of the web-view layer shared by its translation units.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "glib/handles.hpp"
#include "webview/webview.hpp"

namespace quib::webview {

using glib::Ref;

// Connects a lambda without captures as a GLib signal handler (G_CALLBACK on
// a lambda trips over the commas inside braces).
template <class F>
GCallback to_gcallback(F f) {
  return reinterpret_cast<GCallback>(+f);
}

// The part of the application that other threads reach: the queue of work
// for the main thread, the managed state and the log sink.
class AppCore : public std::enable_shared_from_this<AppCore> {
 public:
  explicit AppCore(LogSink log);

  bool on_main_thread() const { return std::this_thread::get_id() == main_; }
  // A drain is running (main thread only): what it queues is flushed at its end.
  bool draining() const { return draining_; }
  // Queues a task for the main thread, behind everything queued before it.
  // False when the App is gone.
  bool post(std::function<void(App&)> task);
  // The same for replies and events: on the main thread (outside a drain)
  // the queue runs at once, so an immediate reply does not wait a loop turn.
  bool deliver(std::function<void(App&)> task);
  // Runs a task now; main thread only. False when the App is gone.
  bool run_here(const std::function<void(App&)>& task);
  void attach(App* app);
  void detach();

  std::shared_ptr<void> state(std::type_index type) const;
  void set_state(std::type_index type, std::shared_ptr<void> value);
  void log(LogLevel level, std::string_view message) const;

 private:
  static gboolean on_idle(gpointer data);
  bool push(std::function<void(App&)> task);
  void schedule();
  void drain();

  mutable std::mutex mu_;
  App* app_ = nullptr;
  std::deque<std::function<void(App&)>> queue_;
  bool scheduled_ = false;
  bool draining_ = false;  // main thread only
  std::map<std::type_index, std::shared_ptr<void>> states_;
  std::thread::id main_;
  LogSink log_;
};

// The page a channel belongs to: live until the window's document changes.
struct Channel::Target {
  std::shared_ptr<AppCore> core;
  std::string label;
  std::atomic<bool> live{true};
};

struct Responder::State {
  std::shared_ptr<AppCore> core;
  WebKitScriptMessageReply* reply = nullptr;  // one reference, main thread only
  JSCContext* context = nullptr;              // one reference, main thread only
  std::shared_ptr<Channel::Target> page;
  std::string name;
  bool answered = false;
  void finish(bool ok, std::string text);
};

struct SchemeResponder::State {
  std::shared_ptr<AppCore> core;
  WebKitURISchemeRequest* request = nullptr;  // one reference, main thread only
  bool answered = false;
  void finish(SchemeResponse response);
  void fail(std::string message);
};

// Logs the exception being handled (call inside a catch block) as what failed.
void log_failure(const AppCore& core, std::string_view what) noexcept;

class WindowImpl;

// A custom scheme's handler and the executor it runs on (none: the main thread).
struct CustomScheme {
  SchemeHandler handler;
  SchemeExecutor executor;
};

class App::Impl {
 public:
  Impl(AppConfig config, std::string secret);
  ~Impl();

  AppConfig config;
  std::string secret;
  std::shared_ptr<AppCore> core;
  CommandHandler command_handler;
  SetupHook setup;
  std::vector<EventCallback> event_callbacks;
  std::vector<std::string> scheme_names;  // custom schemes, in order
  std::map<std::string, std::shared_ptr<const CustomScheme>> scheme_handlers;
  std::map<std::string, Ref<WebKitWebContext>> contexts;  // by data folder ("" = none)
  WebKitWebContext* automation_context = nullptr;
  Ref<WebKitSettings> settings;
  std::optional<bool> sandbox;  // decided before the first web view
  std::vector<std::unique_ptr<WindowImpl>> windows;
  std::vector<std::unique_ptr<WindowImpl>> closed;  // freed on the next loop turn
  guint free_closed_source = 0;
  bool setup_ran = false;
  GMainLoop* loop = nullptr;
  bool exiting = false;
  bool tearing_down = false;
  int exit_status = 0;
  std::optional<std::string> setup_error;
  App* owner = nullptr;

  WebKitWebContext* context_for(const std::optional<std::filesystem::path>& data_dir);
  void register_scheme_on(WebKitWebContext* context, const std::string& scheme);
  WindowImpl* find(std::string_view label) const;
  WindowImpl* find_view(WebKitWebView* view) const;
  bool bridged(std::string_view label) const;
  std::expected<Window*, std::string> create_window(WindowOptions options);
  void window_destroyed(WindowImpl* window);
  void request_exit(int status);
  void fire(const RunEvent& event);
  void flush_all();
  void flush_page(const std::shared_ptr<Channel::Target>& page);
  AppHandle handle() { return AppHandle(core); }
  void log(LogLevel level, std::string_view message) const { core->log(level, message); }
};

// A GDK monitor's area in physical pixels and its scale; none for none.
std::optional<Monitor> monitor_info(GdkMonitor* monitor);

// Serves the embedded pages on the app scheme.
void serve_asset(App::Impl& app, WebKitURISchemeRequest* request);
// Hands a custom-scheme request to its handler, through its executor if it has one.
void serve_custom(App::Impl& app, const std::shared_ptr<const CustomScheme>& scheme,
                  WebKitURISchemeRequest* request);

class WindowImpl final : public Window {
 public:
  WindowImpl(App::Impl& app, WindowOptions options, WebKitWebContext* context, WebKitWebView* related);
  ~WindowImpl() override;

  const std::string& label() const override { return options_.label; }
  void set_zoom(double factor) override;
  double zoom() const override;
  bool is_maximized() const override;
  void toggle_maximize() override;
  void present() override;
  void hide() override;
  void set_size(int width, int height) override;
  void minimize() override;
  void show_inactive() override;
  std::optional<Monitor> monitor() const override;
  void close() override;
  void emit(std::string event, std::string json) override;
  WebKitWebView* web_view() const override { return view_; }
  GtkWindow* gtk_window() const override { return GTK_WINDOW(window_); }

  bool is_closed() const { return closed_; }
  const WindowOptions& options() const { return options_; }
  const std::shared_ptr<Channel::Target>& page() const { return page_; }
  void queue_channel(std::uint64_t id, std::string_view json);
  // Sends the queued items, at most one delivery script per frame: a call
  // within a frame of the last delivery waits for the frame's end.
  void flush();
  // Sends the queued items now (before a command's reply, so that the
  // events sent before it arrive first).
  void flush_now();

 private:
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void on_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  void handle_message(JSCValue* value, WebKitScriptMessageReply* reply);
  void window_call(const std::string& name, Responder reply);
  void page_changed();
  void set_ready();
  void append(std::string_view item);
  void connect_drag_signals();
  // Pins the size of a window the user cannot resize.
  void fix_size(int width, int height);

  App::Impl& app_;
  WindowOptions options_;
  bool bridge_ = false;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  Ref<WebKitUserContentManager> content_;
  std::shared_ptr<Channel::Target> page_;
  bool ready_ = false;
  bool closed_ = false;
  std::vector<std::string> pending_;                    // window events that wait for ready()
  std::string batch_;                                   // items waiting for the next delivery script
  guint delivery_source_ = 0;                           // the timer of a delivery held for the frame's end
  gint64 last_delivery_ = 0;                            // monotonic time of the last delivery script
  static constexpr gint64 kDeliveryGapMicros = 16'000;  // about one frame at 60 Hz
  static gboolean on_delivery_due(gpointer self);

  // Host file drags over the view.
  struct Drag {
    GdkDragContext* context = nullptr;  // the drag in progress (compared, not held)
    std::vector<std::string> paths;
    bool have_data = false;
    bool dropping = false;
    int x = 0;
    int y = 0;
    guint leave_source = 0;
  };
  Drag drag_;
  friend struct DragSignals;
};

}  // namespace quib::webview
