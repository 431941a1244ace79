// The application: GTK start, web contexts, the main-thread queue, the event
// loop, exit and the thread-safe handle.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>

#include "webview/internal.hpp"
#include "webview/util.hpp"

namespace quib::webview {

// ---- AppCore -------------------------------------------------------------

AppCore::AppCore(LogSink log) : main_(std::this_thread::get_id()), log_(std::move(log)) {}

void AppCore::attach(App* app) {
  std::lock_guard lock(mu_);
  app_ = app;
}

void AppCore::detach() {
  std::deque<std::function<void(App&)>> dropped;
  {
    // Clearing app_ and taking the queue under one lock leaves no gap for a late task: a push
    // after this finds no App and returns false.
    std::lock_guard lock(mu_);
    app_ = nullptr;
    dropped.swap(queue_);
  }
  // Tasks that never ran are destroyed here, outside the lock; a waiter on
  // one of them sees its promise broken.
}

bool AppCore::push(std::function<void(App&)> task) {
  std::lock_guard lock(mu_);
  if (!app_) return false;
  queue_.push_back(std::move(task));
  // One idle source serves a whole batch. Three pushes before the loop turns attach a single
  // source, because scheduled_ stays set until drain clears it under the same lock.
  if (!scheduled_) {
    scheduled_ = true;
    schedule();
  }
  return true;
}

void AppCore::schedule() {
  const glib::Source source(g_idle_source_new());
  // An idle source starts at G_PRIORITY_DEFAULT_IDLE, where steady redrawing could hold the queue
  // back; the default priority ranks it with ordinary event sources.
  g_source_set_priority(source.get(), G_PRIORITY_DEFAULT);
  // The source carries its own shared_ptr, so the core outlives a pending callback even when the
  // App and its handles are gone. The destroy notify below frees it.
  auto* self = new std::shared_ptr<AppCore>(shared_from_this());
  g_source_set_callback(source.get(), &AppCore::on_idle, self,
                        [](gpointer data) { delete static_cast<std::shared_ptr<AppCore>*>(data); });
  // Attaching is allowed from any thread and wakes a sleeping loop, which is how a push from a
  // worker thread reaches the main one.
  g_source_attach(source.get(), g_main_context_default());
}

gboolean AppCore::on_idle(gpointer data) {
  (*static_cast<std::shared_ptr<AppCore>*>(data))->drain();
  return G_SOURCE_REMOVE;
}

bool AppCore::post(std::function<void(App&)> task) {
  return push(std::move(task));
}

// Runs the task at once on the calling thread, ahead of anything queued, so it belongs on the main
// thread. The lock is let go first, since the task may itself post or read state. Unlike in
// deliver and drain, an exception passes through to the caller.
bool AppCore::run_here(const std::function<void(App&)>& task) {
  App* app = nullptr;
  {
    std::lock_guard lock(mu_);
    app = app_;
  }
  if (!app) return false;
  task(*app);
  return true;
}

bool AppCore::deliver(std::function<void(App&)> task) {
  // The thread check has to come first: draining_ is guarded by no lock and is only touched on the
  // main thread. During a drain the task is queued, so that it does not run in the middle of
  // another one. With A and B queued and no drain running, delivering C from the main thread runs
  // A, B, then C.
  if (!on_main_thread() || draining_) return push(std::move(task));
  App* app = nullptr;
  bool pending = false;
  {
    std::lock_guard lock(mu_);
    app = app_;
    pending = !queue_.empty();
  }
  if (!app) return false;
  if (pending) drain();  // what was queued before goes first
  // While this is set, a nested deliver queues its task and a nested drain returns at once; the
  // drain below then runs what was left.
  draining_ = true;
  try {
    task(*app);
  } catch (...) {
    log_failure(*this, "main-thread task");
  }
  draining_ = false;
  drain();  // what the task queued, then the batched events
  return true;
}

void AppCore::drain() {
  if (draining_) return;  // the running drain picks the new tasks up
  draining_ = true;
  App* app = nullptr;
  for (;;) {
    std::deque<std::function<void(App&)>> tasks;
    {
      std::lock_guard lock(mu_);
      // Cleared in the same locked step that takes the queue: a push before this point is part of
      // the batch, and a push after it schedules a new source. The loop ends only when a pass
      // finds nothing, so tasks queued by tasks run in this same call.
      scheduled_ = false;
      tasks.swap(queue_);
      app = app_;
    }
    if (tasks.empty() || !app) break;
    for (auto& task : tasks) {
      try {
        // Run without the lock, so a task can push more. One that throws is logged and the rest of
        // the batch still runs.
        task(*app);
      } catch (...) {
        log_failure(*this, "main-thread task");
      }
    }
  }
  draining_ = false;
  // Comes once per drain rather than once per task, so ten tasks that emit lead to one flush of
  // each window. It is skipped when the last pass found the App detached.
  if (app) app->impl().flush_all();
}

// Gives null for a type that was never set. The returned pointer shares ownership, so the value
// stays alive for its holder even if set_state replaces it.
std::shared_ptr<void> AppCore::state(std::type_index type) const {
  std::lock_guard lock(mu_);
  auto it = states_.find(type);
  return it == states_.end() ? nullptr : it->second;
}

void AppCore::set_state(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(mu_);
  states_[type] = std::move(value);
}

void log_failure(const AppCore& core, std::string_view what) noexcept {
  try {
    try {
      // Rethrows the exception being handled to learn its type, so this function may only be
      // called from inside a catch block; with no exception in flight the bare throw would end the
      // program.
      throw;
    } catch (const std::exception& e) {
      core.log(LogLevel::Error, fmt::format(Texts::kFailed, what, e.what()));
    } catch (...) {
      core.log(LogLevel::Error, fmt::format(Texts::kFailed, what, "unknown error"));
    }
  } catch (...) {
    // Formatting failed too; the line is lost.
  }
}

void AppCore::log(LogLevel level, std::string_view message) const {
  if (!log_) return;
  try {
    log_(level, message);
  } catch (...) {
    // A failing log sink loses the line, nothing else.
  }
}

// ---- AppHandle -----------------------------------------------------------

bool AppHandle::post(std::function<void(App&)> task) const {
  return core_ && core_->post(std::move(task));
}

bool AppHandle::run_on_main(std::function<void(App&)> task) const {
  if (!core_) return false;
  // Queuing and then waiting here would block the one thread that empties the queue, so on the
  // main thread the task runs directly.
  if (core_->on_main_thread()) return core_->run_here(task);
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  const bool queued = core_->post([task = std::move(task), done](App& app) mutable {
    task(app);
    done->set_value();
  });
  if (!queued) return false;
  try {
    finished.get();
    return true;
  } catch (const std::future_error&) {
    return false;  // the App went away before the task ran
  }
}

// Gives no answer: an event for a label that names no open window when the task runs is dropped.
// Going through deliver keeps an emit made on the main thread behind the tasks queued before it.
void AppHandle::emit(std::string label, std::string event, std::string json) const {
  if (!core_) return;
  core_->deliver(
      [label = std::move(label), event = std::move(event), json = std::move(json)](App& app) mutable {
        if (Window* window = app.window(label)) window->emit(std::move(event), std::move(json));
      });
}

void AppHandle::emit_all(std::string event, std::string json) const {
  if (!core_) return;
  core_->deliver([event = std::move(event), json = std::move(json)](App& app) {
    // labels returns copies and each one is looked up again, so a window closed by an earlier step
    // of this loop is skipped instead of reached through a stale pointer.
    for (const std::string& label : app.labels()) {
      if (Window* window = app.window(label)) window->emit(event, json);
    }
  });
}

bool AppHandle::exit(int status) const {
  // Posted even from the main thread, so this returns before the exit callbacks run there. True
  // means the request was queued, not that the application has ended.
  return core_ && core_->post([status](App& app) { app.impl().request_exit(status); });
}

std::shared_ptr<void> AppHandle::state_raw(std::type_index type) const {
  return core_ ? core_->state(type) : nullptr;
}

std::expected<void, std::string> AppHandle::set_zoom(std::string label, double factor) const {
  auto result = on_main([&](App& app) -> std::expected<void, std::string> {
    Window* window = app.window(label);
    if (!window) return std::unexpected(fmt::format(Texts::kNoWindow, label));
    window->set_zoom(factor);
    return {};
  });
  if (!result) return std::unexpected(fmt::format(Texts::kNoWindow, label));
  return *result;
}

// There are two layers of absence: the outer result is empty when the task did not run, the inner
// one when no window has the label. Both reach the caller as nullopt and cannot be told apart.
std::optional<double> AppHandle::zoom(std::string label) const {
  auto result = on_main([&](App& app) -> std::optional<double> {
    Window* window = app.window(label);
    return window ? std::optional(window->zoom()) : std::nullopt;
  });
  return result ? *result : std::nullopt;
}

std::optional<bool> AppHandle::is_maximized(std::string label) const {
  auto result = on_main([&](App& app) -> std::optional<bool> {
    Window* window = app.window(label);
    return window ? std::optional(window->is_maximized()) : std::nullopt;
  });
  return result ? *result : std::nullopt;
}

namespace {

// False stands for a missing window and a missing App alike. The actions capture nothing, which is
// what lets them be passed as plain function pointers.
bool with_window(const AppHandle& handle, const std::string& label, void (*action)(Window&)) {
  auto result = handle.on_main([&](App& app) {
    Window* window = app.window(label);
    if (!window) return false;
    action(*window);
    return true;
  });
  return result.value_or(false);
}

}  // namespace

bool AppHandle::toggle_maximize(std::string label) const {
  return with_window(*this, label, [](Window& w) { w.toggle_maximize(); });
}

bool AppHandle::present(std::string label) const {
  return with_window(*this, label, [](Window& w) { w.present(); });
}

bool AppHandle::hide(std::string label) const {
  return with_window(*this, label, [](Window& w) { w.hide(); });
}

bool AppHandle::has_window(std::string label) const {
  // The empty action leaves only the lookup, whose outcome is the answer.
  return with_window(*this, label, [](Window&) {});
}

std::expected<void, std::string> AppHandle::set_size(std::string label, int width, int height) const {
  auto result = on_main([&](App& app) -> std::expected<void, std::string> {
    Window* window = app.window(label);
    if (!window) return std::unexpected(fmt::format(Texts::kNoWindow, label));
    window->set_size(width, height);
    return {};
  });
  if (!result) return std::unexpected(std::string(Texts::kAppGone));
  return *result;
}

bool AppHandle::minimize(std::string label) const {
  return with_window(*this, label, [](Window& w) { w.minimize(); });
}

bool AppHandle::show_inactive(std::string label) const {
  return with_window(*this, label, [](Window& w) { w.show_inactive(); });
}

std::optional<Monitor> AppHandle::monitor(std::string label) const {
  auto result = on_main([&](App& app) -> std::optional<Monitor> {
    Window* window = app.window(label);
    return window ? window->monitor() : std::nullopt;
  });
  return result ? *result : std::nullopt;
}

std::optional<Monitor> AppHandle::primary_monitor() const {
  // GDK belongs to the main thread, so even this query, which needs no window, is run there.
  auto result = on_main([](App&) -> std::optional<Monitor> {
    GdkDisplay* display = gdk_display_get_default();
    return display ? monitor_info(gdk_display_get_primary_monitor(display)) : std::nullopt;
  });
  return result ? *result : std::nullopt;
}

bool AppHandle::close(std::string label) const {
  return with_window(*this, label, [](Window& w) { w.close(); });
}

// The Window pointer is not passed back across threads; the caller learns only success or the
// error text and goes on by label.
std::expected<void, std::string> AppHandle::create_window(WindowOptions options) const {
  auto result = on_main([&](App& app) -> std::expected<void, std::string> {
    auto window = app.create_window(std::move(options));
    if (!window) return std::unexpected(window.error());
    return {};
  });
  if (!result) return std::unexpected(std::string(Texts::kAppGone));
  return *result;
}

// ---- App::Impl -----------------------------------------------------------

App::Impl::Impl(AppConfig cfg, std::string s)
    : config(std::move(cfg)), secret(std::move(s)), core(std::make_shared<AppCore>(config.log)) {}

App::Impl::~Impl() {
  // Has to be set before any window is destroyed: window_destroyed then only moves the window to
  // closed, without firing events, asking for an exit or adding an idle source that would point at
  // a dying Impl.
  tearing_down = true;
  // The pending callback holds a raw pointer to this Impl and must not run after it is gone.
  if (free_closed_source) g_source_remove(free_closed_source);
  // Done before the windows go, so that callbacks set off by their destruction find no App through
  // the core.
  core->detach();
  // Destroying a window runs its destroy handler, which moves it to `closed`.
  while (!windows.empty()) {
    WindowImpl* window = windows.back().get();
    gtk_widget_destroy(GTK_WIDGET(window->gtk_window()));
    // Normally window_destroyed has already taken the entry out. If it is still last in the list,
    // dropping it here keeps the loop from meeting the same window forever.
    if (!windows.empty() && windows.back().get() == window) windows.pop_back();
  }
  closed.clear();
}

namespace {

// What a context's callbacks hold: the core, through which they find the App
// while it lives. A context can outlive its App, so no App pointer is kept.
struct ContextLink {
  std::shared_ptr<AppCore> core;
  std::string scheme;
};

gpointer new_link(const std::shared_ptr<AppCore>& core, std::string scheme = {}) {
  return new ContextLink{core, std::move(scheme)};
}

// The unused second parameter gives this the shape of a GClosureNotify for signal connections. A
// GDestroyNotify takes one argument, hence the small lambda in register_scheme_on.
void free_link(gpointer data, GClosure* = nullptr) {
  delete static_cast<ContextLink*>(data);
}

// The handler is looked up at the time of the request, so one that replaces another takes effect
// in contexts registered earlier too. A request nobody can serve is finished with an error,
// because an unfinished one would leave the page waiting.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* link = static_cast<ContextLink*>(data);
  const bool served = link->core->run_here([&](App& app) {
    App::Impl& impl = app.impl();
    if (link->scheme == kAppScheme) {
      serve_asset(impl, request);
    } else if (auto it = impl.scheme_handlers.find(link->scheme); it != impl.scheme_handlers.end()) {
      serve_custom(impl, it->second, request);
    } else {
      const glib::Error error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, link->scheme.c_str()));
      webkit_uri_scheme_request_finish_error(request, error.get());
    }
  });
  if (!served) {
    const glib::Error error(
        g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, std::string(Texts::kAppGone).c_str()));
    webkit_uri_scheme_request_finish_error(request, error.get());
  }
}

}  // namespace

