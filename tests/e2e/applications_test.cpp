// The Applications window in the real window: a staged application started
// from its tile runs as a program of this computer, shows under "Running"
// with its process id while it runs, and leaves the list when it ends.
#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "desktop_run.hpp"

namespace quib::test {
namespace {

using nlohmann::json;

std::string present(const std::string& css) {
  return "return document.querySelector('" + css + "') !== null";
}

TEST(ApplicationsWindow, AStagedAppStartsShowsUnderRunningAndLeavesWhenItEnds) {
  QUIB_REQUIRE_E2E_TOOLS();
  AppFixture fixture;
  fixture.recorder("hold", true);
  fixture.entry("org.example.QuibE2E.desktop", "Name=Quib Hold\nComment=Records its start\nExec=" +
                                                   (fixture.bin() / "hold").string() + "\n");
  auto run =
      DesktopRun::start(/*window_manager=*/false, std::nullopt, {{"XDG_DATA_HOME", fixture.data().string()}});
  ASSERT_NE(run, nullptr) << "the X display or WebKitWebDriver did not start";
  ASSERT_FALSE(run->open_error().has_value()) << *run->open_error();
  WebDriver& d = run->driver();
  ASSERT_TRUE(d.wait_for(present(".dock [data-dock-key=\"apps\"]"), true, std::chrono::seconds(90)))
      << run->stderr_text();

  click(d, ".dock [data-dock-key=\"apps\"]");
  const std::string tile = "[data-app-id=\"org.example.QuibE2E.desktop\"]";
  ASSERT_TRUE(d.wait_for(present(tile), true, std::chrono::seconds(60)))
      << d.execute("return document.body.innerText").dump();
  click(d, tile);
  const auto record = fixture.record("hold", std::chrono::seconds(30));
  ASSERT_TRUE(record) << run->stderr_text();
  EXPECT_EQ(record->pgid, record->pid);
  EXPECT_EQ(record->streams, "null null null");

  // Pressed from the page until it shows: a WebDriver click that the
  // start's notices cover would be refused and leave the tab unshown.
  ASSERT_TRUE(
      d.wait_for("const tab = document.querySelector('[data-tab=\"running\"]');"
                 "if (tab && tab.getAttribute('aria-selected') !== 'true') tab.click();"
                 "return tab?.getAttribute('aria-selected') === 'true';",
                 true, std::chrono::seconds(30)));
  const std::string row = "[data-pid=\"" + std::to_string(record->pid) + "\"]";
  ASSERT_TRUE(d.wait_for(present(row), true, std::chrono::seconds(30)))
      << d.execute("return document.querySelector('.wf[data-window-key=\"apps\"]')?.innerText").dump();
  EXPECT_EQ(d.execute("return document.querySelector('" + row + " .apps-running__name').textContent"),
            "Quib Hold");

  fixture.release("hold");
  EXPECT_TRUE(
      d.wait_for("return document.querySelector('" + row + "') === null", true, std::chrono::seconds(30)));
}

}  // namespace
}  // namespace quib::test
