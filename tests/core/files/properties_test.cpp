/*
 * Checks what file_properties says about single entries and what count_folder adds up for whole
 * trees, on real files in temporary directories. The property tests pass the service of a Fixture
 * to file_properties; the counting tests need no service and work on a bare TempDir. Folder totals
 * are compared as JSON text made by totals(), so the key order and the wording of errors are
 * checked along with the numbers. Giving a file away and mounting a tmpfs need root, and without
 * it those tests fail rather than skip.
 */
#include "files/properties.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "base/layout.hpp"
#include "root_child.hpp"
#include "temp_dir.hpp"

namespace quib {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// The order of the members matters: base is computed from dir, and root and work from base. files
// comes last, so the service is destroyed before the directory it works on.
struct Fixture {
  TempDir dir;
  fs::path base = fs::canonical(dir.path());
  fs::path root = base / "QuibOS";
  fs::path work = base / "work";
  std::unique_ptr<FilesService> files;

  Fixture() {
    for (std::string_view folder : Layout::folder_names()) fs::create_directories(root / folder);
    fs::create_directories(work);
    write_file(base / "mountinfo", "");
    files = std::make_unique<FilesService>(Layout(root), std::nullopt, std::nullopt,
                                           MountRoots{.mount_table = base / "mountinfo"});
  }
};

std::string totals(const Result<FolderTotals>& result) {
  return result ? nlohmann::ordered_json(*result).dump() : "error: " + result.error().display();
}

TEST(FileProperties, ShowsPermissionsOwnerAndTheLinksOwnLocation) {
  Fixture f;
  write_file(f.work / "notes.txt", "secret");
  ::chmod((f.work / "notes.txt").c_str(), 0640);
  // Mode 04755 carries the setuid bit, yet rwxr-xr-x is expected below: only the nine permission
  // bits are shown.
  write_file(f.work / "tool", "");
  ::chmod((f.work / "tool").c_str(), 04755);
  write_file(f.work / "theirs", "");
  ASSERT_EQ(::chown((f.work / "theirs").c_str(), 65534, 65534), 0) << "needs root to give the file away";
  fs::create_directory(f.root / "files/docs");
  fs::create_directory_symlink(f.root / "files/docs", f.work / "to-docs");
  // The two links differ in whose mode they show. to-docs gives that of the folder it leads to,
  // rwxr-xr-x, while this one has no target to ask and gives its own, rwxrwxrwx. Both still have
  // the kind symlink.
  fs::create_symlink("nowhere", f.work / "dangling");
  struct Case {
    std::string name;
    std::string permissions;
    bool owned;
    std::string kind;
    bool is_dir;
    std::string location;
  };
  const Case cases[] = {
      {"notes.txt", "rw-r-----", true, "file", false, "system"},
      {"tool", "rwxr-xr-x", true, "file", false, "system"},
      {"theirs", "rw-r--r--", false, "file", false, "system"},
      {"to-docs", "rwxr-xr-x", true, "symlink", true, "system"},  // the link's own path, not the target's
      {"dangling", "rwxrwxrwx", true, "symlink", false, "system"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto props = file_properties(*f.files, (f.work / c.name).native());
    ASSERT_TRUE(props) << props.error().display();
    EXPECT_EQ(props->permissions, c.permissions);
    EXPECT_EQ(props->owned_by_you, c.owned);
    EXPECT_EQ(file_kind_name(props->kind), c.kind);
    EXPECT_EQ(props->is_dir, c.is_dir);
    EXPECT_EQ(props->location.kind, c.location);
  }
  // Asked for by its own path, the folder is in the QuibOS folder, although the link to it above
  // counted as system.
  auto in_root = file_properties(*f.files, (f.root / "files/docs").native());
  ASSERT_TRUE(in_root);
  EXPECT_EQ(in_root->location.kind, "quibos");
  EXPECT_EQ(in_root->location.label, "QuibOS folder");

  auto notes = file_properties(*f.files, (f.work / "notes.txt").native());
  ASSERT_TRUE(notes);
  // The keys in their declared order.
  const std::string json = nlohmann::ordered_json(*notes).dump();
  std::size_t at = 0;
  for (const char* key : {"name", "path", "kind", "isDir", "mime", "size", "modified", "accessed", "created",
                          "permissions", "ownedByYou", "writable", "protection", "linkTarget", "location"}) {
    // The search starts where the previous key was found, so a key that comes too early counts as
    // missing. After a miss the position stays put, and the keys that follow are still checked.
    const std::size_t found = json.find("\"" + std::string(key) + "\":", at);
    EXPECT_NE(found, std::string::npos) << key << " in " << json;
    if (found != std::string::npos) at = found;
  }

  EXPECT_EQ(file_properties(*f.files, (f.work / "gone").native()).error().display(),
            "Couldn't open “gone”: it no longer exists.");
}

TEST(FileProperties, WritableFollowsTheRealUser) {
  Fixture f;
  write_file(f.work / "mine", "");
  ::chmod((f.work / "mine").c_str(), 0644);
  // The other user must be able to pass through both folders. Otherwise the lookup itself could
  // fail, and the answer would be an error text instead of a missing write permission.
  test::make_traversable(f.base);
  test::make_traversable(f.work);
  const std::string seen = test::run_in_child({.as_nobody = true}, [&] {
    auto props = file_properties(*f.files, (f.work / "mine").native());
    if (!props) return props.error().display();
    return std::string(props->writable ? "writable" : "not writable") +
           (props->owned_by_you ? " owned" : " foreign");
  });
  EXPECT_EQ(seen, "not writable foreign");
  auto props = file_properties(*f.files, (f.work / "mine").native());
  ASSERT_TRUE(props);
  EXPECT_TRUE(props->writable);
}

TEST(FileProperties, FolderSizeCountsWhatIsBelowWithoutFollowingLinks) {
  TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  write_file(base / "a/ten", std::string(10, 'x'));
  write_file(base / "a/twenty", std::string(20, 'x'));
  fs::create_directory(base / "a/empty");
  // The bytes are 10 + 20, and the one folder is “empty”: the folder being counted isn't part of
  // its own totals.
  EXPECT_EQ(totals(count_folder((base / "a").native())),
            R"({"bytes":30,"files":2,"folders":1,"truncated":false})");
  fs::create_directory(base / "none");
  EXPECT_EQ(totals(count_folder((base / "none").native())),
            R"({"bytes":0,"files":0,"folders":0,"truncated":false})");

  // A link to a 1 GiB sparse file counts its own bytes.
  fs::create_directory(base / "b");
  {
    const int fd = ::open((base / "big").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 1LL << 30), 0);
    ::close(fd);
  }
  fs::create_symlink(base / "big", base / "b/link");
  // The size of a symbolic link is the length in bytes of the path it holds, so the expected
  // number depends on where the temporary directory lies.
  const std::uint64_t link_size = (base / "big").native().size();
  EXPECT_EQ(totals(count_folder((base / "b").native())),
            R"({"bytes":)" + std::to_string(link_size) + R"(,"files":1,"folders":0,"truncated":false})");

  EXPECT_EQ(totals(count_folder((base / "a/ten").native())), "error: “ten” isn't a folder.");
  EXPECT_EQ(totals(count_folder("a")), "error: paths must be absolute");

  // The entry limit: the totals of the entries counted before it.
  EXPECT_EQ(totals(count_folder((base / "a").native(), 2)).ends_with(R"("truncated":true})"), true);
  // The folder holds three entries: ten, twenty and empty. A limit of 2 cuts the count short, but
  // a limit of 3 that is reached with nothing left over doesn't. Only the end of the text is
  // compared, because the directory order decides which two entries come first.
  EXPECT_EQ(totals(count_folder((base / "a").native(), 3)).ends_with(R"("truncated":false})"), true);
}

TEST(FileProperties, FolderSizeCountsAnotherFileSystemAsOneFolder) {
  TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  write_file(base / "top/file", "12345");
  fs::create_directories(base / "top/mounted");
  ASSERT_EQ(::mount("tmpfs", (base / "top/mounted").c_str(), "tmpfs", 0, "size=1m"), 0)
      << "needs root to mount";
  write_file(base / "top/mounted/inside", std::string(100, 'x'));
  // Both counts are taken while the tmpfs is mounted, and the checks wait until it is gone. The
  // mount point adds one folder but not the 100 bytes inside.
  const auto result = totals(count_folder((base / "top").native()));
  const auto entered = folder_size(base / "top", 100);
  ::umount((base / "top/mounted").c_str());
  EXPECT_EQ(result, R"({"bytes":5,"files":1,"folders":1,"truncated":false})");
  EXPECT_EQ(entered.bytes, 105u);  // the plainer count enters it
}

TEST(FileProperties, FolderSizeStopsAtHalfAMillionEntries) {
  TempDir dir;
  // On a memory file system of its own: quick to fill, gone at once when
  // unmounted.
  const fs::path base = fs::canonical(dir.path());
  ASSERT_EQ(::mount("tmpfs", base.c_str(), "tmpfs", 0, "size=64m,nr_inodes=700000"), 0)
      << "needs root to mount";
  // A destructor does the unmounting because a failing ASSERT returns from the test at once. Being
  // declared after dir, it runs before dir is destroyed, and MNT_DETACH lets it succeed even if
  // something on the mount is still open.
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{base};
  // This makes 60 folders of 10,000 files, 600,060 entries in all: more than the limit, and within
  // the 700,000 inodes the mount allows.
  for (int d = 0; d < 60; ++d) {
    const fs::path folder = base / std::to_string(d);
    fs::create_directory(folder);
    const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dfd, 0);
    for (int i = 0; i < 10000; ++i) {
      const int fd = ::openat(dfd, std::to_string(i).c_str(), O_CREAT | O_WRONLY, 0644);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
    ::close(dfd);
  }
  const auto result = count_folder(base.native());
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->truncated);
  EXPECT_EQ(result->files + result->folders, kFolderSizeLimit);
}

}  // namespace
}  // namespace quib
