// One window: the GTK window, its web view, the navigation guard and the
// window services.
#include <fmt/format.h>

#include "webview/internal.hpp"
#include "webview/util.hpp"

namespace quib::webview {

namespace {

// Leading slashes go first, so that "/index.html" and "//index.html" name the same page as
// "index.html". An empty page gives the bare prefix. The constructor loads this URI, and
// page_changed() comes back to it when the top frame has left the program's pages.
std::string start_uri(const WindowOptions& options) {
  std::string page = options.page;
  while (!page.empty() && page.front() == '/') page.erase(page.begin());
  return std::string(kAppPagePrefix) + page;
}

// The switch has no default, so a reason it doesn't list falls through to "unknown" and the log
// line still gets a text.
const char* termination_reason(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "out of memory";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "stopped";
  }
  return "unknown";
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  // Pages never write files to the host through downloads.
  webkit_download_cancel(download);
}

}  // namespace

WindowImpl::WindowImpl(App::Impl& app, WindowOptions options, WebKitWebContext* context,
                       WebKitWebView* related)
    : app_(app),
      options_(std::move(options)),
      bridge_(app.bridged(options_.label)),
      content_(webkit_user_content_manager_new()),
      page_(std::make_shared<Channel::Target>()) {
  // page_ is shared state that stands for the current document, not for the window: page_changed()
  // marks it dead and puts a new one in its place, so whoever still holds the old target can tell
  // that its document is gone.
  page_->core = app_.core;
  page_->label = options_.label;

  // The pattern keeps both scripts to URIs that begin with the program's page prefix; another
  // document in the view gets neither of them. The list ends with a null pointer, as WebKit
  // expects.
  const std::string pattern = std::string(kAppPagePrefix) + "*";
  const char* const allow[] = {pattern.c_str(), nullptr};
  // Scripts run in the top frame at document start, before the page's own scripts, so the guard is
  // in place when page code first runs. The content manager keeps its own reference to a script,
  // hence the unref.
  auto add_script = [&](const std::string& source) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content_.get(), script);
    webkit_user_script_unref(script);
  };
  add_script(guard_script());
  // Without the bridge a window gets the guard alone: no message handler is registered, and emit()
  // and queue_channel() drop what they are given.
  if (bridge_) {
    const std::string handler(kHandlerName);
    webkit_user_content_manager_register_script_message_handler_with_reply(content_.get(), handler.c_str(),
                                                                           nullptr);
    // The part after "::" is the signal's detail: on_message runs only for messages sent to this
    // handler name.
    const std::string signal = "script-message-with-reply-received::" + handler;
    g_signal_connect(content_.get(), signal.c_str(), G_CALLBACK(&WindowImpl::on_message), this);
    add_script(bridge_script(app_.secret, options_.label, app_.config.page_global));
  }

  // Only a view made directly in the automation context is marked as controlled; the flag isn't
  // used for a related view.
  const gboolean automated = app_.automation_context && context == app_.automation_context;
  if (related) {
    // A related view takes part in its relative's automation session: the
    // engine refuses the property beside "related-view".
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "settings",
                                         webkit_web_view_get_settings(related), "user-content-manager",
                                         content_.get(), nullptr));
  } else {
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings",
                                         app_.settings.get(), "user-content-manager", content_.get(),
                                         "is-controlled-by-automation", automated, nullptr));
  }
  // Several windows can share one context. The mark on the context object makes the first of them
  // connect the download handler and the later ones skip it, so it is connected once per context.
  if (!g_object_get_data(G_OBJECT(context), "quib-downloads")) {
    g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
    g_object_set_data(G_OBJECT(context), "quib-downloads", GINT_TO_POINTER(1));
  }

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, options_.title.c_str());
  gtk_window_set_default_size(window, options_.width, options_.height);
  // For a window that can't be resized, the fix_size() call below replaces these hints, so
  // min_size then has no effect.
  if (options_.min_size) {
    GdkGeometry hints{};
    hints.min_width = options_.min_size->first;
    hints.min_height = options_.min_size->second;
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  // A window the user cannot resize keeps GTK's resizing and pins its size
  // with equal minimum and maximum hints instead: GTK never shrinks a
  // non-resizable window, and set_size must be able to.
  if (!options_.resizable) fix_size(options_.width, options_.height);
  gtk_window_set_decorated(window, options_.decorated);
  gtk_window_set_keep_above(window, options_.keep_above);
  gtk_window_set_skip_taskbar_hint(window, options_.skip_taskbar);
  gtk_window_set_skip_pager_hint(window, options_.skip_taskbar);
  gtk_window_set_accept_focus(window, options_.accept_focus);
  if (options_.all_workspaces) gtk_window_stick(window);
  if (options_.position) gtk_window_move(window, options_.position->first, options_.position->second);
  if (options_.maximized) gtk_window_maximize(window);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  // The handlers are connected before the first load starts, so that load already passes through
  // on_decide_policy() and on_load_changed().
  g_signal_connect(window_, "destroy", G_CALLBACK(&WindowImpl::on_destroy), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&WindowImpl::on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&WindowImpl::on_load_changed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&WindowImpl::on_process_terminated), this);
  // No page opens a window; the view's "close" signal is left unhandled, so
  // window.close() closes nothing.
  g_signal_connect(
      view_, "create",
      to_gcallback([](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
      nullptr);
  connect_drag_signals();

  webkit_web_view_load_uri(view_, start_uri(options_).c_str());
  // The view is shown even in a hidden window: gtk_widget_show() doesn't reach down to children,
  // and present() and show_inactive() show only the outer window.
  gtk_widget_show(GTK_WIDGET(view_));
  if (options_.visible) gtk_widget_show(window_);
}

WindowImpl::~WindowImpl() {
  // Both timers may hold `this` as their data, so they must be gone before the object is. After
  // on_destroy() the ids are 0 and nothing is removed twice.
  if (drag_.leave_source) g_source_remove(drag_.leave_source);
  if (delivery_source_) g_source_remove(delivery_source_);
  // on_destroy() leaves the content manager's handlers connected, so they are dropped here whether
  // or not the window was closed before.
  if (content_) g_signal_handlers_disconnect_by_data(content_.get(), this);
  // The window is still open, so the object goes before its widget. The handlers are disconnected
  // first; otherwise gtk_widget_destroy() would call on_destroy() on an object that is being
  // destructed.
  if (!closed_ && window_) {
    closed_ = true;
    g_signal_handlers_disconnect_by_data(window_, this);
    g_signal_handlers_disconnect_by_data(view_, this);
    gtk_widget_destroy(window_);
  }
}

// Runs when the user closes the window as well as after close(). closed_ is set first, because the
// other methods test it before they touch the widgets, whose pointers are not cleared.
void WindowImpl::on_destroy(GtkWidget*, gpointer self) {
  auto* window = static_cast<WindowImpl*>(self);
  if (window->closed_) return;
  window->closed_ = true;
  window->page_->live = false;
  if (window->drag_.leave_source) g_source_remove(window->drag_.leave_source);
  window->drag_.leave_source = 0;
  if (window->delivery_source_) g_source_remove(window->delivery_source_);
  window->delivery_source_ = 0;
  // Tearing down the view can still raise load or process signals; without this they would reach a
  // window that already counts as closed.
  g_signal_handlers_disconnect_by_data(window->view_, window);
  window->app_.window_destroyed(window);  // may free nothing yet: freed on the next loop turn
}

// TRUE tells WebKit that the decision was taken here; FALSE, for a type not listed, leaves it to
// WebKit's default handling.
gboolean WindowImpl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer self) {
  auto* window = static_cast<WindowImpl*>(self);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // A navigation without a URI is refused like one the guard doesn't allow.
      if (uri && navigation_allowed(uri, window->app_.scheme_names)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
        webkit_policy_decision_ignore(decision);  // never a download
        return TRUE;
      }
      // This looks at the top frame once more, by the address that really answered. A response for
      // a subframe skips the test and is shown if its type can be displayed.
      if (webkit_response_policy_decision_is_main_frame_main_resource(response)) {
        const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
        if (!uri || !is_app_page(uri)) {
          webkit_policy_decision_ignore(decision);  // the top frame shows only the program's pages
          return TRUE;
        }
      }
      webkit_policy_decision_use(decision);
      return TRUE;
    }
  }
  return FALSE;
}

