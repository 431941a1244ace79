// The plugin commands through the dispatcher on a real core session, with
// plugin folders copied into the plugins folder by hand and stored data
// planted with SQL as another program would.
#include "commands/plugins.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "base/layout.hpp"
#include "chat/tool_requests.hpp"
#include "db_fixture.hpp"
#include "harness.hpp"
#include "plugins/grants.hpp"
#include "session/runtime.hpp"
#include "session_harness.hpp"
#include "session_root.hpp"

namespace quibos {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quib::test::query_int;
using quib::test::query_text;
using quib::test::write_file;

// A plugin with storage and two file actions: "open" takes several files,
// "one" a single one.
const std::string kNotes = R"({
  "manifestVersion": 1, "id": "notes", "name": "Notes", "version": "1.2.0",
  "permissions": ["storage", "files.read"],
  "panels": [{"id": "main", "title": "Notes", "entry": "index.html"}],
  "fileActions": [
    {"id": "open", "title": "Open in Notes", "panel": "main", "extensions": ["md", "txt"]},
    {"id": "one", "title": "Open one", "panel": "main", "mimeTypes": ["text/*"], "multiple": false}
  ]
})";

// Gives the tests a fresh session folder with a running core. They go through the dispatcher as
// the page would, then look at the database, the log and the runtime's own state to see what a
// command left behind.
class PluginCommands : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests can use the harness
  // without checking it again.
  void SetUp() override {
    harness = quib::test::session_harness(session);
    ASSERT_TRUE(harness);
  }

  fs::path plugins() const { return quib::Layout(session.root).plugins(); }
  fs::path my_files() const { return quib::Layout(session.root).files(); }
  // The runtime behind the dispatcher, for planting state before a command and inspecting it
  // afterwards.
  quib::Runtime& runtime() { return *harness->runtime(); }

  // Puts the files in place and nothing more: no row is made in the plugins table, so the plugin
  // counts as not reviewed until plugin_set_permissions is called.
  void copy_in_notes() {
    write_file(plugins() / "notes" / "manifest.json", kNotes);
    write_file(plugins() / "notes" / "index.html", "<p>notes</p>");
  }

  Reply call(std::string_view name, const json& args) { return harness->call(name, args.dump()).reply; }
  Reply grant(const std::string& action, const std::vector<fs::path>& paths) {
    json list = json::array();
    for (const fs::path& path : paths) list.push_back(path.native());
    return call("plugin_grant_files", {{"id", "notes"}, {"action", action}, {"paths", list}});
  }
  // The newest log entry's action and detail.
  std::string last_log() {
    // Both columns come back as one string, so a single comparison checks the action and its
    // wording. It sees the latest entry only, so it has to be called before another logged command
    // runs.
    return query_text(runtime().db(),
                      "SELECT action || ' | ' || detail FROM action_log ORDER BY id DESC LIMIT 1");
  }

  // Declared before the harness so that it is destroyed after it: the session's folder outlives
  // the core that works in it.
  quib::test::SessionRoot session;
  std::unique_ptr<quib::test::CommandHarness> harness;
};