void App::Impl::register_scheme_on(WebKitWebContext* context, const std::string& scheme) {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Marked secure, the scheme raises no mixed-content warnings; marked CORS-enabled, it can be the
  // target of cross-origin requests.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_scheme_request, new_link(core, scheme),
                                         [](gpointer data) { free_link(data); });
}

namespace {

std::string cache_base(const AppConfig& config) {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  // Only an absolute path is taken, and it is used without the application name: /tmp/c gives
  // /tmp/c. If the variable is unset, empty or relative, the name demo gives the user cache
  // directory followed by /demo.
  if (cache && cache[0] == '/') return cache;
  return std::string(g_get_user_cache_dir()) + "/" + (config.name.empty() ? "webview-app" : config.name);
}

// Offers the session a window that already exists instead of opening one: the first that is not
// closed and whose view lives in the automation context. The result is null when there is none or
// the App is gone.
WebKitWebView* on_create_automated_view(WebKitAutomationSession*, gpointer data) {
  WebKitWebView* view = nullptr;
  static_cast<ContextLink*>(data)->core->run_here([&](App& app) {
    App::Impl& impl = app.impl();
    for (const auto& window : impl.windows) {
      if (!window->is_closed() &&
          webkit_web_view_get_context(window->web_view()) == impl.automation_context) {
        view = window->web_view();
        return;
      }
    }
  });
  return view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* link = static_cast<ContextLink*>(data);
  link->core->run_here([&](App& app) {
    const AppConfig& config = app.impl().config;
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, config.name.c_str());
    unsigned major = 0, minor = 0, micro = 0;
    // Parts that cannot be read keep their zero, so "2.5" becomes 2.5.0 and a text with no leading
    // number becomes 0.0.0.
    std::sscanf(config.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                        static_cast<guint64>(micro));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
  });
  g_signal_connect_data(session, "create-web-view", G_CALLBACK(on_create_automated_view),
                        new_link(link->core), free_link, GConnectFlags(0));
}

}  // namespace

