// Themes in the real window: a new theme from Midnight with another
// background is saved to the drive in its pretty form, becomes current and
// colours the page; its export lands in My files' Themes folder and the
// Files window opens there; deleting it moves the desktop back to Midnight.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "desktop_run.hpp"
#include "themes/theme.hpp"

namespace quib::test {
namespace {

using nlohmann::json;

constexpr const char* kSettings = ".wf[data-window-key=\"settings\"]";

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Clicks the button inside Settings whose accessible name or text is `name`.
bool click_settings_button(WebDriver& d, const std::string& name) {
  return d.execute(
             "const [scope, name] = arguments;"
             "const b = [...document.querySelectorAll(scope + ' button')].find("
             "  (e) => e.getAttribute('aria-label') === name || e.textContent === name);"
             "if (!b) return false; b.click(); return true;",
             {kSettings, name}) == json(true);
}

// The stored value of a setting, polled until it equals `expected` (about 30 s).
json setting_becomes(DesktopRun& run, const std::string& key, const json& expected) {
  json value;
  for (int i = 0; i < 300; ++i) {
    const json all = run.invoke("settings_get_all");
    value = all.contains("ok") ? all["ok"].value(key, json()) : all;
    if (value == expected) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return value;
}

bool appears(const std::filesystem::path& path) {
  for (int i = 0; i < 300; ++i) {
    if (std::filesystem::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

TEST(AppearanceThemes, ANewThemeIsSavedExportedAndDeleted) {
  QUIB_REQUIRE_E2E_TOOLS();
  auto run = DesktopRun::start(/*window_manager=*/false);
  ASSERT_NE(run, nullptr);
  ASSERT_FALSE(run->open_error()) << *run->open_error();
  WebDriver& d = run->driver();

  ASSERT_TRUE(d.wait_for("return document.querySelector('.dock [data-dock-key=\"settings\"]') !== null", true,
                         std::chrono::seconds(90)))
      << run->stderr_text();
  d.execute("document.querySelector('.dock [data-dock-key=\"settings\"]').click(); return 1;");
  ASSERT_TRUE(d.wait_for(std::string("return document.querySelector('") + kSettings +
                             " .settings-nav [data-section=\"appearance\"]') !== null",
                         true, std::chrono::seconds(60)));
  d.execute(std::string("document.querySelector('") + kSettings +
            " .settings-nav [data-section=\"appearance\"]').click(); return 1;");
  ASSERT_TRUE(d.wait_for(std::string("return document.querySelector('") + kSettings +
                             " .appearance-card[data-theme-id=\"midnight\"]') !== null",
                         true));

  // New theme on Midnight, another background, Save.
  ASSERT_TRUE(click_settings_button(d, "New theme"));
  ASSERT_TRUE(d.wait_for(std::string("return document.querySelector('") + kSettings +
                             " input[aria-label=\"Background\"]') !== null",
                         true));
  d.execute(std::string("const box = document.querySelector('") + kSettings +
            " input[aria-label=\"Background\"]');"
            "box.value = '#101018'; box.dispatchEvent(new Event('input', {bubbles: true})); return 1;");
  ASSERT_TRUE(d.wait_for(std::string("const b = [...document.querySelectorAll('") + kSettings +
                             " button')].find((e) => e.textContent === 'Save theme');"
                             "return b !== undefined && !b.disabled;",
                         true));
  ASSERT_TRUE(click_settings_button(d, "Save theme"));

  const std::filesystem::path saved = run->root() / "themes" / "midnight-mine.json";
  ASSERT_TRUE(appears(saved));
  Theme expected{
      1,    "midnight-mine", "Midnight (mine)", "dark", "#101018", "#e4e2ee", "#8b5cf6", 0.62, 28, "aurora",
      false};
  EXPECT_EQ(file_text(saved), theme_pretty_text(expected));
  EXPECT_EQ(setting_becomes(*run, "appearance.theme", "midnight-mine"), "midnight-mine");
  EXPECT_TRUE(d.wait_for(
      "return getComputedStyle(document.documentElement).getPropertyValue('--c-bg').trim()", "16 16 24"))
      << d.execute("return getComputedStyle(document.documentElement).getPropertyValue('--c-bg')").dump();

  // Export: the file in My files' Themes.
  ASSERT_TRUE(d.wait_for(std::string("return document.querySelector('") + kSettings +
                             " .appearance-card[data-theme-id=\"midnight-mine\"]') !== null",
                         true));
  ASSERT_TRUE(click_settings_button(d, "Export Midnight (mine)"));
  const std::filesystem::path exported = run->root() / "files" / "Themes" / "midnight-mine.quibtheme";
  ASSERT_TRUE(appears(exported));
  expected.builtin = false;
  EXPECT_EQ(file_text(exported), theme_pretty_text(expected));
  // Files opens on the Themes folder, listing the export.
  EXPECT_TRUE(
      d.wait_for("const app = document.querySelector('.wf[data-window-key=\"files\"] "
                 ".files-app:not([data-loading])'); return app ? app.dataset.folder : null",
                 exported.parent_path().string()))
      << run->stderr_text();
  EXPECT_TRUE(
      d.wait_for("return [...document.querySelectorAll('.wf[data-window-key=\"files\"] .files-row')]"
                 ".some((row) => row.textContent.includes('midnight-mine.quibtheme'))",
                 true));

  // Delete asks once more, then Midnight is current again.
  ASSERT_TRUE(click_settings_button(d, "Delete Midnight (mine)"));
  ASSERT_TRUE(d.wait_for(std::string("return [...document.querySelectorAll('") + kSettings +
                             " button')].some((e) => e.textContent === 'Delete?')",
                         true));
  ASSERT_TRUE(click_settings_button(d, "Delete?"));
  EXPECT_EQ(setting_becomes(*run, "appearance.theme", "midnight"), "midnight");
  EXPECT_FALSE(std::filesystem::exists(saved));
}

}  // namespace
}  // namespace quib::test