// At the commit the view has switched to the new document and its URI is the final one, after
// redirects. Acting at an earlier event would cut off the old document while it is still shown.
void WindowImpl::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<WindowImpl*>(self)->page_changed();
}

void WindowImpl::page_changed() {
  // A new document: channels and readiness of the old one end here.
  page_->live = false;
  page_ = std::make_shared<Channel::Target>();
  page_->core = app_.core;
  page_->label = options_.label;
  // Events emitted from here on wait in pending_ until set_ready(). The batch is dropped because
  // it was meant for the old document, while events already in pending_ are kept for the next one.
  ready_ = false;
  batch_.clear();
  const char* uri = webkit_web_view_get_uri(view_);
  // Loading the start page commits again and so returns to this method, which then finds an
  // address of the program and stops there.
  if (!uri || !is_app_page(uri)) {
    app_.log(LogLevel::Warn, fmt::format(Texts::kLeftPages, options_.label, options_.page));
    webkit_web_view_load_uri(view_, start_uri(options_).c_str());
  }
}

void WindowImpl::on_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                       gpointer self) {
  auto* window = static_cast<WindowImpl*>(self);
  window->app_.log(LogLevel::Warn,
                   fmt::format(Texts::kWebProcessEnded, window->options_.label, termination_reason(reason)));
  // The document died with its process, so its target and its undelivered batch end as in
  // page_changed(). No new target is made and nothing is reloaded here; the next committed load
  // does the former.
  window->page_->live = false;
  window->ready_ = false;
  window->batch_.clear();
}

