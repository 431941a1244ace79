/*
 * Runs copies and moves through files_transfer on real folders and checks the events sent, the
 * reply, the files left behind and the action log. The helper transfer() records each event and
 * the reply as JSON text, and its default clock stands still so that no timed progress mixes in.
 * Tests that need to act in the middle of a copy pass a clock that advances a second per reading,
 * and cancel from within the event callback. Tests that need drives of their own mount them in a
 * child process, which returns its findings as one string; the parent skips the test when that
 * string starts with kNoNamespace.
 */
#include "files/transfer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "files_fixture.hpp"
#include "mount_namespace.hpp"
#include "root_child.hpp"
#include "session_root.hpp"
#include "temp_dir.hpp"

namespace quib {
namespace {

namespace fs = std::filesystem;
using test::FilesFixture;
using test::read_file;
using test::write_file;

// A transfer with the events it sent and its reply as text.
struct TransferRun {
  std::vector<std::string> events;
  std::string reply;
};

// The clock stands still, so the engine's throttled ticks never go and the
// events are exactly the phase changes.
TransferRun transfer(
    FilesFixture& f, const TransferRequest& request,
    const std::function<void(const nlohmann::ordered_json&)>& also = nullptr,
    MonotonicClock clock = [] { return std::chrono::steady_clock::time_point{}; }) {
  TransferRun run;
  auto result = files_transfer(
      *f.files, *f.db, request,
      [&](const nlohmann::ordered_json& event) {
        // The event is recorded first, and the test's own callback then runs inside the engine's
        // call. Whatever it does, such as cancelling the job, happens while the transfer is under
        // way.
        run.events.push_back(event.dump());
        if (also) also(event);
      },
      clock);
  run.reply = result ? nlohmann::ordered_json(*result).dump() : "error: " + result.error().display();
  return run;
}

// The expected scanning event: the totals are known and nothing is done yet.
std::string scanning(std::uint64_t bytes, std::uint64_t items) {
  return R"({"type":"progress","phase":"scanning","doneBytes":0,"totalBytes":)" + std::to_string(bytes) +
         R"(,"doneItems":0,"totalItems":)" + std::to_string(items) + R"(,"current":null})";
}

// The expected syncing event. One number serves for both the done and the total bytes, so this
// only fits jobs that wrote all they had to; the items may fall short, as when a pipe was skipped.
std::string syncing(std::uint64_t bytes, std::uint64_t done_items, std::uint64_t total_items) {
  return R"({"type":"progress","phase":"syncing","doneBytes":)" + std::to_string(bytes) +
         R"(,"totalBytes":)" + std::to_string(bytes) + R"(,"doneItems":)" + std::to_string(done_items) +
         R"(,"totalItems":)" + std::to_string(total_items) + R"(,"current":null})";
}

bool has_temp_file(const fs::path& folder) {
  // The iterator doesn't follow links to folders, so only what really lies below the folder is
  // looked at.
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.path().filename().native().starts_with(".quibos-part-")) return true;
  }
  return false;
}

TEST(FileTransfer, ACopySendsItsPhasesAndRepliesWithWhatHappened) {
  FilesFixture f;
  fs::create_directories(f.work / "tree/private");
  write_file(f.work / "tree/private/a.txt", "12345");
  ::mkfifo((f.work / "tree/pipe").c_str(), 0600);
  fs::create_symlink("private/a.txt", f.work / "tree/link");
  fs::create_directories(f.work / "out");
  const std::string out = (f.work / "out").native();
  const TransferRun run = transfer(f, {"copy", {(f.work / "tree").native()}, out, "skip"});
  // The five items are tree, private, a.txt, pipe and link. The five bytes are the text of a.txt
  // alone, as the link and the folders add none. Four items are done at the sync because the pipe
  // is skipped.
  EXPECT_EQ(run.events,
            (std::vector<std::string>{R"({"type":"started","jobId":1})", scanning(5, 5), syncing(5, 4, 5)}));
  // done counts the sources asked for, not the entries inside them. The one source lost its pipe
  // and so isn't done or listed as created, although the rest of the tree arrived and its 5 bytes
  // are counted.
  EXPECT_EQ(run.reply,
            R"({"jobId":1,"op":"copy","done":0,"skipped":0,"failures":[{"path":")" +
                (f.work / "tree/pipe").native() +
                R"(","message":"special files (devices, sockets, pipes) are skipped"}],"cancelled":false,)"
                R"("created":[],"bytes":5})");
  EXPECT_EQ(read_file(f.work / "out/tree/private/a.txt"), "12345");
  EXPECT_FALSE(has_temp_file(f.work / "out"));
  EXPECT_EQ(f.logged(),
            (std::vector<std::string>{"file.copy|" + (f.work / "tree").native() + " → " + out + "|partial"}));
  // The job has to be off the service's list once the call returns, even when it ended with a
  // failure.
  EXPECT_EQ(f.files->running_jobs(), 0u);
}

