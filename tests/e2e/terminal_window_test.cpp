// The Terminal window in the real program: a shell tab from the dock, typed
// keys reaching the shell and its output drawn, the open terminal counted,
// Ctrl+C stopping a program that floods the view, "exit 0" closing the tab,
// and a reload of the page closing the terminals the old page left.
#include <gtest/gtest.h>

#include "desktop_run.hpp"

namespace quib::test {
namespace {

using nlohmann::json;

constexpr const char* kRows =
    "const rows = document.querySelector('.wf[data-window-key=\"terminal\"] .term-pane.is-active "
    ".xterm-rows');"
    "return rows ? [...rows.children].map((row) => row.textContent.trimEnd()) : null;";

// Presses keys through the driver's keyboard, as a person types into the
// focused view: each character of `text` down and up, "\n" as Enter.
void type_keys(WebDriver& d, const std::string& text) {
  json actions = json::array();
  for (char c : text) {
    const std::string key = c == '\n' ? "\xee\x80\x87" : std::string(1, c);  // U+E007 is Enter
    actions.push_back({{"type", "keyDown"}, {"value", key}});
    actions.push_back({{"type", "keyUp"}, {"value", key}});
  }
  d.call("POST", "/actions",
         {{"actions", json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", actions}}})}});
}

void press_ctrl_c(WebDriver& d) {
  const std::string ctrl = "\xee\x80\x89";  // U+E009 is Control
  const json actions = json::array({{{"type", "keyDown"}, {"value", ctrl}},
                                    {{"type", "keyDown"}, {"value", "c"}},
                                    {{"type", "keyUp"}, {"value", "c"}},
                                    {{"type", "keyUp"}, {"value", ctrl}}});
  d.call("POST", "/actions",
         {{"actions", json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", actions}}})}});
}

// Whether any drawn row of the active tab is exactly `line`. A loaded
// machine can take long to start the shell and draw its output.
bool drawn(WebDriver& d, const std::string& line,
           std::chrono::milliseconds limit = std::chrono::seconds(90)) {
  return d.wait_for(std::string("const rows = (() => {") + kRows +
                        "})(); return rows !== null && rows.includes(" + json(line).dump() + ");",
                    true, limit);
}

json terminals_open(DesktopRun& run) {
  const json busy = run.invoke("busy_status");
  return busy.contains("ok") ? busy["ok"]["terminals"] : busy;
}

bool wait_terminals(DesktopRun& run, int count) {
  for (int i = 0; i < 300; ++i) {
    if (terminals_open(run) == count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

void open_terminal(WebDriver& d) {
  ASSERT_TRUE(d.wait_for("return document.querySelector('.dock [data-dock-key=\"terminal\"]') !== null", true,
                         std::chrono::seconds(90)));
  d.execute("document.querySelector('.dock [data-dock-key=\"terminal\"]').click(); return 1;");
  ASSERT_TRUE(
      d.wait_for("return document.querySelector('.wf[data-window-key=\"terminal\"] "
                 ".term-tab[data-state=\"running\"]') !== null",
                 true, std::chrono::seconds(60)))
      << d.execute("return document.body.innerText").dump();
  // The keys go where the focus is: the tab's emulator.
  ASSERT_TRUE(d.wait_for("return document.activeElement?.closest('.term-pane.is-active') != null", true));
}

TEST(TerminalWindow, RunsAShellThatStopsAtCtrlCClosesOnExitAndLeavesNothingAfterAReload) {
  QUIB_REQUIRE_E2E_TOOLS();
  auto run = DesktopRun::start(/*window_manager=*/false, std::nullopt, {{"SHELL", "/bin/bash"}});
  ASSERT_NE(run, nullptr);
  ASSERT_FALSE(run->open_error()) << *run->open_error();
  WebDriver& d = run->driver();
  // Welcome opens by itself on a fresh root; the Terminal opens over it.
  ASSERT_TRUE(d.wait_for("return document.querySelector('.wf[data-window-key=\"welcome\"]') !== null", true,
                         std::chrono::seconds(90)));
  ASSERT_NO_FATAL_FAILURE(open_terminal(d));
  EXPECT_EQ(
      d.execute("return document.querySelectorAll('.wf[data-window-key=\"terminal\"] .term-tab').length"), 1);

  type_keys(d, "echo o''k\n");
  EXPECT_TRUE(drawn(d, "ok")) << d.execute(kRows).dump()
                              << run->invoke("terminal_status", {{"id", 1}}).dump();
  EXPECT_EQ(terminals_open(*run), 1);

  // A flood of output, then Ctrl+C: the shell answers again.
  type_keys(d, "yes\n");
  EXPECT_TRUE(drawn(d, "y")) << d.execute(kRows).dump();
  press_ctrl_c(d);
  type_keys(d, "echo done-$((6*7))\n");
  EXPECT_TRUE(drawn(d, "done-42")) << d.execute(kRows).dump();

  // "exit 0" closes the tab, and with its last tab the window.
  type_keys(d, "exit 0\n");
  EXPECT_TRUE(d.wait_for("return document.querySelector('.wf[data-window-key=\"terminal\"]') === null", true))
      << d.execute(kRows).dump();
  EXPECT_TRUE(wait_terminals(*run, 0)) << terminals_open(*run).dump();

  // A reload of the page closes the terminals the old page left open.
  ASSERT_NO_FATAL_FAILURE(open_terminal(d));
  EXPECT_EQ(terminals_open(*run), 1);
  d.execute("location.reload(); return 1;");
  ASSERT_TRUE(d.wait_for("return document.querySelector('.dock [data-dock-key=\"terminal\"]') !== null", true,
                         std::chrono::seconds(90)));
  EXPECT_TRUE(wait_terminals(*run, 0)) << terminals_open(*run).dump();
}

}  // namespace
}  // namespace quib::test
