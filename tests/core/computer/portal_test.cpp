/*
 * Runs the agent's portal connection against a fake portal on a private bus, in an environment
 * that reads as GNOME on Wayland. connect() offers the token saved in the test database and stores
 * a new one through a callback; the tests then compare the calls the fake recorded, the stored
 * token and whether the connection was reused. A test that wants a portal has to create it before
 * connecting, and store a token first if one is to be offered. The last test drives the same path
 * from a separate quib-cmd process.
 */
#include "computer/portal.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "computer/connection.hpp"
#include "computer/mod.hpp"
#include "db_fixture.hpp"
#include "fake_portal.hpp"
#include "process.hpp"
#include "scoped_env.hpp"
#include "session_bus.hpp"
#include "store/settings.hpp"
#include "temp_dir.hpp"

namespace quib::test {
namespace {

using nlohmann::json;
using Calls = std::vector<std::string>;

// Compared for order as well as content. The restore_token part appears because the test stores
// "saved-token" first. Another test derives its shorter list from this one by index, so adding or
// moving an entry here affects that edit too.
const Calls kSessionCalls = {
    "Registry.Register io.quibos.desktop",
    "RemoteDesktop.CreateSession",
    "RemoteDesktop.SelectDevices persist_mode=uint32 2 restore_token='saved-token' types=uint32 3",
    "ScreenCast.SelectSources types=uint32 1",
    "RemoteDesktop.Start",
};

// A GNOME Wayland session on a private bus; the portal is the fake one.
class PortalSession : public DbFixture {
 protected:
  // gtest does not run a test's body after a skip in SetUp, so the tests need no check of their
  // own for a missing bus.
  void SetUp() override {
    DbFixture::SetUp();
    if (!bus_.problem().empty()) GTEST_SKIP() << "needs dbus-daemon: " << bus_.problem();
  }

  // A fake that did not come up is reported here, so that it isn't mistaken for a failure of the
  // agent. The caller owns the fake and has to keep it for as long as the portal is needed.
  std::unique_ptr<FakePortal> portal(FakePortal::Script script = {}) {
    auto fake = std::make_unique<FakePortal>(bus_.address(), std::move(script));
    EXPECT_EQ(fake->problem(), "");
    return fake;
  }

  // The token is read afresh on each call, so one saved by an earlier connection is what the next
  // one offers.
  Result<ComputerAgent::Desktop> connect() {
    return agent.desktop(saved_portal_token(*db),
                         [this](const std::optional<std::string>& token) { save_portal_token(*db, token); });
  }

  // A setting that was never written reads as the text "absent", which keeps it apart from a
  // stored JSON null.
  json token() {
    Result<std::optional<json>> value = get_setting(*db, "computer.portalToken");
    EXPECT_TRUE(value);
    return value && *value ? **value : json("absent");
  }

  void set_token(const json& value) { ASSERT_TRUE(set_setting(*db, "computer.portalToken", value)); }

  SessionBus bus_{SessionBus::Secrets::None};
  ScopedEnv type_{"XDG_SESSION_TYPE", "wayland"};
  ScopedEnv desktop_{"XDG_CURRENT_DESKTOP", "GNOME"};
  // Unset so that the machine running the tests doesn't show through; the session type alone makes
  // this a Wayland session.
  ScopedEnv wayland_{"WAYLAND_DISPLAY", std::nullopt};
  ComputerAgent agent;
};

TEST_F(PortalSession, OpensWithThePortalsCallsInOrderAndIsKeptForTheNextTask) {
  auto fake = portal();
  set_token("saved-token");
  const Result<ComputerAgent::Desktop> first = connect();
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_FALSE(first->reused);
  EXPECT_EQ(fake->calls(), kSessionCalls);
  // The token that came back from the start has replaced the one that was offered.
  EXPECT_EQ(token(), "token-1");

  // The namespace is needed: inside this test the plain name PortalSession means the fixture.
  quib::PortalSession* session = first->connection->portal();
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(backend_capabilities(*first->connection), (BackendCapabilities{true, true, false, false, true}));
  const std::vector<StreamRect> streams = {{0, 0, 1920, 1080, 44}, {0, 0, 800, 600, 45}};
  EXPECT_EQ(session->streams(), streams);
  EXPECT_FALSE(portal_last_pointer(*session));

  const Result<ComputerAgent::Desktop> second = connect();
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->reused);
  // Reuse means the very same connection object, and no second session asked of the portal.
  EXPECT_EQ(second->connection, first->connection);
  EXPECT_EQ(fake->count("RemoteDesktop.CreateSession"), 1);
}

TEST_F(PortalSession, AFailedStartKeepsTheTokenAndNothingElse) {
  struct Case {
    std::uint32_t response;
    CoreError error;
  };
  const Case cases[] = {
      {1, CoreError::plain("Screen control was declined in the system dialog.")},
      {2, CoreError::unavailable("desktop portal: Start failed (response 2)")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.response);
    // Each round gets a new fake whose counts start at zero, while the agent and the database
    // carry over from the round before.
    auto fake = portal({.start_response = c.response});
    set_token("saved-token");
    const Result<ComputerAgent::Desktop> refused = connect();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.error);
    EXPECT_EQ(refused.error().kind(), c.error.kind());
    EXPECT_EQ(token(), "saved-token");
    // Nothing was kept: the next task asks again, and the abandoned
    // session was closed.
    ASSERT_FALSE(connect());
    // Both connects of this round, the refused one above and the one just made, created a session
    // and closed it again.
    EXPECT_EQ(fake->count("RemoteDesktop.CreateSession"), 2);
    EXPECT_EQ(fake->count("Session.Close"), 2);
  }
}