TEST(FileTransfer, PoliciesAndTheSourcesOwnFolder) {
  FilesFixture f;
  const fs::path in = f.work / "in";
  const fs::path out = f.work / "out";
  fs::create_directories(in);
  fs::create_directories(out);
  // Each file holds its own name, so the content read at the end tells which file it came from.
  for (const char* name : {"a.txt", "b.txt", "c.txt", "report.pdf"}) write_file(in / name, name);
  write_file(out / "a.txt", "old");
  const std::vector<std::string> three{(in / "a.txt").native(), (in / "b.txt").native(),
                                       (in / "c.txt").native()};
  struct Case {
    std::string name;
    TransferRequest request;
    std::string counts;  // "done skipped"
    std::vector<std::string> created;
  };
  // The cases run in order on the same folders, and each starts from what the one before left. The
  // first skips a.txt, which is already in out, and creates the other two, so it gives “2 1”. The
  // later ones rely on that a.txt still being there.
  const Case cases[] = {
      {"skip",
       {"copy", three, out.native(), "skip"},
       "2 1",
       {(out / "b.txt").native(), (out / "c.txt").native()}},
      {"keepBoth",
       {"copy", {(in / "a.txt").native()}, out.native(), "keepBoth"},
       "1 0",
       {(out / "a (2).txt").native()}},
      {"replace",
       {"copy", {(in / "a.txt").native()}, out.native(), "replace"},
       "1 0",
       {(out / "a.txt").native()}},
      {"copy into its own folder",
       {"copy", {(in / "report.pdf").native()}, in.native(), "skip"},
       "1 0",
       {(in / "report (2).pdf").native()}},
      {"move into its own folder",
       {"move", {(in / "report.pdf").native()}, in.native(), "replace"},
       "0 1",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No event callback is passed here, which is allowed: the transfer then runs without
    // reporting.
    auto result = files_transfer(*f.files, *f.db, c.request, nullptr);
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(std::to_string(result->done) + " " + std::to_string(result->skipped), c.counts);
    EXPECT_EQ(result->created, c.created);
    EXPECT_TRUE(result->failures.empty());
  }
  // The old content has given way to that of the replacing file.
  EXPECT_EQ(read_file(out / "a.txt"), "a.txt");
  // Moving a file into the folder it is already in counts as skipped even under “replace”.
  // Replacing the namesake would here mean removing the source itself.
  EXPECT_EQ(read_file(in / "report.pdf"), "report.pdf");
}

TEST(FileTransfer, RefusalsBeforeTheJobTakeNoIdAndSendNothing) {
  FilesFixture f;
  fs::create_directories(f.work / "A/sub");
  write_file(f.work / "file.txt", "x");
  const std::string work = f.work.native();
  struct Case {
    TransferRequest request;
    std::string expected;
  };
  // Each request breaks a different rule: a folder into its own subfolder, a folder into itself, a
  // protected destination, a destination that is a file, a missing source, and a top-level folder
  // as the source of a move.
  const Case cases[] = {
      {{"copy", {work + "/A"}, work + "/A/sub", "skip"}, "“A” can't be copied into itself."},
      {{"move", {work + "/A"}, work + "/A", "skip"}, "“A” can't be moved into itself."},
      {{"copy", {work + "/file.txt"}, (f.root / "config").native(), "skip"},
       "“config” holds QuibOS's own data and is read-only here, so a stray click can't break your session."},
      {{"copy", {work + "/file.txt"}, work + "/file.txt", "skip"}, "“file.txt” isn't a folder."},
      {{"copy", {work + "/missing"}, work + "/A", "skip"}, "Couldn't open “missing”: it no longer exists."},
      {{"move", {(f.root / "files").native()}, work + "/A", "skip"},
       "“files” is a top-level folder and can't be renamed, moved or deleted."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    const TransferRun run = transfer(f, c.request);
    EXPECT_EQ(run.reply, "error: " + c.expected);
    EXPECT_TRUE(run.events.empty());
  }
  // A refused request sends no events but is still logged, as “failed”. This is the record of the
  // last case, the move of the top-level folder.
  EXPECT_EQ(f.logged().back(), "file.move|" + (f.root / "files").native() + " → " + work + "/A|failed");
  // The next job is still the first.
  EXPECT_EQ(transfer(f, {"copy", {}, work, "skip"}).events.front(), R"({"type":"started","jobId":1})");
}

TEST(FileTransfer, SyncingComesWhenBytesWereWrittenOrForAMove) {
  FilesFixture f;
  fs::create_directories(f.work / "out");
  write_file(f.work / "empty", "");
  fs::create_directories(f.work / "folder/inner");
  write_file(f.work / "folder/inner/f.txt", "f");
  const std::string out = (f.work / "out").native();
  const std::string started = R"({"type":"started","jobId":)";
  struct Case {
    std::string name;
    TransferRequest request;
    std::vector<std::string> events_after_started;
  };
  // A copy that wrote no bytes sends no syncing event, while a move sends one even with nothing to
  // move. The folder moved on the same drive counts as one item of no bytes, although it holds a
  // subfolder and a file of one byte: it moves as a whole, and its contents aren't copied.
  const Case cases[] = {
      {"empty copy", {"copy", {}, out, "skip"}, {}},
      {"empty move", {"move", {}, out, "skip"}, {syncing(0, 0, 0)}},
      {"copy of an empty file", {"copy", {(f.work / "empty").native()}, out, "skip"}, {scanning(0, 1)}},
      {"move on the same drive",
       {"move", {(f.work / "folder").native()}, out, "skip"},
       {scanning(0, 1), syncing(0, 1, 1)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TransferRun run = transfer(f, c.request);
    ASSERT_FALSE(run.events.empty()) << run.reply;
    // Only the start of the first event is compared, because the four cases share one service and
    // the job number grows from case to case.
    EXPECT_TRUE(run.events.front().starts_with(started));
    EXPECT_EQ(std::vector<std::string>(run.events.begin() + 1, run.events.end()), c.events_after_started);
  }
  EXPECT_EQ(read_file(f.work / "out/folder/inner/f.txt"), "f");
  EXPECT_FALSE(fs::exists(f.work / "folder"));
}

TEST(FileTransfer, ACancelledCopyLeavesNothingAndIsLoggedCancelled) {
  FilesFixture f;
  {
    // The file is 8 MiB long but sparse, so it costs almost no disk space and is still large
    // enough to be copied in several chunks.
    const int fd = ::open((f.work / "big.bin").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 8 * 1024 * 1024), 0);
    ::close(fd);
  }
  fs::create_directories(f.work / "out");
  // Every reading moves the clock on by a second, so the throttle lets progress events through.
  // With the clock standing still there would be no “copying” event to cancel on.
  auto now = std::chrono::steady_clock::now();
  std::optional<bool> answered;
  const TransferRun run = transfer(
      f, {"copy", {(f.work / "big.bin").native()}, (f.work / "out").native(), "skip"},
      [&](const nlohmann::ordered_json& event) {
        // The check of answered makes this happen once, at the first copying event. The fixture is
        // new, so the job's number is 1.
        if (event["type"] == "progress" && event["phase"] == "copying" && !answered) {
          answered = f.files->cancel_job(1);
        }
      },
      [&] { return now += std::chrono::seconds(1); });
  EXPECT_EQ(answered, true);
  // The copy stopped after 1,048,576 bytes, 1 MiB of the 8. They still count as bytes, although
  // the unfinished file is taken away and nothing is listed as created.
  EXPECT_EQ(run.reply,
            R"({"jobId":1,"op":"copy","done":0,"skipped":0,"failures":[],"cancelled":true,"created":[],)"
            R"("bytes":1048576})");
  EXPECT_TRUE(fs::is_empty(f.work / "out"));
  // Once the job is over, cancelling its number finds nothing and answers false.
  EXPECT_FALSE(f.files->cancel_job(1));
  EXPECT_TRUE(f.logged().back().ends_with("|cancelled")) << f.logged().back();
}

// The session ends while a copy is in its first chunks: the end tells the
// job to stop, the job takes its temporary file away and writes its record,
// and only then does the end close the database.
TEST(FileTransfer, AShutdownMidCopyLeavesNothingHalfWrittenAndLogsTheJobBeforeTheDatabaseCloses) {
  test::SessionRoot session;
  auto started = session.start();
  ASSERT_TRUE(started) << started.error().display();
  Runtime& runtime = **started;
  const fs::path work = session.base / "work";
  fs::create_directories(work / "out");
  {
    const int fd = ::open((work / "big.bin").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 8 * 1024 * 1024), 0);
    ::close(fd);
  }
  // A job of the test's own, stopped in the same sweep as the copy: once
  // its flag is set, so is the copy's.
  const std::shared_ptr<std::atomic<bool>> witness = runtime.files().start_job(99);
  // Both are declared outside the callback because they outlive it: the thread started there is
  // joined after the transfer has returned, and ended holds its result.
  std::thread ender;
  std::optional<ShutdownReply> ended;
  auto now = std::chrono::steady_clock::now();
  auto result = files_transfer(
      runtime.files(), runtime.db(), {"copy", {(work / "big.bin").native()}, (work / "out").native(), "skip"},
      [&](const nlohmann::ordered_json& event) {
        // A joinable ender means that the end has already been started, so later copying events
        // don't start a second one.
        if (event["type"] != "progress" || event["phase"] != "copying" || ender.joinable()) return;
        // The end needs a thread of its own. It waits for the running jobs, and this callback runs
        // inside one of them, so calling it here would leave each waiting for the other.
        ender = std::thread([&] { ended = runtime.end(false); });
        while (!witness->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The end waits for this job as well, and nothing else would finish it.
        runtime.files().finish_job(99);
      },
      [&] { return now += std::chrono::seconds(1); });
  // This fails if no copying event ever came, in which case the session was never ended in the
  // middle of the copy.
  ASSERT_TRUE(ender.joinable());
  // The other thread writes ended, so it may be read only after the join. The join also comes
  // before the remaining ASSERTs, because returning with the thread still joinable would terminate
  // the process.
  ender.join();
  ASSERT_TRUE(result) << result.error().display();
  // The copy is job 1: the number 99, chosen by the test, doesn't move the service's own count.
  EXPECT_EQ(nlohmann::ordered_json(*result).dump(),
            R"({"jobId":1,"op":"copy","done":0,"skipped":0,"failures":[],"cancelled":true,"created":[],)"
            R"("bytes":1048576})");
  EXPECT_TRUE(fs::is_empty(work / "out"));
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->message, "Everything is saved to your drive.");
  // After the end, the session's database can no longer be locked, so the log is read below
  // through a newly opened one.
  EXPECT_FALSE(runtime.db().lock().has_value());

  // What reached the database file before it was closed.
  auto db = open_db(Layout(session.root).database_file());
  ASSERT_TRUE(db) << db.error().display();
  auto guard = (*db)->lock();
  ASSERT_TRUE(guard);
  auto st = guard->prepare("SELECT action || '|' || outcome FROM action_log ORDER BY id");
  ASSERT_TRUE(st);
  std::vector<std::string> logged;
  while (true) {
    auto row = st->step();
    // An error ends the loop just as the last row does. Rows lost that way show up in the
    // comparison below.
    if (!row || !*row) break;
    logged.push_back(st->column_text(0));
  }
  // The end is logged before the copy because it is recorded while the job is still stopping. That
  // the copy's record is here at all shows that the database was closed after it.
  EXPECT_EQ(logged, (std::vector<std::string>{"session.start|ok", "session.end|ok", "file.copy|cancelled"}));
}

// A drive that takes the data and then cannot write it out: the flush's
// failure is the job's, at the destination, and the record says "partial".
TEST(FileTransfer, AFailedFlushIsAFailureAtTheDestination) {
  const std::string outcome = test::run_in_child({}, [] {
    if (std::string problem = test::enter_private_mount_namespace(); !problem.empty()) return problem;
    FilesFixture f;
    const fs::path drive = f.work / "drive";
    const fs::path backing = f.base / "backing";
    fs::create_directories(drive);
    fs::create_directories(backing);
    test::PrivateMounts mounts;
    if (std::string problem = mounts.flush_failing_drive(drive, backing, 2 * 1024 * 1024); !problem.empty()) {
      return std::string(test::kNoNamespace) + problem;
    }
    // The file is four times the 2 MiB given for the drive and is filled with real data, so it
    // can't all be stored.
    write_file(f.work / "data.bin", std::string(8 * 1024 * 1024, 'd'));
    const TransferRun run = transfer(f, {"copy", {(f.work / "data.bin").native()}, drive.native(), "skip"});
    // The work folder's own path, which only the child knows, as WORK.
    std::string out = run.reply + "\n" + f.logged().back();
    // The path occurs in the reply and in the log record, several times in all. The loop ends
    // because the replacement doesn't contain the path.
    for (std::size_t at = out.find(f.work.native()); at != std::string::npos;
         at = out.find(f.work.native())) {
      out.replace(at, f.work.native().size(), "WORK");
    }
    return out;
  });
  if (outcome.starts_with(test::kNoNamespace)) GTEST_SKIP() << outcome;
  // The loop device passes the full image file's error on as the kernel
  // sees fit: as a full drive or as an I/O error.
  auto expected = [](std::string_view reason) {
    // The copy itself went through, so the file counts as done and created, with all 8,388,608
    // bytes. The failure names the drive and not the file, because the flush concerns the
    // destination as a whole.
    return R"({"jobId":1,"op":"copy","done":1,"skipped":0,"failures":[{"path":"WORK/drive","message":")" +
           std::string(reason) +
           R"("}],"cancelled":false,"created":["WORK/drive/data.bin"],"bytes":8388608})"
           "\nfile.copy|WORK/data.bin → WORK/drive|partial";
  };
  EXPECT_TRUE(outcome == expected("the drive is full") ||
              outcome == expected("Input/output error (os error 5)"))
      << outcome;
}