WebKitWebContext* App::Impl::context_for(const std::optional<std::filesystem::path>& data_dir) {
  // The key decides which windows share a context, and with it cookies and storage. Windows
  // without a data directory meet under the empty key and share one ephemeral context.
  const std::string key = data_dir ? data_dir->string() : std::string();
  if (auto it = contexts.find(key); it != contexts.end()) return it->second.get();

  // Decided with the first context and reused for later ones, so all contexts agree and the
  // warning is logged at most once.
  if (!sandbox) {
    const auto reason = sandbox_unavailable_reason();
    sandbox = !reason.has_value();
    if (reason) log(LogLevel::Warn, fmt::format(Texts::kSandboxOff, *reason));
  }

  const std::string cache = cache_base(config) + "/webview";
  const Ref<WebKitWebsiteDataManager> data(
      data_dir ? webkit_website_data_manager_new("base-data-directory", data_dir->c_str(),
                                                 "base-cache-directory", cache.c_str(), nullptr)
               : webkit_website_data_manager_new_ephemeral());
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data.get());
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_set_sandbox_enabled(context, *sandbox ? TRUE : FALSE);
  // WebKit wants the sandbox and its extra paths settled before the context starts a web process.
  // The FALSE is the read-only flag, so the listed paths are writable from inside.
  if (*sandbox) {
    for (const std::filesystem::path& path : config.sandbox_paths)
      webkit_web_context_add_path_to_sandbox(context, path.c_str(), FALSE);
  }
  // WebKit lets a single context allow automation, so the first one created takes it, and only
  // windows of that context are offered to a session.
  if (config.automation && !automation_context) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect_data(context, "automation-started", G_CALLBACK(on_automation_started), new_link(core),
                          free_link, GConnectFlags(0));
    automation_context = context;
  }
  register_scheme_on(context, std::string(kAppScheme));
  // Covers the schemes registered before this context existed; App::register_scheme adds later
  // ones to the contexts already made.
  for (const std::string& scheme : scheme_names) register_scheme_on(context, scheme);

  // Built once along with the first context. create_window obtains a context before it makes a
  // window that has no related one, so the settings exist by the time a WindowImpl is constructed.
  if (!settings) {
    settings.reset(webkit_settings_new());
    g_object_set(settings.get(), "javascript-can-open-windows-automatically", FALSE,
                 "enable-developer-extras", FALSE, "allow-file-access-from-file-urls", FALSE,
                 "allow-universal-access-from-file-urls", FALSE, "enable-back-forward-navigation-gestures",
                 FALSE, nullptr);
    if (config.console_to_stdout) {
      g_object_set(settings.get(), "enable-write-console-messages-to-stdout", TRUE, nullptr);
    }
  }
  contexts.emplace(key, Ref<WebKitWebContext>(context));
  return context;
}