// Covers the whole listing in one comparison: valid plugins, a folder with an unusable name,
// things to pass over, and rows in the database that don't fit what is on disk.
TEST_F(PluginCommands, TheListShowsEveryPluginFolderSortedByName) {
  const std::string alpha = R"({"manifestVersion": 1, "id": "alpha", "name": "alpha", "version": "1"})";
  const std::string beta =
      R"({"manifestVersion": 1, "id": "beta", "name": " Beta ", "version": "2.0", "icon": "i.svg",
          "permissions": ["claude", "storage"]})";
  // The spaces around " Beta " in this manifest are trimmed in the list. Sorting ignores case,
  // which puts alpha before "Bad Name" and Beta.
  write_file(plugins() / "beta" / "manifest.json", beta);
  write_file(plugins() / "beta" / "i.svg", "<svg/>");
  write_file(plugins() / "alpha" / "manifest.json", alpha);
  // The manifest is a good one, but the folder's name can't be a plugin id. The folder is still
  // listed, as invalid, under its own name and with its size. The dot folder and the stray file
  // that follow don't appear at all.
  write_file(plugins() / "Bad Name" / "manifest.json", alpha);
  write_file(plugins() / ".old-a-b" / "manifest.json", alpha);
  write_file(plugins() / "stray-file", "not a plugin");
  // The grants of beta can't be parsed and count as none. Its reviewed list holds storage, so
  // storage is not new while claude is, and the plugin goes back to review and shows as not
  // enabled although the row says 1. The row "gone" has no folder and isn't listed.
  quib::test::exec_sql(runtime().db(),
                       "INSERT INTO plugins VALUES ('beta', '1', 1, 'not json', '[\"storage\"]', 100, 200),"
                       " ('gone', '1', 1, '[]', '[]', 5, 5)");

  const Reply listed = call("plugins_list", json::object());
  ASSERT_TRUE(listed.ok) << listed.text;
  // Compared as text and not as parsed JSON, so the order of the keys is checked too. Doubled
  // braces are literal ones for fmt. Placeholder 0 is the size of the alpha manifest, used by two
  // folders; placeholder 1 adds the 6 bytes of "<svg/>" to the beta manifest.
  const std::string golden = fmt::format(
      R"([{{"id":"alpha","name":"alpha","version":"1","description":"","author":"","homepage":null,"icon":null,)"
      R"("status":"review","error":null,"enabled":false,"permissions":[],"panels":[],"tools":[],)"
      R"("hasBackground":false,"background":null,"fileActions":[],"terminalSnippets":[],"bundled":false,)"
      R"("sizeBytes":{0},"storageBytes":0,"installedAt":null}},)"
      R"({{"id":"Bad Name","name":"Bad Name","version":"","description":"","author":"","homepage":null,)"
      R"("icon":null,"status":"invalid","error":"invalid plugin id","enabled":false,"permissions":[],"panels":[],)"
      R"("tools":[],"hasBackground":false,"background":null,"fileActions":[],"terminalSnippets":[],)"
      R"("bundled":false,"sizeBytes":{0},"storageBytes":0,"installedAt":null}},)"
      R"({{"id":"beta","name":"Beta","version":"2.0","description":"","author":"","homepage":null,"icon":"i.svg",)"
      R"("status":"review","error":null,"enabled":false,"permissions":[)"
      R"({{"id":"claude","title":"Ask Claude","description":"Can send text to Claude with your API key, which )"
      R"(costs money (at most 10 requests every 10 minutes). Each request is listed in Activity.","risk":"high",)"
      R"("granted":false,"new":true}},)"
      R"({{"id":"storage","title":"Keep its own data","description":"Saves its settings and data in QuibOS's )"
      R"(database on your drive. It can't see other plugins' data.","risk":"low","granted":false,"new":false}}],)"
      R"("panels":[],"tools":[],"hasBackground":false,"background":null,"fileActions":[],"terminalSnippets":[],)"
      R"("bundled":false,"sizeBytes":{1},"storageBytes":0,"installedAt":100}}])",
      alpha.size(), beta.size() + 6);
  EXPECT_EQ(listed.text, golden);
}

