/*
 * Deletes real files and folders and checks what goes, what stays and what is written to the
 * action log. Most tests call delete_paths with the service and database of a FilesFixture and
 * compare its answer as JSON; the deep chain goes straight to remove_path. Tests that mount
 * something do so in a child process and return their findings as one string. The parent skips the
 * test if that string starts with kNoNamespace, and otherwise compares it.
 */
#include "files/remove.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "files_fixture.hpp"
#include "mount_namespace.hpp"
#include "root_child.hpp"
#include "temp_dir.hpp"

namespace quib {
namespace {

namespace fs = std::filesystem;
using test::FilesFixture;
using test::write_file;

std::string answer(const Result<DeleteResult>& result) {
  return result ? nlohmann::ordered_json(*result).dump() : "error: " + result.error().display();
}

TEST(FileRemove, EveryPathIsCheckedBeforeAnythingIsDeleted) {
  FilesFixture f;
  write_file(f.work / "a", "a");
  write_file(f.work / "c", "c");
  write_file(f.root / "config/x.json", "{}");
  const std::string work = f.work.native();
  struct Case {
    std::vector<std::string> paths;
    std::string expected;
  };
  // The refused lists with more than one path start with the deletable “a”. If paths were deleted
  // as they are checked, “a” would be gone by the end. An empty list is no error and deletes
  // nothing.
  const Case cases[] = {
      {{work + "/a", work + "/missing", work + "/c"},
       "error: Couldn't delete “missing”: it no longer exists."},
      {{work + "/a", (f.root / "files").native()},
       "error: “files” is a top-level folder and can't be renamed, moved or deleted."},
      {{work + "/a", (f.root / "config/x.json").native()},
       "error: “x.json” holds QuibOS's own data and is read-only here, so a stray click can't break your "
       "session."},
      {{work + "/a", (f.root / "config").native()},
       "error: “config” holds QuibOS's own data and is read-only here, so a stray click can't break your "
       "session."},
      {{"a"}, "error: paths must be absolute"},
      {{}, R"({"deleted":0,"failures":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(answer(delete_paths(*f.files, *f.db, c.paths)), c.expected);
  }
  EXPECT_TRUE(fs::exists(f.work / "a"));
  EXPECT_TRUE(fs::exists(f.work / "c"));
  // The six calls leave a single record, that of the empty list, with nothing between the bars.
  // The five refused calls aren't logged.
  EXPECT_EQ(f.logged(), (std::vector<std::string>{"file.delete||ok"}));
}

TEST(FileRemove, TreesGoWholeAndLinksGoAsLinks) {
  FilesFixture f;
  fs::create_directories(f.work / "tree/a/b/c");
  write_file(f.work / "tree/a/b/c/deep.txt", "x");
  write_file(f.work / "tree/top.txt", "x");
  fs::create_directory(f.work / "kept");
  write_file(f.work / "kept/inside.txt", "kept");
  fs::create_directory_symlink(f.work / "kept", f.work / "tree/link-to-kept");
  fs::create_symlink("nowhere", f.work / "tree/a/dangling");
  // A pipe has to be removed without a plain open for reading, which would wait for a writer that
  // never comes.
  ASSERT_EQ(::mkfifo((f.work / "tree/a/fifo").c_str(), 0600), 0);
  fs::create_directory_symlink(f.work / "kept", f.work / "link-itself");

  const std::vector<std::string> paths{(f.work / "tree").native(), (f.work / "link-itself").native()};
  // The count is of the paths that were asked for, 2, not of the many entries below the tree.
  EXPECT_EQ(answer(delete_paths(*f.files, *f.db, paths)), R"({"deleted":2,"failures":[]})");
  // symlink_status looks at the entry itself. A plain exists() would follow a link, and would miss
  // one that is still there but leads nowhere.
  EXPECT_FALSE(fs::exists(fs::symlink_status(f.work / "tree")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(f.work / "link-itself")));
  EXPECT_EQ(test::read_file(f.work / "kept/inside.txt"), "kept");
  EXPECT_EQ(f.logged(), (std::vector<std::string>{"file.delete|" + paths[0] + " and 1 more|ok"}));
}

// A folder chain far deeper than a process may hold descriptors open, with
// only a few descriptors allowed. On a memory file system of its own: the
// disk would spend minutes writing out 100,000 folders.
TEST(FileRemove, AChainOfAHundredThousandFoldersGoes) {
  test::TempDir dir;
  const fs::path top = fs::canonical(dir.path()) / "chain";
  const std::string outcome = test::run_in_child({}, [&] {
    if (std::string problem = test::enter_private_mount_namespace(); !problem.empty()) return problem;
    test::PrivateMounts mounts;
    // A mount that can't be made gets the kNoNamespace prefix, which turns the result into a skip
    // instead of a failure.
    if (std::string problem = mounts.tmpfs(dir.path(), "size=512m"); !problem.empty()) {
      return std::string(test::kNoNamespace) + problem;
    }
    fs::create_directory(top);
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY);
    // Each folder is made and opened relative to the one above, which is then closed, so at most
    // two descriptors of the chain are open at once. Spelled out, the full path would have some
    // 200,000 characters, far beyond what a system call takes. A failed open leaves fd negative
    // and ends the loop.
    for (int i = 0; i < 100000 && fd >= 0; ++i) {
      ::mkdirat(fd, "d", 0700);
      const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
      ::close(fd);
      fd = next;
    }
    if (fd < 0) return std::string("the chain could not be made");
    const int file = ::openat(fd, "bottom.txt", O_WRONLY | O_CREAT, 0600);
    ::close(file);
    ::close(fd);
    // With 64 descriptors, a walk that kept one open for each level would run out within the first
    // few dozen of the 100,000 levels. The limit holds for the whole process, which is why this
    // belongs in the child.
    const rlimit few{64, 64};
    ::setrlimit(RLIMIT_NOFILE, &few);
    IoOutcome removed = remove_path(top);
    if (!removed) return removed.error().text();
    return std::string(fs::exists(top) ? "still there" : "removed");
  });
  if (outcome.starts_with(test::kNoNamespace)) GTEST_SKIP() << outcome;
  EXPECT_EQ(outcome, "removed");
}

// In a mount namespace of its own: folders holding a bind mount of the same
// file system and a memory file system are deleted up to those, and nothing
// past them is touched.
TEST(FileRemove, DeletingStopsAtEveryMountInsideTheTree) {
  const std::string outcome = test::run_in_child({}, [] {
    if (std::string problem = test::enter_private_mount_namespace(); !problem.empty()) return problem;
    FilesFixture f;
    // Declared after f, so it is destroyed before the fixture whose folders hold the mounts.
    test::PrivateMounts mounts;
    const fs::path outside = f.base / "outside";
    fs::create_directories(outside);
    write_file(outside / "precious.txt", "keep");
    fs::create_directories(f.work / "with-bind/mounted");
    fs::create_directories(f.work / "with-tmpfs/mounted");
    write_file(f.work / "with-bind/before.txt", "x");
    // A bind mount of the same file system has the same device number as the folders around it, so
    // comparing device numbers alone would not reveal it. The tmpfs below is the easier case, with
    // a number of its own.
    if (std::string problem = mounts.bind(outside, f.work / "with-bind/mounted"); !problem.empty()) {
      return std::string(test::kNoNamespace) + problem;
    }
    if (std::string problem = mounts.tmpfs(f.work / "with-tmpfs/mounted"); !problem.empty()) {
      return std::string(test::kNoNamespace) + problem;
    }
    write_file(f.work / "with-tmpfs/mounted/on-tmpfs.txt", "keep");
    auto result =
        delete_paths(*f.files, *f.db, {(f.work / "with-bind").native(), (f.work / "with-tmpfs").native()});
    std::string out = answer(result);
    out += " | " + test::read_file(outside / "precious.txt") + " " +
           test::read_file(f.work / "with-tmpfs/mounted/on-tmpfs.txt");
    out += " | " + f.logged().back();
    return out;
  });
  if (outcome.starts_with(test::kNoNamespace)) GTEST_SKIP() << outcome;
  const std::string mounted = "“mounted” is another mounted drive and was left alone";
  // The parent doesn't know the child's temporary directory, so it looks for the pieces around
  // that path instead of comparing the whole text.
  EXPECT_NE(outcome.find(R"({"deleted":0,"failures":[{"path":")"), std::string::npos) << outcome;
  EXPECT_NE(outcome.find(R"(/work/with-bind","message":")" + mounted + R"("},{"path":")"), std::string::npos)
      << outcome;
  EXPECT_NE(outcome.find(R"(/work/with-tmpfs","message":")" + mounted + R"("}]} | keep keep | file.delete|)"),
            std::string::npos)
      << outcome;
  // No path was deleted whole, yet the record says “partial”, not “failed”.
  EXPECT_TRUE(outcome.ends_with("/work/with-bind and 1 more|partial")) << outcome;
}

}  // namespace
}  // namespace quib