TEST(FileTransfer, AReplaceNeverReachesIntoQuibOSOwnData) {
  FilesFixture f;
  // A marker beside the live database. The source has a file of the same name, so a replace that
  // reached into the folder would change its content.
  write_file(f.root / "database/quibos.db.check", "live");
  for (const char* op : {"copy", "move"}) {
    SCOPED_TRACE(op);
    // Set up anew for each operation, so the move starts from the same source as the copy.
    fs::create_directories(f.work / "database");
    write_file(f.work / "database/quibos.db", "stray");
    write_file(f.work / "database/quibos.db.check", "stray");
    const TransferRun run = transfer(f, {op, {(f.work / "database").native()}, f.root.native(), "replace"});
    EXPECT_TRUE(run.reply.find(R"("done":0)") != std::string::npos) << run.reply;
    EXPECT_TRUE(run.reply.find("holds QuibOS's own data and is read-only here") != std::string::npos)
        << run.reply;
    EXPECT_EQ(read_file(f.root / "database/quibos.db.check"), "live");
    // The live database must still begin with SQLite's own header and not with the word “stray”.
    EXPECT_TRUE(read_file(f.root / "database/quibos.db").starts_with("SQLite format 3"));
    // A refused move must also leave its source in place.
    EXPECT_TRUE(fs::exists(f.work / "database/quibos.db"));
  }
}

