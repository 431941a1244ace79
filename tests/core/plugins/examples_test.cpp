// The example plugins shipped in the program: their embedded bytes against
// the source tree and the golden manifests, and their staging for review.
#include "plugins/examples.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/layout.hpp"
#include "db_fixture.hpp"
#include "plugins/context.hpp"
#include "plugins/manifest.hpp"
#include "temp_dir.hpp"

namespace quib {
namespace {

namespace fs = std::filesystem;
using test::read_file;

const fs::path kSource = fs::path(QUIB_SOURCE_DIR) / "plugins";
const fs::path kGolden = fs::path(QUIB_SOURCE_DIR) / "tests/fixtures/plugins";

// The embedded files are checked in both directions: each one's bytes against the source tree,
// then the set of names against the folder, so a file added on disk but not embedded fails too.
// The folder is not searched recursively, so a subfolder would appear as an unlisted name.
TEST(ExamplePlugins, ShipTheSourceTreesFilesByteForByte) {
  std::vector<std::string> ids;
  for (const ExamplePlugin& plugin : example_plugins()) {
    SCOPED_TRACE(plugin.id);
    ids.emplace_back(plugin.id);
    std::set<std::string> listed, on_disk;
    for (const ExampleFile& file : plugin.files) {
      listed.emplace(file.name);
      EXPECT_FALSE(file.bytes.empty()) << file.name;
      EXPECT_EQ(file.bytes, read_file(kSource / std::string(plugin.id) / std::string(file.name)))
          << file.name;
    }
    for (const auto& entry : fs::directory_iterator(kSource / std::string(plugin.id)))
      on_disk.insert(entry.path().filename());
    EXPECT_EQ(listed, on_disk);
    // The manifest has to be the first file, because the staging test below parses files.front()
    // as the manifest.
    EXPECT_EQ(plugin.files.front().name, "manifest.json");
    EXPECT_EQ(plugin.files.front().bytes, read_file(kGolden / (std::string(plugin.id) + ".manifest.json")));
  }
  // Compared as a vector, so the order counts. The list of available plugins is expected in the
  // same order.
  EXPECT_EQ(ids, (std::vector<std::string>{"quick-notes", "text-tools", "focus-timer", "linux-toolbox"}));
}

// Each test gets a new temporary root and service, so nothing is staged or installed at its start.
// The root is declared before plugins because the layout is built from its path, and it is
// destroyed after it.
class ExampleStaging : public test::DbFixture {
 protected:
  test::TempDir root{"quib-examples"};
  PluginsService plugins{Layout(root.path())};
};

// Stages each example and checks its review, then loads three of the staged manifests to look at
// single fields.
TEST_F(ExampleStaging, ManifestsReadAsThePluginsAre) {
  const std::vector<std::string> key_order = {
      "manifestVersion", "id",     "name",       "version", "description", "author",          "icon",
      "permissions",     "panels", "background", "tools",   "fileActions", "terminalSnippets"};
  for (const ExamplePlugin& plugin : example_plugins()) {
    SCOPED_TRACE(plugin.id);
    const auto review = stage_bundled_plugin(plugins, *db, plugin.id);
    ASSERT_TRUE(review) << review.error().display();
    EXPECT_EQ(review->plugin.status, "new");
    EXPECT_TRUE(review->plugin.bundled);
    EXPECT_EQ(review->plugin.version, "1.0.0");
    EXPECT_EQ(review->plugin.author, "QuibOS");
    EXPECT_TRUE(review->icon_data->starts_with("data:image/svg+xml;base64,"));
    // The keys come in their fixed order.
    const auto json = nlohmann::ordered_json::parse(plugin.files.front().bytes);
    // ordered_json keeps the keys as the file has them, where plain nlohmann::json would sort them
    // and hide a wrong order.
    std::vector<std::string> keys;
    for (const auto& [key, value] : json.items()) keys.push_back(key);
    // Holds the fixed order reduced to the keys this manifest has, so optional keys may be absent.
    // A key that is not in key_order appears only in the other list and fails the comparison.
    std::vector<std::string> expected;
    for (const std::string& key : key_order)
      if (json.contains(key)) expected.push_back(key);
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(keys.front(), "manifestVersion");
  }

  // The token from the review is what staged() takes to find the staged copy, which the manifest
  // is then loaded from.
  const auto toolbox =
      load_plugin_manifest(*plugins.staged(stage_bundled_plugin(plugins, *db, "linux-toolbox")->token));
  ASSERT_TRUE(toolbox);
  ASSERT_EQ(toolbox->terminal_snippets.size(), 9u);
  // The doubled backslashes leave \t and \n as two characters each in the command, for find to
  // expand when it prints.
  EXPECT_EQ(toolbox->terminal_snippets[7].command,
            "find . -xdev -type f -size +100M -printf '%s\\t%p\\n' 2>/dev/null | sort -rn | head -n 20");
  EXPECT_EQ(toolbox->panels[0].title, "System Overview");
  const auto notes =
      load_plugin_manifest(*plugins.staged(stage_bundled_plugin(plugins, *db, "quick-notes")->token));
  ASSERT_TRUE(notes);
  ASSERT_EQ(notes->tools.size(), 3u);
  // The dump is compared as text, so the schema must keep its keys in the manifest's order: "type"
  // comes first, where sorting would put "additionalProperties" there.
  EXPECT_EQ(notes->tools[1].input_schema.dump(),
            R"({"type":"object","properties":{},"additionalProperties":false})");
  const auto text =
      load_plugin_manifest(*plugins.staged(stage_bundled_plugin(plugins, *db, "text-tools")->token));
  ASSERT_TRUE(text);
  EXPECT_FALSE(text->file_actions.at(0).multiple);
}

// Goes from nothing installed to all four folders present, and the list shrinks from four to three
// to none.
TEST_F(ExampleStaging, AvailableListsTheExamplesWhoseFoldersAreMissing) {
  const auto all = plugins_available(plugins, *db);
  ASSERT_TRUE(all) << all.error().display();
  std::vector<std::string> ids;
  for (const PluginReview& review : *all) {
    ids.push_back(review.plugin.id);
    EXPECT_EQ(review.plugin.status, "new");
    EXPECT_EQ(review.installed_version, std::nullopt);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"quick-notes", "text-tools", "focus-timer", "linux-toolbox"}));
  const auto again = plugins_available(plugins, *db);
  ASSERT_TRUE(again);
  // Each call stages afresh, so the same plugin comes back under a new token.
  EXPECT_NE(again->front().token, all->front().token);

