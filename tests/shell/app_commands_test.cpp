// The application commands through the dispatcher on a real core session,
// with staged desktop entries whose programs record how they were started.
#include "commands/apps.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app_fixture.hpp"
#include "harness.hpp"
#include "scoped_env.hpp"
#include "session_harness.hpp"

namespace quibos {
namespace {

namespace fs = std::filesystem;

// The process ids apps_running lists, in its order.
std::vector<std::uint32_t> running_pids(quib::test::CommandHarness& harness) {
  // A refused call is recorded but does not end the helper, because ASSERT cannot be used in a
  // function that returns a value. The parse below then throws if the error text is not JSON.
  const auto running = harness.call("apps_running");
  EXPECT_TRUE(running.reply.ok) << running.reply.text;
  std::vector<std::uint32_t> out;
  for (const auto& app : nlohmann::json::parse(running.reply.text)) out.push_back(app["pid"]);
  return out;
}

TEST(AppLaunch, AStartedAppIsListedFirstUntilItEnds) {
  quib::test::AppFixture fixture;
  fixture.use_as_host();
  fixture.recorder("hold", true);
  fixture.recorder("rec");
  // The staged programs' directory comes first, so Exec=hold and Exec=rec, which name no
  // directory, resolve to the recorders. The system directories stay for whatever else has to be
  // found.
  quib::test::ScopedEnv path("PATH", fixture.bin().string() + ":/usr/bin:/bin");
  // Set in this process on purpose: the record's "unset" further down then shows that a start
  // removes the variable, not that it was missing all along.
  quib::test::ScopedEnv quibos_home("QUIBOS_HOME", "/somewhere/else");
  fixture.entry("org.example.Hold.desktop", "Name=Hold\nExec=hold\n");
  // %f is the desktop entry field code for a single file. The started program must get the chosen
  // path in its place.
  fixture.entry("org.example.Rec.desktop", "Name=Rec\nExec=rec --open %f\n");
  fixture.entry("org.example.Top.desktop", "Name=Top\nExec=rec\nTerminal=true\n");
  // An icon file holding only the PNG signature.
  quib::test::write_file(fixture.root() / "icon.png", "\x89PNG\r\n\x1a\n");
  fixture.entry("org.example.Icon.desktop",
                "Name=Icon\nExec=rec\nIcon=" + (fixture.root() / "icon.png").string() + "\n");
  quib::test::SessionRoot session;
  auto harness = quib::test::session_harness(session);
  ASSERT_TRUE(harness);
  // The session has its own entries by now, so the log is compared at the end with this snapshot
  // plus what the test adds.
  const std::vector<std::string> before = quib::test::logged_actions(session.root);

  const auto older =
      harness->call("files_open_with", R"({"path":")" + fixture.root().string() +
                                           R"(/a file.txt","appId":"org.example.Rec.desktop"})");
  EXPECT_EQ(older.reply, Reply::error("I/O error: No such file or directory (os error 2)"));
  quib::test::write_file(fixture.root() / "a file.txt", "x");
  const auto opened =
      harness->call("files_open_with", R"({"path":")" + fixture.root().string() +
                                           R"(/a file.txt","appId":"org.example.Rec.desktop"})");
  ASSERT_TRUE(opened.reply.ok) << opened.reply.text;
  const auto with_file = fixture.record("rec");
  ASSERT_TRUE(with_file);
  // The file name holds a space, so this also shows that the path arrives as one argument and is
  // not split.
  EXPECT_EQ(with_file->args, (std::vector<std::string>{"--open", (fixture.root() / "a file.txt").string()}));

  const auto launched = harness->call("app_launch", R"({"id":"org.example.Hold.desktop"})");
  ASSERT_TRUE(launched.reply.ok) << launched.reply.text;
  // The reply of app_launch is the bare process id as text, which is also valid JSON.
  const auto pid = static_cast<std::uint32_t>(std::stoul(launched.reply.text));
  const auto record = fixture.record("hold");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->pid, pid);
  // A process group id equal to the process id means the app leads its own group, apart from the
  // one that started it.
  EXPECT_EQ(record->pgid, pid);
  EXPECT_EQ(record->streams, "null null null");
  EXPECT_EQ(record->quibos_home, "unset");
  EXPECT_EQ(record->cwd, fixture.home().string());
  const std::vector<std::uint32_t> running = running_pids(*harness);
  ASSERT_FALSE(running.empty());
  // The app started last must come first, ahead of anything else that is still listed.
  EXPECT_EQ(running.front(), pid);

  fixture.release("hold");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::vector<std::uint32_t> now = running_pids(*harness);
  // The end of the program reaches the list with some delay, so it is polled every 20 ms for at
  // most 20 seconds. The loop stops either way, and the check after it decides.
  while (std::find(now.begin(), now.end(), pid) != now.end() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    now = running_pids(*harness);
  }
  EXPECT_EQ(std::find(now.begin(), now.end(), pid), now.end());

  struct Case {
    std::string name;
    std::string args;
    Reply expected;
  };
  // An entry without an Icon key gives a successful null, while an unknown id is an error. The
  // eight signature bytes 89 50 4E 47 0D 0A 1A 0A encode to twelve base64 characters, the last one
  // padding. An unknown file extension is a successful answer with nothing in it.
  const Case cases[] = {
      {"app_launch", R"({"id":"nope.desktop"})", Reply::error("Not found: application nope.desktop")},
      {"app_icon", R"({"id":"nope.desktop"})", Reply::error("Not found: application nope.desktop")},
      {"app_icon", R"({"id":"org.example.Hold.desktop"})", Reply::value("null")},
      {"app_icon", R"({"id":"org.example.Icon.desktop"})",
       Reply::value(R"("data:image/png;base64,iVBORw0KGgo=")")},
      {"files_open_with",
       R"({"path":")" + (fixture.root() / "a file.txt").string() + R"(","appId":"nope.desktop"})",
       Reply::error("Not found: application nope.desktop")},
      {"files_apps_for", R"({"path":")" + (fixture.root() / "x.unknownext").string() + R"("})",
       Reply::value(R"({"mime":null,"appIds":[],"defaultApp":null})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args);
    EXPECT_EQ(harness->call(c.name, c.args).reply, c.expected);
  }
  // The session has to end before the log is read, or its session.end entry would be missing from
  // the comparison.
  harness->end_session();
  // Only the two starts are in the activity log, then the session's end.
  std::vector<std::string> after = before;
  // The newest action comes first in the log, so the additions go in front and in reverse order of
  // time.
  after.insert(after.begin(), {"session.end", "app.launch", "app.launch"});
  EXPECT_EQ(quib::test::logged_actions(session.root), after);
}

}  // namespace
}  // namespace quibos