// Follows one plugin from unreviewed through enabled, disabled and a narrower set of permissions,
// asking for a file grant at each stage to see which refusal comes back.
TEST_F(PluginCommands, PermissionsMakeTheRowAndTheGateFollowsIt) {
  copy_in_notes();
  const Reply unreviewed = call("plugin_set_enabled", {{"id", "notes"}, {"enabled", true}});
  EXPECT_EQ(unreviewed, Reply::error("review this plugin's permissions first"));
  EXPECT_EQ(grant("open", {plugins() / "notes" / "index.html"}),
            Reply::error("this plugin hasn't been reviewed"));

  // Planted so that the check after the save can show it gone: saving permissions makes the chat
  // forget an approval it remembered for this plugin.
  runtime().tool_requests().remember_approval("chat-1", "plugin:notes");
  // Four permissions are asked for, but the manifest declares just storage and files.read. The
  // other two are dropped without an error and must not reach the row or the log.
  const Reply saved =
      call("plugin_set_permissions",
           {{"id", "notes"}, {"granted", {"files.read", "claude", "storage", "nothing"}}, {"enabled", true}});
  ASSERT_TRUE(saved.ok) << saved.text;
  const json info = json::parse(saved.text);
  EXPECT_EQ(info["status"], "enabled");
  EXPECT_EQ(info["enabled"], true);
  EXPECT_EQ(info["permissions"][0]["granted"], true);
  EXPECT_EQ(info["permissions"][0]["new"], false);
  EXPECT_FALSE(runtime().tool_requests().is_approval_remembered("chat-1", "plugin:notes"));
  quib::Db& db = runtime().db();
  // The reviewed column holds what the manifest declares, in its order, and the granted column
  // what was allowed out of that. Both are compared as text, so the order inside the lists counts.
  EXPECT_EQ(
      query_text(db, "SELECT granted || ' ' || reviewed || ' ' || version FROM plugins WHERE id = 'notes'"),
      R"(["files.read","storage"] ["storage","files.read"] 1.2.0)");
  // Equal times mark a row made by this first save. There is no WHERE, so this check and the next
  // rely on notes being the only row.
  EXPECT_EQ(query_int(db, "SELECT installed_at = updated_at AND installed_at > 0 FROM plugins"), 1);
  EXPECT_EQ(info["installedAt"], query_int(db, "SELECT installed_at FROM plugins"));
  EXPECT_EQ(last_log(), "plugin.permissions | Notes: on; allowed: storage, files.read");

  write_file(my_files() / "a.md", "# a");
  EXPECT_TRUE(grant("open", {my_files() / "a.md"}).ok);

  // Switching off is a separate command with its own log action. File grants are refused from then
  // on, with a sentence that differs from the one for an unreviewed plugin.
  const Reply off = call("plugin_set_enabled", {{"id", "notes"}, {"enabled", false}});
  ASSERT_TRUE(off.ok) << off.text;
  EXPECT_EQ(json::parse(off.text)["status"], "disabled");
  EXPECT_EQ(last_log(), "plugin.disable | Notes");
  EXPECT_EQ(grant("open", {my_files() / "a.md"}), Reply::error("this plugin is turned off"));

  // Enabled again, now without files.read: the refusal moves from the plugin being off to the
  // missing permission, which it names by title and id.
  ASSERT_TRUE(
      call("plugin_set_permissions", {{"id", "notes"}, {"granted", {"storage"}}, {"enabled", true}}).ok);
  EXPECT_EQ(grant("open", {my_files() / "a.md"}),
            Reply::error("permission not granted: Read files you give it (files.read). You can allow it in "
                         "Settings › Plugins."));
  // An empty list is a valid answer to the review, and the log says "nothing" for it instead of
  // ending after the colon.
  ASSERT_TRUE(
      call("plugin_set_permissions", {{"id", "notes"}, {"granted", json::array()}, {"enabled", false}}).ok);
  EXPECT_EQ(last_log(), "plugin.permissions | Notes: off; allowed: nothing");

  // An id with a capital letter is refused by its form. "absent" is well formed but has no folder:
  // enabling stops at the missing review, while saving permissions needs the plugin itself and
  // reports it as not found.
  EXPECT_EQ(call("plugin_set_permissions", {{"id", "No"}, {"granted", json::array()}, {"enabled", true}}),
            Reply::error("invalid plugin id"));
  EXPECT_EQ(call("plugin_set_enabled", {{"id", "absent"}, {"enabled", true}}),
            Reply::error("review this plugin's permissions first"));
  EXPECT_EQ(call("plugin_set_permissions", {{"id", "absent"}, {"granted", json::array()}, {"enabled", true}}),
            Reply::error("Not found: plugin absent"));
}