  // An installed copy makes the bundled review an update and hides the example.
  for (const ExampleFile& file : example_plugins().front().files)
    test::write_file(root / "plugins/quick-notes" / std::string(file.name), std::string(file.bytes));
  const auto three = plugins_available(plugins, *db);
  ASSERT_TRUE(three);
  EXPECT_EQ(three->size(), 3u);
  EXPECT_EQ(three->front().plugin.id, "text-tools");
  // An installed example can still be staged by its id. It counts as an update even though both
  // versions are 1.0.0.
  const auto update = stage_bundled_plugin(plugins, *db, "quick-notes");
  ASSERT_TRUE(update);
  EXPECT_EQ(update->plugin.status, "update");
  EXPECT_EQ(update->installed_version, "1.0.0");
  for (const char* id : {"text-tools", "focus-timer", "linux-toolbox"})
    fs::create_directories(root / "plugins" / id);
  // The three folders just made are empty, so a folder with the plugin's id is enough to hide an
  // example, even without a manifest.
  const auto none = plugins_available(plugins, *db);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // Ids are matched case-sensitively, and the error repeats the id as it was asked for.
  EXPECT_EQ(stage_bundled_plugin(plugins, *db, "Quick-Notes").error().display(),
            "Not found: bundled plugin Quick-Notes");
}

TEST_F(ExampleStaging, AFailingAvailableDiscardsWhatItStaged) {
  // A row the registry can't read makes the second example's review fail
  // after the first was staged.
  test::exec_sql(*db, "INSERT INTO plugins VALUES ('text-tools', '1', 1, '[]', '[]', 'not a time', 1)");
  const auto failed = plugins_available(plugins, *db);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), CoreError::Kind::Database);
  // The review of quick-notes was staged before text-tools failed, so a count of zero shows that
  // it was taken back.
  EXPECT_EQ(plugins.staged_count(), 0u);
  // is_empty throws for a path that does not exist, so the temporary folder itself has to remain
  // and only its contents go.
  EXPECT_TRUE(fs::is_empty(root / "cache/tmp"));
}

}  // namespace
}  // namespace quib