// Closed windows are passed over, so a label can be used again as soon as its window counts as
// closed, even if the object is still in the list.
WindowImpl* App::Impl::find(std::string_view label) const {
  for (const auto& window : windows) {
    if (!window->is_closed() && window->label() == label) return window.get();
  }
  return nullptr;
}

// Unlike find, this also returns a closed window for as long as it remains in the list.
WindowImpl* App::Impl::find_view(WebKitWebView* view) const {
  for (const auto& window : windows) {
    if (window->web_view() == view) return window.get();
  }
  return nullptr;
}

bool App::Impl::bridged(std::string_view label) const {
  for (const std::string& name : config.bridge_windows) {
    if (name == label) return true;
  }
  return false;
}

std::expected<Window*, std::string> App::Impl::create_window(WindowOptions options) {
  if (find(options.label)) return std::unexpected(fmt::format(Texts::kLabelInUse, options.label));
  WebKitWebView* related = nullptr;
  WebKitWebContext* context = nullptr;
  // A related window takes over the context of the other view, so a data_dir given along with
  // related_to plays no part here.
  if (!options.related_to.empty()) {
    WindowImpl* other = find(options.related_to);
    if (!other) return std::unexpected(fmt::format(Texts::kNoWindow, options.related_to));
    related = other->web_view();
    context = webkit_web_view_get_context(related);
  } else {
    context = context_for(options.data_dir);
  }
  auto window = std::make_unique<WindowImpl>(*this, std::move(options), context, related);
  // The list keeps ownership. The pointer handed out is borrowed and ends when the destroyed
  // window is cleared from closed.
  Window* result = window.get();
  windows.push_back(std::move(window));
  return result;
}