// The "FAT32" folder is a roomy tmpfs of its own, listed as vfat in a made-up
// mount table: the space check then passes whatever this machine's disk has free.
TEST(FileTransfer, AFat32DriveRefusesFilesOf4GiBBeforeWritingAnything) {
  const std::string outcome = test::run_in_child({}, [] {
    if (std::string problem = test::enter_private_mount_namespace(); !problem.empty()) return problem;
    FilesFixture f;
    const fs::path fat = f.work / "fat";
    fs::create_directories(fat);
    test::PrivateMounts mounts;
    // A tmpfs takes memory only for what is written to it, so 16 GB is just an upper limit and not
    // a demand on the machine.
    if (std::string problem = mounts.tmpfs(fat, "size=16g"); !problem.empty()) {
      return std::string(test::kNoNamespace) + problem;
    }
    // Two lines in the form of the kernel's mountinfo: the root as ext4 and the folder “fat” as
    // vfat. The folder is really a tmpfs, so the FAT32 rule can only come from this table.
    write_file(f.base / "mountinfo", "30 1 8:1 / / rw - ext4 /dev/sda1 rw\n31 30 8:17 / " + fat.native() +
                                         " rw - vfat /dev/sdb1 rw\n");
    f.files = std::make_unique<FilesService>(Layout(f.root), std::nullopt, std::nullopt,
                                             MountRoots{.mount_table = f.base / "mountinfo"});
    std::string out;
    // The two sides of the limit: 4,294,967,296 bytes is 2 to the power of 32 and is refused,
    // while one byte less is let through.
    for (const std::uint64_t size : {4'294'967'296ULL, 4'294'967'295ULL}) {
      const fs::path big = f.work / "big.bin";
      // Setting the length without writing makes a sparse file, so even 4 GiB takes almost no disk
      // space.
      const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) return std::string("no sparse file");
      ::close(fd);
      bool copying = false;
      auto now = std::chrono::steady_clock::now();
      const TransferRun run = transfer(
          f, {"copy", {big.native()}, fat.native(), "skip"},
          [&](const nlohmann::ordered_json& event) {
            if (event["type"] == "progress" && event["phase"] == "copying") {
              copying = true;
              // Reaching the copying phase already shows that the size was accepted. Cancelling
              // here spares the test from writing nearly 4 GiB into memory.
              f.files->cancel_all_jobs();
            }
          },
          [&] { return now += std::chrono::seconds(1); });
      const bool cancelled = run.reply.find(R"("cancelled":true)") != std::string::npos;
      out += std::to_string(size) + ": " + (cancelled ? std::string("cancelled") : run.reply) +
             (copying ? ", copying" : "") + (fs::is_empty(fat) ? ", nothing written\n" : ", written\n");
    }
    // The first record belongs to the refused file: a refusal for its size is logged as “failed”.
    out += f.logged().front().ends_with("|failed") ? "first logged failed"
                                                   : "first logged " + f.logged().front();
    return out;
  });
  if (outcome.starts_with(test::kNoNamespace)) GTEST_SKIP() << outcome;
  EXPECT_EQ(
      outcome,
      "4294967296: error: This drive uses FAT32, which can't store files larger than 4 GB. Reformat it as "
      "exFAT to copy this., nothing written\n"
      "4294967295: cancelled, copying, nothing written\n"
      "first logged failed");
}

