// The control bar on recorded window services: which events reach it and
// how it is sized, where it is built and with what, and the main window
// around a task.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/logging.hpp"
#include "overlay.hpp"
#include "temp_dir.hpp"
#include "webview/webview.hpp"
#include "window.hpp"

namespace quibos {
namespace {

using quib::ComputerEvent;
using quib::webview::Monitor;

// Window services that record every call that changes something, in order,
// into one log shared with the page's channel.
class RecordedWindows final : public AppHandle {
 public:
  void exit(int) override {}

  // A label counts as open from the start for the main window, after open(), or after a
  // create_window that succeeded. Nothing here closes a window, so a hidden bar still counts as
  // open and can be found again by a later task.
  bool has_window(std::string_view label) const override {
    std::lock_guard lock(mutex_);
    return std::ranges::find(open_, label) != open_.end();
  }
  // The options and the log line are kept before the error is looked at. A failed build therefore
  // still shows as "create control" in the log and in `built`, but its label stays out of open_,
  // so later calls to that window leave no line.
  std::expected<void, std::string> create_window(const quib::webview::WindowOptions& options) override {
    std::lock_guard lock(mutex_);
    built.push_back(options);
    log.push_back("create " + options.label);
    if (build_error) return std::unexpected(*build_error);
    open_.push_back(options.label);
    return {};
  }
  // A window that isn't open gives the error "no window" and no log line; an open one gives a line
  // such as "size control 620x60".
  std::expected<void, std::string> set_size(std::string_view label, int width, int height) override {
    return record("size " + std::string(label) + " " + std::to_string(width) + "x" + std::to_string(height))
               ? std::expected<void, std::string>{}
               : std::unexpected(std::string("no window"));
  }
  bool show_inactive(std::string_view label) override { return record("show " + std::string(label)); }
  bool hide(std::string_view label) override { return record("hide " + std::string(label)); }
  bool minimize(std::string_view label) override { return record("minimize " + std::string(label)); }
  bool present(std::string_view label) override { return record("present " + std::string(label)); }
  // Just the main window has a monitor to report, and it may be unset. The monitor fields are read
  // without the lock, so a test sets them before it runs the code it checks.
  std::optional<Monitor> monitor(std::string_view label) const override {
    return label == kMainLabel ? main_monitor : std::nullopt;
  }
  std::optional<Monitor> primary_monitor() const override { return primary; }
  // The result of record() is dropped: an event for a window that isn't open vanishes without a
  // line or an error.
  void emit(std::string_view label, std::string_view event, std::string_view json) override {
    record("emit " + std::string(label) + " " + std::string(event) + " " + std::string(json));
  }

  // Opens a window without a "create" line, so a test about events can start from an empty log.
  void open(std::string label) {
    std::lock_guard lock(mutex_);
    open_.push_back(std::move(label));
  }
  // The channel is not a window, so its lines skip record() and its check for an open label. They
  // share the log with the window calls, which is what lets a test compare the order of the two.
  void page(std::string_view json) {
    std::lock_guard lock(mutex_);
    log.push_back("page " + std::string(json));
  }

  // The tests read and clear these fields directly, without the lock, once the calls they check
  // have returned.
  std::vector<std::string> log;
  std::vector<quib::webview::WindowOptions> built;
  std::optional<std::string> build_error;
  std::optional<Monitor> main_monitor;
  std::optional<Monitor> primary;

 private:
  // True when the window is open (the call then reaches it).
  bool record(std::string line) {
    // The mutex is not recursive, so a caller must not hold it when it comes here.
    std::lock_guard lock(mutex_);
    // The label is the second word. In "size control 620x60" the spaces are at 4 and 12, which
    // gives 7 characters from position 5. "hide control" has no second space: label_end is then
    // npos, the count becomes huge and substr stops at the end of the line. A label must not
    // contain a space itself.
    const auto label_end = line.find(' ', line.find(' ') + 1);
    const std::string label = line.substr(line.find(' ') + 1, label_end - line.find(' ') - 1);
    const bool found = std::ranges::find(open_, label) != open_.end();
    if (found) log.push_back(std::move(line));
    return found;
  }

