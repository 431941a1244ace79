// Installing reviews into a real portable root over a real database: the
// folder swap, the row, the log, and installs of one plugin racing.
#include "plugins/install.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/layout.hpp"
#include "chat/tool_requests.hpp"
#include "db_fixture.hpp"
#include "plugins/context.hpp"
#include "plugins/manifest.hpp"
#include "plugins/packages.hpp"
#include "small_fs.hpp"
#include "temp_dir.hpp"

namespace quib {
namespace {

namespace fs = std::filesystem;
using test::query_int;
using test::query_text;
using test::write_file;

// The permissions go into the array as they are, so callers pass quoted names separated by commas,
// and an empty string gives an empty array.
std::string manifest(const std::string& version, const std::string& permissions) {
  return R"({"manifestVersion": 1, "id": "sample", "name": "Sample", "version": ")" + version +
         R"(", "permissions": [)" + permissions + "]}";
}

class PluginInstall : public test::DbFixture {
 protected:
  // A review of a folder holding the manifest and the named files.
  std::string stage(const std::string& text, const std::vector<std::string>& files = {}) {
    // The counter gives each package a folder of its own, so staging a second version never mixes
    // its files with the first.
    const fs::path folder = work / ("pkg-" + std::to_string(++packages));
    write_file(folder / "manifest.json", text);
    for (const std::string& name : files) write_file(folder / name, name);
    auto reviewed = plugin_review(plugins, *db, folder.string());
    // A fatal assertion can't be used in a function that returns a value, so a failed review is
    // recorded here and the caller gets an empty token.
    EXPECT_TRUE(reviewed) << reviewed.error().display();
    return reviewed ? reviewed->token : "";
  }
  Result<PluginInfo> install(const std::string& token, const std::vector<std::string>& granted) {
    return plugin_install(plugins, *db, approvals, token, granted);
  }
  // Lists folders as well as files, relative to the given folder and sorted. With the error code,
  // a folder that can't be opened gives an empty list instead of an exception.
  std::vector<std::string> names_in(const fs::path& folder) const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(folder, ec))
      out.push_back(fs::relative(entry.path(), folder));
    std::ranges::sort(out);
    return out;
  }
  std::string last_log() {
    return query_text(*db, "SELECT action || ' | ' || detail FROM action_log ORDER BY id DESC LIMIT 1");
  }

  // The root is declared before the service because the service's layout is built from its path;
  // members are constructed in this order.
  test::TempDir root{"quib-install-root"};
  test::TempDir work{"quib-install-work"};
  PluginsService plugins{Layout(root.path())};
  ToolRequests approvals;
  int packages = 0;
};

