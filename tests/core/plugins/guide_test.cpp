// The plugin guide written into the portable root: the compiled-in text is
// the source tree's, and writing it replaces only what differs, through no
// link.
#include "plugins/guide.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "temp_dir.hpp"

namespace quib {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

TEST(PluginGuide, IsTheSourceTreesFileByteForByte) {
  const std::string source = read_file(fs::path(QUIB_SOURCE_DIR) / "docs/PLUGINS.md");
  ASSERT_FALSE(source.empty());
  EXPECT_EQ(kPluginGuide, source);
}

TEST(PluginGuide, IsWrittenWhenMissingOrDifferentAndLeftAloneWhenTheSame) {
  struct Case {
    const char* name;
    const char* before;  // nullptr: no docs folder at all
    GuideWrite result;
  };
  const Case cases[] = {
      {"no docs folder", nullptr, GuideWrite::Written},
      {"docs without the guide", "", GuideWrite::Written},
      {"an older guide", "# old guide\n", GuideWrite::Written},
      {"a longer file that begins with the guide", "guide text and more", GuideWrite::Written},
      {"the same guide", "guide text", GuideWrite::AlreadyThere},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    const fs::path guide = root / "docs/PLUGINS.md";
    if (c.before) {
      fs::create_directory(root / "docs");
      if (*c.before) write_file(guide, c.before);
    }
    const auto written = write_plugin_guide(root.path(), "guide text");
    ASSERT_TRUE(written) << written.error().display();
    EXPECT_EQ(*written, c.result);
    EXPECT_EQ(read_file(guide), "guide text");
    // Nothing but the guide is left in the folder.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(root / "docs")) ++entries;
    EXPECT_EQ(entries, 1U);
  }
}

TEST(PluginGuide, FollowsNoLink) {
  // A docs folder that is a link: refused, its target stays empty.
  {
    TempDir root, elsewhere;
    fs::create_directory_symlink(elsewhere.path(), root / "docs");
    const auto written = write_plugin_guide(root.path(), "guide text");
    ASSERT_FALSE(written);
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  }
  // A guide that is a link: the link is replaced by the guide, its target untouched.
  {
    TempDir root, elsewhere;
    write_file(elsewhere / "notes.txt", "mine");
    fs::create_directory(root / "docs");
    fs::create_symlink(elsewhere / "notes.txt", root / "docs/PLUGINS.md");
    const auto written = write_plugin_guide(root.path(), "guide text");
    ASSERT_TRUE(written) << written.error().display();
    EXPECT_EQ(*written, GuideWrite::Written);
    EXPECT_FALSE(fs::is_symlink(root / "docs/PLUGINS.md"));
    EXPECT_EQ(read_file(root / "docs/PLUGINS.md"), "guide text");
    EXPECT_EQ(read_file(elsewhere / "notes.txt"), "mine");
  }
  // A link holding the same text still isn't the guide: it is replaced too.
  {
    TempDir root, elsewhere;
    write_file(elsewhere / "same.md", "guide text");
    fs::create_directory(root / "docs");
    fs::create_symlink(elsewhere / "same.md", root / "docs/PLUGINS.md");
    ASSERT_TRUE(write_plugin_guide(root.path(), "guide text"));
    EXPECT_FALSE(fs::is_symlink(root / "docs/PLUGINS.md"));
  }
}

TEST(PluginGuide, FailsWhereItCannotBeWritten) {
  // docs is a file.
  TempDir root;
  write_file(root / "docs", "not a folder");
  EXPECT_FALSE(write_plugin_guide(root.path(), "guide text"));
  EXPECT_EQ(read_file(root / "docs"), "not a folder");
  // PLUGINS.md is a folder: the rename fails and no temporary file stays.
  TempDir other;
  fs::create_directories(other / "docs/PLUGINS.md");
  EXPECT_FALSE(write_plugin_guide(other.path(), "guide text"));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(other / "docs")) ++entries;
  EXPECT_EQ(entries, 1U);
}

}  // namespace
}  // namespace quib