  mutable std::mutex mutex_;
  // The main window is open from the start, so "minimize main" and "present main" are logged
  // without any set-up.
  std::vector<std::string> open_{std::string(kMainLabel)};
};

quib::PendingApproval approval(std::string id) {
  quib::PendingApproval a;
  a.request_id = std::move(id);
  a.step_id = "toolu_1";
  a.tool = "left_click";
  a.summary = "Click at (10, 20)";
  a.category = quib::RiskCategory::Interact;
  a.can_trust_task = true;
  return a;
}

// One event of every kind, in the variant's order.
std::vector<ComputerEvent> every_kind() {
  quib::ChatMessage message;
  message.conversation_id = "c1";
  message.role = "assistant";
  // The first test picks events by their position in this list, from 0 for the chat to 5 for the
  // state, so a change of order here has to be made in its table too. The approval and its end
  // share the id "ask7".
  return {
      {ComputerEvent::Chat{quib::ChatEvent{quib::ChatEvent::Text{0, "hi"}}}},
      {ComputerEvent::Message{message}},
      {ComputerEvent::Step{"toolu_1", "left_click", "Click at (10, 20)", quib::RiskCategory::Interact,
                           quib::StepStatus::Running, std::nullopt, std::nullopt}},
      {ComputerEvent::Approval{approval("ask7")}},
      {ComputerEvent::ApprovalDone{"ask7"}},
      {ComputerEvent::State{quib::ComputerTaskState::Running, 2, std::nullopt}},
  };
}

// Log lines are compared as text, so the order of the keys matters; ordered_json keeps them in the
// order in which they were added.
std::string json_of(const ComputerEvent& event) {
  return nlohmann::ordered_json(event).dump();
}

TEST(ControlBar, EachKindOfEventReachesTheBarAsItsRuleSays) {
  const std::vector<ComputerEvent> events = every_kind();
  struct Case {
    std::size_t event;
    std::vector<std::string> calls;  // "{json}" stands for the event's JSON
  };
  // An approval makes the bar 620x360 and its end brings it back to 620x60. In both cases the size
  // comes before the event, and the comparison fails if the two change places.
  const Case cases[] = {
      {0, {}},  // chat
      {1, {}},  // message
      {2, {"emit control computer {json}"}},
      {3, {"size control 620x360", "emit control computer {json}"}},
      {4, {"size control 620x60", "emit control computer {json}"}},
      {5, {"emit control computer {json}"}},
  };
  for (const Case& c : cases) {
    const std::string json = json_of(events[c.event]);
    SCOPED_TRACE(json);
    // Each case has its own recorder, so neither the log nor an open window carries over from the
    // case before.
    RecordedWindows windows;
    windows.open(std::string(kControlLabel));
    forward_to_control_bar(windows, events[c.event], json);
    std::vector<std::string> expected;
    for (std::string call : c.calls) {
      // The 6 is the length of "{json}". The loop works on a copy of the call, so the table keeps
      // its placeholder.
      if (auto at = call.find("{json}"); at != std::string::npos) call.replace(at, 6, json);
      expected.push_back(call);
    }
    EXPECT_EQ(windows.log, expected);
  }
}

TEST(ControlBar, TheSinkGivesTheBarEachEventBeforeTheChannel) {
  auto windows = std::make_shared<RecordedWindows>();
  windows->open(std::string(kControlLabel));
  // The sink and the channel's function share one recorder, so a single log shows how their calls
  // interleave.
  quib::ComputerEventSink sink =
      computer_event_sink(windows, [windows](std::string_view json) { windows->page(json); });
  const std::vector<ComputerEvent> events = every_kind();
  for (const ComputerEvent& event : events) sink(event);

  std::vector<std::string> expected;
  for (const ComputerEvent& event : events) {
    const std::string json = json_of(event);
    // For an approval the expected lines are the size, the emit and the page, in that order; a
    // chat or a message adds the page line alone.
    if (std::holds_alternative<ComputerEvent::Approval>(event.value))
      expected.push_back("size control 620x360");
    if (std::holds_alternative<ComputerEvent::ApprovalDone>(event.value))
      expected.push_back("size control 620x60");
    if (!std::holds_alternative<ComputerEvent::Chat>(event.value) &&
        !std::holds_alternative<ComputerEvent::Message>(event.value))
      expected.push_back("emit control computer " + json);
    expected.push_back("page " + json);
  }
  EXPECT_EQ(windows->log, expected);
}

TEST(ControlBar, WithoutABarTheChannelGetsEveryEventAndNothingElseHappens) {
  auto windows = std::make_shared<RecordedWindows>();
  // No control window was opened here, so has_window says no for the bar. A call that did reach
  // the main window would still show up in the log.
  quib::ComputerEventSink sink =
      computer_event_sink(windows, [windows](std::string_view json) { windows->page(json); });
  std::vector<std::string> expected;
  for (const ComputerEvent& event : every_kind()) {
    sink(event);
    expected.push_back("page " + json_of(event));
  }
  EXPECT_EQ(windows->log, expected);
}

TEST(ControlBar, TheBarIsCentredAtTheTopOfItsMonitor) {
  struct Case {
    std::optional<Monitor> monitor;
    std::optional<std::pair<int, int>> position;
  };
  // The bar is 620 wide and 8 below the top edge: (1920 - 620) / 2 = 650. Position and size are
  // both divided by the scale first, so the monitor at 2560 with scale 2 starts at 1280 and is
  // 1280 wide, which gives 1280 + 330. An unknown monitor gives no position.
  const Case cases[] = {
      {Monitor{0, 0, 1920, 1080, 1}, std::pair{650, 8}},
      // Physical pixels: a scale 2 monitor of 1920 × 1080 logical pixels.
      {Monitor{0, 0, 3840, 2160, 2}, std::pair{650, 8}},
      // A second monitor right of the first, lower down.
      {Monitor{1920, 200, 1280, 1024, 1}, std::pair{1920 + 330, 208}},
      {Monitor{2560, 0, 2560, 1440, 2}, std::pair{1280 + 330, 8}},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(control_bar_position(c.monitor), c.position);
  }
}

TEST(ControlBar, TheFirstTaskBuildsTheBarHiddenThenSizesAndShowsIt) {
  auto windows = std::make_shared<RecordedWindows>();
  // The two monitors differ in place and width, so the position tells which one was used: the
  // primary one would give 330 instead of 1280 + 650.
  windows->primary = Monitor{0, 0, 1280, 800, 1};
  windows->main_monitor = Monitor{1280, 0, 1920, 1080, 1};
  {
    // The inner block ends the task through the destructor, which adds "hide control" and "present
    // main" to the log.
    ComputerWindows task = ComputerWindows::open(windows, /*hide_main=*/true);
    EXPECT_TRUE(task.bar_shown());
  }
  ASSERT_EQ(windows->built.size(), 1u);
  const quib::webview::WindowOptions& bar = windows->built[0];
  EXPECT_EQ(bar.label, "control");
  EXPECT_EQ(bar.page, "overlay.html");
  EXPECT_EQ(bar.title, "Claude is using your computer — QuibOS");
  EXPECT_EQ(std::pair(bar.width, bar.height), std::pair(620, 60));
  // On the main window's monitor, not the primary one.
  EXPECT_EQ(bar.position, std::optional(std::pair{1280 + 650, 8}));
  EXPECT_FALSE(bar.resizable);
  EXPECT_FALSE(bar.visible);
  EXPECT_FALSE(bar.decorated);
  EXPECT_TRUE(bar.keep_above);
  EXPECT_FALSE(bar.accept_focus);
  EXPECT_TRUE(bar.all_workspaces);
  EXPECT_TRUE(bar.skip_taskbar);
  EXPECT_EQ(bar.related_to, "main");
  // The main window is minimised after the bar is shown, so one of the two is on the screen
  // throughout.
  EXPECT_EQ(windows->log, (std::vector<std::string>{"create control", "size control 620x60", "show control",
                                                    "minimize main", "hide control", "present main"}));

  // The next task reuses the window.
  windows->log.clear();
  // restore() ends the task by hand and the temporary's destructor runs right after it. The
  // closing lines appear once, so the destructor does nothing more after a restore.
  ComputerWindows::open(windows, true).restore();
  EXPECT_EQ(windows->built.size(), 1u);
  EXPECT_EQ(windows->log, (std::vector<std::string>{"size control 620x60", "show control", "minimize main",
                                                    "hide control", "present main"}));
}

TEST(ControlBar, WithoutTheMainWindowsMonitorTheBarGoesToThePrimaryOne) {
  for (const bool primary : {true, false}) {
    auto windows = std::make_shared<RecordedWindows>();
    if (primary) windows->primary = Monitor{0, 0, 1280, 800, 1};
    // The temporary ends at once, which opens and closes the bar; what matters here is the
    // position it was built with. Without any monitor the bar is still built, with no position.
    ComputerWindows::open(windows, false);
    ASSERT_EQ(windows->built.size(), 1u);
    EXPECT_EQ(windows->built[0].position, primary ? std::optional(std::pair{330, 8}) : std::nullopt);
  }
}

TEST(ControlBar, WhenTheMainWindowStaysOnlyTheBarComesAndGoes) {
  auto windows = std::make_shared<RecordedWindows>();
  // With hide_main false the main window is neither minimised at the start nor presented at the
  // end.
  ComputerWindows::open(windows, /*hide_main=*/false).restore();
  EXPECT_EQ(windows->log, (std::vector<std::string>{"create control", "size control 620x60", "show control",
                                                    "hide control"}));
}

TEST(ControlBar, ABarThatCannotBeBuiltIsLoggedAndTheMainWindowStays) {
  quib::test::TempDir dir;
  std::filesystem::create_directories(dir / "logs");
  // The log belongs to the whole process, so logging started by an earlier test is reset before it
  // is pointed at this folder.
  quib::reset_logging_for_tests();
  quib::start_logging(dir / "logs");
  auto windows = std::make_shared<RecordedWindows>();
  windows->build_error = "no display";
  {
    ComputerWindows task = ComputerWindows::open(windows, /*hide_main=*/true);
    EXPECT_FALSE(task.bar_shown());
    // The task's events then reach only the page.
    computer_event_sink(windows, [windows](std::string_view json) { windows->page(json); })(
        ComputerEvent{ComputerEvent::Approval{approval("ask1")}});
  }
  quib::reset_logging_for_tests();
  // Never minimised: an approval would wait where nobody sees it. Brought
  // back at the end all the same, which changes nothing for a shown window.
  EXPECT_EQ(windows->log,
            (std::vector<std::string>{
                "create control", "page " + json_of(ComputerEvent{ComputerEvent::Approval{approval("ask1")}}),
                "present main"}));
  // Up to 10 lines are asked for and one is expected, so a second message about the same failure
  // would fail the test.
  const std::vector<std::string> lines = quib::logs_tail(dir / "logs", 10);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(" WARN  quibos_lib::overlay: couldn't open the control bar: no display"))
      << lines[0];
}

}  // namespace
}  // namespace quibos