TEST_F(PluginInstall, InstallsAReviewOnceWithWhatTheUserAllowed) {
  const std::string token = stage(manifest("1.0.0", R"("storage", "files.read", "claude")"), {"a.txt"});
  approvals.remember_approval("chat", "plugin:sample");
  approvals.remember_approval("chat", "plugin:other");

  // Of these four, only claude and storage were asked for in the manifest. The other two are
  // dropped without an error, and files.read, asked for but not allowed, stays out of the grant.
  const auto installed = install(token, {"claude", "bogus", "storage", "system"});
  ASSERT_TRUE(installed) << installed.error().display();
  EXPECT_TRUE(installed->enabled);
  EXPECT_EQ(installed->status, "enabled");
  // A permission the user turned down has been reviewed as well, so files.read doesn't count as
  // new either.
  for (const auto& permission : installed->permissions) EXPECT_FALSE(permission.is_new) << permission.id;
  EXPECT_EQ(query_text(*db, "SELECT granted || ' ' || reviewed || ' ' || version FROM plugins"),
            R"(["claude","storage"] ["storage","files.read","claude"] 1.0.0)");
  EXPECT_EQ(query_int(*db, "SELECT installed_at = updated_at AND installed_at > 0 FROM plugins"), 1);
  EXPECT_EQ(last_log(), "plugin.install | Sample 1.0.0 (allowed: storage, claude)");
  // Installing forgets the approvals remembered for this plugin, while those of another plugin in
  // the same chat stay.
  EXPECT_FALSE(approvals.is_approval_remembered("chat", "plugin:sample"));
  EXPECT_TRUE(approvals.is_approval_remembered("chat", "plugin:other"));
  EXPECT_EQ(names_in(root / "plugins"),
            (std::vector<std::string>{"sample", "sample/a.txt", "sample/manifest.json"}));
  EXPECT_TRUE(fs::is_empty(root / "cache/tmp"));

  // A token is good for one install; after a success it is answered like an expired one.
  const auto again = install(token, {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "that review has expired; open the plugin again");
}

TEST_F(PluginInstall, AnUpdateReplacesTheFolderAndKeepsTheDataAndInstallDate) {
  ASSERT_TRUE(
      install(stage(manifest("1.0.0", R"("storage", "claude")"), {"old.txt"}), {"storage", "claude"}));
  // Moves both times far into the past, so the update below shows which one it keeps and which one
  // it renews.
  test::exec_sql(*db, "UPDATE plugins SET installed_at = 1000, updated_at = 1000");
  test::exec_sql(
      *db, "INSERT INTO plugin_storage (plugin_id, key, value, updated_at) VALUES ('sample', 'k', '1', 1)");

  // The new version still asks for claude but the user now allows storage only: the new grant
  // replaces the old one rather than adding to it.
  const auto updated = install(stage(manifest("2.0.0", R"("storage", "claude")"), {"new.txt"}), {"storage"});
  ASSERT_TRUE(updated) << updated.error().display();
  EXPECT_EQ(updated->version, "2.0.0");
  EXPECT_EQ(updated->installed_at, 1000);
  EXPECT_GT(updated->storage_bytes, 0);
  EXPECT_EQ(
      query_text(*db, "SELECT granted || ' ' || installed_at || ' ' || (updated_at > 1000) FROM plugins"),
      R"(["storage"] 1000 1)");
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM plugin_storage"), 1);
  // old.txt is gone, so the new folder takes the place of the old one and is not merged into it.
  EXPECT_EQ(names_in(root / "plugins"),
            (std::vector<std::string>{"sample", "sample/manifest.json", "sample/new.txt"}));

  ASSERT_TRUE(install(stage(manifest("2.0.1", R"("storage")")), {}));
  EXPECT_EQ(last_log(), "plugin.install | Sample 2.0.1 (allowed: nothing)");
}

TEST_F(PluginInstall, AStagedManifestBrokenAfterTheReviewLeavesTheInstalledVersion) {
  ASSERT_TRUE(install(stage(manifest("1.0.0", "")), {}));
  const std::string token = stage(manifest("2.0.0", ""));
  // Changes the staged copy after the review has passed. The install fails on the new permission,
  // which shows that it reads the manifest again instead of relying on the review.
  write_file(*plugins.staged(token) / "manifest.json", manifest("2.0.0", R"("everything")"));
  const auto failed = install(token, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "unknown permission “everything”");
  EXPECT_EQ(load_installed_manifest(root / "plugins", "sample")->version, "1.0.0");
  EXPECT_EQ(query_text(*db, "SELECT version FROM plugins"), "1.0.0");
  EXPECT_TRUE(fs::is_empty(root / "cache/tmp"));
  // A failed install uses up the token too, so trying again needs a new review.
  EXPECT_EQ(install(token, {}).error().display(), "that review has expired; open the plugin again");
  EXPECT_EQ(last_log(), "plugin.install | Sample 1.0.0 (allowed: nothing)");
}

TEST_F(PluginInstall, AcrossFileSystemsTheFolderIsCopiedOrNothingHalfCopiedStays) {
  // The plugins folder on a small drive of its own: the staged folder can't
  // be renamed there and is copied, until a version doesn't fit.
  fs::create_directories(root / "plugins");
  // Mounted over the plugins folder, which must exist by then. The staged folders stay on the
  // root's own file system.
  const test::SmallFilesystem drive(root / "plugins", 256 * 1024);
  if (!drive.problem().empty()) GTEST_SKIP() << drive.problem();
  ASSERT_TRUE(install(stage(manifest("1.0.0", ""), {"a.txt"}), {}));
  const std::vector<std::string> first = {"sample", "sample/a.txt", "sample/manifest.json"};
  EXPECT_EQ(names_in(root / "plugins"), first);

  const std::string too_big = stage(manifest("2.0.0", ""));
  // Added to the staged folder after the review: 400 KiB can't fit on a drive of 256 KiB, so the
  // copy fails partway.
  write_file(*plugins.staged(too_big) / "big.bin", std::string(400 * 1024, 'b'));
  EXPECT_EQ(install(too_big, {}).error().display(), "I/O error: No space left on device (os error 28)");
  EXPECT_EQ(names_in(root / "plugins"), first);
  EXPECT_EQ(load_installed_manifest(root / "plugins", "sample")->version, "1.0.0");

  // The same failure with no earlier version to keep: the plugins folder must end up empty,
  // without a partial copy.
  fs::remove_all(root / "plugins/sample");
  const std::string fresh = stage(manifest("2.0.0", ""));
  write_file(*plugins.staged(fresh) / "big.bin", std::string(400 * 1024, 'b'));
  EXPECT_EQ(install(fresh, {}).error().display(), "I/O error: No space left on device (os error 28)");
  EXPECT_EQ(names_in(root / "plugins"), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_empty(root / "cache/tmp"));
}

TEST_F(PluginInstall, EightThreadsInstallingOneIdLeaveOneWholeVersion) {
  // Each version has files of its own, many enough that the swaps overlap.
  constexpr int kThreads = 8;
  std::vector<std::string> tokens;
  for (int v = 0; v < kThreads; ++v) {
    std::vector<std::string> files;
    for (int f = 0; f < 40; ++f) files.push_back("v" + std::to_string(v) + "/" + std::to_string(f));
    // Staging happens before the threads start, since it counts packages in a plain int. Index v
    // becomes version v+1, with its 40 files in a folder named after v.
    tokens.push_back(stage(manifest(std::to_string(v + 1) + ".0", R"("storage")"), files));
  }
  // Holds the threads until all eight are ready, so that the installs overlap.
  std::barrier start(kThreads);
  std::vector<std::string> errors(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The index is copied because the loop goes on changing it. Each thread writes only its own
      // slot of errors, so no lock is needed.
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        const auto installed = install(tokens[t], {"storage"});
        if (!installed) errors[t] = installed.error().display();
      });
    }
  }
  // The jthreads have joined at the end of the block above, so the slots are final. Racing
  // installs must all succeed, whichever one ends up in place.
  for (const std::string& error : errors) EXPECT_EQ(error, "");

  const auto installed = load_installed_manifest(root / "plugins", "sample");
  ASSERT_TRUE(installed) << installed.error().display();
  // stoi stops at the dot: version 3.0 gives 3, so the files must be those in v2.
  const std::string v = std::to_string(std::stoi(installed->version) - 1);
  std::set<std::string> tops;
  // Cuts each name at its first slash, so v2/17 becomes v2; a name without a slash stays whole. A
  // folder mixed from two versions would show a second v entry.
  for (const std::string& name : names_in(root / "plugins/sample"))
    tops.insert(name.substr(0, name.find('/')));
  EXPECT_EQ(tops, (std::set<std::string>{"manifest.json", "v" + v}));
  EXPECT_EQ(names_in(root / "plugins/sample" / ("v" + v)).size(), 40u);
  for (const auto& entry : fs::directory_iterator(root / "plugins"))
    EXPECT_EQ(entry.path().filename(), "sample");
  // The row must name the version that is on disk, so the folder swap and the database write can't
  // come from different installs.
  EXPECT_EQ(query_text(*db, "SELECT version FROM plugins"), installed->version);
  EXPECT_TRUE(fs::is_empty(root / "cache/tmp"));
}

}  // namespace
}  // namespace quib
