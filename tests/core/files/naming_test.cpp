/*
 * Checks create_folder, create_file and rename_item: the path or error they answer with, what is
 * on disk afterwards and what they write to the log. The cases in a table share one folder and run
 * in order, so later ones build on what earlier ones made. Renames that change only letter case
 * get tests of their own, once on an ordinary folder and once in a child process on a file system
 * that ignores case.
 */
#include "files/naming.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "files_fixture.hpp"
#include "mount_namespace.hpp"
#include "posix/fd.hpp"
#include "root_child.hpp"
#include "temp_dir.hpp"

namespace quib {
namespace {

namespace fs = std::filesystem;
using test::FilesFixture;
using test::read_file;
using test::write_file;

// Brings a path and an error into one form, so a table can expect either of them.
std::string answer(const Result<std::string>& result) {
  return result ? *result : "error: " + result.error().display();
}

// What a folder holds, by name, temporary names included.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(FileNaming, CreatingNeverReplacesAndLogsOnlyWhatWasMade) {
  FilesFixture f;
  fs::create_symlink("nowhere", f.work / "dangling");
  const std::string work = f.work.native();
  struct Case {
    bool folder;
    std::string parent;
    std::string name;
    std::string expected;
  };
  // The order counts: the second and third cases fail because the first made "Notes", and a file
  // is refused for a folder's name just as a folder is. Spaces around a name are kept, but a name
  // of nothing except spaces counts as empty.
  const Case cases[] = {
      {true, work, "Notes", work + "/Notes"},
      {true, work, "Notes", "error: Couldn't create “Notes”: something with that name already exists."},
      {false, work, "Notes", "error: Couldn't create “Notes”: something with that name already exists."},
      // Created new: even a link that leads nowhere is something there.
      {false, work, "dangling",
       "error: Couldn't create “dangling”: something with that name already exists."},
      {false, work, " spaced ", work + "/ spaced "},
      {false, work, "   ", "error: Names can't be empty."},
      {true, (f.root / "data").native(), "x",
       "error: “data” holds QuibOS's own data and is read-only here, so a stray click can't break your "
       "session."},
      {true, (f.work / "missing").native(), "x", "error: Couldn't open “missing”: it no longer exists."},
      {true, (f.root / "files").native(), "In my files", (f.root / "files/In my files").native()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parent + " " + c.name);
    EXPECT_EQ(answer(c.folder ? create_folder(*f.files, *f.db, c.parent, c.name)
                              : create_file(*f.files, *f.db, c.parent, c.name)),
              c.expected);
  }
  EXPECT_TRUE(fs::is_directory(f.work / "Notes"));
  EXPECT_TRUE(fs::is_regular_file(f.work / " spaced "));
  EXPECT_EQ(fs::file_size(f.work / " spaced "), 0u);
  // Ten cases ran and three made something; only those three are in the log, in the order they
  // ran.
  EXPECT_EQ(f.logged(),
            (std::vector<std::string>{
                "file.create_folder|" + work + "/Notes|ok", "file.create|" + work + "/ spaced |ok",
                "file.create_folder|" + (f.root / "files/In my files").native() + "|ok"}));
}

TEST(FileNaming, RenameKeepsWhatIsAlreadyThere) {
  FilesFixture f;
  write_file(f.work / "a.txt", "a");
  write_file(f.work / "b.txt", "b");
  fs::create_directory(f.work / "target");
  fs::create_directory_symlink("target", f.work / "link");
  const std::string work = f.work.native();
  struct Case {
    std::string path;
    std::string new_name;
    std::string expected;
  };
  // The first case needs b.txt to be there still, so the rename that takes it away comes last.
  // Giving an item the name it already has succeeds and changes nothing. The doubled and trailing
  // slashes of the last path are gone from the answer.
  const Case cases[] = {
      {work + "/a.txt", "b.txt", "error: Couldn't rename “a.txt”: something with that name already exists."},
      {work + "/a.txt", "a.txt", work + "/a.txt"},
      {work + "/gone", "x", "error: Couldn't rename “gone”: it no longer exists."},
      {work + "/a.txt", ".quibos-part-1", "error: That name is reserved by QuibOS."},
      {(f.root / "files").native(), "mine",
       "error: “files” is a top-level folder and can't be renamed, moved or deleted."},
      // The link itself takes the new name; its target keeps its own.
      {work + "/link", "renamed-link", work + "/renamed-link"},
      {work + "//b.txt/", "c.txt", work + "/c.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " → " + c.new_name);
    EXPECT_EQ(answer(rename_item(*f.files, *f.db, c.path, c.new_name)), c.expected);
  }
  EXPECT_EQ(names_in(f.work), (std::vector<std::string>{"a.txt", "c.txt", "renamed-link", "target"}));
  EXPECT_EQ(read_file(f.work / "a.txt"), "a");
  EXPECT_EQ(read_file(f.work / "c.txt"), "b");
  // The log keeps the path as it was passed in, "//b.txt/" included, although the answer was
  // tidied. The rename of a.txt to its own name is logged as well; the refused ones are not.
  EXPECT_EQ(f.logged(), (std::vector<std::string>{"file.rename|" + work + "/a.txt → a.txt|ok",
                                                  "file.rename|" + work + "/link → renamed-link|ok",
                                                  "file.rename|" + work + "//b.txt/ → c.txt|ok"}));
}

TEST(FileNaming, CaseOnlyRenameGoesThroughATemporaryNameAndNeverOverAnother) {
  FilesFixture f;
  write_file(f.work / "Report.TXT", "mine");
  EXPECT_EQ(answer(rename_item(*f.files, *f.db, (f.work / "Report.TXT").native(), "report.txt")),
            (f.work / "report.txt").native());
  // names_in also shows temporary names, so this proves that the name used in between is gone.
  EXPECT_EQ(names_in(f.work), (std::vector<std::string>{"report.txt"}));

  // The two spellings are now two separate files, which takes a file system that respects case.
  // The rename must see report.txt as another item and refuse.
  write_file(f.work / "Report.TXT", "other");
  EXPECT_EQ(answer(rename_item(*f.files, *f.db, (f.work / "Report.TXT").native(), "report.txt")),
            "error: Couldn't rename “Report.TXT”: something with that name already exists.");
  EXPECT_EQ(names_in(f.work), (std::vector<std::string>{"Report.TXT", "report.txt"}));
  EXPECT_EQ(read_file(f.work / "report.txt"), "mine");

  // Many at once in one folder: each parks under a name of its own.
  constexpr int kItems = 16;
  for (int i = 0; i < kItems; ++i) write_file(f.work / ("Case" + std::to_string(i)), std::to_string(i));
  std::vector<std::thread> threads;
  for (int i = 0; i < kItems; ++i) {
    // The index is captured by value because the loop changes it while the threads run. Their
    // answers are dropped; the files are checked after the joins instead.
    threads.emplace_back([&, i] {
      (void)rename_item(*f.files, *f.db, (f.work / ("Case" + std::to_string(i))).native(),
                        "case" + std::to_string(i));
    });
  }
  for (auto& thread : threads) thread.join();
  // Each file holds its own number, so two renames that had shared a temporary name would show up
  // as a missing file or a wrong text.
  for (int i = 0; i < kItems; ++i)
    EXPECT_EQ(read_file(f.work / ("case" + std::to_string(i))), std::to_string(i));
  // 16 renamed files and the two spellings of the report make 18. A temporary name left behind
  // would raise the count.
  EXPECT_EQ(names_in(f.work).size(), kItems + 2u);
}

// Marks an outcome that means "can't be tested here", so the parent skips the test instead of
// failing it.
constexpr std::string_view kNoCaseFolding = "no case-insensitive folder here: ";

// A folder that ignores letter case, as on FAT sticks: a tmpfs with case
// folding, where a plain no-replace rename would find the item itself.
TEST(FileNaming, CaseOnlyRenameWorksWhereTheFileSystemIgnoresCase) {
  const std::string outcome = test::run_in_child({}, [] {
    if (std::string problem = test::enter_private_mount_namespace(); !problem.empty()) return problem;
    FilesFixture f;
    test::PrivateMounts mounts;
    if (std::string problem = mounts.tmpfs(f.work, "casefold"); !problem.empty()) {
      return std::string(kNoCaseFolding) + problem + " (the kernel may lack CONFIG_UNICODE)";
    }
    // The flag can be set only on an empty folder, so it has to come before the first file is
    // written into it.
    fs::create_directory(f.work / "folded");
    UniqueFd folder(::open((f.work / "folded").c_str(), O_RDONLY | O_DIRECTORY));
    int flags = 0;
    flags |= FS_CASEFOLD_FL;
    if (::ioctl(folder.get(), FS_IOC_SETFLAGS, &flags) != 0) {
      return std::string(kNoCaseFolding) + "the folder's case-folding flag: " + std::strerror(errno);
    }
    write_file(f.work / "folded/Report.TXT", "mine");
    // Without this check a folder that still respects case would let the rename pass and prove
    // nothing. The text has neither skip prefix, so it counts as a failure.
    if (fs::exists(f.work / "folded/report.txt") == false) return std::string("case is not ignored");
    std::string out =
        answer(rename_item(*f.files, *f.db, (f.work / "folded/Report.TXT").native(), "report.txt"));
    // Adds what the folder really holds, since the answer alone would not show a leftover
    // temporary file or a name still in its old spelling.
    for (const auto& name : names_in(f.work / "folded")) out += " [" + name + "]";
    return out;
  });
  if (outcome.starts_with(test::kNoNamespace) || outcome.starts_with(kNoCaseFolding)) GTEST_SKIP() << outcome;
  // Only the end is compared, because the path before it is a temporary one. The single name in
  // brackets shows that the item took the new spelling.
  EXPECT_TRUE(outcome.ends_with("/folded/report.txt [report.txt]")) << outcome;
}

}  // namespace
}  // namespace quib
