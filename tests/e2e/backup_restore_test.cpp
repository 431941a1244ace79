// Backup & restore in the real window, on a fresh root: 45 s after the start
// the automatic backup is made and its notice stored; "Back up now" adds a
// manual backup; restoring it answers "Restore complete", and "Reload QuibOS
// now" shows the setting as it was when the backup was made.
#include <gtest/gtest.h>

#include <algorithm>

#include "desktop_run.hpp"

namespace quib::test {
namespace {

using nlohmann::json;

constexpr const char* kSettings = ".wf[data-window-key=\"settings\"]";

// Polls `read` until `done` holds for its value, at most about `seconds`.
json poll(const std::function<json()>& read, const std::function<bool(const json&)>& done, int seconds = 30) {
  json value;
  for (int i = 0; i < seconds * 10; ++i) {
    value = read();
    if (done(value)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return value;
}

// Clicks the first button inside `scope` whose text is `text`.
bool click_button(WebDriver& d, const std::string& scope, const std::string& text) {
  return d.execute(
             "const [scope, text] = arguments;"
             "const b = [...document.querySelectorAll(scope + ' button')].find((e) => e.textContent === "
             "text);"
             "if (!b || b.disabled) return false; b.click(); return true;",
             {scope, text}) == json(true);
}

// Opens Settings at Backup & restore: from the dock unless a Settings window
// is already there (a reloaded desktop may bring it back a moment after its
// dock is drawn, and a click on the dock item of a focused window would
// minimise it instead).
void open_backup_section(WebDriver& d) {
  const std::string nav =
      std::string("document.querySelector('") + kSettings + " .settings-nav [data-section=\"backup\"]')";
  bool shown = false;
  for (int i = 0; i < 60 && !shown; ++i) {
    shown = d.execute(std::string("const nav = ") + nav +
                      ";"
                      "if (nav) return true;"
                      "if (!document.querySelector('" +
                      kSettings +
                      "')) document.querySelector('.dock [data-dock-key=\"settings\"]')?.click();"
                      "return false;") == json(true);
    if (!shown) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  ASSERT_TRUE(shown)
      << d.execute("return [...document.querySelectorAll('.wf')].map((w) => w.dataset.windowKey)").dump();
  d.execute(nav + ".click(); return 1;");
  ASSERT_TRUE(d.wait_for(std::string("return document.querySelector('") + kSettings +
                             " .settings-content[data-section=\"backup\"] .settings-backup__new') !== null",
                         true));
}

// The kind badges of the listed backups, in order.
json badges(WebDriver& d) {
  return d.execute(std::string("return [...document.querySelectorAll('") + kSettings +
                   " .settings-backup__card')].map((c) => c.querySelector('.q-badge')?.textContent ?? '')");
}

TEST(BackupRestoreWindow, BacksUpRestoresAndReloadsToTheBackedUpSetting) {
  QUIB_REQUIRE_E2E_TOOLS();
  auto run = DesktopRun::start(/*window_manager=*/false);
  ASSERT_NE(run, nullptr);
  ASSERT_FALSE(run->open_error()) << *run->open_error();
  WebDriver& d = run->driver();
  ASSERT_TRUE(d.wait_for("return document.querySelector('.dock [data-dock-key=\"settings\"]') !== null", true,
                         std::chrono::seconds(90)))
      << run->stderr_text();

  // 45 s after the start an automatic backup is due on a fresh root.
  const json notices = poll(
      [&] {
        return run->invoke("notifications_list", {{"limit", 50}});
      },
      [](const json& list) {
        if (!list.contains("ok")) return false;
        for (const json& row : list["ok"])
          if (row.value("title", "") == "Automatic backup saved") return true;
        return false;
      },
      120);
  ASSERT_TRUE(notices.contains("ok")) << notices.dump();
  bool saved = false;
  for (const json& row : notices["ok"]) saved = saved || row.value("title", "") == "Automatic backup saved";
  EXPECT_TRUE(saved) << notices.dump();

  ASSERT_EQ(run->invoke("settings_set", {{"key", "backup.keep"}, {"value", 5}}), json({{"ok", nullptr}}));
  open_backup_section(d);
  ASSERT_TRUE(d.wait_for(
      std::string("return document.querySelectorAll('") + kSettings + " .settings-backup__card').length", 1))
      << badges(d).dump();
  ASSERT_TRUE(click_button(d, kSettings, "Back up now"));
  ASSERT_TRUE(d.wait_for(
      std::string("return document.querySelectorAll('") + kSettings + " .settings-backup__card').length", 2,
      std::chrono::seconds(60)))
      << badges(d).dump();
  // Made in the same second as the automatic one, it may list second.
  json kinds = badges(d);
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds, json({"automatic", "manual"}));

  // Changed after the backup, then restored.
  ASSERT_EQ(run->invoke("settings_set", {{"key", "backup.keep"}, {"value", 10}}), json({{"ok", nullptr}}));
  ASSERT_EQ(
      d.execute(std::string("const card = [...document.querySelectorAll('") + kSettings +
                " .settings-backup__card')].find((c) => c.querySelector('.q-badge')?.textContent === "
                "'manual');"
                "card.querySelector('button').click(); return card.querySelector('button').textContent;"),
      "Restore");
  ASSERT_TRUE(d.wait_for("return document.querySelector('.q-modal') !== null", true));
  ASSERT_TRUE(click_button(d, ".q-modal", "Restore"));
  ASSERT_TRUE(d.wait_for(std::string("return document.querySelector('") + kSettings +
                             " [data-field=\"restore-done\"]') !== null",
                         true, std::chrono::seconds(60)))
      << d.execute("return document.querySelector('.q-modal')?.innerText").dump() << run->stderr_text();
  EXPECT_EQ(d.execute(std::string("return document.querySelector('") + kSettings +
                      " .q-notice--good .q-notice__title')?.textContent"),
            "Restore complete");

  // The old page is marked, so the waits below see the reloaded one.
  d.execute("window.__beforeReload = true; return 1;");
  ASSERT_TRUE(click_button(d, kSettings, "Reload QuibOS now"));
  ASSERT_TRUE(
      d.wait_for("return window.__beforeReload === undefined && "
                 "document.querySelector('.dock [data-dock-key=\"settings\"]') !== null",
                 true, std::chrono::seconds(60)));
  open_backup_section(d);
  EXPECT_TRUE(d.wait_for(std::string("return [...document.querySelectorAll('") + kSettings +
                             " [role=\"radio\"][aria-checked=\"true\"]')].map((b) => b.textContent)",
                         json({"Weekly", "5"})))
      << d.execute(std::string("return [...document.querySelectorAll('") + kSettings +
                   " [role=\"radio\"][aria-checked=\"true\"]')].map((b) => b.textContent)")
             .dump();
  EXPECT_EQ(run->invoke("settings_get_all")["ok"]["backup.keep"], 5);
}

}  // namespace
}  // namespace quib::test