void App::Impl::window_destroyed(WindowImpl* window) {
  for (auto it = windows.begin(); it != windows.end(); ++it) {
    if (it->get() != window) continue;
    // Copied now, because a callback run by fire could turn the loop, and the idle source would
    // then free the window.
    const std::string label = window->label();
    const bool exit_on_close = window->options().exit_on_close;
    closed.push_back(std::move(*it));
    // This invalidates the iterator, so the paths below return instead of going on with the loop.
    windows.erase(it);
    if (tearing_down) return;
    // Freed on the next loop turn: the window's own signal may still be on the stack.
    if (!free_closed_source) {
      free_closed_source = g_idle_add(
          [](gpointer data) {
            auto* impl = static_cast<Impl*>(data);
            // Windows closed before the loop turns share this one source. Its id goes back to 0 so
            // that the destructor does not try to remove a source that has already finished.
            impl->free_closed_source = 0;
            impl->closed.clear();
            return G_SOURCE_REMOVE;
          },
          this);
    }
    fire(RunEvent{RunEventKind::WindowClosed, label, 0});
    // Closing the last window ends the application, and so does closing one with exit_on_close
    // while others are open. WindowClosed fires first, so a callback that opens a new window can
    // keep the list from being empty here.
    if (exit_on_close || windows.empty()) request_exit(0);
    return;
  }
}

