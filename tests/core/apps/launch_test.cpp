// The bookkeeping of application starts: the activity log, the running list
// and its reapers, and the name matching behind Claude's open_application.
#include "apps/launch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app_fixture.hpp"
#include "db_fixture.hpp"
#include "scoped_env.hpp"
#include "store/activity.hpp"

namespace quib {
namespace {

// Starts real programs staged by AppFixture and checks the traces they leave in the activity log
// and the running list. AppLaunch gives the tests a database, logged() to read the log back as
// plain lines, and leaves() to poll the running list, because an exit is noticed some time after
// it happens. The PATH has to lead to the staged programs before a launch, and a held program has
// to be released before leaves() can succeed. The last test fills the running list by hand to
// check its order alone.
AppInfo app(std::string id, std::string name, std::string exec) {
  AppInfo out;
  out.id = std::move(id);
  out.name = std::move(name);
  out.exec = std::move(exec);
  return out;
}

class AppLaunch : public test::DbFixture {
 protected:
  // The activity log's entries as "actor action detail outcome", newest first.
  std::vector<std::string> logged() {
    std::vector<std::string> out;
    const auto entries = action_log(*db, 100);
    // An unreadable log becomes a single line with the error's text, so the comparison in the test
    // fails and shows why.
    if (!entries) return {entries.error().display()};
    for (const ActionLogEntry& entry : *entries)
      out.push_back(entry.actor + " " + entry.action + " " + entry.detail + " " + entry.outcome);
    return out;
  }