void WindowImpl::set_zoom(double factor) {
  if (!closed_) webkit_web_view_set_zoom_level(view_, factor);
}

// A closed window reports 1.0, the unzoomed level, since its view must not be asked any more.
double WindowImpl::zoom() const {
  return closed_ ? 1.0 : webkit_web_view_get_zoom_level(view_);
}

bool WindowImpl::is_maximized() const {
  return !closed_ && gtk_window_is_maximized(GTK_WINDOW(window_));
}

void WindowImpl::toggle_maximize() {
  if (closed_) return;
  if (gtk_window_is_maximized(GTK_WINDOW(window_))) {
    gtk_window_unmaximize(GTK_WINDOW(window_));
  } else {
    gtk_window_maximize(GTK_WINDOW(window_));
  }
}

// Undoes both minimize() and hide(), whichever applies, and then asks for the window to be raised
// and given the focus.
void WindowImpl::present() {
  if (closed_) return;
  gtk_window_deiconify(GTK_WINDOW(window_));
  gtk_widget_show(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

void WindowImpl::hide() {
  if (!closed_) gtk_widget_hide(window_);
}

// The mask names the two hints that count; GTK ignores the other fields. Each call replaces the
// earlier hints as a whole.
void WindowImpl::fix_size(int width, int height) {
  GdkGeometry hints{};
  hints.min_width = hints.max_width = width;
  hints.min_height = hints.max_height = height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints,
                                static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

void WindowImpl::set_size(int width, int height) {
  if (closed_) return;
  // The pinned size has to move before the resize: with the old equal minimum and maximum still in
  // force, GTK would hold the window at its former size.
  if (!options_.resizable) fix_size(width, height);
  gtk_window_resize(GTK_WINDOW(window_), width, height);
}

void WindowImpl::minimize() {
  if (!closed_) gtk_window_iconify(GTK_WINDOW(window_));
}

void WindowImpl::show_inactive() {
  if (closed_) return;
  // The hint counts at the moment the window is mapped, so it must be set before the show.
  gtk_window_set_focus_on_map(GTK_WINDOW(window_), FALSE);
  gtk_widget_show(window_);
}

std::optional<Monitor> monitor_info(GdkMonitor* monitor) {
  if (!monitor) return std::nullopt;
  GdkRectangle area{};
  gdk_monitor_get_geometry(monitor, &area);  // logical pixels
  // GDK gives logical pixels, and the result is in device pixels: a 1920 x 1080 area at x = 1920
  // with scale 2 becomes 3840 x 2160 at x = 3840. The lower bound of 1 keeps the area from
  // collapsing to zero.
  const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
  return Monitor{area.x * scale, area.y * scale, area.width * scale, area.height * scale, scale};
}

std::optional<Monitor> WindowImpl::monitor() const {
  if (closed_) return std::nullopt;
  GdkWindow* surface = gtk_widget_get_window(window_);
  // A window that was never realized has no GdkWindow, and one that isn't mapped is on no monitor,
  // so both give no answer.
  if (!surface || !gtk_widget_get_mapped(window_)) return std::nullopt;
  return monitor_info(gdk_display_get_monitor_at_window(gdk_window_get_display(surface), surface));
}

// Destroying the widget raises "destroy", so on_destroy() does the rest, just as when the user
// closes the window.
void WindowImpl::close() {
  if (!closed_) gtk_widget_destroy(window_);
}

void WindowImpl::emit(std::string event, std::string json) {
  if (!bridge_ || closed_) return;
  // The first number tells the kinds of item apart: 0 is an event with its name, 1 a channel
  // message with its id. The payload goes through json_string() too, so it travels as a string
  // inside the item.
  std::string item = "[0," + json_string(event) + "," + json_string(json) + "]";
  if (!ready_) {
    pending_.push_back(std::move(item));
    return;
  }
  append(item);
  // While the core is draining, items only gather in the batch, to leave together with a later
  // flush.
  if (!app_.core->draining()) flush();
}

// Only adds to the batch; the caller has to see to a flush. Unlike emit() it doesn't wait for
// ready_, as a channel message belongs to the present document.
void WindowImpl::queue_channel(std::uint64_t id, std::string_view json) {
  if (!bridge_ || closed_) return;
  append("[1," + std::to_string(id) + "," + json_string(json) + "]");
}

// Moves the waiting events into the batch in the order they were emitted. It doesn't send them;
// that takes a flush. A second call for the same document does nothing.
void WindowImpl::set_ready() {
  if (ready_) return;
  ready_ = true;
  for (const std::string& item : pending_) append(item);
  pending_.clear();
}

// Items are joined by commas without outer brackets: two of them give "[0,...],[1,...]".
void WindowImpl::append(std::string_view item) {
  if (!batch_.empty()) batch_ += ',';
  batch_ += item;
}

void WindowImpl::flush() {
  // If a timer is already set, it will take along whatever has joined the batch by then.
  if (batch_.empty() || closed_ || delivery_source_) return;
  // One delivery script per frame at most: a stream of small events (a
  // terminal's output comes one read at a time) then costs one script run
  // per frame, not one per event.
  const gint64 since = g_get_monotonic_time() - last_delivery_;
  if (since >= kDeliveryGapMicros) {
    flush_now();
    return;
  }
  // Rounded up to whole milliseconds, so that the timer doesn't fire before the gap is over: 1
  // microsecond left gives 1 ms, 1001 give 2 ms.
  const auto wait_ms = static_cast<guint>((kDeliveryGapMicros - since + 999) / 1000);
  delivery_source_ = g_timeout_add(wait_ms, &WindowImpl::on_delivery_due, this);
}

gboolean WindowImpl::on_delivery_due(gpointer self) {
  auto* window = static_cast<WindowImpl*>(self);
  // Cleared first, so that flush_now() doesn't remove the source that is running at this moment;
  // the return value ends it.
  window->delivery_source_ = 0;
  window->flush_now();
  return G_SOURCE_REMOVE;
}

// Sends without regard to the gap. A waiting timer is cancelled, since its batch leaves now, and
// the time noted here starts the next gap.
void WindowImpl::flush_now() {
  if (delivery_source_) g_source_remove(delivery_source_);
  delivery_source_ = 0;
  if (batch_.empty() || closed_) return;
  const std::string script = deliver_script(app_.config.page_global, batch_);
  batch_.clear();
  last_delivery_ = g_get_monotonic_time();
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

}  // namespace quib::webview
