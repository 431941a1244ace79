/*
 * Checks the bookkeeping of the files, terminal and plugin services without a window or a real
 * shell. The file and plugin cases build a small tree in a temporary folder, point a service at it
 * and compare its answers or what is left on disk. The terminal case fills a registry with
 * sessions made by hand, then acknowledges output and closes them.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/layout.hpp"
#include "files/context.hpp"
#include "plugins/context.hpp"
#include "temp_dir.hpp"
#include "terminal/registry.hpp"

namespace quib {
namespace {

using test::TempDir;
using test::write_file;

// The tree holds 100 + 20 = 120 bytes in regular files. Following the file link would add 1000,
// and following the folder link would lead back to the top and round again.
TEST(FilesService, FolderSizeCountsRegularFilesOnly) {
  TempDir dir;
  write_file(dir / "a/one", std::string(100, 'x'));
  write_file(dir / "a/b/two", std::string(20, 'x'));
  write_file(dir / "outside", std::string(1000, 'x'));
  std::filesystem::create_symlink(dir / "outside", dir / "a/link");
  std::filesystem::create_directory_symlink(dir.path(), dir / "a/b/loop");

  struct Case {
    std::filesystem::path folder;
    // Counts the entries visited, links and folders included, not bytes.
    std::uint64_t limit;
    FolderSize expected;
  };
  const Case cases[] = {
      {dir / "a", 100000, {120, false}},
      {dir / "a", 5, {120, false}},  // one, b, link, two, loop: exactly five entries
      {dir / "a", 4, {0, true}},     // stops before the fifth; which bytes were counted depends on order
      {dir / "missing", 10, {0, false}},
      {dir / "outside", 10, {0, false}},  // not a folder
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder.string() + " " + std::to_string(c.limit));
    auto size = folder_size(c.folder, c.limit);
    EXPECT_EQ(size.truncated, c.expected.truncated);
    if (!c.expected.truncated) {
      EXPECT_EQ(size.bytes, c.expected.bytes);
    }
  }
}

TEST(FilesService, ProtectedPathsOfARoot) {
  TempDir dir;
  write_file(dir / "QuibOS.AppImage", "");
  write_file(dir / "notes.appimage", "");
  const FilesService service(Layout(dir.path()), std::nullopt, dir / "no-such-home");
  const FilesContext& files = service.context();
  // The service reports resolved paths, so the expected ones are built from the resolved root; a
  // temporary folder may itself lie behind a link.
  const auto root = std::filesystem::canonical(dir.path());
  EXPECT_EQ(files.quibos_folder, root);
  EXPECT_EQ(files.my_files_folder, root / "files");
  ASSERT_EQ(files.read_only_folders.size(), 6u);
  // The first and last entries are pinned, so the order of the list matters as well as its length.
  EXPECT_EQ(files.read_only_folders.front(), root / "config");
  EXPECT_EQ(files.read_only_folders.back(), root / "conversations");
  EXPECT_TRUE(files.read_only_files.contains(root / "QuibOS.AppImage"));
  EXPECT_FALSE(files.read_only_files.contains(root / "notes.appimage"));
  // Protected even though the test itself never writes this file.
  EXPECT_TRUE(files.read_only_files.contains(root / ".quibos"));
  EXPECT_EQ(files.top_level_folders.size(), 11u);  // ten data folders and the root; the home is unresolvable
  EXPECT_FALSE(files.home_folder.has_value());
}

TEST(FilesService, FileJobsCancel) {
  TempDir dir;
  FilesService files(Layout(dir.path()), std::nullopt, std::nullopt);
  // The flag is shared with the job: cancelling only sets it, and the entry stays until finish_job
  // removes it.
  auto flag = files.start_job(7);
  EXPECT_FALSE(files.cancel_job(8));  // no such job
  EXPECT_FALSE(flag->load());
  EXPECT_TRUE(files.cancel_job(7));
  EXPECT_TRUE(flag->load());
  auto other = files.start_job(9);
  files.cancel_all_jobs();
  EXPECT_TRUE(other->load());
  files.finish_job(7);
  // Job 9 was cancelled but never finished, so it still counts as running.
  EXPECT_EQ(files.running_jobs(), 1u);
  EXPECT_FALSE(files.cancel_job(7));
}

TEST(TerminalRegistry, AcknowledgeAndCloseAll) {
  TerminalRegistry terminals;
  std::vector<std::shared_ptr<OpenTerminal>> sessions;
  for (int i = 0; i < 3; ++i) {
    auto session = std::make_shared<OpenTerminal>();
    session->id = terminals.next_id();
    session->flow = std::make_shared<OutputFlow>();
    session->child = std::make_shared<TerminalChild>();
    session->child->exited = true;  // nothing to signal
    // A slot is reserved first and then moved into the insert, so it is used up by exactly one
    // session.
    auto slot = terminals.reserve();
    ASSERT_TRUE(slot);
    terminals.insert(std::move(*slot), session);
    sessions.push_back(session);
  }
  auto first = terminals.find(1);
  ASSERT_TRUE(first);
  first->flow->unacked = 300000;
  // 300000 - 1000 leaves 299000. The next call acknowledges far more than is left, and the
  // unsigned count has to stop at 0 instead of wrapping round.
  acknowledge_terminal_output(terminals, 1, 1000);
  EXPECT_EQ(first->flow->unacked, 299000u);
  acknowledge_terminal_output(terminals, 1, 1u << 30);
  EXPECT_EQ(first->flow->unacked, 0u);
  acknowledge_terminal_output(terminals, 99, 5);  // unknown: ignored

  EXPECT_EQ(close_all_terminals(terminals), 3u);
  // The test's own pointers keep the sessions alive after the registry has let go of them, so
  // their flags can still be read.
  for (const auto& session : sessions) EXPECT_TRUE(session->flow->closed.load());
  EXPECT_EQ(terminals.size(), 0u);
  EXPECT_EQ(close_all_terminals(terminals), 0u);
}

TEST(PluginsService, ClearStagingRemovesStagedAndOldFolders) {
  TempDir dir;
  PluginsService plugins{Layout(dir.path())};
  EXPECT_EQ(plugins.plugins_dir(), dir / "plugins");
  // An installed plugin, which must survive; the two names starting with ".old-" must go, whether
  // folder or file.
  write_file(dir / "plugins/notes/manifest.json", "{}");
  write_file(dir / "plugins/.old-notes-1/manifest.json", "{}");
  write_file(dir / "plugins/.old-file", "x");
  write_file(dir / "cache/tmp/stage-1/manifest.json", "{}");
  plugins.stage("token", dir / "cache/tmp/stage-1");
  plugins.clear_staging();
  // Both halves are checked: the token is forgotten and its folder is deleted.
  EXPECT_FALSE(plugins.staged("token"));
  EXPECT_FALSE(std::filesystem::exists(dir / "cache/tmp/stage-1"));
  EXPECT_FALSE(std::filesystem::exists(dir / "plugins/.old-notes-1"));
  EXPECT_FALSE(std::filesystem::exists(dir / "plugins/.old-file"));
  EXPECT_TRUE(std::filesystem::exists(dir / "plugins/notes/manifest.json"));
}

TEST(PluginsService, AStagedPackageIsTakenOnce) {
  TempDir dir;
  PluginsService plugins{Layout(dir.path())};
  // Only the paths are recorded here; none of these folders is created.
  plugins.stage("a", dir / "cache/tmp/stage-a");
  plugins.stage("b", dir / "cache/tmp/stage-b");
  plugins.stage("a", dir / "cache/tmp/stage-a2");  // a new review under the same token replaces the old
  // Taking hands out the path and drops the entry, so a second take finds nothing, while token "b"
  // is unaffected.
  EXPECT_EQ(plugins.take_staged("a"), dir / "cache/tmp/stage-a2");
  EXPECT_FALSE(plugins.take_staged("a"));
  EXPECT_FALSE(plugins.staged("a"));
  EXPECT_EQ(plugins.staged("b"), dir / "cache/tmp/stage-b");
  EXPECT_FALSE(plugins.take_staged("unknown"));
}

}  // namespace
}  // namespace quib