// Callbacks run in the order they were added, and one that throws does not keep the event from the
// rest.
void App::Impl::fire(const RunEvent& event) {
  AppHandle h = handle();
  for (const EventCallback& callback : event_callbacks) {
    try {
      callback(h, event);
    } catch (...) {
      log_failure(*core, "exit callback");
    }
  }
}

void App::Impl::request_exit(int status) {
  // Only the first request counts. The flag is set before the callbacks run, so a callback that
  // asks again returns here; after request_exit(3), a request_exit(0) leaves the status at 3.
  if (exiting) return;
  exiting = true;
  exit_status = status;
  fire(RunEvent{RunEventKind::ExitRequested, {}, status});
  fire(RunEvent{RunEventKind::Exit, {}, status});
  // The loop is null before run has made it; run then sees the flag and returns the status without
  // starting.
  if (loop) g_main_loop_quit(loop);
}

void App::Impl::flush_all() {
  for (const auto& window : windows) window->flush();
}

void App::Impl::flush_page(const std::shared_ptr<Channel::Target>& page) {
  // Without this check a null page would match every window that has no page of its own.
  if (!page) return;
  for (const auto& window : windows) {
    if (window->page() == page) window->flush_now();
  }
}

// ---- App -----------------------------------------------------------------

App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  // Both the Impl and the core keep the address of this App, so it must not move; create hands it
  // out in a unique_ptr. Attaching is what opens the queue to posts.
  impl_->owner = this;
  impl_->core->attach(this);
}

App::~App() = default;

