/*
 * Opens, places and feeds the control bar of a computer task. ComputerWindows::open builds or
 * reuses the bar and may minimise the main window, and restore undoes both. Meanwhile the event
 * sink turns each event into JSON once, passes it to the bar, which may change height for it, and
 * then to the page. The bar window itself is the shared state: it is looked up by label each time,
 * so events with no bar to go to are dropped.
 */
#include "overlay.hpp"

#include <cmath>
#include <string>
#include <variant>

#include "base/json_text.hpp"
#include "base/logging.hpp"
#include "window.hpp"

namespace quibos {

std::optional<std::pair<int, int>> control_bar_position(
    const std::optional<quib::webview::Monitor>& monitor) {
  if (!monitor) return std::nullopt;
  // A scale of zero or less counts as 1, which keeps the divisions below defined.
  const double scale = monitor->scale > 0 ? monitor->scale : 1;
  // The monitor is first brought to logical pixels, then the spare width is halved. At x 0, width
  // 3840 and scale 2 that is (1920 - 620) * 0.5, so the bar starts at 650.
  const double x = monitor->x / scale + (monitor->width / scale - kControlWidth) * 0.5;
  const double y = monitor->y / scale + kControlTop;
  return std::pair{static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y))};
}

quib::webview::WindowOptions control_window_options(std::optional<std::pair<int, int>> position) {
  quib::webview::WindowOptions options;
  options.label = std::string(kControlLabel);
  options.page = std::string(kControlPage);
  options.title = std::string(kControlTitle);
  options.width = kControlWidth;
  options.height = kControlHeight;
  options.position = position;
  options.resizable = false;
  options.visible = false;
  options.decorated = false;
  options.keep_above = true;
  options.accept_focus = false;
  options.all_workspaces = true;
  options.skip_taskbar = true;
  // The main window's web process, settings and so its data folder.
  options.related_to = std::string(kMainLabel);
  return options;
}

void show_main_window(AppHandle& app) {
  (void)app.present(kMainLabel);
}

namespace {

// Step by step so that a bar that cannot be built leaves a line in the log
// and nothing else.
bool show_control_bar(AppHandle& app) {
  // A bar left hidden by an earlier task is reused. Its size is set again below, because that task
  // may have ended with the bar still at approval height.
  if (!app.has_window(kControlLabel)) {
    // The bar goes to the main window's monitor, else to the primary one; with neither it is built
    // without a position.
    std::optional<quib::webview::Monitor> monitor = app.monitor(kMainLabel);
    if (!monitor) monitor = app.primary_monitor();
    auto built = app.create_window(control_window_options(control_bar_position(monitor)));
    if (!built) {
      quib::log::warn(kOverlayLogTarget, kControlBarFailed, built.error());
      return false;
    }
  }
  (void)app.set_size(kControlLabel, kControlWidth, kControlHeight);
  return app.show_inactive(kControlLabel);
}

}  // namespace

ComputerWindows ComputerWindows::open(std::shared_ptr<AppHandle> app, bool hide_main) {
  ComputerWindows windows(std::move(app), hide_main);
  if (!windows.app_) return windows;
  windows.bar_shown_ = show_control_bar(*windows.app_);
  if (hide_main && windows.bar_shown_) (void)windows.app_->minimize(kMainLabel);
  return windows;
}

void ComputerWindows::restore() {
  // Emptying app_ first makes a second call do nothing, such as the destructor's after an explicit
  // restore. A moved-from object has a null app_ too, so its destructor leaves the windows alone.
  std::shared_ptr<AppHandle> app = std::move(app_);
  app_ = nullptr;
  if (!app) return;
  (void)app->hide(kControlLabel);
  // Runs even when the bar never appeared and the main window was not minimised.
  if (hide_main_) show_main_window(*app);
}

void forward_to_control_bar(AppHandle& app, const quib::ComputerEvent& event, std::string_view json) {
  const auto& value = event.value;
  if (std::holds_alternative<quib::ComputerEvent::Chat>(value) ||
      std::holds_alternative<quib::ComputerEvent::Message>(value))
    return;
  if (!app.has_window(kControlLabel)) return;
  if (std::holds_alternative<quib::ComputerEvent::Approval>(value))
    (void)app.set_size(kControlLabel, kControlWidth, kControlApprovalHeight);
  else if (std::holds_alternative<quib::ComputerEvent::ApprovalDone>(value))
    (void)app.set_size(kControlLabel, kControlWidth, kControlHeight);
  app.emit(kControlLabel, kComputerWindowEvent, json);
}

quib::ComputerEventSink computer_event_sink(std::shared_ptr<AppHandle> app, PageEventSender to_page) {
  return [app = std::move(app), to_page = std::move(to_page)](quib::ComputerEvent event) {
    // Both receivers get a view of this local string, so whatever they keep after the call must be
    // copied.
    const std::string json = quib::dump_json(nlohmann::ordered_json(event));
    if (app) forward_to_control_bar(*app, event, json);
    if (to_page) to_page(json);
  };
}

}  // namespace quibos