TEST_F(PortalSession, AResponseFromAnotherPeerIsIgnored) {
  auto fake = portal({.devices = 2, .restore_token = "real", .forge_start = true});
  const Result<ComputerAgent::Desktop> opened = connect();
  ASSERT_TRUE(opened) << opened.error().display();
  // The forged response competes with the portal's own. Finding "real" in the store shows that the
  // portal's was the one taken.
  EXPECT_EQ(token(), "real");
  // The session asked for types 3 but the script grants devices = 2, and the second flag turns
  // false: capabilities follow the grant, not the request.
  EXPECT_EQ(backend_capabilities(*opened->connection),
            (BackendCapabilities{true, false, false, false, true}));
}

TEST_F(PortalSession, WithoutATokenOrARegistryTheSessionStillOpens) {
  auto fake = portal({.restore_token = std::nullopt, .registry = false});
  // A stored null counts as having no token, so SelectDevices must go out without a restore_token.
  set_token(nullptr);
  const Result<ComputerAgent::Desktop> opened = connect();
  ASSERT_TRUE(opened) << opened.error().display();
  Calls expected = kSessionCalls;
  // With no registry there is no Register call to record. Erasing it moves the others down by one,
  // so SelectDevices is now at index 1.
  expected.erase(expected.begin());
  expected[1] = "RemoteDesktop.SelectDevices persist_mode=uint32 2 types=uint32 3";
  EXPECT_EQ(fake->calls(), expected);
  // No new token: the stored value stays as it was.
  EXPECT_EQ(token(), nullptr);
}

TEST_F(PortalSession, AfterTheDesktopClosesTheSessionTheNextTaskOpensANewOne) {
  auto fake = portal();
  ASSERT_TRUE(connect());
  fake->close_session_from_desktop();
  Result<ComputerAgent::Desktop> again = connect();
  // News of the closing reaches the agent asynchronously, so a connect right after it may still
  // get the kept connection. It is tried up to 100 more times, 20 ms apart, about 2 s in all; an
  // error ends the loop and fails the assertion after it.
  for (int i = 0; i < 100 && again && again->reused; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    again = connect();
  }
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_FALSE(again->reused);
  // Reused connections create no session, so the count is 2 however many tries were needed.
  EXPECT_EQ(fake->count("RemoteDesktop.CreateSession"), 2);
}

TEST_F(PortalSession, ReleasingClosesTheKeptSessionOnce) {
  auto fake = portal();
  ASSERT_TRUE(connect());
  release_screen_control(agent);
  // By now nothing is kept, so the second release must not send another Close.
  release_screen_control(agent);
  EXPECT_EQ(fake->count("Session.Close"), 1);
  // Released: the next task connects again.
  const Result<ComputerAgent::Desktop> again = connect();
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->reused);
}

TEST_F(PortalSession, NoPortalOnTheBusIsUnavailable) {
  // No fake was created, so nobody on this private bus owns the portal's name.
  const Result<ComputerAgent::Desktop> refused = connect();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CoreError::Kind::Unavailable);
  EXPECT_TRUE(refused.error().display().starts_with("Not available on this system: desktop portal: "))
      << refused.error().display();
}

// The commands and the test seam of quib-cmd over one kept session.
TEST_F(PortalSession, ReleaseAndForgetThroughTheCommands) {
  auto fake = portal({.restore_token = "fresh"});
  TempDir root;
  ProcessOptions options;
  // The child keeps its data under this directory, not in the fixture's database. Both runs share
  // it, so the second can check what the first stored.
  options.env["QUIBOS_HOME"] = root.path().string();
  std::vector<json> replies;
  // The commands of one line run while the next starts: the checks come in
  // a run of their own.
  for (const char* input :
       {"@connect\n@connect\ncomputer_release\ncomputer_release\ncomputer_forget_approval\n",
        "settings_get_all\naction_log {\"limit\":5}\n"}) {
    options.input = input;
    const ProcessResult run = run_process({std::string(QUIB_BUILD_DIR) + "/quib-cmd"}, options);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) replies.push_back(json::parse(line));
  }
  // Five commands in the first run and two in the second, with one JSON line each; the indices
  // below depend on that.
  ASSERT_EQ(replies.size(), 7u);
  const json capabilities = {{"pointer", true},
                             {"keyboard", true},
                             {"windows", false},
                             {"pointerPosition", false},
                             {"pressHold", true}};
  EXPECT_EQ(replies[0]["ok"], (json{{"backend", "portal"},
                                    {"label", "Wayland portal"},
                                    {"capabilities", capabilities},
                                    {"reused", false}}));
  EXPECT_EQ(replies[1]["ok"]["reused"], true);
  for (int i = 2; i < 5; ++i) EXPECT_EQ(replies[i], (json{{"ok", nullptr}})) << i;
  EXPECT_EQ(fake->count("Session.Close"), 1);
  EXPECT_EQ(fake->count("RemoteDesktop.CreateSession"), 1);
  // A missing key also reads as null through the non-const operator[], so this holds whether the
  // token was nulled or removed; a leftover "fresh" fails it.
  EXPECT_EQ(replies[5]["ok"]["computer.portalToken"], nullptr) << replies[5];
  // If no entry matches, this stays null, and the comparisons below fail instead of throwing.
  json entry;
  for (const json& e : replies[6]["ok"])
    if (e["action"] == "computer.forget") entry = e;
  EXPECT_EQ(entry["actor"], "user");
  EXPECT_EQ(entry["action"], "computer.forget");
  EXPECT_EQ(entry["detail"], "Screen-control approval forgotten");
  EXPECT_EQ(entry["outcome"], "ok");
}

}  // namespace
}  // namespace quib::test
