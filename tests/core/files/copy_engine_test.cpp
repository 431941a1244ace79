/*
 * Runs copy_entry, move_entry and keep_both_name on real files in temporary folders. Each transfer
 * gets a TransferProgress, and the tests then judge both the failures and counts gathered in that
 * object and what is left on disk. Tests that need a second file system or a very deep tree run in
 * a child process with mounts of its own; the child returns a text that the parent compares. A
 * returned text that starts with kNoNamespace turns such a test into a skip instead of a failure.
 */
#include "files/copy_engine.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "files_fixture.hpp"
#include "mount_namespace.hpp"
#include "root_child.hpp"
#include "scoped_umask.hpp"
#include "temp_dir.hpp"

namespace quib {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// The cancel flag is new for each call and nothing here keeps hold of it, and there is no event
// callback. A transfer therefore runs to its end, and its outcome is read from the counts and
// failures alone.
TransferProgress reporter() {
  return TransferProgress(std::make_shared<std::atomic<bool>>(false), nullptr);
}

// Puts the failures on one line each, in the order they were recorded, so that one comparison
// checks paths, messages and their number. An empty text means that nothing failed.
std::string failures_of(const TransferProgress& progress) {
  std::string out;
  for (const FileFailure& f : progress.failures) out += f.path + ": " + f.message + "\n";
  return out;
}

// The names in a folder, sorted, hidden ones included.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().native());
  // A directory iterator gives no promised order, so the comparisons below depend on this sort.
  std::sort(names.begin(), names.end());
  return names;
}

// Describes a link itself, not what it leads to. A failed lstat marks the test as failed but still
// returns the zeroed struct, so the caller goes on with a mode and times of 0.
struct stat lstat_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

