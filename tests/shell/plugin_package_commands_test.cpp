// The commands that review, install and discard plugin packages, through the
// dispatcher on a real core session: a shipped example copied out as a
// folder and zipped with one top folder, the examples offered for review,
// and a restart that forgets every review.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "base/layout.hpp"
#include "db_fixture.hpp"
#include "harness.hpp"
#include "process.hpp"
#include "session/runtime.hpp"
#include "session_harness.hpp"
#include "session_root.hpp"

namespace quibos {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quib::test::query_text;

// Drives the plugin review, install and discard commands through a session harness and compares
// their replies with the database rows and folders they leave behind. A review hands out a token
// that plugin_install or plugin_discard takes back, and the tests follow such tokens through use,
// reuse and a restart. The helpers layout() and db() look at the same session from behind the
// commands. SetUp has to build the harness before a command or the database can be used.
class PluginPackageCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    harness = quib::test::session_harness(session);
    ASSERT_TRUE(harness);
  }

  Reply call(std::string_view name, const json& args) { return harness->call(name, args.dump()).reply; }
  // For calls that should succeed. A failed reply is recorded with its text and gives a null json,
  // so an error sentence is never parsed. It uses EXPECT because a gtest ASSERT only works in
  // functions that return void.
  json ok(std::string_view name, const json& args) {
    const Reply reply = call(name, args);
    EXPECT_TRUE(reply.ok) << name << ": " << reply.text;
    return reply.ok ? json::parse(reply.text) : json();
  }
  quib::Layout layout() const { return quib::Layout(session.root); }
  quib::Db& db() { return harness->runtime()->db(); }
  // Everything in the temporary folder and every ".old-" entry of the plugins folder.
  std::vector<std::string> leftovers() const {
    // An empty result means the commands cleaned up after themselves. Both folders must exist,
    // since directory_iterator throws on a missing one.
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(layout().cache_tmp()))
      out.push_back(entry.path().filename());
    // Installed plugins live in this folder too, so only entries with the set-aside prefix count
    // as left over.
    for (const auto& entry : fs::directory_iterator(layout().plugins()))
      if (entry.path().filename().native().starts_with(".old-")) out.push_back(entry.path().filename());
    return out;
  }

  // Declared before the harness, so it is destroyed after it and the root outlives the session
  // running on it.
  quib::test::SessionRoot session;
  std::unique_ptr<quib::test::CommandHarness> harness;
};