TEST(FileTransfer, SpaceIsCheckedAndAMoveToAnotherDriveRemovesOnlyAWholeCopy) {
  const std::string outcome = test::run_in_child({}, [] {
    if (std::string problem = test::enter_private_mount_namespace(); !problem.empty()) return problem;
    FilesFixture f;
    const fs::path mnt = f.work / "mnt";
    fs::create_directories(mnt);
    test::PrivateMounts mounts;
    if (std::string problem = mounts.tmpfs(mnt, "size=1m"); !problem.empty()) {
      return std::string(test::kNoNamespace) + problem;
    }
    struct statvfs vfs {};
    if (::statvfs(mnt.c_str(), &vfs) != 0) return std::string("no statvfs");
    // The number of blocks available to ordinary users times the block size, read from the empty
    // drive, so the sizes below sit exactly at the edge.
    const std::uint64_t free = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    std::string out;
    auto result = [&](const TransferRequest& request) {
      auto r = files_transfer(*f.files, *f.db, request, nullptr);
      return r ? std::to_string(r->done) + " done, " + std::to_string(r->failures.size()) + " failed"
               : r.error().display();
    };
    // One byte more than is free must be refused, and a file of exactly the free size must pass.
    // In the message both sizes read 1.0 MB, since the one byte is lost in rounding.
    write_file(f.work / "too big", std::string(free + 1, 'x'));
    write_file(f.work / "fits", std::string(free, 'x'));
    out += result({"copy", {(f.work / "too big").native()}, mnt.native(), "skip"}) + "\n";
    out += result({"copy", {(f.work / "fits").native()}, mnt.native(), "skip"}) + "\n";
    // The drive is full to the last block at this point, and the moves below need room.
    fs::remove(mnt / "fits");

    fs::create_directories(f.work / "whole/inner");
    write_file(f.work / "whole/inner/f.txt", "f");
    // The tmpfs is another file system, where a rename can't reach, so the move has to copy the
    // tree and then remove the source.
    out += result({"move", {(f.work / "whole").native()}, mnt.native(), "skip"});
    out += fs::exists(f.work / "whole") ? ", source kept\n" : ", source gone\n";
    fs::create_directories(f.work / "broken");
    write_file(f.work / "broken/f.txt", "f");
    // The pipe can't be copied, so this tree never arrives whole. The source must then stay,
    // including f.txt, which could have been copied on its own.
    if (::mkfifo((f.work / "broken/pipe").c_str(), 0600) != 0) return std::string("no fifo");
    out += result({"move", {(f.work / "broken").native()}, mnt.native(), "skip"});
    out += fs::exists(f.work / "broken/f.txt") ? ", source kept" : ", source gone";
    return out;
  });
  if (outcome.starts_with(test::kNoNamespace)) GTEST_SKIP() << outcome;
  EXPECT_EQ(outcome,
            "Not enough space in “mnt”: this needs 1.0 MB, but only 1.0 MB is free.\n"
            "1 done, 0 failed\n"
            "1 done, 0 failed, source gone\n"
            "0 done, 1 failed, source kept");
}

TEST(FileTransfer, ConflictsNameTheSourcesThatMeetANamesake) {
  FilesFixture f;
  fs::create_directories(f.work / "out");
  write_file(f.work / "a.txt", "");
  write_file(f.work / "b.txt", "");
  write_file(f.work / "out/a.txt", "");
  // The third source already lies in the destination, where its namesake is the file itself. b.txt
  // meets nothing there, and a.txt is expected in the answer only once.
  const std::vector<std::string> sources{(f.work / "a.txt").native(), (f.work / "b.txt").native(),
                                         (f.work / "out/a.txt").native()};
  auto names = files_conflicts(*f.files, sources, (f.work / "out").native());
  ASSERT_TRUE(names) << names.error().display();
  EXPECT_EQ(*names, (std::vector<std::string>{"a.txt"}));
  // The destination is checked here as it is for a transfer, with the same message when it is a
  // file.
  auto refused = files_conflicts(*f.files, sources, (f.work / "a.txt").native());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "“a.txt” isn't a folder.");
}

}  // namespace
}  // namespace quib
