// A small web-view application framework over GTK 3 and WebKitGTK 4.1.
//
// An App owns windows by label, each carrying one web view. Embedded pages are
// served from a GResource prefix on the app's own secure scheme
// ("app://localhost/index.html") with the content security policy the caller
// gives. Pages of the windows named in AppConfig::bridge_windows get, in their
// top frame only, a frozen object under the name AppConfig::page_global
// (`window.<page_global>`):
//
//   invoke(name, args)  -> Promise resolving with the parsed JSON result, or
//                          rejecting with an Error whose message is the reply's
//                          error text
//   channel(onMessage)  -> {"__channel__": n}, to put into the arguments; the
//                          command's events call onMessage in order
//   closeChannel(ref)   -> the channel's later events are dropped and its
//                          handler let go (the page closes a channel when the
//                          work that sends on it is over)
//   listen(event, cb)   -> a function that removes the listener
//   ready()             -> the page takes window events from now on
//   window              -> {label, isMaximized(), toggleMaximize()}
//
// Commands are answered only for the program's own pages in the top frame of
// those windows (a per-run secret travels with every call and the view's
// address is checked on each message). The top frame never leaves the app
// scheme, frames navigate only to the schemes the app registered, and a page's
// window.close(), open(), resizeTo() and moveTo() change no window.
//
// Threads: everything on App and Window runs on the main thread (the thread
// that created the App). AppHandle, Responder, Channel and SchemeResponder may
// be used from any thread; their work is carried to the main thread in order.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

typedef struct _GResource GResource;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _GtkWindow GtkWindow;

namespace quib::webview {

// The key of the channel reference that channel() puts into command arguments.
inline constexpr std::string_view kChannelKey = "__channel__";
// The window event that carries host file drags over a bridge window.
// Payload: {"type": "enter"|"over"|"drop"|"leave", "paths": [host paths]
// (drop only, otherwise empty), "position": {"x", "y"} in device pixels of the
// view (null for leave)}.
inline constexpr std::string_view kDragDropEvent = "drag-drop";

// Texts the layer itself answers with.
struct Texts {
  // Reply of a call whose name the command handler does not know ({} = name).
  static constexpr std::string_view kCommandNotFound = "Command {} not found";
  // Reply of a call whose responder was dropped unanswered ({} = name).
  static constexpr std::string_view kCommandUnanswered = "Command {} did not answer";
  // Reply of a message that is not from the program's own page.
  static constexpr std::string_view kRefused = "This page may not call the program";
  // Reply of a window call the layer does not offer ({} = name).
  static constexpr std::string_view kUnknownWindowCall = "Window call {} is not available";
  // Answer of a scheme request whose responder was dropped unanswered.
  static constexpr std::string_view kSchemeUnanswered = "no response";
  // Log line when the web process sandbox cannot be used ({} = reason).
  static constexpr std::string_view kSandboxOff =
      "web process sandbox unavailable ({}); web pages run without it";
  // Log line when a callback let an exception out ({} = what, its message).
  static constexpr std::string_view kFailed = "{} failed: {}";
  // Log line when a window's top frame showed something else ({} = label, page).
  static constexpr std::string_view kLeftPages = "window {} left the program's pages; showing {} again";
  // Log line when a web process ended unexpectedly ({} = window label, reason).
  static constexpr std::string_view kWebProcessEnded = "web process of window {} ended ({})";
  // Error of a window service for a label that no open window has ({} = label).
  static constexpr std::string_view kNoWindow = "no window labelled {}";
  // Error of a window service once the application has ended.
  static constexpr std::string_view kAppGone = "the application has ended";
  // Error of create_window for a label already in use ({} = label).
  static constexpr std::string_view kLabelInUse = "a window labelled {} is already open";
  // Error of App::create when GTK cannot be started (no display).
  static constexpr std::string_view kNoDisplay = "cannot open the display";
  // Error of App::create when no random source is available.
  static constexpr std::string_view kNoRandom = "no random source for the bridge secret";
  // Error of App::create for a page global that is not a plain name ({} = name).
  static constexpr std::string_view kBadPageGlobal = "the page global name \"{}\" is not a script identifier";
};

enum class LogLevel { Error, Warn, Info, Debug };
using LogSink = std::function<void(LogLevel, std::string_view message)>;

struct AppConfig {
  std::string name;     // program name (GLib application name, automation info)
  std::string version;  // reported to an automation session
  // Embedded pages: files under `asset_prefix` in `assets` are served at
  // app://localhost/<path>. The GResource must outlive the App.
  GResource* assets = nullptr;
  std::string asset_prefix;
  // Content-Security-Policy header of every embedded file.
  std::string content_security_policy;
  // Labels of the windows whose pages get the bridge object.
  std::vector<std::string> bridge_windows;
  // The name of the bridge object on the pages' window (ASCII letters, digits
  // and "_", not beginning with a digit); the layer also defines
  // window.<page_global>_deliver beside it. Needed when there are bridge
  // windows.
  std::string page_global;
  // WebKit automation (WebDriver) allowed; the first window is the one an
  // automation session drives. Only for test programs.
  bool automation = false;
  // Folders the web processes may read and write inside their sandbox, beside
  // the ones WebKit itself exposes (the graphics driver's lasting caches).
  std::vector<std::filesystem::path> sandbox_paths;
  LogSink log;                     // where the layer's own log lines go (none: dropped)
  bool console_to_stdout = false;  // pages' console messages on standard output (debugging)
};

struct WindowOptions {
  std::string label;
  std::string page = "index.html";  // path of an embedded file
  std::string title;
  int width = 800;  // inner size, logical pixels
  int height = 600;
  std::optional<std::pair<int, int>> min_size;  // minimum inner size
  bool resizable = true;
  bool maximized = false;  // asks to be maximised when first shown
  bool decorated = true;
  bool keep_above = false;
  bool skip_taskbar = false;  // also skips the pager
  bool accept_focus = true;
  bool visible = true;                          // shown when built; false: built hidden, shown later
  bool all_workspaces = false;                  // on every workspace (desktop) at once
  std::optional<std::pair<int, int>> position;  // screen position, else the desktop's choice
  // Base folder of the web view's persistent data (local storage, cookies).
  // Unset: the session keeps nothing on disk. The cache always goes under
  // $XDG_CACHE_HOME/webview. Ignored for a related window.
  std::optional<std::filesystem::path> data_dir;
  // Label of an open window whose web process and settings this one shares.
  std::string related_to;
  // Closing this window asks the application to exit (status 0). The app
  // also exits when its last window closes.
  bool exit_on_close = false;
};

// A monitor: its area on the screen in physical pixels and its scale factor
// (physical pixels per logical pixel).
struct Monitor {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  int scale = 1;
  bool operator==(const Monitor&) const = default;
};

class App;
class AppCore;

// Sends one reply to the page that made a call. Move-only; usable from any
// thread; the first answer counts, later ones are ignored. Dropped
// unanswered, it answers Texts::kCommandUnanswered.
class Responder {
 public:
  Responder() = default;
  Responder(Responder&&) noexcept;
  Responder& operator=(Responder&&) noexcept;
  ~Responder();
  void ok(std::string json);        // resolves the page's promise with the parsed JSON
  void error(std::string message);  // rejects it with an Error carrying the message
  bool answered() const;

