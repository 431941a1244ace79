// The start-up's changes to the process environment (the web view's
// work-around and the private cache folder) and the runner of the `quibos`
// scheme's requests.
#include "desktop.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/layout.hpp"
#include "base/logging.hpp"
#include "base/tasks.hpp"
#include "host/child_env.hpp"
#include "root_child.hpp"
#include "session_root.hpp"
#include "temp_dir.hpp"

namespace quibos {
namespace {

namespace fs = std::filesystem;
using quib::test::ScopedEnv;

// Tells an unset variable (nullopt) from one set to an empty string, a difference the cases below
// depend on.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  // lstat looks at the path itself, so a link is not followed to its target. The mask drops the
  // file type and keeps the permission bits with setuid, setgid and sticky. A path that can't be
  // read gives 0, which no check for 0700 can mistake for success.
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
  // Just the first row changes anything: the variable becomes "1" and its _UNSET companion becomes
  // "1", which records that the host had no value. An empty value counts as set and is left alone,
  // as "0" is.
  const Case cases[] = {
      {"driver, unset", marker, std::nullopt, "1", "1"},
      {"driver, set to 0", marker, "0", "0", std::nullopt},
      {"driver, set empty", marker, "", "", std::nullopt},
      {"no driver", dir.path() / "missing", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The variables are set anew for each case, because the call below changes the environment of
    // the whole process and the next case would otherwise start from its result.
    ScopedEnv variable("WEBKIT_DISABLE_DMABUF_RENDERER", c.before);
    ScopedEnv saved("QUIBOS_HOST_WEBKIT_DISABLE_DMABUF_RENDERER", std::nullopt);
    ScopedEnv saved_unset("QUIBOS_HOST_WEBKIT_DISABLE_DMABUF_RENDERER_UNSET", std::nullopt);
    apply_webview_workaround(c.marker);
    EXPECT_EQ(env("WEBKIT_DISABLE_DMABUF_RENDERER"), c.after);
    EXPECT_EQ(env("QUIBOS_HOST_WEBKIT_DISABLE_DMABUF_RENDERER_UNSET"), c.saved_unset);
    // No row saves a value: the variable is replaced just when it had none, and then the _UNSET
    // mark is what is kept.
    EXPECT_EQ(env("QUIBOS_HOST_WEBKIT_DISABLE_DMABUF_RENDERER"), std::nullopt);
  }
}

// The graphics driver's shader cache lasts under the root from one start to
// the next, while the programs started for the user get the host's own value.
TEST(DesktopEnvironment, TheShaderCacheLastsUnderTheRootAndChildrenGetTheHostsValue) {
  quib::test::TempDir dir("quib-desktop");
  const fs::path root = dir.path() / "root";
  struct Case {
    const char* name;
    std::optional<std::string> host;
  };
  const Case cases[] = {{"set on the host", "/home/u/.cache/mesa"}, {"unset on the host", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv variable("MESA_SHADER_CACHE_DIR", c.host);
    // Both saved forms are cleared first, so what host_environment() gives back comes from this
    // call and not from an earlier one.
    ScopedEnv saved("QUIBOS_HOST_MESA_SHADER_CACHE_DIR", std::nullopt);
    ScopedEnv saved_unset("QUIBOS_HOST_MESA_SHADER_CACHE_DIR_UNSET", std::nullopt);
    EXPECT_EQ(use_lasting_shader_cache(root), root / "cache" / "shaders");
    EXPECT_EQ(env("MESA_SHADER_CACHE_DIR"), (root / "cache" / "shaders").string());
    // The process itself now has the folder under the root, while the map for child programs is
    // put back to the host's state from the saved variables.
    const quib::EnvMap child = quib::host_environment();
    const auto found = child.find("MESA_SHADER_CACHE_DIR");
    // A variable the host did not have must be missing from the map, not present and empty, so a
    // missing entry is compared as nullopt.
    EXPECT_EQ(found == child.end() ? std::nullopt : std::optional<std::string>(found->second), c.host);
  }
}

class PrivateCache : public ::testing::Test {
 protected:
  // Members are built in the order of their declaration, and root and run are made from dir, so
  // dir has to stay first. Neither folder exists yet; a test creates the ones it needs.
  quib::test::TempDir dir{"quib-desktop"};
  fs::path root = dir.path() / "root";
  fs::path run = dir.path() / "run";
  ScopedEnv cache_home{"XDG_CACHE_HOME", "/home/someone/.cache"};
  // With nothing saved beforehand, a saved value found later was put there by the call under test.
  ScopedEnv saved{"QUIBOS_HOST_XDG_CACHE_HOME", std::nullopt};
  ScopedEnv saved_unset{"QUIBOS_HOST_XDG_CACHE_HOME_UNSET", std::nullopt};
};

TEST_F(PrivateCache, IsAnOwnerOnlyFolderNamedForTheProcessInTheRuntimeFolder) {
  fs::create_directories(run);
  // The process number is passed in, so the folder's name is known here: 4242 gives
  // "quibos-cache-4242".
  const auto cache = make_private_cache(root, run, 4242);
  ASSERT_EQ(cache.folder, run / "quibos-cache-4242");
  EXPECT_TRUE(fs::is_directory(*cache.folder));
  EXPECT_EQ(mode_of(*cache.folder), 0700u);
  EXPECT_EQ(env("XDG_CACHE_HOME"), cache.folder->string());
  // The host's value is kept under the QUIBOS_HOST_ name when XDG_CACHE_HOME is replaced, so it
  // isn't lost for the programs started later.
  EXPECT_EQ(env("QUIBOS_HOST_XDG_CACHE_HOME"), "/home/someone/.cache");
  EXPECT_EQ(cache.warnings, std::vector<std::string>{});
}

TEST_F(PrivateCache, FallsBackToTheRootsHostCacheWithoutARuntimeFolder) {
  // Having no runtime folder is not a failure, so the fallback is taken without a warning. The
  // root doesn't exist yet either: the call makes the missing parent folders as well.
  const auto cache = make_private_cache(root, std::nullopt, 4242);
  ASSERT_EQ(cache.folder, root / "cache" / "host-cache");
  EXPECT_EQ(mode_of(*cache.folder), 0700u);
  EXPECT_EQ(env("XDG_CACHE_HOME"), cache.folder->string());
  EXPECT_EQ(cache.warnings, std::vector<std::string>{});
}

// What the host's cache would get otherwise: the run's cache goes to the
// drive, never to the host's own cache folder, and the log says why.
TEST_F(PrivateCache, AFolderThatCannotBeMadeInTheRuntimeFolderFallsBackToTheRootsHostCacheWithAWarning) {
  const fs::path own = run / "quibos-cache-4242";
  const fs::path fallback = root / "cache" / "host-cache";
  // Builds the whole warning, since the tests compare it word for word: the folder that was
  // refused, the reason, and the folder used in its place.
  const auto refused = [&](const fs::path& folder, const std::string& reason) {
    return "private cache folder " + folder.string() + " could not be used (" + reason + "); using " +
           fallback.string() + " instead";
  };
  // `stage` puts the obstacle in place, and `reason` is the text expected in brackets in the
  // warning.
  struct Case {
    const char* name;
    std::function<void()> stage;
    fs::path runtime_dir;
    std::string reason;
  };
  const Case cases[] = {
      {"a link planted at its name",
       [&] {
         fs::create_directories(dir.path() / "elsewhere");
         // The link leads to a real folder, so a check that followed it would find a directory and
         // accept it. The reason expected here shows that the link itself is looked at.
         fs::create_directory_symlink(dir.path() / "elsewhere", own);
       },
       run, "a link is in its place"},
      {"a file at its name", [&] { quib::test::write_file(own, ""); }, run,
       "something other than a folder is in its place"},
      {"a folder of another user at its name",
       [&] {
         fs::create_directories(own);
         // A failed ASSERT_EQ leaves this function alone, not the test. The folder would then
         // still belong to the user running it, and the checks after the call would fail.
         ASSERT_EQ(::chown(own.c_str(), 65534, 65534), 0) << "needs root to give the folder away";
       },
       run, "it belongs to another user"},
      {"a runtime folder that is a file", [&] { quib::test::write_file(dir.path() / "file", ""); },
       dir.path() / "file", "Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fallback made by the previous case goes too, so each case has to create its own.
    // remove_all removes a link without touching what it leads to.
    fs::remove_all(run);
    fs::remove_all(root);
    fs::create_directories(run);
    // Each case starts from the host's value, none saved yet.
    ScopedEnv host_value("XDG_CACHE_HOME", "/home/someone/.cache");
    ScopedEnv none_saved("QUIBOS_HOST_XDG_CACHE_HOME", std::nullopt);
    // The obstacle comes after the clean-up and before the call, since the clean-up would remove
    // it.
    c.stage();
    const auto cache = make_private_cache(root, c.runtime_dir, 4242);
    ASSERT_EQ(cache.folder, fallback);
    EXPECT_EQ(mode_of(fallback), 0700u);
    EXPECT_EQ(env("XDG_CACHE_HOME"), fallback.string());
    EXPECT_EQ(env("QUIBOS_HOST_XDG_CACHE_HOME"), "/home/someone/.cache");
    EXPECT_EQ(cache.warnings,
              std::vector<std::string>{refused(c.runtime_dir / "quibos-cache-4242", c.reason)});
  }
}

TEST_F(PrivateCache, ARuntimeFolderTheUserMayNotWriteFallsBackToTheRootsHostCache) {
  // Root may write anywhere: the user here is the unprivileged one, the
  // runtime folder root's own (0755) and the portable root the user's.
  quib::test::make_traversable(dir.path());
  fs::create_directories(run);
  // Others may enter the folder but not write to it, so what gets refused is the making of the
  // cache folder inside it.
  quib::test::make_traversable(run);
  fs::create_directories(root);
  ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
  // The work runs in a child process that is not root, so this process keeps its rights and its
  // environment. Nothing the child changes in memory is seen here, which is why it returns its
  // results as one line of text.
  const std::string outcome = quib::test::run_in_child({.as_nobody = true}, [&] {
    const auto cache = make_private_cache(root, run, 4242);
    std::string text = cache.folder ? cache.folder->string() : "no folder";
    text += " | XDG_CACHE_HOME=" + env("XDG_CACHE_HOME").value_or("unset");
    for (const std::string& warning : cache.warnings) text += " | " + warning;
    return text;
  });
  const std::string fallback = (root / "cache" / "host-cache").string();
  EXPECT_EQ(outcome, fallback + " | XDG_CACHE_HOME=" + fallback + " | private cache folder " +
                         (run / "quibos-cache-4242").string() +
                         " could not be used (Permission denied); using " + fallback + " instead");
  // The refused attempt leaves nothing behind in the runtime folder.
  EXPECT_FALSE(fs::exists(run / "quibos-cache-4242"));
}

TEST_F(PrivateCache, WhenNeitherFolderCanBeMadeThereIsNoCacheButTheHostValueSaved) {
  quib::test::write_file(dir.path() / "file", "");
  // Both places lie below a plain file, so no folder can be made in either, whoever runs the test,
  // root included.
  const fs::path unmakeable_root = dir.path() / "file" / "root";
  const auto cache = make_private_cache(unmakeable_root, dir.path() / "file", 4242);
  EXPECT_EQ(cache.folder, std::nullopt);
  // XDG_CACHE_HOME keeps the host's value because there is no folder to point it at. The value is
  // saved all the same, so both variables hold it.
  EXPECT_EQ(env("XDG_CACHE_HOME"), "/home/someone/.cache");
  EXPECT_EQ(env("QUIBOS_HOST_XDG_CACHE_HOME"), "/home/someone/.cache");
  const fs::path fallback = unmakeable_root / "cache" / "host-cache";
  // One warning for each attempt, in the order they were made: the first names the fallback, the
  // second says where the cache ends up once that has failed too.
  EXPECT_EQ(
      cache.warnings,
      (std::vector<std::string>{
          "private cache folder " + (dir.path() / "file" / "quibos-cache-4242").string() +
              " could not be used (Not a directory); using " + fallback.string() + " instead",
          "private cache folder " + fallback.string() +
              " could not be used (Not a directory); the web view caches where the host keeps its cache"}));
}

// The start-up logs the fallback once the session's log is open.
TEST(DesktopStartup, ARefusedCacheFolderIsLoggedAndTheSessionCachesOnTheDrive) {
  quib::test::SessionRoot session;
  ScopedEnv home("QUIBOS_HOME", session.root.string());
  ScopedEnv cache_home("XDG_CACHE_HOME", "/home/someone/.cache");
  ScopedEnv saved("QUIBOS_HOST_XDG_CACHE_HOME", std::nullopt);
  ScopedEnv saved_unset("QUIBOS_HOST_XDG_CACHE_HOME_UNSET", std::nullopt);
  // A value that is already set keeps the web view's work-around from changing this variable
  // during the start-up.
  ScopedEnv dmabuf("WEBKIT_DISABLE_DMABUF_RENDERER", "0");
  // The start-up uses the real process number, so the file has to be planted under that name
  // before the session opens.
  const fs::path own = session.run_dir / ("quibos-cache-" + std::to_string(::getpid()));
  quib::test::write_file(own, "");

  Startup startup = open_session(session.options);
  const std::shared_ptr<quib::Runtime> runtime = startup.state.session();
  // Stops here with the start-up's own error if there is no session, because the lines below use
  // the runtime.
  ASSERT_TRUE(runtime) << startup.error.value_or("");
  const fs::path fallback = session.root / "cache" / "host-cache";
  EXPECT_EQ(runtime->cache_dir(), fallback);
  EXPECT_EQ(env("XDG_CACHE_HOME"), fallback.string());
  const std::string line = "WARN  quibos_lib::desktop: private cache folder " + own.string() +
                           " could not be used (something other than a folder is in its place); using " +
                           fallback.string() + " instead";
  const std::vector<std::string> lines = quib::logs_tail(quib::Layout(session.root).logs(), 100);
  // The session logs other lines too, so the warning is searched for among the last 100 and must
  // be there once. The comparison leaves out the start of each line.
  const auto found =
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with(line); });
  EXPECT_EQ(found, 1) << testing::PrintToString(lines);
  (void)runtime->end(false);
}

TEST(DesktopScheme, RequestsRunOnTheBlockingPoolAndOnesItNoLongerTakesAreDropped) {
  quib::TaskRuntime tasks;
  const quib::webview::SchemeExecutor executor = blocking_executor(tasks);
  std::promise<std::string> thread_name;
  // The promise is captured by reference, which holds as long as this function waits for the
  // result before it returns.
  executor([&thread_name] {
    // Linux limits a thread's name to 16 bytes with the closing zero; "quib-blocking" needs 14.
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    thread_name.set_value(name);
  });
  std::future<std::string> named = thread_name.get_future();
  // The wait has a limit, so work that is never run fails the test instead of blocking it.
  ASSERT_EQ(named.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(named.get(), "quib-blocking");

  // Once the pool has stopped, the work (which owns the request's responder,
  // so the request fails) is dropped unrun, at once.
  tasks.stop();
  // Sets the flag when it is destroyed. It is held through a shared_ptr, so copies or moves of the
  // work don't set it early: that happens when the last holder is gone.
  struct DropMark {
    bool* dropped;
    ~DropMark() { *dropped = true; }
  };
  bool ran = false;
  bool dropped = false;
  executor([&ran, mark = std::make_shared<DropMark>(&dropped)] { ran = true; });
  EXPECT_FALSE(ran);
  // The flag is already set when the executor has returned, so no queue still holds the work.
  EXPECT_TRUE(dropped);
}

}  // namespace
}  // namespace quibos
