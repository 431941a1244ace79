// A plugin's own folder in My files through the host methods on a real
// session: the name rule, whole-file reads and writes within 4 MiB, what
// listing and deleting take, and links at the folder's levels that must lead
// nowhere outside.
#include "plugins/folder.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "plugin_host_fixture.hpp"
#include "plugins/context.hpp"

namespace quib::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A refused name gets this one sentence whatever was wrong with it, so the empty name and the one
// that is too long expect it too.
constexpr const char* kBadName = "file names can't contain / \\ : * ? \" < > | or start with a dot";

class PluginFolder : public PluginHostSession {
 protected:
  void SetUp() override {
    PluginHostSession::SetUp();
    install("text-tools", "Text Tools", R"(["files.folder"])", R"(["files.folder"])");
  }
  // Only builds the path and creates nothing, so a test can also ask whether the folder came into
  // being.
  fs::path folder() const { return my_files() / "Plugins" / "text-tools"; }
  // Gives the answer as text: the file's full path as a JSON string on success, the bare error
  // sentence on failure.
  std::string write(const std::string& name, const std::string& content) {
    return answer("text-tools", "folder.write", {{"name", name}, {"content", content}});
  }
  std::string last_log() {
    return query_text(db(), "SELECT action || '|' || detail FROM action_log ORDER BY id DESC LIMIT 1");
  }
  // Directory order is unspecified, so the names are sorted before they are compared with a fixed
  // list.
  std::vector<std::string> folder_names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(PluginFolder, NamesFollowOneRule) {
  std::string wide;
  // The euro sign takes three bytes in UTF-8, so this name is 120 characters but 360 bytes. It
  // passes and one more character fails, which shows that the limit counts characters.
  for (int i = 0; i < 120; ++i) wide += "\u20ac";
  const struct {
    std::string name;
    bool accepted;
  } cases[] = {
      {"notes.md", true},
      {"R\u00e9sum\u00e9 final v2.txt", true},
      {wide, true},
      {wide + "x", false},
      {"", false},
      {".hidden", false},
      {"a/b", false},
      {"a\\b", false},
      {"c:d", false},
      {"tab\there", false},
      {"next\u0085line", false},
      {"what?", false},
      {"star*", false},
      {"quote\"", false},
      {"<less", false},
      {"more>", false},
      {"pipe|", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Asks for the path without writing. The 360-byte name could not be created on usual Linux
    // file systems, which stop at 255 bytes, so accepted names are checked by path alone.
    const auto path = plugin_folder_file(runtime->plugins(), "text-tools", c.name);
    if (c.accepted) {
      ASSERT_TRUE(path) << path.error().display();
      EXPECT_EQ(*path, folder() / c.name);
    } else {
      ASSERT_FALSE(path);
      EXPECT_EQ(path.error().display(), kBadName);
      EXPECT_EQ(answer("text-tools", "folder.write", {{"name", c.name}}), kBadName);
      EXPECT_EQ(answer("text-tools", "folder.read", {{"name", c.name}}), kBadName);
    }
  }
  // Neither working out a path nor refusing a name may create the plugin's folder.
  EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(PluginFolder, WholeFilesAreWrittenReadListedAndDeleted) {
  EXPECT_EQ(answer("text-tools", "folder.list"), "[]");
  EXPECT_EQ(answer("text-tools", "folder.read", {{"name", "x.md"}}), "Not found: x.md");
  // 4194305 is 4 * 1024 * 1024 + 1, the smallest size that is refused; the full.txt case below is
  // exactly at the limit.
  EXPECT_EQ(answer("text-tools", "folder.write", {{"name", "n.md"}, {"content", std::string(4194305, 'a')}}),
            "that's too much text for one file (4 MB max)");
  // Listing, a failed read and a refused write leave even the parent folder uncreated; the first
  // successful write makes both levels.
  EXPECT_FALSE(fs::exists(my_files() / "Plugins"));

  EXPECT_EQ(write("n.md", "first"), json(folder().string() + "/n.md").dump());
  EXPECT_EQ(last_log(), "plugin.folder_write|text-tools: n.md");
  // A second write to the same name replaces the whole text, as the read that follows shows.
  EXPECT_EQ(write("n.md", "second"), json((folder() / "n.md").string()).dump());
  EXPECT_EQ(answer("text-tools", "folder.read", {{"name", "n.md"}}), R"("second")");
  // Content left out counts as empty text and still makes a file.
  EXPECT_EQ(answer("text-tools", "folder.write", {{"name", "empty.txt"}}),
            json((folder() / "empty.txt").string()).dump());
  EXPECT_EQ(fs::file_size(folder() / "empty.txt"), 0u);
  const std::string full(4194304, 'z');
  ASSERT_EQ(write("full.txt", full), json((folder() / "full.txt").string()).dump());
  EXPECT_EQ(answer("text-tools", "folder.read", {{"name", "full.txt"}}), json(full).dump());
  // Nothing but the files themselves is left behind.
  EXPECT_EQ(folder_names(), (std::vector<std::string>{"empty.txt", "full.txt", "n.md"}));

  // What the user put there: a folder, a link, a file that is no text, one too large.
  fs::create_directory(folder() / "sub");
  // The target is a readable text file of the plugin's own, so a refusal can only come from
  // link.md being a link.
  fs::create_symlink(folder() / "n.md", folder() / "link.md");
  // 0xC3 opens a two-byte UTF-8 sequence and 0x28 can't continue it, so these bytes are not valid
  // text.
  write_file(folder() / "binary.txt", "\xc3\x28");
  write_file(folder() / "huge.txt", "");
  // Growing the empty file gives it a size one byte over the limit without building that much text
  // in memory.
  fs::resize_file(folder() / "huge.txt", 4194305);
  const auto listed = call("text-tools", "folder.list");
  ASSERT_TRUE(listed) << listed.error().display();
  std::vector<std::string> names;
  for (const auto& entry : *listed) {
    names.push_back(entry["name"]);
    EXPECT_TRUE(entry["modified"].is_number_integer());
    EXPECT_EQ(entry["size"], fs::file_size(folder() / entry["name"].get<std::string>()));
  }
  std::sort(names.begin(), names.end());
  // Listing goes by file type alone: binary.txt and huge.txt appear although reading them fails,
  // while the folder and the link are left out.
  EXPECT_EQ(names, (std::vector<std::string>{"binary.txt", "empty.txt", "full.txt", "huge.txt", "n.md"}));

  // The rows run in order on one folder. n.md is deleted last because link.md points at it and
  // because the log check afterwards expects that deletion as the newest row.
  const struct {
    std::string method;
    std::string name;
    std::string expected;
  } cases[] = {
      {"folder.read", "link.md", "that file is missing or too large (4 MB max)"},
      {"folder.read", "sub", "that file is missing or too large (4 MB max)"},
      {"folder.read", "huge.txt", "that file is missing or too large (4 MB max)"},
      {"folder.read", "binary.txt", "that file isn't text"},
      {"folder.write", "sub", "there's a folder or link with that name"},
      {"folder.write", "link.md", "there's a folder or link with that name"},
      {"folder.delete", "sub", "that isn't a file"},
      {"folder.delete", "link.md", "that isn't a file"},
      {"folder.delete", "never.md", "true"},
      {"folder.delete", "n.md", "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.name);
    EXPECT_EQ(answer("text-tools", c.method, {{"name", c.name}, {"content", "x"}}), c.expected);
  }
  EXPECT_EQ(last_log(), "plugin.folder_delete|text-tools: n.md");
  // Deleting a file that never existed answers true and is logged like any other deletion.
  EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM action_log WHERE detail = 'text-tools: never.md'"), 1);
  EXPECT_FALSE(fs::exists(folder() / "n.md"));
  EXPECT_TRUE(fs::is_directory(folder() / "sub"));
}

TEST_F(PluginFolder, ALinkAtEitherLevelLeadsNowhereOutside) {
  const fs::path outside = session.base / "outside";
  // There is an n.md at both depths, so whichever level is the link, following it would reach a
  // real file: outside/text-tools/n.md through the first, outside/n.md through the second.
  write_file(outside / "text-tools" / "n.md", "kept");
  write_file(outside / "n.md", "kept");
  const struct {
    std::string link;  // below My files
    fs::path target;
  } cases[] = {
      {"Plugins", outside},
      {"Plugins/text-tools", outside},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    // Removes the link of the previous round, not what it points at, so the files outside survive
    // for the next case.
    fs::remove_all(my_files() / "Plugins");
    fs::create_directories((my_files() / c.link).parent_path());
    fs::create_symlink(c.target, my_files() / c.link);
    // Error 20 is ENOTDIR: the link is not accepted as a folder, even though its target is one.
    EXPECT_EQ(write("n.md", "changed"), "I/O error: Not a directory (os error 20)");
    EXPECT_EQ(answer("text-tools", "folder.read", {{"name", "n.md"}}), "Not found: n.md");
    EXPECT_EQ(answer("text-tools", "folder.list"), "[]");
    EXPECT_EQ(answer("text-tools", "folder.delete", {{"name", "n.md"}}), "true");
    EXPECT_EQ(read_file(outside / "text-tools" / "n.md"), "kept");
    EXPECT_EQ(read_file(outside / "n.md"), "kept");
    // The two entries are text-tools and the upper n.md, so no new or temporary file was put there
    // either.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 2);
  }
}

}  // namespace
}  // namespace quib::test
