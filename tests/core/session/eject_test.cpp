// The eject helper script and its launch, with stand-ins for udisksctl,
// notify-send and sleep first on the search path: each records its call, so
// the tests see the helper's exact calls and texts without any real waiting.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "eject_tools.hpp"
#include "session/shutdown.hpp"
#include "temp_dir.hpp"

namespace quib {
namespace {

namespace fs = std::filesystem;
namespace text = shutdown_text;
using test::EjectTools;
using test::notify_call;
using test::power_off_call;
using test::sleep_call;
using test::unmount_call;

// The calls of `failures` unmounts that fail, each followed by its wait.
std::vector<std::string> failed_unmounts(int failures, const std::string& partition) {
  // For 2 failures this gives unmount, wait, unmount, wait. The wait follows the last failure too,
  // and 0 failures give an empty list.
  std::vector<std::string> calls;
  for (int i = 0; i < failures; ++i) {
    calls.push_back(unmount_call(partition));
    calls.push_back(sleep_call());
  }
  return calls;
}

// Takes the first list by value, so it can be extended and returned without changing the caller's
// list. The order of the arguments is the order of the expected calls.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(EjectHelper, CallsAndTextsForEachOutcome) {
  const std::string part = "/dev/sdb1";
  const std::string disk = "/dev/sdb";
  struct Case {
    const char* name;
    int unmount_failures;
    int power_off_status;
    bool notify_send;
    std::vector<std::string> calls;
    int status;
  };
  // The helper makes at most 20 unmount tries. With 19 failures the list is 1 opening wait, 19
  // pairs of unmount and wait, then the successful unmount, the power-off and the notice: 1 + 38 +
  // 3 = 42 calls. With 20 failures it is 1 + 40 + 1 = 42, with no power-off, because the disk must
  // not be switched off while the partition is still mounted. Without notify-send only the notice
  // drops out; the exit status stays the same.
  const std::vector<Case> cases = {
      {"unmounted and powered off",
       0,
       0,
       true,
       {sleep_call(), unmount_call(part), power_off_call(disk),
        notify_call(text::kSafeIcon, text::kSafeToRemove)},
       0},
      {"unmounted on the last try", 19, 0, true,
       concat(concat({sleep_call()}, failed_unmounts(19, part)),
              {unmount_call(part), power_off_call(disk), notify_call(text::kSafeIcon, text::kSafeToRemove)}),
       0},
      {"still in use after 20 tries", 20, 0, true,
       concat(concat({sleep_call()}, failed_unmounts(20, part)),
              {notify_call(text::kWarningIcon, text::kStillInUse)}),
       1},
      {"unmounted but not powered off",
       0,
       1,
       true,
       {sleep_call(), unmount_call(part), power_off_call(disk),
        notify_call(text::kWarningIcon, text::kNotPoweredOff)},
       1},
      {"no notify-send, ejected", 0, 0, false, {sleep_call(), unmount_call(part), power_off_call(disk)}, 0},
      {"no notify-send, still in use", 20, 0, false, concat({sleep_call()}, failed_unmounts(20, part)), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EjectTools tools(c.notify_send);
    tools.set_unmount_failures(c.unmount_failures);
    tools.set_power_off_status(c.power_off_status);
    // The empty first argument means no cache folder to remove, so these cases cover only the
    // unmount, the power-off and the notice.
    EXPECT_EQ(tools.run("", part, disk), c.status);
    EXPECT_EQ(tools.calls(), c.calls);
  }
}

TEST(EjectHelper, RemovesTheCacheFolderAfterItsWaitAndStopsWithoutAPartition) {
  EjectTools tools;
  const fs::path cache = tools.watched();
  test::write_file(cache / "webkit" / "data", "x");
  // An empty partition ends the helper with status 0 once the cache is gone: the list below holds
  // the wait alone, with no unmount, power-off or notice.
  EXPECT_EQ(tools.run(cache.string(), "", ""), 0);
  EXPECT_EQ(tools.calls(), (std::vector<std::string>{sleep_call(true)}));
  EXPECT_FALSE(fs::exists(cache));
}

TEST(EjectHelper, PathsPassThroughAsTheyAre) {
  // Spaces, quotes, a command substitution and a leading "-" stay data.
  EjectTools tools;
  test::TempDir scratch("quib-eject-paths");
  const fs::path state = scratch.path();
  // If the script let the shell evaluate this value again, the substitution would run touch and
  // the recorded unmount call would no longer match.
  const std::string part = "/dev/disk/by-label/My Stick's \"Q\" $(touch pwned)";
  const std::string disk = "-b /dev/sd`touch pwned`";
  const fs::path cache = state / "-rf cache $(touch pwned) 'x'";
  test::write_file(cache / "f", "x");
  // This name is the beginning of the cache folder's name, so the file kept in it shows that the
  // removal took the whole path and not a part cut at a space.
  const fs::path sibling = state / "-rf cache";
  test::write_file(sibling / "keep", "x");

  EXPECT_EQ(tools.run(cache.string(), part, disk), 0);
  EXPECT_EQ(tools.calls(), (std::vector<std::string>{sleep_call(), unmount_call(part), power_off_call(disk),
                                                     notify_call(text::kSafeIcon, text::kSafeToRemove)}));
  EXPECT_FALSE(fs::exists(cache));
  EXPECT_TRUE(fs::exists(sibling / "keep"));
  // A touch that did run would leave its file in the folder it ran in, so both the root folder and
  // the scratch folder are checked.
  EXPECT_FALSE(fs::exists(fs::path("/") / "pwned"));
  EXPECT_FALSE(fs::exists(state / "pwned"));
}

// Puts the stand-ins first on this process's search path for one test, as
// the host's own environment the helper is started with.
class EjectHelperStart : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied before setenv, which may invalidate the pointer that getenv returned.
    if (const char* path = std::getenv("PATH")) saved_path_ = path;
    ::setenv("PATH", tools_.bin().c_str(), 1);
  }
  void TearDown() override {
    // An unset PATH is restored as unset, which is not the same as an empty one; the optional
    // keeps the two apart.
    if (saved_path_)
      ::setenv("PATH", saved_path_->c_str(), 1);
    else
      ::unsetenv("PATH");
  }

