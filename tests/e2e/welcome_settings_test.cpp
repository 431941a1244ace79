// Welcome and Settings in the real window, on a fresh root: Welcome opens by
// itself and "Let's go" stores that it was seen; in Settings the recent log
// shows the session's first line, clearing the activity history leaves only
// its own record, the interface size zooms the page, and Storage's "Open"
// hands the portable root to the host's opener.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "desktop_run.hpp"

namespace quib::test {
namespace {

using nlohmann::json;

// Clicks the first button inside `scope` whose text is `text`; false when
// there is none.
bool click_button(WebDriver& d, const std::string& scope, const std::string& text) {
  return d.execute(
             "const [scope, text] = arguments;"
             "const b = [...document.querySelectorAll(scope + ' button')].find((e) => e.textContent === "
             "text);"
             "if (!b) return false; b.click(); return true;",
             {scope, text}) == json(true);
}

constexpr const char* kSettings = ".wf[data-window-key=\"settings\"]";
constexpr const char* kWelcome = ".wf[data-window-key=\"welcome\"]";

// Polls `read` until it holds `expected`, at most about 30 s.
json poll(const std::function<json()>& read, const std::function<bool(const json&)>& done) {
  json value;
  for (int i = 0; i < 300; ++i) {
    value = read();
    if (done(value)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return value;
}

TEST(WelcomeSettings, AFreshRootGreetsAndSettingsReachTheSession) {
  QUIB_REQUIRE_E2E_TOOLS();
  TempDir bin{"quib-e2e-opener"};
  const std::filesystem::path opened = bin.path() / "opened.txt";
  const std::filesystem::path opener = bin.path() / "xdg-open";
  write_file(opener, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + opened.string() + "'\n");
  ::chmod(opener.c_str(), 0755);
  const char* path = std::getenv("PATH");
  auto run = DesktopRun::start(/*window_manager=*/false, std::nullopt,
                               {{"PATH", bin.path().string() + ":" + (path ? path : "/usr/bin:/bin")}});
  ASSERT_NE(run, nullptr);
  ASSERT_FALSE(run->open_error()) << *run->open_error();
  WebDriver& d = run->driver();

  // Welcome opens by itself on a fresh root; "Let's go" stores that it was seen.
  ASSERT_TRUE(
      d.wait_for(std::string("return document.querySelector('") + kWelcome + " .welcome-foot') !== null",
                 true, std::chrono::seconds(90)))
      << d.execute("return document.body.innerText").dump() << run->stderr_text();
  ASSERT_TRUE(click_button(d, kWelcome, "Let's go"));
  EXPECT_TRUE(d.wait_for(std::string("return document.querySelector('") + kWelcome + "') === null", true));
  const json seen =
      poll([&] { return run->invoke("settings_get_all"); },
           [](const json& all) { return all.contains("ok") && all["ok"].contains("welcome.seen"); });
  EXPECT_EQ(seen["ok"]["welcome.seen"], true) << seen.dump();

  // Settings from its dock item, then Privacy & data: the recent log.
  d.execute("document.querySelector('.dock [data-dock-key=\"settings\"]').click(); return 1;");
  ASSERT_TRUE(d.wait_for(
      std::string("return document.querySelector('") + kSettings + " [data-section=\"privacy\"]') !== null",
      true, std::chrono::seconds(60)));
  d.execute(std::string("document.querySelector('") + kSettings +
            " .settings-nav [data-section=\"privacy\"]').click(); return 1;");
  EXPECT_TRUE(
      d.wait_for("const log = document.querySelector('[data-field=\"log\"]');"
                 "return log !== null && log.textContent.includes('QuibOS 0.1.0 starting');",
                 true))
      << d.execute("return document.querySelector('[data-field=\"log\"]')?.textContent").dump();

  // "Clear", then "Confirm clear": only the clearing's own record is left.
  ASSERT_TRUE(click_button(d, kSettings, "Clear"));
  ASSERT_TRUE(click_button(d, kSettings, "Confirm clear"));
  const json log = poll(
      [&] {
        return run->invoke("action_log", {{"limit", 50}});
      },
      [](const json& rows) {
        return rows.contains("ok") && !rows["ok"].empty() && rows["ok"][0]["action"] == "log.clear";
      });
  ASSERT_TRUE(log.contains("ok")) << log.dump();
  json actions = json::array();
  for (const json& row : log["ok"]) actions.push_back(row["action"]);
  EXPECT_EQ(log["ok"][0]["detail"], "Activity history cleared") << log.dump();
  EXPECT_EQ(std::count(actions.begin(), actions.end(), json("session.start")), 0) << log.dump();

  // Appearance › Interface size "125%" zooms the page.
  EXPECT_EQ(d.execute("return window.innerWidth"), 1440);
  d.execute(std::string("document.querySelector('") + kSettings +
            " .settings-nav [data-section=\"appearance\"]').click(); return 1;");
  ASSERT_TRUE(d.wait_for(std::string("return [...document.querySelectorAll('") + kSettings +
                             " [role=\"radio\"]')].some((b) => b.textContent === '125%')",
                         true));
  ASSERT_TRUE(click_button(d, kSettings, "125%"));
  EXPECT_TRUE(d.wait_for("return window.innerWidth", 1152)) << d.execute("return window.innerWidth").dump();
  const json scale =
      poll([&] { return run->invoke("settings_get_all"); },
           [](const json& all) { return all.contains("ok") && all["ok"].contains("appearance.scale"); });
  EXPECT_EQ(scale["ok"]["appearance.scale"], 1.25) << scale.dump();

  // Storage › "Open" hands the portable root to the host's opener.
  d.execute(std::string("document.querySelector('") + kSettings +
            " .settings-nav [data-section=\"storage\"]').click(); return 1;");
  ASSERT_TRUE(d.wait_for(
      std::string("return document.querySelector('") + kSettings + " .settings-drive') !== null", true));
  if (run->invoke("open_portable_folder", {{"sub", nullptr}}) ==
      json({{"error", "Command open_portable_folder not found"}})) {
    GTEST_SKIP() << "open_portable_folder is not in the registry yet";
  }
  std::filesystem::remove(opened);
  ASSERT_TRUE(click_button(d, kSettings, "Open"));
  std::string argv;
  for (int i = 0; i < 300 && argv.empty(); ++i) {
    std::ifstream in(opened);
    std::getline(in, argv);
    if (argv.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(argv, std::filesystem::canonical(run->root()).string());
}

}  // namespace
}  // namespace quib::test