TEST(CopyEngine, ATreeCopiesWithModesTimesAndLinksAndSkipsAPipe) {
  TempDir dir;
  // Under this umask plain creation gives at most 0755 for folders and 0644 for files. The 0750
  // and 0600 set below differ from both, so finding them on the copy shows that the source's modes
  // were carried over.
  const test::ScopedUmask umask(022);
  const fs::path src = dir.path() / "src";
  fs::create_directories(src / "private");
  write_file(src / "private/secret.txt", "secret");
  // 3 MiB and 5 bytes: a copy that works in 1 MiB chunks must also handle a short last one.
  write_file(src / "big.bin", std::string(3 * 1024 * 1024 + 5, 'x'));
  ::chmod((src / "private/secret.txt").c_str(), 0600);
  ::chmod((src / "private").c_str(), 0750);
  // The first entry is the access time, the second the modification time. Only the second has a
  // fraction, which the check on tv_nsec needs. The times are set after the writing, because a
  // write would move the modification time to the present.
  const struct timespec old_times[2] = {{1'000'000'000, 0}, {1'000'000'000, 123'456'789}};
  ::utimensat(AT_FDCWD, (src / "private/secret.txt").c_str(), old_times, 0);
  // One relative link that leads somewhere and one absolute link that leads nowhere. Both must
  // arrive with their text unchanged; following or resolving them would lose it, and would fail on
  // the second.
  fs::create_symlink("private/secret.txt", src / "relative");
  fs::create_symlink("/nowhere/at/all", src / "dangling");
  ASSERT_EQ(::mkfifo((src / "pipe").c_str(), 0600), 0);

  TransferProgress progress = reporter();
  copy_entry(progress, src, dir.path() / "dst", false);
  const fs::path dst = dir.path() / "dst";
  // The pipe is reported under its source path and is the sole failure, so one item that can't be
  // copied doesn't stop the rest of the tree.
  EXPECT_EQ(failures_of(progress),
            (src / "pipe").native() + ": special files (devices, sockets, pipes) are skipped\n");
  EXPECT_EQ(names_in(dst), (std::vector<std::string>{"big.bin", "dangling", "private", "relative"}));
  EXPECT_EQ(read_file(dst / "private/secret.txt"), "secret");
  EXPECT_EQ(read_file(dst / "big.bin"), read_file(src / "big.bin"));
  EXPECT_EQ(lstat_of(dst / "private").st_mode & 07777, 0750u);
  EXPECT_EQ(lstat_of(dst / "private/secret.txt").st_mode & 07777, 0600u);
  EXPECT_EQ(lstat_of(dst / "private/secret.txt").st_mtim.tv_sec, 1'000'000'000);
  EXPECT_EQ(lstat_of(dst / "private/secret.txt").st_mtim.tv_nsec, 123'456'789);
  EXPECT_EQ(fs::read_symlink(dst / "relative"), "private/secret.txt");
  EXPECT_EQ(fs::read_symlink(dst / "dangling"), "/nowhere/at/all");
  // 3145733 bytes of big.bin and the 6 of "secret" make 3145739. Folders, links and the skipped
  // pipe add nothing.
  EXPECT_EQ(progress.bytes, 3u * 1024 * 1024 + 5 + 6);
  EXPECT_EQ(progress.counts.done_bytes, progress.bytes);
  EXPECT_EQ(progress.counts.done_items, 6u);  // two folders, two files, two links
}

TEST(CopyEngine, ExistingTargetsAreReplacedMergedOrRefused) {
  struct Case {
    std::string name;
    bool source_is_folder;
    bool target_is_folder;
    bool replace;
    std::string failure;  // at the target; empty when the copy goes through
  };
  // After the name come source_is_folder, target_is_folder and replace. Replace lets a file take a
  // file's place and a folder merge into a folder, but it never swaps one kind for the other: both
  // mixed cases fail although it is true. The message depends on both sides, since a file source
  // meets "already exists" at a file but "a folder with the same name" at a folder.
  const Case cases[] = {
      {"file over file, replace", false, false, true, ""},
      {"file over file", false, false, false, "already exists"},
      {"file over folder", false, true, true, "a folder with the same name is in the way"},
      {"folder over file", true, false, true, "something with the same name is in the way"},
      {"folder over folder", true, true, false, "something with the same name is in the way"},
      {"folder into folder, replace", true, true, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path source = dir.path() / "source";
    const fs::path target = dir.path() / "out/item";
    fs::create_directories(dir.path() / "out");
    if (c.source_is_folder) {
      fs::create_directory(source);
      // Together with the target's files this covers the three outcomes of a merge: new.txt is
      // only in the source and gets added, same.txt is in both and takes the source's text,
      // kept.txt is only in the target and must stay.
      write_file(source / "new.txt", "new");
      write_file(source / "same.txt", "from source");
    } else {
      write_file(source, "from source");
    }
    if (c.target_is_folder) {
      fs::create_directory(target);
      write_file(target / "same.txt", "old");
      write_file(target / "kept.txt", "kept");
    } else {
      write_file(target, "old");
    }
    TransferProgress progress = reporter();
    copy_entry(progress, source, target, c.replace);
    // These failures name the target, where the clash is, while the skipped pipe above is named by
    // its source.
    EXPECT_EQ(failures_of(progress), c.failure.empty() ? "" : target.native() + ": " + c.failure + "\n");
    if (c.failure.empty() && c.source_is_folder) {
      EXPECT_EQ(names_in(target), (std::vector<std::string>{"kept.txt", "new.txt", "same.txt"}));
      EXPECT_EQ(read_file(target / "same.txt"), "from source");
    } else if (c.failure.empty()) {
      EXPECT_EQ(read_file(target), "from source");
    } else if (!c.target_is_folder) {
      // A refused copy must not have touched the file that was in its way, not even by emptying it
      // first.
      EXPECT_EQ(read_file(target), "old");
    }
    // No temporary file is left anywhere.
    for (const auto& entry : fs::recursive_directory_iterator(dir.path() / "out")) {
      EXPECT_FALSE(entry.path().filename().native().starts_with(".quibos-part-")) << entry.path();
    }
  }
}

TEST(CopyEngine, NothingIsWrittenIntoQuibOSOwnData) {
  test::FilesFixture f;
  // The stray folder holds one file with the same name as a live one and one with a new name, so
  // both an overwrite and an addition would be noticed.
  write_file(f.root / "database/quibos.db.keep", "live");
  fs::create_directories(f.work / "database");
  write_file(f.work / "database/quibos.db.keep", "stray");
  write_file(f.work / "database/extra.txt", "stray");
  TransferProgress progress = reporter();
  // The progress object only borrows this pointer, so the fixture has to outlive the transfer. The
  // copy below asks for replace, and a folder may merge into a folder then, so the refusal comes
  // from this context and not from the existing target.
  progress.protect = &f.files->context();
  copy_entry(progress, f.work / "database", f.root / "database", true);
  // A single failure for the folder, not one for each file inside, shows that the refusal comes
  // before the walk goes down into it.
  EXPECT_EQ(failures_of(progress),
            (f.root / "database").native() +
                ": “database” holds QuibOS's own data and is read-only here, so a stray "
                "click can't break your session\n");
  EXPECT_EQ(read_file(f.root / "database/quibos.db.keep"), "live");
  EXPECT_FALSE(fs::exists(f.root / "database/extra.txt"));

  // Failures add up within one object, so the move gets a new one and its count starts from zero.
  TransferProgress moving = reporter();
  moving.protect = &f.files->context();
  move_entry(moving, f.work / "database", f.root / "database");
  EXPECT_EQ(moving.failures.size(), 1u);
  EXPECT_EQ(read_file(f.root / "database/quibos.db.keep"), "live");
  // A refused move must leave its source where it was as well as keep the target unchanged.
  EXPECT_TRUE(fs::exists(f.work / "database/extra.txt"));
}

TEST(CopyEngine, ACancelledCopyLeavesNoTemporaryFileAndNoTarget) {
  TempDir dir;
  write_file(dir.path() / "big.bin", std::string(4 * 1024 * 1024, 'x'));
  fs::create_directory(dir.path() / "out");
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  // The page cancels after the first chunk; ticks go through at once on
  // a clock that jumps by a second each time it is read.
  auto now = std::chrono::steady_clock::now();
  // The callback and the clock capture cancel and now by reference, so both have to be declared
  // before this object and live as long as it does.
  TransferProgress progress(
      cancel, [&](const nlohmann::ordered_json&) { cancel->store(true); },
      [&] { return now += std::chrono::seconds(1); });
  copy_entry(progress, dir.path() / "big.bin", dir.path() / "out/big.bin", false);
  // Being cancelled isn't a failure: the list stays empty and only the missing target tells that
  // the copy did not finish.
  EXPECT_EQ(failures_of(progress), "");
  // One 1 MiB chunk out of four. The flag is set by the event sent after the first chunk and is
  // seen before the second is counted.
  EXPECT_EQ(progress.bytes, 1024u * 1024);
  EXPECT_TRUE(names_in(dir.path() / "out").empty());
}

TEST(CopyEngine, MovesRenameMergeAndRefuseClashes) {
  TempDir dir;
  const fs::path d = dir.path();
  fs::create_directories(d / "a/sub");
  write_file(d / "a/one.txt", "1");
  write_file(d / "a/sub/two.txt", "2");
  fs::create_directories(d / "b/a");
  write_file(d / "b/a/old.txt", "old");
  // This file clashes with a/one.txt. move_entry takes no replace argument: within a merge the
  // moved file wins, so the text must end up as "1".
  write_file(d / "b/a/one.txt", "replaced");
  TransferProgress progress = reporter();
  move_entry(progress, d / "a", d / "b/a");
  EXPECT_EQ(failures_of(progress), "");
  // The source folder goes once its contents have been merged, so an emptied "a" left behind would
  // fail here.
  EXPECT_FALSE(fs::exists(d / "a"));
  EXPECT_EQ(names_in(d / "b/a"), (std::vector<std::string>{"old.txt", "one.txt", "sub"}));
  EXPECT_EQ(read_file(d / "b/a/one.txt"), "1");

  fs::create_directory(d / "folder");
  write_file(d / "b/folder", "a file");
  move_entry(progress, d / "folder", d / "b/folder");
  // The same progress object serves both moves. The first left no failure, so the whole text
  // belongs to the second. A clash of kinds in a move is reported under the source path.
  EXPECT_EQ(failures_of(progress),
            (d / "folder").native() + ": can't replace a folder with a file (or the other way round)\n");
  EXPECT_TRUE(fs::is_directory(d / "folder"));
}

TEST(CopyEngine, AMoveAcrossFileSystemsRemovesTheSourceOnlyWhenAllWasCopied) {
  const std::string outcome = test::run_in_child({}, [] {
    // The text is returned as it is. If it starts with kNoNamespace the parent skips the test; any
    // other text fails the comparison at the end.
    if (std::string problem = test::enter_private_mount_namespace(); !problem.empty()) return problem;
    TempDir dir;
    const fs::path other = dir.path() / "other";
    fs::create_directories(other);
    // Declared after dir and so destroyed before it, while the folder that is mounted on still
    // exists.
    test::PrivateMounts mounts;
    // With a tmpfs on this folder, source and target are on different file systems. A plain rename
    // fails there with EXDEV, so the move has to copy first and delete afterwards.
    if (std::string problem = mounts.tmpfs(other); !problem.empty()) {
      return std::string(test::kNoNamespace) + problem;
    }
    std::string out;
    fs::create_directories(dir.path() / "whole/inner");
    write_file(dir.path() / "whole/inner/f.txt", "f");
    fs::create_symlink("inner", dir.path() / "whole/link");
    TransferProgress progress = reporter();
    move_entry(progress, dir.path() / "whole", other / "whole");
    // failures_of gives an empty text for a move that went well, so this line must read "source
    // gone" with nothing before it.
    out += failures_of(progress) + (fs::exists(dir.path() / "whole") ? "source kept" : "source gone");
    out += " " + read_file(other / "whole/inner/f.txt") + "\n";

    fs::create_directories(dir.path() / "broken");
    // The pipe can't be copied and counts as one failure. That must keep f.txt in the source too,
    // though nothing is wrong with f.txt itself; hence "1 source kept".
    write_file(dir.path() / "broken/f.txt", "f");
    if (::mkfifo((dir.path() / "broken/pipe").c_str(), 0600) != 0) return std::string("no fifo");
    TransferProgress second = reporter();
    move_entry(second, dir.path() / "broken", other / "broken");
    out += std::to_string(second.failures.size()) +
           (fs::exists(dir.path() / "broken/f.txt") ? " source kept" : " source gone");
    return out;
  });
  if (outcome.starts_with(test::kNoNamespace)) GTEST_SKIP() << outcome;
  EXPECT_EQ(outcome, "source gone f\n1 source kept");
}

// Runs body on a thread of its own with a stack of `bytes`; false when the
// thread could not be made.
bool on_small_stack(std::size_t bytes, const std::function<void()>& body) {
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return false;
  // If the size is refused, no thread is started: a run on a default stack would pass without
  // proving anything about depth.
  const bool sized = ::pthread_attr_setstacksize(&attr, bytes) == 0;
  pthread_t thread;
  // The lambda captures nothing, so it converts to the plain function pointer that pthread_create
  // takes. The body reaches it through the void pointer instead.
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  // The const is cast away only to pass through void* and is put back inside run. Handing over the
  // address of body is sound because a started thread is joined before this function returns.
  const bool started =
      sized && ::pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&body)) == 0;
  ::pthread_attr_destroy(&attr);
  // `thread` has a value only after a successful pthread_create, so the join is skipped when
  // nothing was started.
  return started && ::pthread_join(thread, nullptr) == 0;
}

