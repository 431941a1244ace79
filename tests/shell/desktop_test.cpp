// The start-up's changes to the process environment: the web view's
// work-around and the private cache folder.
#include "desktop.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "session_root.hpp"
#include "temp_dir.hpp"

namespace quibos {
namespace {

namespace fs = std::filesystem;
using quib::test::ScopedEnv;

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

TEST(DesktopEnvironment, TheWebViewWorkAroundAppliesOnlyWhenTheDriverIsThereAndTheVariableUnset) {
  quib::test::TempDir dir("quib-desktop");
  const fs::path marker = dir.path() / "nvidia";
  fs::create_directories(marker);
  struct Case {
    const char* name;
    fs::path marker;
    std::optional<std::string> before;
    std::optional<std::string> after;
    std::optional<std::string> saved_unset;
  };
  const Case cases[] = {
      {"driver, unset", marker, std::nullopt, "1", "1"},
      {"driver, set to 0", marker, "0", "0", std::nullopt},
      {"driver, set empty", marker, "", "", std::nullopt},
      {"no driver", dir.path() / "missing", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv variable("WEBKIT_DISABLE_DMABUF_RENDERER", c.before);
    ScopedEnv saved("QUIBOS_HOST_WEBKIT_DISABLE_DMABUF_RENDERER", std::nullopt);
    ScopedEnv saved_unset("QUIBOS_HOST_WEBKIT_DISABLE_DMABUF_RENDERER_UNSET", std::nullopt);
    apply_webview_workaround(c.marker);
    EXPECT_EQ(env("WEBKIT_DISABLE_DMABUF_RENDERER"), c.after);
    EXPECT_EQ(env("QUIBOS_HOST_WEBKIT_DISABLE_DMABUF_RENDERER_UNSET"), c.saved_unset);
    EXPECT_EQ(env("QUIBOS_HOST_WEBKIT_DISABLE_DMABUF_RENDERER"), std::nullopt);
  }
}

class PrivateCache : public ::testing::Test {
 protected:
  quib::test::TempDir dir{"quib-desktop"};
  fs::path root = dir.path() / "root";
  fs::path run = dir.path() / "run";
  ScopedEnv cache_home{"XDG_CACHE_HOME", "/home/someone/.cache"};
  ScopedEnv saved{"QUIBOS_HOST_XDG_CACHE_HOME", std::nullopt};
  ScopedEnv saved_unset{"QUIBOS_HOST_XDG_CACHE_HOME_UNSET", std::nullopt};
};

TEST_F(PrivateCache, IsAnOwnerOnlyFolderNamedForTheProcessInTheRuntimeFolder) {
  fs::create_directories(run);
  const auto folder = make_private_cache(root, run, 4242);
  ASSERT_EQ(folder, run / "quibos-cache-4242");
  EXPECT_TRUE(fs::is_directory(*folder));
  EXPECT_EQ(mode_of(*folder), 0700u);
  EXPECT_EQ(env("XDG_CACHE_HOME"), folder->string());
  EXPECT_EQ(env("QUIBOS_HOST_XDG_CACHE_HOME"), "/home/someone/.cache");
}

TEST_F(PrivateCache, FallsBackToTheRootsHostCacheWithoutARuntimeFolder) {
  const auto folder = make_private_cache(root, std::nullopt, 4242);
  ASSERT_EQ(folder, root / "cache" / "host-cache");
  EXPECT_EQ(mode_of(*folder), 0700u);
  EXPECT_EQ(env("XDG_CACHE_HOME"), folder->string());
}

TEST_F(PrivateCache, APlantedLinkOrAnUnmakeableFolderLeavesNoCacheButTheHostValueSaved) {
  fs::create_directories(run);
  fs::create_directories(dir.path() / "elsewhere");
  fs::create_directory_symlink(dir.path() / "elsewhere", run / "quibos-cache-4242");
  EXPECT_EQ(make_private_cache(root, run, 4242), std::nullopt);
  EXPECT_EQ(env("XDG_CACHE_HOME"), "/home/someone/.cache");
  EXPECT_EQ(env("QUIBOS_HOST_XDG_CACHE_HOME"), "/home/someone/.cache");

  quib::test::write_file(dir.path() / "file", "");
  EXPECT_EQ(make_private_cache(root, dir.path() / "file", 4242), std::nullopt);
  EXPECT_EQ(env("XDG_CACHE_HOME"), "/home/someone/.cache");
}

}  // namespace
}  // namespace quibos