  // Waits until the program is no longer among the running ones.
  static bool leaves(const AppsService& apps, std::uint32_t pid) {
    // The 20 seconds are an upper bound for a slow machine; the wait ends at the first round in
    // which the pid is gone. At the deadline it returns false, so a stuck program fails the test
    // instead of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      const auto running = apps.running();
      if (std::none_of(running.begin(), running.end(), [&](const RunningApp& a) { return a.pid == pid; }))
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

TEST_F(AppLaunch, ClaudesNameStartsTheApplicationOfTheFirstPassThatFindsOne) {
  test::AppFixture fixture;
  fixture.recorder("rec");
  test::ScopedEnv search_path("PATH", fixture.bin().string());
  // In catalogue order (sorted by name).
  AppInfo browser = app("web.desktop", "Aardvark Web", "rec web");
  browser.keywords = {"Browser", "internet"};
  AppInfo early = app("early.desktop", "Editor Helper", "rec early");
  // This generic name starts with "text editor" and stands before Text Editor in the catalogue, so
  // going through the list once with a prefix match would pick the wrong application for that
  // name.
  early.generic_name = "Text Editor Pro";
  AppInfo term = app("top.desktop", "System Monitor", "rec top");
  term.terminal = true;
  AppInfo editor = app("text.desktop", "Text Editor", "rec text");
  AppInfo texture = app("texture.desktop", "Texture Viewer", "rec texture");
  AppsService apps;
  (void)apps.catalogue([&] { return std::vector<AppInfo>{browser, early, term, editor, texture}; });

  struct Case {
    std::string name;
    std::string started;  // the application's name, or the error
    bool ok = true;
  };
  // For "tex" no name or keyword is equal, so the prefix pass runs, and the generic name Text
  // Editor Pro makes Editor Helper win before Text Editor is reached. A blank name is refused
  // outright, since an empty text is a prefix of every name. A terminal application is found and
  // then refused, with an error of its own. Names are trimmed, and the not-found message keeps the
  // case as typed.
  const Case cases[] = {
      {" TEXT EDITOR ", "Text Editor"},  // exact, before the earlier generic name's prefix
      {"tex", "Editor Helper"},          // prefix, of a generic name too, in catalogue order
      {"viewer", "Texture Viewer"},      // contains
      {"browser", "Aardvark Web"},       // a keyword
      {"text editor pro", "Editor Helper"},
      {"  ", "no application name given", false},
      {"system monitor",
       "Not available on this system: System Monitor runs in a terminal; it can't be opened this way.",
       false},
      {" Paint Shop ", "Not found: No installed application is called “Paint Shop”.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one service and one log. The log is read newest first, so the list expected
    // after the loop runs from the last successful case back to the first.
    auto started = launch_app_by_name(apps, *db, c.name);
    ASSERT_EQ(started.has_value(), c.ok);
    EXPECT_EQ(started ? *started : started.error().display(), c.started);
  }
  // Only the starts are logged, each as Claude's.
  EXPECT_EQ(logged(), (std::vector<std::string>{
                          "claude app.launch Editor Helper ok", "claude app.launch Aardvark Web ok",
                          "claude app.launch Texture Viewer ok", "claude app.launch Editor Helper ok",
                          "claude app.launch Text Editor ok"}));
}

TEST_F(AppLaunch, AStartedProgramIsListedUntilItExitsAndAFailedStartIsLogged) {
  test::AppFixture fixture;
  // The second argument makes the program stay alive until release() is called, so both starts are
  // still running while the list is examined.
  fixture.recorder("hold", true);
  test::ScopedEnv search_path("PATH", fixture.bin().string() + ":/usr/bin:/bin");
  AppsService apps;
  const AppInfo held = app("hold.desktop", "Hold", "hold");

  const auto first = launch_app(apps, *db, held, desktop_command_line(held, {}), "Hold", "user");
  ASSERT_TRUE(first) << first.error().display();
  // The same application may run more than once; each start gets an entry under its own pid.
  const auto second = launch_app(apps, *db, held, desktop_command_line(held, {}), "Hold", "user");
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_NE(*first, *second);
  const auto running = running_apps(apps);
  ASSERT_EQ(running.size(), 2u);
  // Started in the same second or not, the later start comes first.
  EXPECT_EQ(running[0].pid, *second);
  EXPECT_EQ(running[0].app_id, "hold.desktop");
  EXPECT_EQ(running[0].name, "Hold");
  // The start time comes from the clock, so it is taken from the entry itself and the rest of the
  // text is fixed. Doubled braces stand for single ones in a fmt format.
  EXPECT_EQ(to_json(running[1]).dump(),
            fmt::format(R"({{"pid":{},"appId":"hold.desktop","name":"Hold","startedAt":{}}})", *first,
                        running[1].started_at));

  // One release ends both programs. Nothing in the test removes their entries, which have to
  // disappear by themselves once the programs exit.
  fixture.release("hold");
  EXPECT_TRUE(leaves(apps, *first));
  EXPECT_TRUE(leaves(apps, *second));

  const AppInfo missing = app("gone.desktop", "Gone", "no-such-program");
  const auto failed = launch_app(apps, *db, missing, desktop_command_line(missing, {}), "Gone", "user");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "Not found: program \"no-such-program\" is not installed");
  // A program that can't be found never enters the running list, but unlike a name refused in
  // launch_app_by_name the attempt is logged, with the outcome failed.
  EXPECT_TRUE(apps.running().empty());
  EXPECT_EQ(logged(), (std::vector<std::string>{"user app.launch Gone failed", "user app.launch Hold ok",
                                                "user app.launch Hold ok"}));
}

TEST(RunningApps, NewestFirstAndOfEqualTimesTheLaterStart) {
  AppsService apps;
  // The start at 200 comes first. Pids 30 and 20 share the time 100, and 20 was added later, so it
  // goes before 30.
  apps.started({.pid = 30, .app_id = "a", .name = "A", .started_at = 100});
  apps.started({.pid = 10, .app_id = "b", .name = "B", .started_at = 200});
  apps.started({.pid = 20, .app_id = "c", .name = "C", .started_at = 100});
  std::vector<std::uint32_t> pids;
  for (const RunningApp& app : running_apps(apps)) pids.push_back(app.pid);
  EXPECT_EQ(pids, (std::vector<std::uint32_t>{10, 20, 30}));
}

}  // namespace
}  // namespace quib
