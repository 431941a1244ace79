// The desktop shell in the real window: the launcher through its keyboard
// shortcut, and a window moved by its title bar that keeps its place across
// a reload of the page.
#include <gtest/gtest.h>

#include "desktop_run.hpp"

namespace quib::test {
namespace {

using nlohmann::json;

constexpr const char* kControl = "\xEE\x80\x89";  // U+E009, the WebDriver Control key

json key_actions(std::initializer_list<std::pair<const char*, const char*>> steps) {
  json actions = json::array();
  for (const auto& [type, value] : steps) actions.push_back({{"type", type}, {"value", value}});
  return {{"actions", json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", actions}}})}};
}

void press_control_space(WebDriver& d) {
  d.call("POST", "/actions",
         key_actions({{"keyDown", kControl}, {"keyDown", " "}, {"keyUp", " "}, {"keyUp", kControl}}));
  d.call("DELETE", "/actions");
}

// Presses the primary button on the element's centre, moves by dx, dy in
// steps and releases it there.
void drag_element(WebDriver& d, const std::string& element, int dx, int dy) {
  json moves = json::array();
  moves.push_back(
      {{"type", "pointerMove"}, {"duration", 0}, {"origin", {{kElementKey, element}}}, {"x", 0}, {"y", 0}});
  moves.push_back({{"type", "pointerDown"}, {"button", 0}});
  for (int step = 1; step <= 4; ++step)
    moves.push_back(
        {{"type", "pointerMove"}, {"duration", 50}, {"origin", "pointer"}, {"x", dx / 4}, {"y", dy / 4}});
  moves.push_back({{"type", "pointerUp"}, {"button", 0}});
  json mouse = {
      {"type", "pointer"}, {"id", "mouse"}, {"parameters", {{"pointerType", "mouse"}}}, {"actions", moves}};
  d.call("POST", "/actions", {{"actions", json::array({mouse})}});
  d.call("DELETE", "/actions");
}

// The Files window's bounds as the page lays it out: x and y in the desktop
// area below the top bar.
constexpr const char* kFilesBounds =
    "const f = document.querySelector('.wf[data-window-key=\"files\"]');"
    "if (!f || f.getAnimations().length > 0) return null;"
    "const r = f.getBoundingClientRect();"
    "return {x: Math.round(r.left), y: Math.round(r.top) - 36, w: Math.round(r.width), h: "
    "Math.round(r.height)};";

class DesktopShell : public ::testing::Test {
 protected:
  void SetUp() override {
    QUIB_REQUIRE_E2E_TOOLS();
    run_ = DesktopRun::start(/*window_manager=*/false);
    ASSERT_NE(run_, nullptr) << "the X display or WebKitWebDriver did not start";
    ASSERT_FALSE(run_->open_error().has_value()) << *run_->open_error();
    ASSERT_TRUE(desktop_ready()) << run_->driver().execute("return document.body.innerText").dump()
                                 << run_->stderr_text();
  }

  bool desktop_ready() {
    return run_->driver().wait_for(
        "return document.querySelector('.dock [data-dock-key=\"files\"]') !== null", true,
        std::chrono::seconds(90));
  }

  // Opens Files from its dock item and waits for its window to settle.
  json open_files() {
    WebDriver& d = run_->driver();
    const std::string item = find_element(d, ".dock [data-dock-key=\"files\"]");
    EXPECT_FALSE(item.empty());
    d.call("POST", "/element/" + item + "/click");
    EXPECT_TRUE(
        d.wait_for("return document.querySelector('.wf[data-window-key=\"files\"]') !== null && "
                   "document.querySelector('.wf[data-window-key=\"files\"]').getAnimations().length === 0",
                   true, std::chrono::seconds(60)));
    return d.execute(kFilesBounds);
  }

  std::unique_ptr<DesktopRun> run_;
};

TEST_F(DesktopShell, CtrlSpaceShowsTheOwnItemsAndTheHostSectionsAnswer) {
  WebDriver& d = run_->driver();
  press_control_space(d);
  ASSERT_TRUE(d.wait_for("return document.querySelector('.launcher-field') === document.activeElement", true,
                         std::chrono::seconds(60)));
  // The host's catalogue answers: its applications, or the note that it
  // has none; the desktop's own items stay.
  ASSERT_TRUE(
      d.wait_for("const s = document.querySelector('[data-section=\"host\"]');"
                 "if (!s) return null;"
                 "const note = s.querySelector('.launcher-note');"
                 "return s.querySelector('.launcher-row') !== null ||"
                 "  (note !== null && note.textContent === 'No desktop applications found.');",
                 true, std::chrono::seconds(60)))
      << d.execute("return document.querySelector('.launcher')?.innerText").dump();
  EXPECT_EQ(d.execute("return [...document.querySelectorAll('.launcher-tile')].map((t) => t.textContent)"),
            json({"Claude", "Files", "Terminal", "Welcome", "Applications", "System", "USB Drive", "Activity",
                  "Settings"}));
  press_control_space(d);
  EXPECT_TRUE(
      d.wait_for("return document.querySelector('.launcher') === null", true, std::chrono::seconds(60)));
}

TEST_F(DesktopShell, AMovedWindowIsSavedAndReopensThereAfterAReload) {
  WebDriver& d = run_->driver();
  const json opened = open_files();
  ASSERT_TRUE(opened.is_object()) << opened.dump();

  const std::string title = find_element(d, ".wf[data-window-key=\"files\"] .wf-titlebar__title");
  ASSERT_FALSE(title.empty());
  drag_element(d, title, 120, 80);
  ASSERT_TRUE(d.wait_for("return document.querySelector('.wf.is-moving') === null", true));
  const json moved = d.execute(kFilesBounds);
  ASSERT_TRUE(moved.is_object()) << moved.dump();
  EXPECT_EQ(moved["x"], opened["x"].get<int>() + 120) << moved.dump() << opened.dump();
  EXPECT_EQ(moved["y"], opened["y"].get<int>() + 80) << moved.dump() << opened.dump();

  // The bounds reach the settings on the drive.
  json saved;
  for (int i = 0; i < 600; ++i) {
    const json all = run_->invoke("settings_get_all");
    if (all.contains("ok") && all["ok"].contains("window.files")) {
      saved = all["ok"]["window.files"];
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(saved, moved);

  d.call("POST", "/refresh");
  ASSERT_TRUE(desktop_ready());
  // Only Welcome, unseen on this fresh root, opens by itself again.
  EXPECT_EQ(d.execute("return [...document.querySelectorAll('.wf')].map((w) => w.dataset.windowKey)"),
            json({"welcome"}));
  EXPECT_EQ(open_files(), moved);
}

}  // namespace
}  // namespace quib::test