  // Built before SetUp and destroyed after TearDown, so PATH names its bin folder only while this
  // object exists.
  EjectTools tools_;
  std::optional<std::string> saved_path_;
};

TEST_F(EjectHelperStart, RunsDetachedInTheRootFolderWithNullStreams) {
  const fs::path cache = tools_.watched();
  test::write_file(cache / "f", "x");
  const EjectTarget target{"/dev/sdc 1", "/dev/sd'c"};

  Result<pid_t> pid = start_eject_helper(cache, target);
  ASSERT_TRUE(pid.has_value()) << pid.error().display();
  int status = 0;
  // Waiting for the helper to end makes its records complete before they are read, and leaves no
  // zombie process. This works only because the helper is a direct child of the test process.
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  EXPECT_EQ(tools_.calls(), (std::vector<std::string>{sleep_call(true), unmount_call(target.partition),
                                                      power_off_call(target.disk),
                                                      notify_call(text::kSafeIcon, text::kSafeToRemove)}));
  EXPECT_FALSE(fs::exists(cache));
  const std::string helper = std::to_string(*pid);
  // The lines are the working folder, the three standard streams and the process ids. For pid 4321
  // the last one reads "helper=4321 group=4321": the helper leads its own process group, so a
  // signal sent to the starter's group does not reach it.
  EXPECT_EQ(tools_.context(),
            "/\n/dev/null\n/dev/null\n/dev/null\nhelper=" + helper + " group=" + helper + "\n");
}

TEST(EjectHelper, StartsTheShellWithItsArgumentsInOrder) {
  // With sh -c, the first argument after the script becomes $0, so the cache is $1, the partition
  // $2 and the disk $3. A missing cache must be passed as an empty string; leaving it out would
  // move the partition into $1, the folder to be removed.
  const Command command = eject_helper_command(std::nullopt, EjectTarget{"/dev/sdb1", "/dev/sdb"});
  EXPECT_EQ(command.program(), "/bin/sh");
  EXPECT_EQ(command.arguments(),
            (std::vector<std::string>{"-c", eject_script(), "quibos-eject", "", "/dev/sdb1", "/dev/sdb"}));
  EXPECT_EQ(command.working_dir(), fs::path("/"));
}

TEST(EjectHelper, OnlyAPerRunFolderInTheRuntimeFolderIsRemoved) {
  const fs::path run = "/run/user/1000";
  struct Case {
    const char* name;
    std::optional<fs::path> cache;
    std::optional<fs::path> runtime;
    bool removed;
  };
  // A folder qualifies only if its parent is the runtime folder and its name starts with the exact
  // lower-case prefix. The path through ".." leads to the same place but is refused, so the path
  // is judged as written. A final slash on the runtime folder makes no difference.
  const std::vector<Case> cases = {
      {"per-run folder", run / "quibos-cache-42", run, true},
      {"runtime folder written with a final slash", run / "quibos-cache-42", fs::path("/run/user/1000/"),
       true},
      {"the bare prefix", run / "quibos-cache-", run, true},
      {"under the portable root", fs::path("/media/u/STICK/QuibOS/cache/host-cache"), run, false},
      {"portable root named like one", fs::path("/media/u/STICK/QuibOS/quibos-cache-42"), run, false},
      {"one folder deeper", run / "sub" / "quibos-cache-42", run, false},
      {"through ..", fs::path("/run/user/1000/../1000/quibos-cache-42"), run, false},
      {"the runtime folder itself", run, fs::path("/run/user"), false},
      {"other name", run / "other-cache-42", run, false},
      {"prefix in upper case", run / "Quibos-cache-42", run, false},
      {"name not UTF-8", run / "quibos-cache-\xff", run, false},
      {"no runtime folder", run / "quibos-cache-42", std::nullopt, false},
      {"no cache folder", std::nullopt, run, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<fs::path> got = private_cache_to_remove(c.cache, c.runtime);
    EXPECT_EQ(got.has_value(), c.removed);
    if (got) {
      // The path comes back as it was given, not rewritten.
      EXPECT_EQ(*got, *c.cache);
    }
  }
}

TEST(EjectHelper, TargetNeedsTheAskTheStartFactsAndBothDevices) {
  StorageInfo known;
  known.device = "/dev/sdb1";
  known.disk = "/dev/sdb";
  // Each copy lacks just one device, so a refusal can be traced to that field alone.
  StorageInfo no_device = known;
  no_device.device.reset();
  StorageInfo no_disk = known;
  no_disk.disk.reset();
  struct Case {
    const char* name;
    bool wanted;
    bool available;
    std::optional<StorageInfo> storage;
    bool target;
  };
  const std::vector<Case> cases = {
      {"all known", true, true, known, true},         {"not asked", false, true, known, false},
      {"not available", true, false, known, false},   {"no storage", true, true, std::nullopt, false},
      {"no partition", true, true, no_device, false}, {"no disk", true, true, no_disk, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<EjectTarget> got = eject_target(c.wanted, c.available, c.storage);
    EXPECT_EQ(got.has_value(), c.target);
    if (got) {
      EXPECT_EQ(*got, (EjectTarget{"/dev/sdb1", "/dev/sdb"}));
    }
  }
}

}  // namespace
}  // namespace quib
