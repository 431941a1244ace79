// The Files commands of the listing and properties, through the dispatcher
// on a real core session.
#include "commands/files.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "harness.hpp"
#include "scoped_env.hpp"
#include "session_harness.hpp"
#include "temp_dir.hpp"

namespace quibos {
namespace {

namespace fs = std::filesystem;
using quib::test::write_file;

// Builds two files and one folder, then reads them back through the listing, size, entry, places
// and properties commands. The session log is compared before and after, so a command that starts
// writing a log entry fails here even when its answer is right.
TEST(FilesCommands, ListEntryPropertiesAndSizeAnswerRecordsOrTheirSentences) {
  quib::test::SessionRoot session;
  auto harness = quib::test::session_harness(session);
  ASSERT_TRUE(harness);
  quib::test::TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  // Ten bytes here and twenty in the next file make the 30 that files_folder_size must report
  // below.
  write_file(base / "B.txt", "0123456789");
  write_file(base / "a.txt", std::string(20, 'a'));
  fs::create_directory(base / "Z");
  // Taken once the session is up, so entries from its start are already in the list and can't be
  // mistaken for entries of the calls below.
  const std::vector<std::string> before = quib::test::logged_actions(session.root);

  // The path is pasted into the JSON without escaping, which works as long as the temporary path
  // has no quote or backslash.
  const auto listed =
      harness->call("files_list", R"({"path":")" + base.native() + R"(","showHidden":false})");
  ASSERT_TRUE(listed.reply.ok) << listed.reply.text;
  const auto listing = nlohmann::json::parse(listed.reply.text);
  std::vector<std::string> names;
  for (const auto& entry : listing["entries"]) names.push_back(entry["name"]);
  // Folders come first, so Z leads. The files ignore case: by byte value "B.txt" (0x42) would come
  // before "a.txt" (0x61).
  EXPECT_EQ(names, (std::vector<std::string>{"Z", "a.txt", "B.txt"}));
  EXPECT_TRUE(listed.reply.text.starts_with(R"({"path":")" + base.native() + R"(","name":")"))
      << listed.reply.text;

  struct Case {
    std::string name;
    std::string args;
    Reply expected;
  };
  // The size counts what is inside the folder and not the folder itself: 10 + 20 bytes, two files,
  // and Z as the one folder.
  const Case cases[] = {
      {"files_folder_size", R"({"path":")" + base.native() + R"("})",
       Reply::value(R"({"bytes":30,"files":2,"folders":1,"truncated":false})")},
      {"files_folder_size", R"({"path":")" + (base / "B.txt").native() + R"("})",
       Reply::error("“B.txt” isn't a folder.")},
      {"files_list", R"({"path":"rel","showHidden":true})", Reply::error("paths must be absolute")},
      {"files_entry", R"({"path":")" + (base / "gone").native() + R"("})",
       Reply::error("Couldn't open “gone”: it no longer exists.")},
      {"files_properties", R"({"path":")" + (base / "gone").native() + R"("})",
       Reply::error("Couldn't open “gone”: it no longer exists.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args);
    EXPECT_EQ(harness->call(c.name, c.args).reply, c.expected);
  }

  const auto entry = harness->call("files_entry", R"({"path":")" + (base / "a.txt").native() + R"("})");
  // Cut before the modification time, which differs from run to run; what stays fixes the values
  // and the order of the keys.
  EXPECT_EQ(entry.reply.text.substr(0, entry.reply.text.find(",\"modified\"")),
            R"({"name":"a.txt","path":")" + (base / "a.txt").native() +
                R"(","kind":"file","isDir":false,"size":20)");
  const auto places = harness->call("files_places");
  ASSERT_TRUE(places.reply.ok) << places.reply.text;
  EXPECT_TRUE(places.reply.text.starts_with(R"([{"id":"files","section":"quibos","label":"My files",)"))
      << places.reply.text;
  EXPECT_TRUE(harness->call("files_properties", R"({"path":")" + base.native() + R"("})").reply.ok);

  // Nothing here is an action of the user's: only the session's end follows.
  harness->end_session();
  // The log is read newest first, so the entry written by ending the session goes to the front of
  // the expected list.
  std::vector<std::string> after = before;
  after.insert(after.begin(), "session.end");
  EXPECT_EQ(quib::test::logged_actions(session.root), after);
}

// Runs the changing commands as one story on a single tree: the cases depend on what earlier ones
// left on disk, so they can't be reordered or run alone.
TEST(FilesCommands, ChangesAnswerTheNewPathsCountsAndSentences) {
  quib::test::SessionRoot session;
  auto harness = quib::test::session_harness(session);
  ASSERT_TRUE(harness);
  quib::test::TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  fs::create_directories(base / "home");
  // With HOME inside the temporary folder and XDG_DATA_HOME unset, the trash falls back to
  // home/.local/share/Trash. The test then has a trash of its own, and the counts below start from
  // none.
  quib::test::ScopedEnv home("HOME", (base / "home").native());
  quib::test::ScopedEnv data_home("XDG_DATA_HOME", std::nullopt);
  const std::string b = base.native();
  // An item in the trash is named by the full path of its .trashinfo file, which is what
  // files_trash_restore takes as an id.
  const std::string info = b + "/home/.local/share/Trash/info/Notes.trashinfo";

  struct Case {
    std::string name;
    std::string args;
    Reply expected;
  };
  // Deleting b.txt together with a missing path must leave b.txt in place, since the last case
  // still deletes it and counts 1. Notes is trashed, restored and trashed again; the second
  // trashing works only if the restore put it back. Null ids then purge the whole trash, so the
  // list is empty.
  const Case cases[] = {
      {"files_create_folder", R"({"parent":")" + b + R"(","name":"Notes"})",
       Reply::value('"' + b + "/Notes\"")},
      {"files_create_folder", R"({"parent":")" + b + R"(","name":"Notes"})",
       Reply::error("Couldn't create “Notes”: something with that name already exists.")},
      {"files_create_file", R"({"parent":")" + b + R"(","name":"a.txt"})",
       Reply::value('"' + b + "/a.txt\"")},
      {"files_rename", R"({"path":")" + b + R"(/a.txt","newName":"b.txt"})",
       Reply::value('"' + b + "/b.txt\"")},
      {"files_delete", R"({"paths":[")" + b + R"(/b.txt",")" + b + R"(/missing"]})",
       Reply::error("Couldn't delete “missing”: it no longer exists.")},
      {"files_trash", R"({"paths":[")" + b + R"(/Notes"]})", Reply::value("1")},
      {"files_trash_restore", R"({"ids":[")" + info + R"("]})", Reply::value("1")},
      {"files_trash", R"({"paths":[")" + b + R"(/Notes"]})", Reply::value("1")},
      {"files_trash_purge", R"({"ids":null})", Reply::value("1")},
      {"files_trash_list", "{}", Reply::value("[]")},
      {"files_delete", R"({"paths":[")" + b + R"(/b.txt"]})", Reply::value(R"({"deleted":1,"failures":[]})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args);
    EXPECT_EQ(harness->call(c.name, c.args).reply, c.expected);
  }
  // The purge above left the trash empty, so this folder is the single item and the answer can be
  // checked from its opening bracket to its closing one, with just the deletion time left open.
  fs::create_directory(base / "Listed");
  ASSERT_EQ(harness->call("files_trash", R"({"paths":[")" + b + R"(/Listed"]})").reply, Reply::value("1"));
  const auto listed = harness->call("files_trash_list");
  EXPECT_TRUE(listed.reply.text.starts_with(R"([{"id":")" + b +
                                            R"(/home/.local/share/Trash/info/Listed.trashinfo",)"
                                            R"("name":"Listed","originalPath":")" +
                                            b + R"(/Listed","deletedAt":)"))
      << listed.reply.text;
  EXPECT_TRUE(listed.reply.text.ends_with(R"(,"isDir":true,"size":null}])")) << listed.reply.text;
}

}  // namespace
}  // namespace quibos
