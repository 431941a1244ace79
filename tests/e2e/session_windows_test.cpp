// The USB Drive and Activity windows in the real window: the data folders
// as the session measures them, the portable folder handed to the host's
// opener (a fake xdg-open first on the search path), and the session's own
// start in the activity list.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "desktop_run.hpp"

namespace quib::test {
namespace {

using nlohmann::json;

TEST(SessionWindows, DriveListsTheFoldersAndOpensTheRootOnTheHostActivityListsTheStart) {
  QUIB_REQUIRE_E2E_TOOLS();
  // Declared before the run, so it is destroyed after it and the fake opener exists as long as the
  // program does.
  TempDir bin{"quib-fake-opener"};
  const std::filesystem::path record = bin / "opened";
  // The script writes its arguments one per line to a temporary name and then renames it, so the
  // polling loop below never reads a half-written record.
  write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record.string() +
                                   ".tmp' && /bin/mv '" + record.string() + ".tmp' '" + record.string() +
                                   "'\n");
  // A search along PATH takes only executable files, so without this bit the fake would be passed
  // over.
  ASSERT_EQ(::chmod((bin / "xdg-open").c_str(), 0755), 0);
  const char* path = std::getenv("PATH");
  // The fake's folder goes first so that it wins over a real xdg-open; the rest of PATH stays so
  // that other programs are still found.
  auto run = DesktopRun::start(/*window_manager=*/false, std::nullopt,
                               {{"PATH", bin.path().string() + ":" + (path ? path : "/usr/bin:/bin")}});
  ASSERT_NE(run, nullptr) << "the X display or WebKitWebDriver did not start";
  ASSERT_FALSE(run->open_error().has_value()) << *run->open_error();
  WebDriver& d = run->driver();
  ASSERT_TRUE(d.wait_for("return document.querySelector('.dock [data-dock-key=\"drive\"]') !== null", true,
                         std::chrono::seconds(90)))
      << run->stderr_text();

  click(d, ".dock [data-dock-key=\"drive\"]");
  ASSERT_TRUE(d.wait_for("return document.querySelector('.drv-tile[data-folder=\"cache\"]') !== null", true,
                         std::chrono::seconds(60)))
      << d.execute("return document.querySelector('.wf[data-window-key=\"drive\"]')?.innerText").dump();
  // The comparison covers order as well as wording, so a moved, added or renamed folder fails it.
  EXPECT_EQ(d.execute("return [...document.querySelectorAll('.drv-tile__label')].map((t) => t.textContent)"),
            json({"Your files", "Claude conversations", "Configuration", "App data", "Database", "Themes",
                  "Plugins", "Backups", "Logs", "Cache"}));

  click(d,
        ".wf[data-window-key=\"drive\"] button[title=\"Open the QuibOS folder in this computer's own file "
        "manager\"]");
  std::string opened;
  // Up to 600 tries 100 ms apart, about a minute. While the record is missing getline leaves the
  // text empty and the loop goes on; once it exists, the first line is the first argument.
  for (int i = 0; i < 600 && opened.empty(); ++i) {
    std::ifstream in(record);
    std::getline(in, opened);
    if (opened.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The opener must get the path with symbolic links resolved, so the root is resolved the same
  // way before comparing.
  EXPECT_EQ(opened, std::filesystem::canonical(run->root()).string());

  // Activity is not in the dock: the launcher's tile opens it.
  d.execute(
      "document.body.dispatchEvent(new KeyboardEvent('keydown', {code: 'Space', key: ' ', ctrlKey: true, "
      "bubbles: true}))");
  ASSERT_TRUE(
      d.wait_for("return [...document.querySelectorAll('.launcher-tile')].some((t) => t.textContent === "
                 "'Activity')",
                 true, std::chrono::seconds(60)));
  // The label is matched whole, as in the wait above, so find() cannot come back empty here unless
  // the launcher has closed in between.
  d.execute(
      "[...document.querySelectorAll('.launcher-tile')].find((t) => t.textContent === 'Activity').click()");
  // The entry is drawn only after the window has loaded its list, hence a wait instead of a single
  // look.
  EXPECT_TRUE(
      d.wait_for("return [...document.querySelectorAll('.act-entry__label')].some((l) => l.textContent "
                 "=== 'QuibOS started')",
                 true, std::chrono::seconds(60)))
      << d.execute("return document.querySelector('.wf[data-window-key=\"activity\"]')?.innerText").dump();
}

}  // namespace
}  // namespace quib::test
