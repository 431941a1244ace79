/*
 * Runs the plugin permission gate, the plugin listing and the row functions against a real started
 * session. A test writes manifests into the plugins folder and puts matching or deliberately
 * mismatched rows straight into the database, then compares what the code under test makes of the
 * two together. Folder and row are independent inputs, so a plugin can have one without the other,
 * or a row that disagrees with its manifest.
 */
#include "plugins/registry.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/layout.hpp"
#include "db_fixture.hpp"
#include "files/paths.hpp"
#include "plugins/permissions.hpp"
#include "session/runtime.hpp"
#include "session_root.hpp"
#include "store/db.hpp"

namespace quib::test {
namespace {

namespace fs = std::filesystem;

// Pastes `permissions` in unquoted, so it has to be a JSON array already, such as `["storage"]`.
// The name is "Notes" for each plugin made this way, so tests tell plugins apart by id.
std::string manifest(const std::string& id, const std::string& permissions) {
  return R"({"manifestVersion": 1, "id": ")" + id + R"(", "name": "Notes", "version": "1", "permissions": )" +
         permissions + "}";
}

class PluginSession : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = session.start();
    ASSERT_TRUE(started) << started.error().display();
    runtime = std::move(*started);
  }
  fs::path plugins() const { return Layout(session.root).plugins(); }
  void plugin(const std::string& id, const std::string& permissions) {
    write_file(plugins() / id / "manifest.json", manifest(id, permissions));
  }
  // Plain SQL rather than upsert_plugin_row, so a test can store text that a typed list could not
  // produce, such as "not json". The values are not escaped: a single quote in one would break the
  // statement. The 10 is the install time that later checks expect.
  void row(const std::string& id, int enabled, const std::string& granted, const std::string& reviewed) {
    exec_sql(runtime->db(), "INSERT OR REPLACE INTO plugins VALUES ('" + id + "', '1', " +
                                std::to_string(enabled) + ", '" + granted + "', '" + reviewed + "', 10, 20)");
  }
  // Returns a value, so it can't use the ASSERT macros, which need a void function. A failed
  // listing becomes an empty one through value_or, and the caller then gets a default PluginInfo
  // along with a recorded failure instead of a crash.
  PluginInfo listed(const std::string& id) {
    auto list = list_plugins(runtime->plugins(), runtime->db());
    EXPECT_TRUE(list) << list.error().display();
    for (const PluginInfo& info : list.value_or(std::vector<PluginInfo>{}))
      if (info.id == id) return info;
    ADD_FAILURE() << "not listed: " << id;
    return {};
  }

  // Declared before the runtime so that it is destroyed after it: the session shuts down while its
  // folder still exists.
  SessionRoot session;
  std::unique_ptr<Runtime> runtime;
};

using PluginPermissions = PluginSession;
using PluginRegistry = PluginSession;