// Checks what a file grant hands out, which file a token stands for, and that a refused request
// leaves neither tokens nor a log entry.
TEST_F(PluginCommands, GrantedFilesGetTokensOfTheirOwn) {
  copy_in_notes();
  ASSERT_TRUE(
      call("plugin_set_permissions", {{"id", "notes"}, {"granted", {"files.read"}}, {"enabled", true}}).ok);
  write_file(my_files() / "a.md", "# a");
  write_file(my_files() / "b.txt", "bee");
  write_file(my_files() / "data.qqqzz", "?");
  fs::create_directories(my_files() / "folder");
  // Its target is the 3-byte b.txt, which lets the size below tell the link from the file it
  // points to.
  fs::create_symlink(my_files() / "b.txt", my_files() / "link.txt");

  // The same file is given twice on purpose: tokens belong to the entries of the request, so three
  // paths give three tokens and the two for a.md differ.
  const Reply given = grant("open", {my_files() / "a.md", my_files() / "b.txt", my_files() / "a.md"});
  ASSERT_TRUE(given.ok) << given.text;
  const json files = json::parse(given.text);
  ASSERT_EQ(files.size(), 3u);
  const std::regex token("^[0-9a-f]{24}$");
  for (const json& file : files)
    EXPECT_TRUE(std::regex_match(file["token"].get<std::string>(), token)) << file;
  EXPECT_NE(files[0]["token"], files[2]["token"]);
  // The default json type sorts its keys, so the text is parsed again with ordered_json to check
  // the order as sent. The token comes first and is random, hence the cut at the name.
  const std::string first = nlohmann::ordered_json::parse(given.text)[0].dump();
  EXPECT_EQ(first.substr(first.find(",\"name\"")), R"(,"name":"a.md","size":3,"mime":"text/markdown"})");
  // The detail starts with the plugin's id here, whereas the permission entries use its display
  // name.
  EXPECT_EQ(last_log(), "plugin.open_files | notes: a.md, b.txt, a.md");
  const auto grant_of = quib::find_file_grant(runtime().plugins(), files[1]["token"].get<std::string>());
  ASSERT_TRUE(grant_of);
  EXPECT_EQ(grant_of->plugin_id, "notes");
  // The stored path has its folder resolved, so the expected one starts from the canonical form of
  // My files.
  EXPECT_EQ(grant_of->path, fs::canonical(my_files()) / "b.txt");

  const Reply linked = grant("one", {my_files() / "link.txt"});
  ASSERT_TRUE(linked.ok) << linked.text;
  const json link = json::parse(linked.text)[0];
  EXPECT_EQ(link["name"], "link.txt");
  // The size is that of the target, "bee", yet the stored path still ends in link.txt: the folder
  // part is resolved and the last name is kept.
  EXPECT_EQ(link["size"], 3);
  EXPECT_EQ(quib::find_file_grant(runtime().plugins(), link["token"].get<std::string>())->path,
            fs::canonical(my_files()) / "link.txt");
  // An extension with no known type gives a null mime and is no reason to refuse.
  EXPECT_EQ(json::parse(grant("one", {my_files() / "data.qqqzz"}).text)[0]["mime"], nullptr);

  // Fifty is the largest number accepted in one request; the table below has 51 refused. Repeated
  // paths count towards it.
  std::vector<fs::path> fifty(50, my_files() / "b.txt");
  EXPECT_TRUE(grant("open", fifty).ok);
  // Read after the grant of fifty, which is the last one to succeed before the refusals.
  const std::string log_before = last_log();
  struct Case {
    std::string name;
    std::string action;
    std::vector<fs::path> paths;
    std::string error;
  };
  std::vector<fs::path> fifty_one(51, my_files() / "b.txt");
  // In the folder case a good file stands before and after the folder, so a command that granted
  // files one by one would leave a token behind and fail the count below.
  const std::vector<Case> refused = {
      {"two for a single-file action",
       "one",
       {my_files() / "a.md", my_files() / "b.txt"},
       "choose one file for this action"},
      {"none", "open", {}, "choose one file for this action"},
      {"51", "open", fifty_one, "choose one file for this action"},
      {"a folder among three",
       "open",
       {my_files() / "a.md", my_files() / "folder", my_files() / "b.txt"},
       "plugins can only be given files, not folders"},
      {"relative", "open", {"a.md"}, "paths must be absolute"},
      {"missing", "open", {my_files() / "gone.md"}, "I/O error: No such file or directory (os error 2)"},
      {"unknown action", "other", {my_files() / "a.md"}, "unknown file action"},
  };
  // Counts the grants held by the runtime itself, since the error replies couldn't show a token
  // that was made and then not returned.
  const std::size_t grants_before = runtime().plugins().file_grants().lock()->size();
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(grant(c.action, c.paths), Reply::error(c.error));
  }
  EXPECT_EQ(runtime().plugins().file_grants().lock()->size(), grants_before);
  EXPECT_EQ(last_log(), log_before);

  // Off and on again: the old tokens stay unusable.
  ASSERT_TRUE(call("plugin_set_enabled", {{"id", "notes"}, {"enabled", false}}).ok);
  ASSERT_TRUE(call("plugin_set_enabled", {{"id", "notes"}, {"enabled", true}}).ok);
  EXPECT_FALSE(quib::find_file_grant(runtime().plugins(), files[0]["token"].get<std::string>()));
}