// A chain of 500 folders is copied, then moved onto its copy (a merge at
// every level), on a thread whose 64 KiB stack a walk on the call stack
// would run out of long before the bottom. In a child, so that a walk that
// does overflow shows as its signal. On a memory file system of its own,
// which goes with the child.
TEST(CopyEngine, TreesDeeperThanTheStackCopyAndMergeWhole) {
  const std::string outcome = test::run_in_child({}, [] {
    if (std::string problem = test::enter_private_mount_namespace(); !problem.empty()) return problem;
    TempDir dir;
    test::PrivateMounts mounts;
    if (std::string problem = mounts.tmpfs(dir.path()); !problem.empty()) {
      return std::string(test::kNoNamespace) + problem;
    }
    // 500 names and 499 slashes make a relative path of 999 characters, which still fits in
    // Linux's limit of 4096 for a single call.
    fs::path chain = "d";
    for (int level = 1; level < 500; ++level) chain /= "d";
    // Made a level at a time from the folder above.
    fs::create_directory(dir.path() / "src");
    int folder = ::open((dir.path() / "src").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Each turn swaps the open folder for the one just made inside it, so no more than two
    // descriptors are open at a time. A failed mkdirat or openat gives -1, which ends the loop
    // after the old descriptor was closed.
    for (int level = 0; level < 500 && folder >= 0; ++level) {
      const int next =
          ::mkdirat(folder, "d", 0755) == 0 ? ::openat(folder, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
      ::close(folder);
      folder = next;
    }
    if (folder < 0) return std::string("no chain");
    ::close(folder);
    write_file(dir.path() / "src" / chain / "bottom.txt", "deep");
    std::string out;
    const bool ran = on_small_stack(64 * 1024, [&] {
      TransferProgress progress = reporter();
      copy_entry(progress, dir.path() / "src", dir.path() / "dst", false);
      out += "copy: " + failures_of(progress) + std::to_string(progress.counts.done_items) + " items\n";
      // The source changes after the copy, so the final read tells a merge that replaced
      // bottom.txt ("moved") from one that left the copied file alone ("deep").
      write_file(dir.path() / "src" / chain / "bottom.txt", "moved");
      TransferProgress moving = reporter();
      move_entry(moving, dir.path() / "src", dir.path() / "dst");
      out += "move: " + failures_of(moving) + std::to_string(moving.counts.done_items) + " items\n";
    });
    if (!ran) return std::string("no thread");
    out += read_file(dir.path() / "dst" / chain / "bottom.txt");
    out += fs::exists(dir.path() / "src") ? ", source kept" : ", source gone";
    return out;
  });
  if (outcome.starts_with(test::kNoNamespace)) GTEST_SKIP() << outcome;
  // The copy counts src, the 500 folders below it and bottom.txt, which makes 502. The move counts
  // the whole merge as 1 item. Nothing stands before either number, so neither run recorded a
  // failure.
  EXPECT_EQ(outcome, "copy: 502 items\nmove: 1 items\nmoved, source gone");
}

TEST(CopyEngine, KeepBothNamesNumberBeforeTheLastExtension) {
  TempDir dir;
  // The only name already taken. It makes photo.jpg skip 2 and become "photo (3).jpg"; for the
  // other names 2 is free.
  write_file(dir.path() / "photo (2).jpg", "");
  struct Case {
    std::string name;
    std::string expected;
  };
  // Only the last extension stays behind the number, so archive.tar.gz is split before ".gz". A
  // leading dot starts a hidden name and not an extension, so .bashrc gets its number at the end.
  // Numbering starts at 2 even though none of the plain names exist in the folder.
  const Case cases[] = {{"archive.tar.gz", "archive.tar (2).gz"},
                        {".bashrc", ".bashrc (2)"},
                        {"notes", "notes (2)"},
                        {"photo.jpg", "photo (3).jpg"},
                        {"report.pdf", "report (2).pdf"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(keep_both_name(dir.path(), c.name), dir.path() / c.expected);
  }
}

}  // namespace
}  // namespace quib
