// The control bar: the always-on-top strip (window "control", page
// overlay.html) that shows a running computer task and takes its approvals,
// Pause and Stop while the main window is out of the way. A task opens it
// with ComputerWindows and puts the windows back when it ends; the task's
// events reach it through computer_event_sink.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "command.hpp"
#include "computer/events.hpp"
#include "computer/tool_results.hpp"
#include "webview/webview.hpp"

namespace quibos {

inline constexpr std::string_view kOverlayLogTarget = "quibos_lib::overlay";
// Warning when the bar cannot be built ({} = the framework's error).
inline constexpr std::string_view kControlBarFailed = "couldn't open the control bar: {}";

inline constexpr std::string_view kControlTitle = "Claude is using your computer — QuibOS";
inline constexpr std::string_view kControlPage = "overlay.html";
// The strip's inner size, and its height while an approval waits (logical pixels).
inline constexpr int kControlWidth = 620;
inline constexpr int kControlHeight = 60;
inline constexpr int kControlApprovalHeight = 360;
// Its distance from the monitor's top edge (logical pixels).
inline constexpr int kControlTop = 8;
// The window event that carries a task's events to the bar.
inline constexpr std::string_view kComputerWindowEvent = "computer";

// Where the bar goes: centred at the top of the monitor, in logical pixels;
// none without a monitor.
std::optional<std::pair<int, int>> control_bar_position(const std::optional<quib::webview::Monitor>& monitor);

// The bar window's properties, at `position` when there is one. It shares
// the main window's web process, settings and data folder.
quib::webview::WindowOptions control_window_options(std::optional<std::pair<int, int>> position);

// Brings the main window back: unminimised, shown, focused. Nothing when
// there is none.
void show_main_window(AppHandle& app);

// The windows of one computer task, from its start to its end. open() builds
// the bar on first use (a failure is logged and the task goes on without
// it), sets it to the strip's size and shows it; when `hide_main`, the main
// window is minimised, but only once the bar is on screen, since otherwise
// an approval would wait where nobody sees it. restore() (or the
// destructor) hides the bar and, when `hide_main`, brings the main window
// back.
class ComputerWindows {
 public:
  static ComputerWindows open(std::shared_ptr<AppHandle> app, bool hide_main);

  ComputerWindows(ComputerWindows&& other) noexcept
      : app_(std::move(other.app_)), hide_main_(other.hide_main_), bar_shown_(other.bar_shown_) {}
  ComputerWindows& operator=(ComputerWindows&&) = delete;
  ComputerWindows(const ComputerWindows&) = delete;
  ~ComputerWindows() { restore(); }

  bool bar_shown() const { return bar_shown_; }
  void restore();

 private:
  ComputerWindows(std::shared_ptr<AppHandle> app, bool hide_main)
      : app_(std::move(app)), hide_main_(hide_main) {}

  std::shared_ptr<AppHandle> app_;  // null once restored
  bool hide_main_ = false;
  bool bar_shown_ = false;
};

// Hands a task's event, written as `json`, to the bar: never the chat and
// message events; an approval grows the bar before it arrives, its end
// shrinks it back; the event then goes out as the window event "computer".
// Without a bar nothing happens; failures are ignored.
void forward_to_control_bar(AppHandle& app, const quib::ComputerEvent& event, std::string_view json);

// Sends an event's JSON text to the page that started the task.
using PageEventSender = std::function<void(std::string_view json)>;

// The task's event sink: each event written once, to the bar first, then to
// the page through `to_page`, the same text to both.
quib::ComputerEventSink computer_event_sink(std::shared_ptr<AppHandle> app, PageEventSender to_page);

}  // namespace quibos
