// The plugin tools a chat turn offers Claude, gathered from plugin folders
// and rows put in place by hand on a real session.
#include "plugins/tools.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "base/layout.hpp"
#include "base/logging.hpp"
#include "db_fixture.hpp"
#include "plugins/context.hpp"
#include "session/runtime.hpp"
#include "session_root.hpp"
#include "store/settings.hpp"

namespace quib::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Goes into the manifests and into the expected tools alike, so comparing them shows that a tool's
// schema arrives unchanged.
const json kSchema = json::parse(R"({"type": "object", "properties": {"text": {"type": "string"}}})");

// Starts a real session and fills its plugins folder and table. Tools are then read in two ways:
// plugin_turn_tools gathers them directly, while api_names goes through load_turn_tool_options,
// where the claude.tools.plugins setting applies as well.
class PluginTools : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = session.start();
    ASSERT_TRUE(started) << started.error().display();
    runtime = std::move(*started);
  }
  Db& db() { return runtime->db(); }

  // A plugin with a background page and tools, declaring ai.tools and
  // storage; `granted` and `reviewed` go into its row as given.
  void plugin(const std::string& id, const std::string& name, const std::vector<std::string>& tools,
              const std::string& granted, bool enabled = true,
              const std::string& reviewed = R"(["ai.tools","storage"])") {
    const fs::path folder = Layout(session.root).plugins() / id;
    json list = json::array();
    // The description is built from the tool's name, and the expected tools below rely on that
    // wording.
    for (const std::string& tool : tools)
      list.push_back({{"name", tool}, {"description", "Does " + tool}, {"inputSchema", kSchema}});
    write_file(folder / "manifest.json", json{{"manifestVersion", 1},
                                              {"id", id},
                                              {"name", name},
                                              {"version", "1"},
                                              {"permissions", {"ai.tools", "storage"}},
                                              {"background", "background.html"},
                                              {"tools", list}}
                                             .dump());
    write_file(folder / "background.html", "<script></script>");
    // Values are pasted in without escaping, so none may contain a single quote. Calling this
    // again for the same id replaces its row.
    exec_sql(db(), "INSERT OR REPLACE INTO plugins VALUES ('" + id + "', '1', " + (enabled ? "1" : "0") +
                       ", '" + granted + "', '" + reviewed + "', 1, 1)");
  }
  std::vector<std::string> api_names() {
    std::vector<std::string> names;
    // The loop binds to a data member of the returned temporary, which keeps the whole temporary
    // alive until the loop ends.
    for (const PluginTool& tool :
         load_turn_tool_options(db(), runtime->plugins(), runtime->layout()).plugin_tools)
      names.push_back(tool.api_name);
    return names;
  }

  SessionRoot session;
  std::unique_ptr<Runtime> runtime;
};

// quick-notes meets all conditions. The others each miss one, so a condition that stopped being
// checked would show up as an extra tool in the result.
TEST_F(PluginTools, OnlyRunningPluginsGrantedAiToolsOfferTheirTools) {
  plugin("quick-notes", "Quick Notes", {"add_note", "list_notes"}, R"(["ai.tools"])");
  plugin("turned-off", "Turned Off", {"t"}, R"(["ai.tools"])", false);
  // Turned on and granted, but the reviewed list lacks ai.tools, which the manifest declares, so
  // the plugin still waits for review.
  plugin("unreviewed", "Unreviewed", {"t"}, R"(["ai.tools"])", true, R"(["storage"])");
  plugin("not-granted", "Not Granted", {"t"}, R"(["storage"])");
  plugin("no-row", "No Row", {"t"}, "[]");
  // The helper puts in a row each time, so a plugin without one is made by deleting it afterwards.
  exec_sql(db(), "DELETE FROM plugins WHERE id = 'no-row'");
  plugin("broken", "Broken", {"t"}, R"(["ai.tools"])");
  write_file(Layout(session.root).plugins() / "broken" / "manifest.json", "{");
  // Without a background page the manifest no longer loads at all.
  plugin("no-page", "No Page", {"t"}, R"(["ai.tools"])");
  fs::remove(Layout(session.root).plugins() / "no-page" / "background.html");

  const std::vector<PluginTool> tools = plugin_turn_tools(runtime->plugins(), db());
  // The API name joins plugin id and tool name with two underscores and turns the hyphen of the id
  // into an underscore: quick-notes and add_note give quick_notes__add_note. The comparison also
  // fixes the order, which follows the manifest.
  const std::vector<PluginTool> expected = {
      {"quick-notes", "Quick Notes", "add_note", "quick_notes__add_note", "Does add_note", kSchema},
      {"quick-notes", "Quick Notes", "list_notes", "quick_notes__list_notes", "Does list_notes", kSchema},
  };
  EXPECT_EQ(tools, expected);

  ASSERT_TRUE(set_setting(db(), "claude.tools.plugins", "false"));  // a text, so still on
  EXPECT_EQ(api_names(), (std::vector<std::string>{"quick_notes__add_note", "quick_notes__list_notes"}));
  ASSERT_TRUE(set_setting(db(), "claude.tools.plugins", false));
  EXPECT_EQ(api_names(), std::vector<std::string>{});
  // The setting goes back on before the row is turned off, so the empty list that follows can be
  // due only to the row.
  ASSERT_TRUE(set_setting(db(), "claude.tools.plugins", true));
  exec_sql(db(), "UPDATE plugins SET enabled = 0 WHERE id = 'quick-notes'");
  EXPECT_EQ(api_names(), std::vector<std::string>{});
  exec_sql(db(), "UPDATE plugins SET enabled = 1 WHERE id = 'quick-notes'");
  // The tools return as soon as the row is on again: the options are read afresh on each call and
  // not kept from the last one.
  EXPECT_EQ(api_names().size(), 2u);
}

// "abc--de" with "x" and "abc" with "de__x" both become abc__de__x, because hyphens turn into
// underscores. The winner is Alpha, which sorts before Beta by name, although by id "abc" would
// come first.
TEST_F(PluginTools, OfTwoToolsWithOneApiNameTheFirstIsKept) {
  plugin("abc--de", "Alpha", {"x", "y"}, R"(["ai.tools"])");
  plugin("abc", "Beta", {"de__x", "de__y"}, R"(["ai.tools"])");
  const std::vector<PluginTool> tools = plugin_turn_tools(runtime->plugins(), db());
  std::vector<std::string> offered;
  for (const PluginTool& tool : tools) offered.push_back(tool.plugin_id + " " + tool.api_name);
  EXPECT_EQ(offered, (std::vector<std::string>{"abc--de abc__de__x", "abc--de abc__de__y"}));
}

}  // namespace
}  // namespace quib::test