  struct State;
  explicit Responder(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> state_;
};

// A one-way channel to the handler a page attached with channel(). Copyable;
// usable from any thread; events reach the page in the order they were sent.
class Channel {
 public:
  // Delivers one JSON text; false when the page that created the channel is
  // gone (closed or reloaded), in which case nothing is delivered.
  bool send(std::string json) const;
  std::uint64_t id() const { return id_; }

  struct Target;
  Channel(std::shared_ptr<Target> target, std::uint64_t id) : target_(std::move(target)), id_(id) {}

 private:
  std::shared_ptr<Target> target_;
  std::uint64_t id_ = 0;
};

// The page that made a call, as a source of its channels.
class ChannelFactory {
 public:
  ChannelFactory() = default;
  explicit ChannelFactory(std::shared_ptr<Channel::Target> target) : target_(std::move(target)) {}
  Channel channel(std::uint64_t id) const { return Channel(target_, id); }

 private:
  std::shared_ptr<Channel::Target> target_;
};

// The framework's handle to the running application. Copyable, usable from
// any thread; after the App is gone every call does nothing (and returns
// nullopt or false).
class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

  // Window events: to the window by label, or to every window. Each is
  // queued until the page of the window has called ready().
  void emit(std::string label, std::string event, std::string json) const;
  void emit_all(std::string event, std::string json) const;
  // Ends the event loop with this status once the exit callbacks ran; false
  // when the loop cannot be reached.
  bool exit(int status) const;
  // Runs `task` on the main thread, after everything posted before it.
  bool post(std::function<void(App&)> task) const;
  // Runs `task` on the main thread and waits for it; on the main thread it
  // runs at once. False when it could not run (the App is gone). Never call
  // from a thread the main thread waits on.
  bool run_on_main(std::function<void(App&)> task) const;
  // The same, returning the task's (non-void) result.
  template <class F>
  auto on_main(F&& task) const -> std::optional<decltype(task(std::declval<App&>()))>;

  // Managed state registered with App::manage.
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state_raw(typeid(T)));
  }

  // Window services (any thread).
  std::expected<void, std::string> set_zoom(std::string label, double factor) const;
  std::optional<double> zoom(std::string label) const;
  std::optional<bool> is_maximized(std::string label) const;
  bool toggle_maximize(std::string label) const;
  bool present(std::string label) const;  // unminimise, show, focus
  bool hide(std::string label) const;
  bool has_window(std::string label) const;
  // The inner size in logical pixels, also of a window the user cannot resize.
  std::expected<void, std::string> set_size(std::string label, int width, int height) const;
  bool minimize(std::string label) const;
  // Shows the window without giving it the focus.
  bool show_inactive(std::string label) const;
  // The monitor that shows most of the window; none for a window not on screen.
  std::optional<Monitor> monitor(std::string label) const;
  // The desktop's primary monitor, when it names one.
  std::optional<Monitor> primary_monitor() const;
  bool close(std::string label) const;
  std::expected<void, std::string> create_window(WindowOptions options) const;

 private:
  std::shared_ptr<void> state_raw(std::type_index type) const;
  std::shared_ptr<AppCore> core_;
};