// Uninstalls the same plugin twice, first keeping its data and then removing it, with links placed
// where a careless removal would delete files outside the session's folder.
TEST_F(PluginCommands, UninstallKeepsOrRemovesTheDataAndFollowsNoLink) {
  copy_in_notes();
  ASSERT_TRUE(
      call("plugin_set_permissions", {{"id", "notes"}, {"granted", {"files.read"}}, {"enabled", true}}).ok);
  quib::Db& db = runtime().db();
  quib::test::exec_sql(db,
                       "INSERT INTO plugin_storage VALUES ('notes', 'a', '\"é and more\"', 1), "
                       "('notes', 'b', '[1,2,3]', 1), ('other', 'c', '\"x\"', 1)");
  const Reply listed = call("plugins_list", json::object());
  ASSERT_TRUE(listed.ok) << listed.text;
  // LENGTH counts characters of text, so é is one: 12 for the first value and 7 for the second, 19
  // in all. The row of the other plugin must not be added.
  EXPECT_EQ(json::parse(listed.text)[0]["storageBytes"],
            query_int(db, "SELECT SUM(LENGTH(value)) FROM plugin_storage WHERE plugin_id = 'notes'"));
  write_file(my_files() / "a.md", "# a");
  const std::string token = json::parse(grant("open", {my_files() / "a.md"}).text)[0]["token"];

  // My files › Plugins › notes is a link to a folder outside.
  quib::test::TempDir outside{"quib-outside"};
  // The witness for the link: it has to survive both uninstalls.
  write_file(outside / "keep.txt", "kept");
  fs::create_directories(my_files() / "Plugins");
  fs::create_symlink(outside.path(), my_files() / "Plugins" / "notes");

  runtime().tool_requests().remember_approval("chat-1", "plugin:notes");
  // Without removeData the folder, the row, the file tokens and the remembered approval go, while
  // all three storage rows and the link in My files stay.
  EXPECT_EQ(call("plugin_uninstall", {{"id", "notes"}, {"removeData", false}}), Reply::value("null"));
  EXPECT_FALSE(fs::exists(plugins() / "notes"));
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM plugins"), 0);
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM plugin_storage"), 3);
  EXPECT_TRUE(fs::is_symlink(my_files() / "Plugins" / "notes"));
  EXPECT_FALSE(quib::find_file_grant(runtime().plugins(), token));
  EXPECT_FALSE(runtime().tool_requests().is_approval_remembered("chat-1", "plugin:notes"));
  EXPECT_EQ(last_log(), "plugin.uninstall | notes");

  // Already gone: succeeds and is logged all the same, now with the data.
  EXPECT_EQ(call("plugin_uninstall", {{"id", "notes"}, {"removeData", true}}), Reply::value("null"));
  // Both rows of notes are gone, and the one planted for another plugin is untouched.
  EXPECT_EQ(query_text(db, "SELECT group_concat(plugin_id) FROM plugin_storage"), "other");
  // symlink_status looks at the link itself. A plain exists would follow it and report on the
  // target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(my_files() / "Plugins" / "notes")));
  EXPECT_EQ(quib::test::read_file(outside / "keep.txt"), "kept");
  EXPECT_EQ(last_log(), "plugin.uninstall | notes (and its data)");

  // A plugin folder that is itself a link: the link goes, its target stays.
  write_file(outside / "elsewhere" / "manifest.json", "{}");
  fs::create_symlink(outside / "elsewhere", plugins() / "linked");
  // This id has no row in the plugins table, and the manifest behind the link is empty; neither
  // keeps the uninstall from succeeding.
  EXPECT_EQ(call("plugin_uninstall", {{"id", "linked"}, {"removeData", true}}), Reply::value("null"));
  // Had the target been deleted instead, a plain exists would call the dangling link gone as well;
  // this form doesn't.
  EXPECT_FALSE(fs::exists(fs::symlink_status(plugins() / "linked")));
  EXPECT_EQ(quib::test::read_file(outside / "elsewhere" / "manifest.json"), "{}");

  // The id becomes a folder name, so one that would climb out of the plugins folder is refused
  // before anything is removed.
  EXPECT_EQ(call("plugin_uninstall", {{"id", "../notes"}, {"removeData", true}}),
            Reply::error("invalid plugin id"));
}

}  // namespace
}  // namespace quibos
