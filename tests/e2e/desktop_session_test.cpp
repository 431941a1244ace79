// The session's start and end in the real window: the notice after a
// session that was killed, the failure screen while another session holds
// the drive, the drive-lost overlay while the portable folder cannot be
// read, and the shutdown from the power menu.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include "desktop_run.hpp"

namespace quib::test {
namespace {

using nlohmann::json;

int action_rows(const std::filesystem::path& root, const std::string& action) {
  sqlite3* db = nullptr;
  int count = -1;
  const std::string path = (root / "database" / "quibos.db").string();
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM action_log WHERE action = ?1", -1, &statement,
                           nullptr) == SQLITE_OK &&
        sqlite3_bind_text(statement, 1, action.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      count = sqlite3_column_int(statement, 0);
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return count;
}

// Clicks, from the page, the first element matching `css` whose text is
// `text` (any text when empty): the start's notices may lie over the top
// right of the page, where the power menu opens. The click comes after the
// reply, which a click that ends the program would never send.
bool click_from_page(WebDriver& d, const std::string& css, const std::string& text = {}) {
  return d.execute(
             "const [css, text] = arguments;"
             "const e = [...document.querySelectorAll(css)].find((e) => !text || e.textContent.trim() === "
             "text);"
             "if (e) setTimeout(() => e.click(), 0); return e !== undefined;",
             {css, text}) == true;
}

bool desktop_ready(WebDriver& d) {
  return d.wait_for(
      "return document.querySelector('.desktop .dock') !== null && "
      "document.querySelector('.boot-screen') === null",
      true, std::chrono::seconds(90));
}

constexpr const char* kFailureText =
    "return document.querySelector('.boot-failure') === null ? null : "
    "document.querySelector('.boot-failure__title').textContent + ' / ' + "
    "document.querySelector('.boot-failure__error').textContent";

TEST(DesktopSession, AKilledSessionIsReportedASecondOneRefusedAndTheDriveWatched) {
  QUIB_REQUIRE_E2E_TOOLS();
  TempDir drive("quib-session-e2e");
  const std::filesystem::path root = drive.path() / "QuibOS";

  // A session that ends by being killed leaves its lock file behind.
  {
    auto first = DesktopRun::start(/*window_manager=*/false, root.string());
    ASSERT_NE(first, nullptr);
    ASSERT_FALSE(first->open_error()) << *first->open_error();
    ASSERT_TRUE(desktop_ready(first->driver())) << first->stderr_text();
    ASSERT_TRUE(first->pid());
    ASSERT_EQ(::kill(*first->pid(), SIGKILL), 0);
    ASSERT_EQ(first->exit_status(std::chrono::seconds(20)), 128 + SIGKILL);
  }

  auto run = DesktopRun::start(/*window_manager=*/false, root.string());
  ASSERT_NE(run, nullptr);
  ASSERT_FALSE(run->open_error()) << *run->open_error();
  WebDriver& d = run->driver();
  ASSERT_TRUE(desktop_ready(d)) << run->stderr_text();
  json recovered;
  for (int i = 0; i < 300 && recovered.is_null(); ++i) {
    const json list = run->invoke("notifications_list", {{"limit", 100}});
    for (const json& n : list.value("ok", json::array()))
      if (n["title"] == "Recovered from an unexpected shutdown") recovered = n;
    if (recovered.is_null()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(recovered.is_null()) << run->invoke("notifications_list", {{"limit", 100}}).dump();
  EXPECT_EQ(recovered["body"],
            "The last session didn't close cleanly (the drive may have been removed). Database check: ok.");
  EXPECT_EQ(recovered["level"], "warning");

  // Another start on the same drive meets this session's lock: the failure
  // screen, and the same after "Try again"; "Quit" ends that program.
  {
    auto second = DesktopRun::start(/*window_manager=*/false, root.string());
    ASSERT_NE(second, nullptr);
    ASSERT_FALSE(second->open_error()) << *second->open_error();
    WebDriver& other = second->driver();
    const json refused = [&] {
      for (int i = 0; i < 600; ++i) {
        const json text = other.execute(kFailureText);
        if (text.is_string()) return text;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      return json();
    }();
    ASSERT_TRUE(refused.is_string()) << other.execute("return document.body.innerText").dump();
    const json boot = second->invoke("boot_status");
    EXPECT_EQ(refused, "QuibOS couldn't start / " + boot["ok"]["error"].get<std::string>()) << boot.dump();
    // The screen of the first attempt is marked; the next one is drawn anew.
    other.execute("document.querySelector('.boot-failure').dataset.attempt = '1'; return 1;");
    ASSERT_TRUE(click_from_page(other, ".boot-failure button", "Try again"));
    EXPECT_TRUE(
        other.wait_for("const e = document.querySelector('.boot-failure');"
                       "return e !== null && e.dataset.attempt === undefined;",
                       true));
    EXPECT_EQ(other.execute(kFailureText), refused);
    // The program may end before the script's reply comes back.
    click_from_page(other, ".boot-failure button", "Quit");
    EXPECT_EQ(second->exit_status(std::chrono::seconds(20)), 0);
    EXPECT_EQ(second->calls().back(), "exit_app");
  }

  // The portable folder's marker goes away: after two failed checks the
  // overlay says why; back in place, the drive returns with a sound database.
  const std::filesystem::path marker = root / ".quibos";
  std::filesystem::rename(marker, drive.path() / "marker.away");
  EXPECT_TRUE(
      d.wait_for("const e = document.querySelector('.drive-lost__reason');"
                 "return e === null ? null : e.textContent;",
                 "The QuibOS folder can't be read anymore.", std::chrono::seconds(20)))
      << d.execute("return document.body.innerText").dump();
  EXPECT_EQ(d.execute("return document.querySelector('.drive-lost__title').textContent"),
            "Your QuibOS drive was disconnected");
  std::filesystem::rename(drive.path() / "marker.away", marker);
  EXPECT_TRUE(
      d.wait_for("return document.querySelector('.drive-lost') === null && "
                 "[...document.querySelectorAll('.toast .note-card__title')].map((e) => e.textContent)"
                 ".includes('Your drive is back')",
                 true, std::chrono::seconds(20)))
      << d.execute("return document.body.innerText").dump();

  // The power menu's shutdown, confirmed: the goodbye screen, one session end, exit 0.
  ASSERT_TRUE(click_from_page(d, ".topbar button[aria-label='Shut down']"));
  ASSERT_TRUE(d.wait_for("return document.querySelector('.power-menu') !== null", true));
  ASSERT_TRUE(click_from_page(d, ".power-entry",
                              "Shut down QuibOSSave everything and close. The drive stays mounted."));
  ASSERT_TRUE(d.wait_for("return document.querySelector('.q-modal') !== null", true))
      << d.execute("return document.body.innerHTML").dump();
  ASSERT_TRUE(click_from_page(d, ".q-modal button", "Shut down"));
  EXPECT_TRUE(
      d.wait_for("const h = document.querySelector('.goodbye-heading');"
                 "return h === null ? null : h.textContent;",
                 "QuibOS has shut down."))
      << d.execute("return document.body.innerText").dump();
  EXPECT_EQ(run->exit_status(std::chrono::seconds(20)), 0) << run->stderr_text();
  EXPECT_EQ(action_rows(root, "session.end"), 1);
  EXPECT_EQ(action_rows(root, "drive.reconnected"), 1);
}

}  // namespace
}  // namespace quib::test
