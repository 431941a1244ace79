// The five theme commands through the dispatcher on a real core session:
// argument shapes refused before any work, the replies' compact form, the
// import's reading errors, and the setting a delete moves back; and the same
// answers from quib-cmd, a process of its own.
#include "commands/themes.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "base/layout.hpp"
#include "db_fixture.hpp"
#include "harness.hpp"
#include "process.hpp"
#include "session/runtime.hpp"
#include "session_harness.hpp"
#include "session_root.hpp"
#include "store/settings.hpp"
#include "temp_dir.hpp"
#include "themes/theme.hpp"

namespace quibos {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kQuibCmd = std::string(QUIB_BUILD_DIR) + "/quib-cmd";

// Only what a user supplies: no id, formatVersion, wallpaper or builtin, which a save has to fill
// in. The capital A in the background is there to show that colours are stored in lower case.
json sea_json() {
  return json{{"name", "Sea"},     {"mode", "dark"},      {"background", "#03101A"},
              {"text", "#dbeaf3"}, {"accent", "#22d3ee"}, {"glassOpacity", 0.6},
              {"blur", 30}};
}

// The harness is declared after the session root, so it is destroyed first, while the root still
// exists.
class ThemeCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    harness = quib::test::session_harness(session);
    ASSERT_TRUE(harness);
  }

  quib::Layout layout() const { return quib::Layout(session.root); }
  quib::Runtime& runtime() { return *harness->runtime(); }
  Reply call(std::string_view name, const json& args) { return harness->call(name, args.dump()).reply; }
  Reply call_text(std::string_view name, const std::string& args) { return harness->call(name, args).reply; }
  // is_empty throws for a folder that doesn't exist, so this also relies on the session having
  // made the themes folder.
  bool no_theme_files() const { return fs::is_empty(layout().themes()); }

  quib::test::SessionRoot session;
  std::unique_ptr<quib::test::CommandHarness> harness;
};