// The suite name is an alias of PluginSession. The plugins staged here each break a different
// condition of the gate, so the error text tells which condition stopped the call.
TEST_F(PluginPermissions, TheGateChecksFolderRowStateAndGrant) {
  plugin("notes", R"(["storage", "files.read"])");
  plugin("off", R"(["storage"])");
  plugin("bare", "[]");
  plugin("unrowed", R"(["storage"])");
  write_file(plugins() / "broken" / "manifest.json", "{");
  // The three sources disagree on purpose: files.read is declared and reviewed but not granted,
  // claude is granted but not declared, and no-such is not a permission the manifest knows. Only
  // storage is both declared and granted.
  row("notes", 1, R"(["storage", "claude", "no-such"])", R"(["storage", "files.read"])");
  row("off", 0, R"(["storage"])", R"(["storage"])");
  row("bare", 1, "[]", "[]");
  row("removed", 1, R"(["storage"])", R"(["storage"])");
  // Turned on and with nothing left to review, so that the refusal expected below can come only
  // from the unreadable manifest.
  row("broken", 1, "[]", "[]");

  const std::string not_granted = "permission not granted: ";
  struct Case {
    std::string id;
    std::optional<std::string_view> permission;
    std::string error;  // empty: passes
  };
  // An empty permission asks just whether the plugin may run at all, which is why "bare" passes
  // with no grants. "Notes" differs from an installed id by its capital letter and is refused as
  // an invalid id, not as one that wasn't found.
  const std::vector<Case> cases = {
      {"notes", "storage", ""},
      {"notes", std::nullopt, ""},
      {"bare", std::nullopt, ""},
      {"notes", "files.read",
       not_granted + "Read files you give it (files.read). You can allow it in Settings › Plugins."},
      // Granted but no longer declared.
      {"notes", "claude", not_granted + "Ask Claude (claude). You can allow it in Settings › Plugins."},
      {"off", "storage", "this plugin is turned off"},
      {"off", std::nullopt, "this plugin is turned off"},
      {"unrowed", std::nullopt, "this plugin hasn't been reviewed"},
      {"removed", "storage", "Not found: plugin removed"},
      {"Notes", std::nullopt, "invalid plugin id"},
      {"broken", std::nullopt, "manifest.json isn't valid: EOF while parsing an object at line 1 column 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + " " + std::string(c.permission.value_or("-")));
    const auto passed = check_plugin_permission(runtime->plugins(), runtime->db(), c.id, c.permission);
    // A pass is turned into the empty string, so this one comparison covers both outcomes and
    // prints the unexpected error text when a case that should pass doesn't.
    EXPECT_EQ(passed ? std::string() : passed.error().display(), c.error);
    if (passed) {
      EXPECT_EQ((*passed)->id, c.id);
    }
  }
}

TEST_F(PluginRegistry, StatusFollowsTheRowAndWhatWasReviewed) {
  plugin("fresh", R"(["storage"])");
  plugin("moved-on", R"(["storage", "system"])");
  plugin("paused", R"(["storage"])");
  plugin("garbled", R"(["storage"])");
  plugin("quick-notes", "[]");
  // Declares storage and system but was reviewed with storage alone. The unreviewed addition sends
  // it back to "review" and makes it count as not enabled, although its row says 1.
  row("moved-on", 1, R"(["storage", "system"])", R"(["storage"])");
  row("paused", 0, R"(["storage"])", R"(["storage"])");
  // The unreadable grant list reads as no grants. The status still comes out as enabled, because
  // the reviewed list matches the manifest; only the permission's granted flag is lost.
  row("garbled", 1, "not json", R"(["storage"])");
  row("quick-notes", 1, "[]", "[]");

  struct Case {
    std::string id;
    std::string status;
    bool enabled;
  };
  const std::vector<Case> cases = {
      {"fresh", "review", false},   {"moved-on", "review", false},    {"paused", "disabled", false},
      {"garbled", "enabled", true}, {"quick-notes", "enabled", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const PluginInfo info = listed(c.id);
    EXPECT_EQ(info.status, c.status);
    EXPECT_EQ(info.enabled, c.enabled);
  }
  const PluginInfo moved = listed("moved-on");
  // Stops the test here if the count is off, since the next lines index into the list.
  ASSERT_EQ(moved.permissions.size(), 2u);
  EXPECT_FALSE(moved.permissions[0].is_new);
  EXPECT_TRUE(moved.permissions[1].is_new);
  // New and granted are separate facts: system is in the row's grants but not in its reviewed
  // list, so both flags are set.
  EXPECT_TRUE(moved.permissions[1].granted);
  EXPECT_FALSE(listed("garbled").permissions[0].granted);
  EXPECT_FALSE(listed("fresh").permissions[0].is_new);  // without a row nothing is new
  EXPECT_FALSE(listed("fresh").installed_at);
  EXPECT_EQ(listed("paused").installed_at, 10);
  EXPECT_TRUE(listed("quick-notes").bundled);
  EXPECT_FALSE(listed("paused").bundled);
}

TEST_F(PluginRegistry, NamesSortByLowerCaseKeepingTheFolderOrderOfEqualOnes) {
  const std::vector<std::pair<std::string, std::string>> plugins_named = {
      {"one", "beta"},   {"two", "Alpha"},  {"three", "alpha"},
      {"four", "Émile"}, {"five", "émile"}, {"six", "Zed"}};
  for (const auto& [id, name] : plugins_named)
    write_file(plugins() / id / "manifest.json",
               R"({"manifestVersion": 1, "id": ")" + id + R"(", "name": ")" + name + R"(", "version": "1"})");
  auto list = list_plugins(runtime->plugins(), runtime->db());
  ASSERT_TRUE(list) << list.error().display();
  std::vector<std::string> names;
  for (const PluginInfo& info : *list) names.push_back(info.name);
  ASSERT_EQ(names.size(), 6u);
  // Sorted by lower-case name the order is alpha, alpha, beta, zed, émile, émile. The é starts
  // with byte 0xC3, above "z" at 0x7A, so the accented names come after Zed and not between beta
  // and zed.
  EXPECT_EQ(names[2], "beta");
  EXPECT_EQ(names[3], "Zed");
  // Equal lower-case names sit next to each other, in the folder listing's order.
  EXPECT_EQ(lower_case(names[0]) + lower_case(names[1]), "alphaalpha");
  // Joining the two lower-cased names accepts either order within the pair. It also needs É to
  // fold to é, which an ASCII-only conversion would not do.
  EXPECT_EQ(lower_case(names[4]) + lower_case(names[5]), "émileémile");
}

TEST_F(PluginRegistry, RowsWithoutFoldersAreNotListedAndUpsertKeepsTheFirstInstall) {
  row("gone", 1, "[]", "[]");
  // Removes the plugins folder itself, not just its contents: a missing folder has to list as
  // empty rather than fail.
  fs::remove_all(plugins());
  auto empty = list_plugins(runtime->plugins(), runtime->db());
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_TRUE(empty->empty());

  // The row from above exists with install time 10, so the 999 given here must be dropped, while
  // version, enabled state, grants and update time 30 replace the old values.
  ASSERT_TRUE(
      upsert_plugin_row(runtime->db(), PluginRow{"gone", "2", false, {"storage"}, {"storage"}, 999, 30}));
  const auto kept = get_plugin_row(runtime->db(), "gone");
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->installed_at, 10);
  EXPECT_EQ((*kept)->updated_at, 30);
  EXPECT_EQ((*kept)->version, "2");
  EXPECT_FALSE((*kept)->enabled);
  EXPECT_EQ((*kept)->granted, std::vector<std::string>{"storage"});

  // SQLite keeps text that can't be converted to a number as text, even in an integer column.
  // Reading the row then has to fail as a database error and not yield a made-up time.
  exec_sql(runtime->db(), "UPDATE plugins SET installed_at = 'soon' WHERE id = 'gone'");
  const auto bad = get_plugin_row(runtime->db(), "gone");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), CoreError::Kind::Database);
}

