#include <gtest/gtest.h>
#include <unistd.h>

#include "files/context.hpp"
#include "plugins/context.hpp"
#include "temp_dir.hpp"
#include "terminal/registry.hpp"

namespace quib {
namespace {

using test::TempDir;
using test::write_file;

TEST(FilesContext, FolderSizeCountsRegularFilesOnly) {
  TempDir dir;
  write_file(dir / "a/one", std::string(100, 'x'));
  write_file(dir / "a/b/two", std::string(20, 'x'));
  write_file(dir / "outside", std::string(1000, 'x'));
  std::filesystem::create_symlink(dir / "outside", dir / "a/link");
  std::filesystem::create_directory_symlink(dir.path(), dir / "a/b/loop");

  struct Case {
    std::filesystem::path folder;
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

TEST(FilesContext, ProtectedPathsOfARoot) {
  TempDir dir;
  write_file(dir / "QuibOS.AppImage", "");
  write_file(dir / "notes.appimage", "");
  auto files = make_files_context(dir.path(), std::nullopt, dir / "no-such-home");
  const auto root = std::filesystem::canonical(dir.path());
  EXPECT_EQ(files->root, root);
  EXPECT_EQ(files->my_files, root / "files");
  ASSERT_EQ(files->read_only_folders.size(), 6u);
  EXPECT_EQ(files->read_only_folders.front(), root / "config");
  EXPECT_EQ(files->read_only_folders.back(), root / "conversations");
  EXPECT_TRUE(files->read_only_files.contains(root / "QuibOS.AppImage"));
  EXPECT_FALSE(files->read_only_files.contains(root / "notes.appimage"));
  EXPECT_TRUE(files->read_only_files.contains(root / ".quibos"));
  EXPECT_EQ(files->locked_folders.size(), 11u);  // ten data folders and the root; the home is unresolvable
  EXPECT_FALSE(files->home.has_value());
}

TEST(FilesContext, FileJobsCancel) {
  FilesContext files;
  auto flag = files.file_jobs.add(7);
  EXPECT_FALSE(files.file_jobs.cancel(8));
  EXPECT_TRUE(files.file_jobs.cancel(7));
  EXPECT_TRUE(flag->load());
  auto other = files.file_jobs.add(9);
  cancel_all_file_jobs(files);
  EXPECT_TRUE(other->load());
  files.file_jobs.remove(7);
  EXPECT_EQ(files.file_jobs.size(), 1u);
  EXPECT_FALSE(files.file_jobs.cancel(7));
}

TEST(TerminalRegistry, AcknowledgeAndCloseAll) {
  TerminalRegistry terminals;
  int closed = 0;
  for (int i = 0; i < 3; ++i) {
    auto session = std::make_shared<TerminalSession>();
    session->id = terminals.next_id();
    session->close = [&] { ++closed; };
    terminals.insert(session);
  }
  auto first = terminals.find(1);
  ASSERT_TRUE(first);
  first->unacked_bytes = 300000;
  acknowledge_terminal_output(terminals, 1, 1000);
  EXPECT_EQ(first->unacked_bytes, 299000u);
  acknowledge_terminal_output(terminals, 1, 1u << 30);
  EXPECT_EQ(first->unacked_bytes, 0u);
  acknowledge_terminal_output(terminals, 99, 5);  // unknown: ignored

  EXPECT_EQ(close_all_terminals(terminals), 3u);
  EXPECT_EQ(closed, 3);
  EXPECT_EQ(terminals.size(), 0u);
  EXPECT_EQ(close_all_terminals(terminals), 0u);
}

TEST(PluginsContext, ClearStagingRemovesStagedAndOldFolders) {
  TempDir dir;
  PluginsContext plugins;
  plugins.plugins_dir = dir / "plugins";
  write_file(dir / "plugins/notes/manifest.json", "{}");
  write_file(dir / "plugins/.old-notes-1/manifest.json", "{}");
  write_file(dir / "plugins/.old-file", "x");
  write_file(dir / "cache/tmp/stage-1/manifest.json", "{}");
  plugins.staging["token"] = dir / "cache/tmp/stage-1";
  clear_plugin_staging(plugins);
  EXPECT_TRUE(plugins.staging.empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "cache/tmp/stage-1"));
  EXPECT_FALSE(std::filesystem::exists(dir / "plugins/.old-notes-1"));
  EXPECT_FALSE(std::filesystem::exists(dir / "plugins/.old-file"));
  EXPECT_TRUE(std::filesystem::exists(dir / "plugins/notes/manifest.json"));
}

}  // namespace
}  // namespace quib