TEST_F(PluginPackageCommands, AFolderAndItsZipReviewAlikeAndInstallOnce) {
  const fs::path folder = layout().files() / "text-tools";
  fs::create_directories(folder.parent_path());
  // Copy makes the last folder but not its parents, hence the step before. Without the recursive
  // option it takes only the files directly in the folder.
  fs::copy(fs::path(QUIB_SOURCE_DIR) / "plugins/text-tools", folder);
  quib::test::ProcessOptions in_files;
  // Zipping from the parent folder makes the stored names start with text-tools/, which gives the
  // archive its one top folder.
  in_files.cwd = layout().files().string();
  ASSERT_EQ(
      quib::test::run_process({"/usr/bin/env", "zip", "-q", "-r", "text-tools.zip", "text-tools"}, in_files)
          .status,
      0);
  const auto listed = quib::test::run_process(
      {"/usr/bin/env", "zipinfo", "-1", (layout().files() / "text-tools.zip").string()});
  EXPECT_NE(listed.out.find("text-tools/manifest.json"), std::string::npos) << listed.out;

  json from_folder = ok("plugin_review", {{"path", folder.string()}});
  json from_zip = ok("plugin_review", {{"path", (layout().files() / "text-tools.zip").string()}});
  const std::regex token("^[0-9a-f]{24}$");
  for (json* review : {&from_folder, &from_zip}) {
    EXPECT_TRUE(std::regex_match((*review)["token"].get<std::string>(), token));
    EXPECT_EQ((*review)["plugin"]["status"], "new");
    EXPECT_TRUE((*review)["installedVersion"].is_null());
    EXPECT_TRUE((*review)["iconData"].get<std::string>().starts_with("data:image/svg+xml;base64,"));
  }
  const std::string folder_token = from_folder["token"], zip_token = from_zip["token"];
  EXPECT_NE(folder_token, zip_token);
  // The tokens must differ, so they are taken out before the rest of the two reviews is compared
  // as a whole.
  from_folder.erase("token");
  from_zip.erase("token");
  EXPECT_EQ(from_folder, from_zip);

  // The grants are sent with files.folder first, but the log entry names files.read first, so its
  // order is not the caller's.
  const json installed =
      ok("plugin_install", {{"token", folder_token}, {"granted", {"files.folder", "files.read"}}});
  EXPECT_EQ(installed["enabled"], true);
  EXPECT_EQ(installed["status"], "enabled");
  EXPECT_EQ(query_text(db(), "SELECT detail FROM action_log WHERE action = 'plugin.install'"),
            "Text Tools 1.0.0 (allowed: files.read, files.folder)");
  EXPECT_EQ(call("plugin_install", {{"token", folder_token}, {"granted", json::array()}}),
            Reply::error("that review has expired; open the plugin again"));
  EXPECT_EQ(call("plugin_discard", {{"token", zip_token}}), Reply::value("null"));
  // Discarding a token that is already gone still answers null, unlike installing with a spent
  // one.
  EXPECT_EQ(call("plugin_discard", {{"token", zip_token}}), Reply::value("null"));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});

  // An update keeps the install date and the stored data, and grants
  // exactly the new list.
  quib::test::exec_sql(db(), "UPDATE plugins SET installed_at = 77");
  quib::test::exec_sql(db(), "INSERT INTO plugin_storage VALUES ('text-tools', 'k', '\"v\"', 1)");
  const json update = ok("plugin_review_bundled", {{"id", "text-tools"}});
  EXPECT_EQ(update["plugin"]["status"], "update");
  EXPECT_EQ(update["installedVersion"], "1.0.0");
  const json updated = ok("plugin_install", {{"token", update["token"]}, {"granted", {"claude"}}});
  // A new install time would not be 77, so finding it shows that the old date was carried over.
  EXPECT_EQ(updated["installedAt"], 77);
  EXPECT_EQ(query_text(db(), "SELECT granted || ' ' || installed_at FROM plugins"), R"(["claude"] 77)");
  EXPECT_EQ(query_text(db(), "SELECT value FROM plugin_storage WHERE plugin_id = 'text-tools'"), "\"v\"");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(PluginPackageCommands, TheExamplesAreOfferedUntilInstalledAndReviewsEndWithTheSession) {
  auto ids_of = [](const json& reviews) {
    std::vector<std::string> ids;
    for (const json& review : reviews) ids.push_back(review["plugin"]["id"]);
    return ids;
  };
  const json four = ok("plugins_available", json::object());
  EXPECT_EQ(ids_of(four),
            (std::vector<std::string>{"quick-notes", "text-tools", "focus-timer", "linux-toolbox"}));
  ASSERT_TRUE(ok("plugin_install", {{"token", four[0]["token"]}, {"granted", {"storage"}}}).is_object());
  const json three = ok("plugins_available", json::object());
  EXPECT_EQ(ids_of(three), (std::vector<std::string>{"text-tools", "focus-timer", "linux-toolbox"}));
  for (const json& review : three)
    ASSERT_TRUE(ok("plugin_install", {{"token", review["token"]}, {"granted", json::array()}}).is_object());
  EXPECT_EQ(ok("plugins_available", json::object()), json::array());
  // Plugin ids are matched by exact case: quick-notes exists, Quick-Notes does not.
  EXPECT_EQ(call("plugin_review_bundled", {{"id", "Quick-Notes"}}),
            Reply::error("Not found: bundled plugin Quick-Notes"));

  // Reviews left open and a set-aside folder an interrupted install left
  // are gone in the next session.
  const std::string open_token = ok("plugin_review_bundled", {{"id", "focus-timer"}})["token"];
  fs::create_directories(layout().plugins() / ".old-focus-timer-0123456789abcdef01234567");
  // The old session has to end before the new one opens the same root. Assigning directly would
  // build the second harness while the first was still alive.
  harness.reset();
  harness = quib::test::session_harness(session);
  ASSERT_TRUE(harness);
  EXPECT_EQ(call("plugin_install", {{"token", open_token}, {"granted", json::array()}}),
            Reply::error("that review has expired; open the plugin again"));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

}  // namespace
}  // namespace quibos