TEST_F(PluginRegistry, AStoredListIsAnArrayOfStringsAndAnythingElseReadsAsEmpty) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {R"(["storage","claude"])", {"storage", "claude"}},
      {R"([])", {}},
      {R"([""])", {""}},
      {R"([ "storage" , "claude" ])", {"storage", "claude"}},
      {R"(["a\"b","\u00e9","café"])", {"a\"b", "é", "café"}},
      {R"(["storage",])", {}},
      {R"(["storage""claude"])", {}},
      {R"(["storage",,"claude"])", {}},
      {R"(["storage])", {}},
      {R"(["a\"])", {}},
      {"[\"tab\there\"]", {}},
      {R"("storage")", {}},
      {R"(["storage",1])", {}},
      {R"([["storage"]])", {}},
      {R"({"storage":true})", {}},
      {R"(["storage"] ["claude"])", {}},
      {R"(["storage")", {}},
      {"not a list", {}},
  };
  for (const auto& [stored, expected] : cases) {
    SCOPED_TRACE(stored);
    row("notes", 1, stored, "[]");
    const auto read = get_plugin_row(runtime->db(), "notes");
    ASSERT_TRUE(read && *read);
    EXPECT_EQ((*read)->granted, expected);
    // The guard lives inside the lambda, so the database lock is free again before the next round
    // writes its row. This second reader must parse the list exactly as get_plugin_row does.
    const auto with_value = [&] {
      const DbGuard guard = runtime->db().lock().value();
      return get_plugin_row_and_value(runtime->plugins(), guard, "notes", "k");
    }();
    ASSERT_TRUE(with_value && with_value->row);
    EXPECT_EQ(with_value->row->granted, expected);
    // Nothing was stored under "k", so the row comes back without a value; a missing value must
    // not hide the row.
    EXPECT_FALSE(with_value->value);
  }
}

}  // namespace
}  // namespace quib::test