struct CommandCall {
  std::string name;
  std::string args;    // JSON text of the argument object
  std::string window;  // label of the calling window
  Responder reply;
  ChannelFactory channels;  // channels of the calling page
  AppHandle app;
};
// Returns false when it does not know the name (the layer then answers
// Texts::kCommandNotFound unless the reply was taken). Runs on the main thread.
using CommandHandler = std::function<bool(CommandCall&)>;

struct SchemeRequest {
  std::string method;
  std::string uri;
  std::string path;  // the address's path, as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string window;  // label of the requesting view ("" for a view of no window)
};

struct SchemeResponse {
  int status = 200;
  // Sent as given; a Content-Type header also becomes the content type.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Answers one scheme request. Move-only; usable from any thread; answered at
// most once. Dropped unanswered, it fails the request.
class SchemeResponder {
 public:
  SchemeResponder() = default;
  SchemeResponder(SchemeResponder&&) noexcept;
  SchemeResponder& operator=(SchemeResponder&&) noexcept;
  ~SchemeResponder();
  void respond(SchemeResponse response);

  struct State;
  explicit SchemeResponder(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> state_;
};
// Called for every request of the scheme; answers later. It runs on the main
// thread, or, when the scheme was registered with an executor, wherever the
// executor runs its work.
using SchemeHandler = std::function<void(SchemeRequest, SchemeResponder)>;
// One request's call of its handler, handed to an executor.
using SchemeWork = std::move_only_function<void()>;
// Runs scheme work away from the main thread, on a runner its owner supplies
// (a worker pool). Called on the main thread; must return at once. Work it
// drops without running fails its request, as a dropped responder does.
using SchemeExecutor = std::function<void(SchemeWork)>;

enum class RunEventKind {
  WindowClosed,   // a window was destroyed (label set)
  ExitRequested,  // something asked the loop to end (status set)
  Exit,           // the loop is about to end; sent once
};
struct RunEvent {
  RunEventKind kind;
  std::string label;
  int status = 0;
};
using EventCallback = std::function<void(AppHandle&, const RunEvent&)>;
// Runs once on the main thread when the loop is ready, before any window;
// an error stops the program at start-up.
using SetupHook = std::function<std::expected<void, std::string>(App&)>;

// One window: main thread only, valid until it closes.
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual void set_zoom(double factor) = 0;
  virtual double zoom() const = 0;
  virtual bool is_maximized() const = 0;
  virtual void toggle_maximize() = 0;
  virtual void present() = 0;
  virtual void hide() = 0;
  virtual void set_size(int width, int height) = 0;
  virtual void minimize() = 0;
  virtual void show_inactive() = 0;
  virtual std::optional<Monitor> monitor() const = 0;
  virtual void close() = 0;
  virtual void emit(std::string event, std::string json) = 0;
  virtual WebKitWebView* web_view() const = 0;
  virtual GtkWindow* gtk_window() const = 0;
};

class App {
 public:
  // Starts GTK; fails without a display.
  static std::expected<std::unique_ptr<App>, std::string> create(AppConfig config);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  void on_command(CommandHandler handler);
  // Registers a custom scheme (secure, CORS-enabled) answered by `handler`;
  // frames may load from it. The request is read on the main thread; with an
  // `executor` the handler is then called through it, without one on the main
  // thread. The answer reaches the engine on the main thread either way. Call
  // before the first window.
  void register_scheme(std::string scheme, SchemeHandler handler, SchemeExecutor executor = {});
  void on_setup(SetupHook hook);
  void on_event(EventCallback callback);
  template <class T>
  void manage(std::shared_ptr<T> state) {
    manage_raw(typeid(T), std::move(state));
  }

  // Runs the event loop until exit; returns the exit status, or the setup
  // hook's error.
  std::expected<int, std::string> run();

  std::expected<Window*, std::string> create_window(WindowOptions options);
  Window* window(std::string_view label);
  std::vector<std::string> labels() const;
  AppHandle handle();
  // Whether the web process sandbox is on (decided before the first window).
  bool sandboxed() const;

  class Impl;
  Impl& impl() { return *impl_; }

 private:
  explicit App(std::unique_ptr<Impl> impl);
  void manage_raw(std::type_index type, std::shared_ptr<void> state);
  std::unique_ptr<Impl> impl_;
};

template <class F>
auto AppHandle::on_main(F&& task) const -> std::optional<decltype(task(std::declval<App&>()))> {
  using R = decltype(task(std::declval<App&>()));
  std::optional<R> result;
  run_on_main([&](App& app) { result.emplace(task(app)); });
  return result;
}

// A JSON string literal of `text` (quoted, escaped), also valid JavaScript.
std::string json_string(std::string_view text);

}  // namespace quib::webview