std::expected<std::unique_ptr<App>, std::string> App::create(AppConfig config) {
  if (!config.name.empty()) g_set_prgname(config.name.c_str());
  if (!config.bridge_windows.empty() && !is_page_global_name(config.page_global)) {
    return std::unexpected(fmt::format(Texts::kBadPageGlobal, config.page_global));
  }
  // Unlike gtk_init, this form returns on failure instead of ending the process, so a missing
  // display can be reported as an error.
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string(Texts::kNoDisplay));
  auto secret = random_secret();
  if (!secret) return std::unexpected(std::string(Texts::kNoRandom));
  return std::unique_ptr<App>(new App(std::make_unique<Impl>(std::move(config), std::move(*secret))));
}

void App::on_command(CommandHandler handler) {
  impl_->command_handler = std::move(handler);
}

void App::register_scheme(std::string scheme, SchemeHandler handler, SchemeExecutor executor) {
  impl_->scheme_handlers[scheme] = std::make_shared<const CustomScheme>(
      CustomScheme{.handler = std::move(handler), .executor = std::move(executor)});
  // A name registered again only swaps the handler stored above: the existing contexts already
  // route that scheme, and registering it with them twice is avoided.
  if (std::find(impl_->scheme_names.begin(), impl_->scheme_names.end(), scheme) ==
      impl_->scheme_names.end()) {
    impl_->scheme_names.push_back(scheme);
    for (auto& [key, context] : impl_->contexts) impl_->register_scheme_on(context.get(), scheme);
  }
}

void App::on_setup(SetupHook hook) {
  impl_->setup = std::move(hook);
}

void App::on_event(EventCallback callback) {
  impl_->event_callbacks.push_back(std::move(callback));
}

void App::manage_raw(std::type_index type, std::shared_ptr<void> state) {
  impl_->core->set_state(type, std::move(state));
}

std::expected<int, std::string> App::run() {
  Impl& impl = *impl_;
  if (impl.exiting) return impl.exit_status;
  impl.loop = g_main_loop_new(g_main_context_default(), FALSE);
  // G_PRIORITY_HIGH comes before the default priority of the core's queue, so the setup hook runs
  // ahead of tasks posted before run.
  const guint setup_source = g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->setup_ran = true;
        if (!self->setup) return G_SOURCE_REMOVE;
        std::expected<void, std::string> result;
        try {
          result = self->setup(*self->owner);
        } catch (const std::exception& e) {
          // An exception must not unwind through GLib's C frames, so it is turned into the same
          // error result the hook could have returned.
          result = std::unexpected(std::string(e.what()));
        } catch (...) {
          result = std::unexpected(std::string("the setup hook failed"));
        }
        if (!result) {
          // Kept aside because the callback cannot return it; run hands this text back in place of
          // the status 1.
          self->setup_error = result.error();
          self->request_exit(1);
        }
        return G_SOURCE_REMOVE;
      },
      &impl, nullptr);
  if (!impl.exiting) g_main_loop_run(impl.loop);
  // If the loop ended before the hook's turn, its source is still attached and has to go. Once it
  // has run, G_SOURCE_REMOVE has already taken it away and its id is no longer valid.
  if (!impl.setup_ran) g_source_remove(setup_source);
  g_main_loop_unref(impl.loop);
  impl.loop = nullptr;
  if (impl.setup_error) return std::unexpected(*impl.setup_error);
  return impl.exit_status;
}

std::expected<Window*, std::string> App::create_window(WindowOptions options) {
  return impl_->create_window(std::move(options));
}

Window* App::window(std::string_view label) {
  return impl_->find(label);
}

std::vector<std::string> App::labels() const {
  std::vector<std::string> out;
  for (const auto& window : impl_->windows) {
    if (!window->is_closed()) out.push_back(window->label());
  }
  return out;
}

AppHandle App::handle() {
  return impl_->handle();
}

bool App::sandboxed() const {
  // False until the first context is made, since context_for is where the sandbox is decided.
  return impl_->sandbox.value_or(false);
}

}  // namespace quib::webview