// Sends each bad shape as text and compares the whole error, then checks that no save or import
// left a file.
TEST_F(ThemeCommands, BadArgumentShapesAreRefusedBeforeAnyWork) {
  json fraction = sea_json();
  fraction["blur"] = 2.5;
  json missing = sea_json();
  missing.erase("mode");
  struct Case {
    std::string name;
    std::string args;
    std::string error;
  };
  // The duplicate `name` is written by hand because a json object can't hold a key twice. An
  // argument left out altogether is a "missing required key"; a field left out inside the theme is
  // a "missing field".
  const std::vector<Case> cases = {
      {"theme_save", json{{"theme", fraction}}.dump(),
       "invalid args `theme` for command `theme_save`: invalid type: floating point `2.5`, expected u32"},
      {"theme_save", json{{"theme", missing}}.dump(),
       "invalid args `theme` for command `theme_save`: missing field `mode`"},
      {"theme_save", R"({"theme": {"name": "a", "name": "b"}})",
       "invalid args `theme` for command `theme_save`: duplicate field `name`"},
      {"theme_save", R"({"theme": "Sea"})",
       "invalid args `theme` for command `theme_save`: invalid type: string \"Sea\", expected struct Theme"},
      {"theme_save", "{}",
       "invalid args `theme` for command `theme_save`: command theme_save missing required key theme"},
      {"theme_import", R"({"json": 5})",
       "invalid args `json` for command `theme_import`: invalid type: integer `5`, expected a string"},
      {"theme_delete", "{}",
       "invalid args `id` for command `theme_delete`: command theme_delete missing required key id"},
      {"theme_export", R"({"id": null})",
       "invalid args `id` for command `theme_export`: invalid type: null, expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args);
    EXPECT_EQ(call_text(c.name, c.args), Reply::error(c.error));
  }
  EXPECT_TRUE(no_theme_files());
}

// Takes one theme through its whole life; each step needs the one before, as the export and the
// delete work on the theme saved here.
TEST_F(ThemeCommands, SaveListExportAndDeleteOneTheme) {
  const Reply listed = call("themes_list", json::object());
  ASSERT_TRUE(listed.ok) << listed.text;
  // Compared as text, not parsed, because the order of the keys and the lack of spaces are part of
  // what is checked.
  EXPECT_TRUE(listed.text.starts_with(
      R"([{"formatVersion":1,"id":"midnight","name":"Midnight","mode":"dark","background":"#060509",)"
      R"("text":"#e4e2ee","accent":"#8b5cf6","glassOpacity":0.62,"blur":28,"wallpaper":"aurora","builtin":true},)"))
      << listed.text;
  // A fresh root lists the built-in themes alone, seven of them.
  EXPECT_EQ(json::parse(listed.text).size(), 7u);

  const Reply saved = call("theme_save", {{"theme", sea_json()}});
  // Differs from what was sent: the id "sea" comes from the name "Sea", #03101A is now #03101a,
  // and the missing fields have their values.
  const std::string stored =
      R"({"formatVersion":1,"id":"sea","name":"Sea","mode":"dark","background":"#03101a","text":"#dbeaf3",)"
      R"("accent":"#22d3ee","glassOpacity":0.6,"blur":30,"wallpaper":null,"builtin":false})";
  EXPECT_EQ(saved, Reply::value(stored));
  EXPECT_TRUE(fs::exists(layout().themes() / "sea.json"));
  const Reply relisted = call("themes_list", json::object());
  // Shows two things at once: the saved theme comes after the built-in ones, and the list gives it
  // in the very text the save answered with.
  EXPECT_TRUE(relisted.text.ends_with("," + stored + "]")) << relisted.text;

  const Reply exported = call("theme_export", {{"id", "sea"}});
  const fs::path file = layout().files() / "Themes" / "sea.quibtheme";
  EXPECT_EQ(exported, Reply::value(json(file.string()).dump()));
  // The exported file is the indented form, with a space after each colon, unlike the compact
  // reply.
  EXPECT_NE(quib::test::read_file(file).find("\"builtin\": false\n}"), std::string::npos);
  EXPECT_EQ(call("theme_export", {{"id", "gone"}}), Reply::error("Not found: theme gone"));

  // Written straight to the store to make the theme the chosen one; without it the delete would
  // have no setting to move back.
  ASSERT_TRUE(quib::set_setting(runtime().db(), "appearance.theme", "sea"));
  EXPECT_EQ(call("theme_delete", {{"id", "sea"}}), Reply::value("null"));
  EXPECT_EQ(quib::get_string_setting(runtime().db(), "appearance.theme"), "midnight");
  EXPECT_EQ(call("theme_delete", {{"id", "paper"}}), Reply::error("built-in themes can't be deleted"));
}

TEST_F(ThemeCommands, ImportGivesTheReadersPlaceAndRecordsTheImport) {
  // The text is 12 characters long, and the missing field is noticed at its closing brace, column
  // 12.
  EXPECT_EQ(call("theme_import", {{"json", R"({"name":"x"})"}}),
            Reply::error("that isn't a QuibOS theme: missing field `mode` at line 1 column 12"));
  EXPECT_EQ(call("theme_import", {{"json", "{\n\"name\": \"x\",\n\"name\": \"y\"}"}}),
            Reply::error("that isn't a QuibOS theme: duplicate field `name` at line 3 column 6"));
  EXPECT_TRUE(no_theme_files());

  json theme = sea_json();
  // The imported text claims a built-in theme's id and the built-in mark. Neither is kept: the id
  // comes from the name again, and builtin is false.
  theme["id"] = "midnight";
  theme["builtin"] = true;
  const Reply imported = call("theme_import", {{"json", theme.dump(2)}});
  ASSERT_TRUE(imported.ok) << imported.text;
  EXPECT_EQ(json::parse(imported.text)["id"], "sea");
  EXPECT_EQ(json::parse(imported.text)["builtin"], false);
  const std::vector<std::string> actions = quib::test::logged_actions(session.root);
  // front() needs at least one entry.
  ASSERT_FALSE(actions.empty());
  EXPECT_EQ(actions.front(), "theme.import");
}

// quib-cmd on a fresh root, one run a call: the import's reading
// error with its place, a fractional blur refused before anything is
// written, then a save whose file is the theme's pretty text.
TEST(ThemeCommandLine, AnswersAsTheDispatcherDoesAndWritesOnlyTheSavedTheme) {
  quib::test::TempDir base;
  // This folder isn't made here, so the first run of the tool starts without one.
  const fs::path root = base / "QuibOS";
  json fraction = sea_json();
  fraction["blur"] = 2.5;
  // Each line is a process of its own, so a later one knows only what is on disk. The list stands
  // between the refusals and the save to show what the refusals left.
  const std::vector<std::pair<std::string, std::string>> lines = {
      {"theme_import", json{{"json", R"({"name":"x"})"}}.dump()},
      {"theme_save", json{{"theme", fraction}}.dump()},
      {"themes_list", "{}"},
      {"theme_save", json{{"theme", sea_json()}}.dump()},
  };
  std::vector<std::string> out;
  for (const auto& [name, args] : lines) {
    const auto result = quib::test::run_process(
        {kQuibCmd, name, args}, {.env = {{"QUIBOS_HOME", root.string()}}, .cwd = "", .input = ""});
    out.push_back(result.out);
  }
  EXPECT_EQ(out[0], "{\"err\":\"that isn't a QuibOS theme: missing field `mode` at line 1 column 12\"}\n");
  EXPECT_EQ(out[1],
            "{\"err\":\"invalid args `theme` for command `theme_save`: invalid type: floating point `2.5`, "
            "expected u32\"}\n");
  // Nothing was written by the two refusals: the built-ins alone.
  const json listed = json::parse(out[2]);
  // `listed` is const, and looking up a key it lacks is not allowed, so an error reply has to stop
  // the test here.
  ASSERT_TRUE(listed.contains("ok")) << out[2];
  EXPECT_EQ(listed["ok"].size(), 7u);
  EXPECT_EQ(json::parse(out[3])["ok"]["id"], "sea") << out[3];
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(quib::Layout(root).themes()))
    files.push_back(entry.path().filename().string());
  // The whole folder is compared, so a leftover working file beside the theme would fail this too.
  EXPECT_EQ(files, std::vector<std::string>{"sea.json"});
  EXPECT_NE(quib::test::read_file(quib::Layout(root).themes() / "sea.json").find("\"glassOpacity\": 0.6,"),
            std::string::npos);
}

}  // namespace
}  // namespace quibos
