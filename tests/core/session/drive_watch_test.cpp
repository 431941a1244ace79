/*
 * Drives the watch that notices when the portable drive goes away and when it returns, with files
 * in a temp folder standing in for the mount table, the device node and the drive itself.
 * StagedDrive holds the session's side: the drive record, database, instance lock, running reply
 * and file job. A test changes the staged files, runs passes by hand and then checks state,
 * events, database and lock. Since a loss is declared at the second failed check in a row, most
 * tests run two passes after pulling the stick. The last tests add threads, to show that the state
 * stays readable during a stuck check and that committed writes survive repeated losses.
 */
#include "session/drive_watch.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/layout.hpp"
#include "base/logging.hpp"
#include "claude/running_replies.hpp"
#include "files/context.hpp"
#include "session/portable.hpp"
#include "small_fs.hpp"
#include "store/activity.hpp"
#include "store/settings.hpp"
#include "temp_dir.hpp"

namespace quib {

// Failures show states and events as the log and the pages see them.
void PrintTo(const DriveState& state, std::ostream* os) {
  *os << drive_state_debug(state);
}
// GoogleTest finds PrintTo by argument-dependent lookup, which is why these overloads stand in
// quib and not in the test namespace below.
void PrintTo(const DriveEvent& event, std::ostream* os) {
  *os << serialize_drive_event(event).dump();
}

namespace test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// What the database answers while the drive is away. Tests compare it in full, so a changed
// wording has to be changed here too.
constexpr const char* kDisconnected = "Your QuibOS drive is disconnected. Plug it back in to continue.";
// The injected clock starts here and moves before each pass, so the first pass runs at 1700000002.
constexpr std::int64_t kStartTime = 1700000000;
constexpr const char* kOtherId = "ffffffffffffffffffffffffffffffff";

// The doubled braces are fmt's way to write single ones. The id goes in without JSON escaping, so
// it must not contain quotes or backslashes.
std::string marker_with_id(const std::string& id) {
  return fmt::format(R"({{"createdBy": "QuibOS 0.1.0", "driveId": "{}", "layoutVersion": 1}})", id);
}

// A drive staged under a temp folder: a mount table that lists it at
// media/STICK from dev/sdz1 (a plain file standing in for the node), a
// portable root QuibOS on it with its marker, lock and database, and the
// watch record the session start would make. Each pass advances the
// injected clock by the watch's two seconds.
class StagedDrive {
 public:
  // The order matters: the layout must exist before the lock and the database can be opened in it,
  // and the mount table must be written before the watch record is derived from it. EXPECT is used
  // because the ASSERT macros can't be used in a constructor.
  StagedDrive() {
    fs::create_directories(tmp_ / "media/STICK");
    write_file(tmp_ / "dev/sdz1", "");
    // Resolves symbolic links in the temp path, so that the paths written into the mount table are
    // spelled like the root they are matched against.
    base_ = fs::canonical(tmp_.path());
    mount_ = base_ / "media/STICK";
    PortableRoot root{mount_ / "QuibOS", std::nullopt, RootSource::EnvOverride};
    // Fills in root.drive_id, which starts out empty and is dereferenced two lines further down.
    EXPECT_TRUE(prepare_layout(root).has_value());
    root_ = root.path;
    drive_id_ = *root.drive_id;
    plug_at(mount_, "sdz1");

    auto lock = acquire_instance_lock(Layout(root_).lock_file(), root_);
    EXPECT_TRUE(lock.has_value());
    *lock_.lock() = std::move(*lock);
    auto db = open_db(Layout(root_).database_file());
    EXPECT_TRUE(db.has_value());
    db_ = std::move(*db);

    // Points the watch at the staged mount table and device folder, so the computer's real mounts
    // play no part.
    env_.mounts = {base_ / "mountinfo", base_ / "sys", base_ / "dev"};
    // Captures this, as do the callbacks made in session(), so a StagedDrive must stay where it
    // was built and not be copied or moved.
    env_.now = [this] { return clock_; };

    DriveWatch watch;
    watch.drive_id = drive_id_;
    watch.root = root_;
    // The root lies under both lines of the table, "/" and the stick's mount; the record needs the
    // stick's. Its /dev/sdz1 is looked up in the staged dev folder.
    auto mount = mount_of_path(read_mount_table(env_.mounts), root_, env_.mounts);
    EXPECT_TRUE(mount.has_value());
    watch.mount_point = mount->mount_point;
    watch.device = mount->device;
    watch.relative_root = "QuibOS";
    *drive_.lock() = std::move(watch);
    // A file job and a chat reply are left running so that a test can see whether losing the drive
    // cancelled them.
    job_ = files_.add(7);
    auto claim = replies_.claim("c1");
    EXPECT_TRUE(claim.has_value());
    reply_.emplace(std::move(*claim));
  }

  DriveSession session() {
    // Built afresh for each pass over the same members, so what one pass changes is there for the
    // next. The counter in stop_computer_task shows how often the steps for a lost drive ran.
    return DriveSession{
        .drive = drive_,
        .db = *db_,
        .instance_lock = lock_,
        .stop_computer_task = [this] { ++computer_stops_; },
        .signal_running_replies = [this] { return replies_.cancel_all(); },
        .cancel_file_jobs = [this] { files_.cancel_all(); },
        .ending = [] { return false; },
    };
  }

  // One pass of the watch, two seconds after the previous one.
  void pass() {
    // Advanced before the check, so after a pass clock() is the time that pass saw. Tests read it
    // right after the second failed pass to learn the expected `since`.
    clock_ += 2;
    DriveSession s = session();
    drive_watch_pass(s, env_, [this](const DriveEvent& e) { events_.push_back(e); });
  }

  // Needs a watch record to be present. A test that resets the record has to ask
  // record().current() instead.
  DriveState state() { return (*drive_.lock())->state; }

  // The mount table: the computer's own disk, and the stick at `at` from
  // /dev/<node>; `at` empty leaves the stick out.
  void plug_at(const fs::path& at, const std::string& node, const std::string& extra = "") {
    // Rewrites the whole table on each call. `extra` goes last and so describes mounts made on top
    // of the earlier ones.
    std::string table = "25 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n";
    if (!at.empty()) table += fmt::format("36 25 8:33 / {} rw,nosuid - vfat /dev/{} rw\n", at.string(), node);
    table += extra;
    write_file(base_ / "mountinfo", table);
  }
  // A pulled stick: its node is gone and reads on its mount fail, which
  // here hides the marker. Putting it back restores both.
  void unplug() {
    // The mount table still lists the stick after this, which is what separates "unplugged" from
    // "unmounted". Calling it twice without a replug throws, because the marker to rename is gone
    // by then.
    fs::remove(base_ / "dev/sdz1");
    fs::rename(root_ / ".quibos", root_ / ".quibos.away");
  }
  void replug() {
    write_file(base_ / "dev/sdz1", "");
    show_marker();
  }
  // Separate from replug() for sticks that come back under another node, where the marker returns
  // but dev/sdz1 must not.
  void show_marker() { fs::rename(root_ / ".quibos.away", root_ / ".quibos"); }

  const fs::path& base() const { return base_; }
  const fs::path& mount() const { return mount_; }
  const fs::path& root() const { return root_; }
  const std::string& drive_id() const { return drive_id_; }
  Db& db() { return *db_; }
  Layout layout() const { return Layout(root_); }
  DriveRecord& record() { return drive_; }
  // The session's instance lock, held while the guard lives.
  auto lock() { return lock_.lock(); }
  DriveWatchEnv& env() { return env_; }
  std::int64_t clock() const { return clock_; }
  const std::vector<DriveEvent>& events() const { return events_; }
  int computer_stops() const { return computer_stops_; }
  // The chat reply that was running when the drive went.
  bool reply_cancelled() { return reply_->cancel().is_set(); }
  bool file_job_cancelled() const { return job_->load(); }

 private:
  // Declared first and therefore destroyed last, so the folder outlives the database and the lock
  // that are open inside it.
  TempDir tmp_{"drive-watch"};
  fs::path base_, mount_, root_;
  std::string drive_id_;
  std::unique_ptr<Db> db_;
  InstanceLockHolder lock_;
  DriveRecord drive_;
  DriveWatchEnv env_;
  std::int64_t clock_ = kStartTime;
  std::vector<DriveEvent> events_;
  FileJobs files_;
  std::shared_ptr<std::atomic<bool>> job_;
  int computer_stops_ = 0;
  claude::RunningReplies replies_;
  std::optional<claude::ReplyClaim> reply_;
};

// Takes the database lock just to see whether it can be had, and lets go of it on return. Gives
// "open", or the sentence a caller would get.
std::string db_error(Db& db) {
  auto guard = db.lock();
  return guard ? std::string("open") : guard.error().display();
}

TEST(DriveWatch, StatesAndEventsAsThePagesAndTheLogSeeThem) {
  struct Case {
    DriveState state;
    std::string json;
    std::string debug;
  };
  // Besides the plain states this covers a time before 1970 and a path with quotes, which both the
  // JSON and the log form have to escape.
  const Case cases[] = {
      {DriveState::connected(), R"({"state":"connected"})", "Connected"},
      {DriveState::missing(1700000000, "The drive was unplugged."),
       R"({"state":"missing","since":1700000000,"reason":"The drive was unplugged."})",
       R"(Missing { since: 1700000000, reason: "The drive was unplugged." })"},
      {DriveState::elsewhere(-5, "/media/u/NEW \"x\"/QuibOS"),
       R"({"state":"elsewhere","since":-5,"path":"/media/u/NEW \"x\"/QuibOS"})",
       R"(Elsewhere { since: -5, path: "/media/u/NEW \"x\"/QuibOS" })"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(serialize_drive_state(c.state).dump(), c.json);
    EXPECT_EQ(drive_state_debug(c.state), c.debug);
  }
  // Integrity and error are written as null when they are absent, not left out, so the pages find
  // the same keys in each event.
  EXPECT_EQ(serialize_drive_event({DriveState::connected(), "ok", std::nullopt}).dump(),
            R"({"status":{"state":"connected"},"integrity":"ok","error":null})");
  EXPECT_EQ(serialize_drive_event({DriveState::missing(3, "r"), std::nullopt, std::nullopt}).dump(),
            R"({"status":{"state":"missing","since":3,"reason":"r"},"integrity":null,"error":null})");
}

TEST(DriveWatch, UnpluggedDriveIsMissingAtTheSecondCheckAndEverythingPauses) {
  StagedDrive drive;
  drive.unplug();

  // One failed check changes nothing yet: no event, an open database and an untouched reply.
  drive.pass();
  EXPECT_TRUE(drive.state().is_connected());
  EXPECT_TRUE(drive.events().empty());
  EXPECT_EQ(db_error(drive.db()), "open");
  EXPECT_FALSE(drive.reply_cancelled());

  drive.pass();
  // The loss carries the time of the second check, not the first: two passes from 1700000000 give
  // 1700000004.
  const DriveState lost = DriveState::missing(drive.clock(), "The drive was unplugged.");
  EXPECT_EQ(drive.state(), lost);
  EXPECT_EQ(drive.record().current(), lost);
  ASSERT_EQ(drive.events().size(), 1u);
  EXPECT_EQ(drive.events()[0], (DriveEvent{lost, std::nullopt, std::nullopt}));
  EXPECT_EQ(db_error(drive.db()), kDisconnected);
  EXPECT_TRUE(drive.db().drive_lost());
  // The callbacks ran once for this loss; the pass further down shows that staying missing doesn't
  // run them again.
  EXPECT_EQ(drive.computer_stops(), 1);
  EXPECT_TRUE(drive.reply_cancelled());
  EXPECT_TRUE(drive.file_job_cancelled());
  EXPECT_EQ(set_setting(drive.db(), "a", 1).error().display(), kDisconnected);

  // While missing the old node is not looked at again and nothing repeats.
  drive.pass();
  EXPECT_EQ(drive.state(), lost);
  EXPECT_EQ(drive.events().size(), 1u);
  EXPECT_EQ(drive.computer_stops(), 1);
}

TEST(DriveWatch, EachWayOfLosingTheDriveHasItsReason) {
  struct Case {
    std::string name;
    std::function<void(StagedDrive&)> stage;
    std::optional<std::string> reason;  // nullopt: the drive stays connected
  };
  // Some cases break two things at once, to fix which reason wins: with both mount and node gone
  // the drive counts as unmounted, not unplugged.
  const std::vector<Case> cases = {
      {"stick pulled", [](StagedDrive& d) { d.unplug(); }, "The drive was unplugged."},
      {"mount gone", [](StagedDrive& d) { d.plug_at({}, ""); }, "The drive was unmounted."},
      {"mount gone and node gone",
       [](StagedDrive& d) {
         d.unplug();
         d.plug_at({}, "");
       },
       "The drive was unmounted."},
      {"another mount now holds the root",
       [](StagedDrive& d) {
         // The stick's line and node stay as they were, but a second mount now sits exactly on the
         // root folder. The root therefore no longer belongs to the stick, and that counts as
         // unmounted.
         d.plug_at(d.mount(), "sdz1",
                   fmt::format("40 36 8:49 / {} rw - ext4 /dev/sdz2 rw\n", d.root().string()));
       },
       "The drive was unmounted."},
      {"marker gone", [](StagedDrive& d) { fs::rename(d.root() / ".quibos", d.root() / ".quibos.old"); },
       "The QuibOS folder can't be read anymore."},
      {"marker without an id", [](StagedDrive& d) { write_file(d.root() / ".quibos", "{}"); },
       "The QuibOS folder can't be read anymore."},
      {"other drive id", [](StagedDrive& d) { write_file(d.root() / ".quibos", marker_with_id(kOtherId)); },
       "A different drive is now mounted in its place."},
      {"same id in upper case",
       [](StagedDrive& d) {
         std::string upper = d.drive_id();
         // The cast matters because toupper has undefined behaviour for negative char values.
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         // An id made of digits alone has no upper case and would still match. Its first character
         // is then changed, so that "0123…" becomes "A123…" and the ids differ in each run.
         if (upper == d.drive_id()) upper[0] = upper[0] == 'A' ? 'B' : 'A';
         write_file(d.root() / ".quibos", marker_with_id(upper));
       },
       "A different drive is now mounted in its place."},
      {"mount table unreadable: the id alone decides",
       [](StagedDrive& d) {
         // Without a mount table neither a missing mount nor a missing node counts against the
         // drive. The node is removed as well to prove that, and the matching marker keeps it
         // connected.
         fs::remove(d.base() / "mountinfo");
         fs::remove(d.base() / "dev/sdz1");
       },
       std::nullopt},
      {"mount table unreadable and marker gone",
       [](StagedDrive& d) {
         fs::remove(d.base() / "mountinfo");
         fs::remove(d.root() / ".quibos");
       },
       "The QuibOS folder can't be read anymore."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh drive for each case, since the stages rename and delete files that the next case
    // needs.
    StagedDrive drive;
    c.stage(drive);
    drive.pass();
    EXPECT_TRUE(drive.state().is_connected());
    drive.pass();
    if (c.reason) {
      EXPECT_EQ(drive.state(), DriveState::missing(drive.clock(), *c.reason));
      EXPECT_EQ(drive.events().size(), 1u);
    } else {
      EXPECT_TRUE(drive.state().is_connected());
      EXPECT_TRUE(drive.events().empty());
    }
  }
}

TEST(DriveWatch, OneFailedCheckBetweenGoodOnesChangesNothing) {
  StagedDrive drive;
  // Three failed checks in all, but with a good one after each. The count starts over at a good
  // check; if it added up instead, the second round would already report a loss.
  for (int i = 0; i < 3; ++i) {
    drive.unplug();
    drive.pass();
    drive.replug();
    drive.pass();
  }
  EXPECT_TRUE(drive.state().is_connected());
  EXPECT_TRUE(drive.events().empty());
  EXPECT_EQ(drive.computer_stops(), 0);
  EXPECT_EQ(db_error(drive.db()), "open");
}

TEST(DriveWatch, ReturnedDriveReopensLockLogAndDatabase) {
  // Logging is shared by the whole process, so it is reset here and at the end to keep the lines
  // of other tests out.
  reset_logging_for_tests();
  StagedDrive drive;
  start_logging(drive.root() / "logs");
  ASSERT_TRUE(set_setting(drive.db(), "before", 1).has_value());
  drive.unplug();
  drive.pass();
  drive.pass();
  // Read right after the second failed pass, so it equals the time in the log line checked further
  // down.
  const std::int64_t since = drive.clock();

  drive.replug();
  drive.pass();
  EXPECT_TRUE(drive.state().is_connected());
  EXPECT_TRUE(drive.record().current().is_connected());
  ASSERT_EQ(drive.events().size(), 2u);
  // One good check is enough to return, unlike a loss, which takes two. Event 0 is the loss; this
  // one carries the result of the database check made on reopening.
  EXPECT_EQ(drive.events()[1], (DriveEvent{DriveState::connected(), "ok", std::nullopt}));
  EXPECT_FALSE(drive.db().drive_lost());
  EXPECT_EQ(get_setting(drive.db(), "before").value(), nlohmann::json(1));

  auto entries = action_log(drive.db(), 1);
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].actor, "system");
  EXPECT_EQ((*entries)[0].action, "drive.reconnected");
  EXPECT_EQ((*entries)[0].detail, "database check: ok");
  EXPECT_EQ((*entries)[0].outcome, "ok");

  // The session holds the lock again: a second session is refused.
  ASSERT_TRUE(drive.lock()->has_value());
  // An open descriptor shows that the lock is really held again. While it isn't held, file() gives
  // -1, as the tests of a refused return check.
  EXPECT_GE((*drive.lock())->file(), 0);
  auto second = acquire_instance_lock(drive.layout().lock_file(), drive.root());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind(), CoreError::Kind::AlreadyRunning);

  // The log was closed while the drive was away and written again after.
  const std::vector<std::string> lines = logs_tail(drive.root() / "logs", 100);
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  EXPECT_THAT(text, HasSubstr(fmt::format("WARN  quib_core::runtime: drive lost: Missing {{ since: {}, "
                                          "reason: \"The drive was unplugged.\" }}",
                                          since)));
  EXPECT_THAT(text, HasSubstr("INFO  quib_core::runtime: drive reconnected; database check: ok"));
  // Lines written while the drive was away don't reach the file, because the log is closed as part
  // of the loss.
  EXPECT_THAT(text, ::testing::Not(HasSubstr("paused for the missing drive")));
  reset_logging_for_tests();
}

TEST(DriveWatch, DriveBackUnderAnotherNodeReturnsAndTheNewNodeIsWatched) {
  StagedDrive drive;
  drive.unplug();
  drive.pass();
  drive.pass();
  drive.show_marker();
  // The old node stays away and the stick comes back at its old mount point as sdy1, so the return
  // can't depend on the device that was recorded at the start.
  write_file(drive.base() / "dev/sdy1", "");
  drive.plug_at(drive.mount(), "sdy1");
  drive.pass();
  EXPECT_TRUE(drive.state().is_connected());
  EXPECT_EQ(drive.events().back().integrity, "ok");
  {
    // The block ends the guard's life before the next pass, which needs the same record.
    const auto record = drive.record().lock();
    EXPECT_EQ((*record)->device, drive.base() / "dev/sdy1");
  }
  // Pulling the new node is noticed.
  fs::remove(drive.base() / "dev/sdy1");
  // The recorded node is now sdy1. Had it stayed at sdz1, which is still absent, the drive would
  // have failed its checks without this pull.
  drive.pass();
  drive.pass();
  EXPECT_EQ(drive.state(), DriveState::missing(drive.clock(), "The drive was unplugged."));
}

TEST(DriveWatch, DriveAtAnotherMountPointIsElsewhereWithTheTimeOfTheLoss) {
  StagedDrive drive;
  const fs::path other = drive.base() / "media/STICK1";
  drive.unplug();
  // Node and mount both go, so the reason is the unmounting.
  drive.plug_at({}, "");
  drive.pass();
  drive.pass();
  const std::int64_t since = drive.clock();
  ASSERT_EQ(drive.state(), DriveState::missing(since, "The drive was unmounted."));

  // The stick comes back at media/STICK1: the root's old folder is gone,
  // the marker is found under the new mount point.
  fs::create_directories(other / "QuibOS");
  // Copying just the marker is enough for the folder to count as this drive, because the search
  // compares the id in it.
  fs::copy_file(drive.root() / ".quibos.away", other / "QuibOS/.quibos");
  drive.plug_at(other, "sdy1");
  drive.pass();
  // Keeps the time of the original loss, although the drive was found one pass later, so the pages
  // can go on showing how long it has been away.
  const DriveState moved = DriveState::elsewhere(since, other / "QuibOS");
  EXPECT_EQ(drive.state(), moved);
  EXPECT_EQ(drive.record().current(), moved);
  ASSERT_EQ(drive.events().size(), 2u);
  EXPECT_EQ(drive.events()[1], (DriveEvent{moved, std::nullopt, std::nullopt}));
  // Elsewhere is not connected: the database stays closed until the drive is back at its old root.
  EXPECT_EQ(db_error(drive.db()), kDisconnected);

  // Still there: nothing changes.
  drive.pass();
  EXPECT_EQ(drive.state(), moved);
  EXPECT_EQ(drive.events().size(), 2u);

  // Gone from there too: missing again with the old time, and the lost steps
  // run a second time.
  drive.plug_at({}, "");
  fs::remove(other / "QuibOS/.quibos");
  // One pass is enough here. The two-check rule guards a connected drive, and this one was already
  // lost.
  drive.pass();
  const DriveState lost_again = DriveState::missing(since, "The drive was unmounted.");
  EXPECT_EQ(drive.state(), lost_again);
  ASSERT_EQ(drive.events().size(), 3u);
  EXPECT_EQ(drive.events()[2], (DriveEvent{lost_again, std::nullopt, std::nullopt}));
  // Once for the first loss and once for the change from elsewhere back to missing.
  EXPECT_EQ(drive.computer_stops(), 2);

  // And back at the old place from elsewhere: connected.
  fs::create_directories(other / "QuibOS");
  fs::copy_file(drive.root() / ".quibos.away", other / "QuibOS/.quibos");
  drive.plug_at(other, "sdy1");
  drive.pass();
  ASSERT_TRUE(drive.state().elsewhere());
  // The copied marker under media/STICK1 still exists, but the new table no longer lists that
  // mount, so the old root is what gets found.
  drive.replug();
  drive.plug_at(drive.mount(), "sdz1");
  drive.pass();
  EXPECT_TRUE(drive.state().is_connected());
  EXPECT_EQ(drive.events().back(), (DriveEvent{DriveState::connected(), "ok", std::nullopt}));
}

TEST(DriveWatch, SearchElsewhereTriesDriveMountsAndCandidatesInOrder) {
  TempDir tmp("drive-search");
  const fs::path base = fs::canonical(tmp.path());
  const std::string id = "0123456789abcdef0123456789abcdef";
  DriveWatch watch;
  watch.drive_id = id;
  // The root lies under base/old, so a mount there leads the search back to the root itself, which
  // the first case expects it to pass over.
  watch.root = base / "old/apps/QB";
  watch.relative_root = "apps/QB";
  // Writes a marker with the searched id unless another one is given, so a plain call makes a
  // folder that would match.
  auto mark = [&](const fs::path& folder, const std::string& with = "") {
    write_file(folder / ".quibos", marker_with_id(with.empty() ? id : with));
  };
  auto line = [](const fs::path& at, const std::string& type, const std::string& source) {
    // The device numbers are the same in each entry; the cases differ in path, type and source.
    return MountEntry{at.string(), {"rw"}, type, source, {"rw"}, 8, 1};
  };
  mark(watch.root);  // the root itself is never a candidate
  mark(base / "tmp");
  mark(base / "ovl");
  mark(base / "snap");
  mark(base / "net");
  // A foreign id in a/QuibOS must not end the search of that mount: the mount point itself, marked
  // on the next line, is still tried.
  mark(base / "a/QuibOS", kOtherId);
  mark(base / "a");
  mark(base / "b/QuibOS");
  mark(base / "b");
  mark(base / "c/apps/QB");
  mark(base / "c/QuibOS");

  struct Case {
    std::string name;
    std::vector<MountEntry> table;
    std::optional<fs::path> found;
  };
  // Within a mount the relative root is tried first, then a QuibOS folder, then the mount point
  // itself, and mounts are taken in table order. With b listed before c, b/QuibOS wins although c
  // has a match at the relative root. tmpfs, overlay, squashfs and nfs mounts are passed over even
  // though the staged folders carry the right id.
  const std::vector<Case> cases = {
      {"root's own mount", {line(base / "old", "vfat", "/dev/sdb1")}, std::nullopt},
      {"no drive mounts",
       {line(base / "tmp", "tmpfs", "/dev/shm"), line(base / "ovl", "overlay", "/dev/ovl"),
        line(base / "snap", "squashfs", "/dev/loop3"), line(base / "net", "nfs", "server:/share")},
       std::nullopt},
      {"mount point itself after a foreign QuibOS folder",
       {line(base / "a", "vfat", "/dev/sdc1")},
       base / "a"},
      {"QuibOS folder before the mount point", {line(base / "b", "exfat", "/dev/sdd1")}, base / "b/QuibOS"},
      {"relative root first", {line(base / "c", "ext4", "/dev/sde1")}, base / "c/apps/QB"},
      {"table order",
       {line(base / "b", "exfat", "/dev/sdd1"), line(base / "c", "ext4", "/dev/sde1")},
       base / "b/QuibOS"},
      {"empty relative root skips that candidate",
       {line(base / "c", "ext4", "/dev/sde1")},
       base / "c/QuibOS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DriveWatch w;
    w.drive_id = watch.drive_id;
    w.root = watch.root;
    // The case is picked by how its name begins, so renaming it would silently bring back the
    // normal relative root.
    w.relative_root = c.name.starts_with("empty") ? fs::path() : watch.relative_root;
    EXPECT_EQ(find_drive_elsewhere(w, c.table), c.found);
  }
}

TEST(DriveWatch, ReturnWhileAnotherSessionHoldsTheLockOpensNothing) {
  StagedDrive drive;
  drive.unplug();
  drive.pass();
  drive.pass();
  const std::int64_t since = drive.clock();

  // Meanwhile the stick was used by another session, which still runs.
  fs::remove(drive.layout().lock_file());
  // Taken on a new lock file while this session's own lock is let go because of the loss, so it
  // succeeds as a second session on another computer would.
  auto other = acquire_instance_lock(drive.layout().lock_file(), drive.root());
  ASSERT_TRUE(other.has_value());
  // Kept to compare after this session's release below, which must neither remove the file nor
  // change what it says.
  const std::string other_pid = read_file(drive.layout().lock_file());

  drive.replug();
  drive.pass();
  // The drive is readable again but still counts as missing, with the time of the loss and a new
  // reason. The changed reason is what makes this a second event.
  const DriveState busy = DriveState::missing(
      since,
      fmt::format("Another QuibOS session is already running from {}. Close it before starting a new one.",
                  drive.root().string()));
  EXPECT_EQ(drive.state(), busy);
  EXPECT_EQ(drive.record().current(), busy);
  ASSERT_EQ(drive.events().size(), 2u);
  EXPECT_EQ(drive.events()[1], (DriveEvent{busy, std::nullopt, std::nullopt}));
  EXPECT_EQ(db_error(drive.db()), kDisconnected);
  EXPECT_TRUE(drive.db().drive_lost());
  // The holder keeps its lock object, but without an open file, so ending the session in this
  // state has something to release that owns nothing.
  ASSERT_TRUE(drive.lock()->has_value());
  EXPECT_EQ((*drive.lock())->file(), -1);

  // The next checks try again; the pages are not told twice.
  drive.pass();
  // Same reason as before, so the repeated attempt changes no state and sends no event.
  EXPECT_EQ(drive.state(), busy);
  EXPECT_EQ(drive.events().size(), 2u);
  EXPECT_EQ(db_error(drive.db()), kDisconnected);

  // Ending this session now must leave the other session's lock file alone.
  release_instance_lock(**drive.lock());
  // Releasing a lock without an open file leaves the path alone.
  EXPECT_EQ(read_file(drive.layout().lock_file()), other_pid);

  // Once the other session has ended, the drive comes back.
  release_instance_lock(*other);
  // No second unplugging is needed: each pass tries again for as long as the drive is missing.
  drive.pass();
  EXPECT_TRUE(drive.state().is_connected());
  EXPECT_EQ(drive.events().back(), (DriveEvent{DriveState::connected(), "ok", std::nullopt}));
  EXPECT_EQ(db_error(drive.db()), "open");
  ASSERT_TRUE(drive.lock()->has_value());
  EXPECT_GE((*drive.lock())->file(), 0);
}

// The log file's text as logs_tail gives it, one line each.
std::string log_text(const fs::path& root) {
  std::string text;
  for (const auto& line : logs_tail(root / "logs", 1000)) text += line + "\n";
  return text;
}

// Counts matches that don't overlap, so "aa" occurs twice in "aaaa". `part` must not be empty,
// because the search would then stay at one place and never end.
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

TEST(DriveWatch, ReturnWhoseLockCannotBeTakenAgainStaysMissingAndOpensNothing) {
  // Each way the lock file cannot be opened, locked or written on the
  // returned drive, and how the drive is mended.
  struct Case {
    std::string name;
    std::string reason;
    // Stages the fault; gives why it cannot be staged here, or nothing.
    std::function<std::optional<std::string>(StagedDrive&, std::optional<SmallFilesystem>&)> stage;
    std::function<void(StagedDrive&, std::optional<SmallFilesystem>&)> mend;
  };
  // Puts a small file system of 64 KiB over the drive's data folder, read-only or filled up. Gives
  // the problem as text when this computer doesn't allow that, so the case can be skipped instead
  // of failing.
  auto mount_data = [](StagedDrive& d, std::optional<SmallFilesystem>& data_fs, SmallFilesystem::Mode mode,
                       bool full) -> std::optional<std::string> {
    data_fs.emplace(d.root() / "data", 64 * 1024, mode);
    if (!data_fs->problem().empty()) return data_fs->problem();
    if (full && !data_fs->fill()) return std::string("could not fill the data folder");
    return std::nullopt;
  };
  // Destroying the object takes the small file system away again and brings back the data folder
  // with its original files.
  auto unmount = [](StagedDrive&, std::optional<SmallFilesystem>& data_fs) { data_fs.reset(); };
  const std::vector<Case> cases = {
      {"a folder at the lock's path", "I/O error: Is a directory (os error 21)",
       [](StagedDrive& d, std::optional<SmallFilesystem>&) -> std::optional<std::string> {
         // Opening a folder for writing fails with error 21, which is the reason this case
         // expects.
         fs::remove(d.layout().lock_file());
         fs::create_directory(d.layout().lock_file());
         return std::nullopt;
       },
       [](StagedDrive& d, std::optional<SmallFilesystem>&) { fs::remove(d.layout().lock_file()); }},
      {"a read-only data folder", "I/O error: Read-only file system (os error 30)",
       [&](StagedDrive& d, std::optional<SmallFilesystem>& data_fs) {
         return mount_data(d, data_fs, SmallFilesystem::Mode::ReadOnly, false);
       },
       unmount},
      {"a full data folder", "I/O error: No space left on device (os error 28)",
       [&](StagedDrive& d, std::optional<SmallFilesystem>& data_fs) {
         return mount_data(d, data_fs, SmallFilesystem::Mode::ReadWrite, true);
       },
       unmount},
  };
  std::vector<std::string> skipped;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_logging_for_tests();
    StagedDrive drive;
    start_logging(drive.root() / "logs");
    drive.unplug();
    drive.pass();
    drive.pass();
    const std::int64_t since = drive.clock();

    // Declared after the drive so that it is destroyed first, on an early exit too: the mount must
    // be gone before the temp folder below it goes.
    std::optional<SmallFilesystem> data_fs;
    // Staged once the drive is missing, so the fault meets the attempt to take the lock again and
    // not the session's own start.
    if (auto problem = c.stage(drive, data_fs)) {
      skipped.push_back(c.name + ": " + *problem);
      continue;
    }
    drive.replug();
    drive.pass();
    // The system's error text becomes the reason shown to the pages, while the time stays that of
    // the loss.
    const DriveState refused = DriveState::missing(since, c.reason);
    EXPECT_EQ(drive.state(), refused);
    EXPECT_EQ(drive.record().current(), refused);
    ASSERT_EQ(drive.events().size(), 2u);
    EXPECT_EQ(drive.events()[1], (DriveEvent{refused, std::nullopt, std::nullopt}));
    EXPECT_EQ(db_error(drive.db()), kDisconnected);
    auto written = set_setting(drive.db(), "a", 1);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().display(), kDisconnected);
    EXPECT_TRUE(drive.db().drive_lost());
    ASSERT_TRUE(drive.lock()->has_value());
    // No half-taken lock may stay behind: the descriptor is closed even where the file could be
    // opened but not written.
    EXPECT_EQ((*drive.lock())->file(), -1);
    // Nothing was written: the log file stays closed too.
    const std::string warning = "WARN  quib_core::runtime: could not retake the instance lock: " + c.reason;
    // The log lies on the same drive, and without the lock this session must not write there. The
    // warning has to wait until the log is opened again.
    EXPECT_EQ(occurrences(log_text(drive.root()), warning), 0u);

    // The next check tries again, and the pages are not told twice.
    drive.pass();
    EXPECT_EQ(drive.state(), refused);
    EXPECT_EQ(drive.events().size(), 2u);
    EXPECT_EQ(db_error(drive.db()), kDisconnected);

    // Once the lock can be taken, the drive comes back, and the warning
    // reaches the reopened log once, before the reconnection's line.
    c.mend(drive, data_fs);
    drive.pass();
    EXPECT_TRUE(drive.state().is_connected());
    EXPECT_EQ(drive.events().back(), (DriveEvent{DriveState::connected(), "ok", std::nullopt}));
    EXPECT_EQ(db_error(drive.db()), "open");
    ASSERT_TRUE(drive.lock()->has_value());
    EXPECT_GE((*drive.lock())->file(), 0);
    const std::string text = log_text(drive.root());
    // Two passes failed for this reason before the mend, yet the log gets one warning: a repeated
    // failure is not noted again.
    EXPECT_EQ(occurrences(text, warning), 1u) << text;
    EXPECT_LT(text.find(warning), text.find("drive reconnected; database check: ok")) << text;
    reset_logging_for_tests();
  }
  // Reported after the loop, so the cases that can be staged still run and the skip message names
  // the others with their cause.
  if (!skipped.empty()) {
    std::string why;
    for (const auto& s : skipped) why += "\n  " + s;
    GTEST_SKIP() << "cases not staged on this computer:" << why;
  }
}

TEST(DriveWatch, PassesAfterTheEndBeganChangeNothing) {
  // A drive that returns and one that goes, each found by a pass while the
  // session's end has begun.
  struct Case {
    std::string name;
    std::function<void(StagedDrive&)> before;  // the drive's state when the end begins
    std::function<void(StagedDrive&)> change;
  };
  // Each case stops one pass short of a change: the returned drive would be reconnected by the
  // next pass, and the lost one has failed once and would be declared missing.
  const std::vector<Case> cases = {
      {"returned",
       [](StagedDrive& d) {
         d.unplug();
         d.pass();
         d.pass();
       },
       [](StagedDrive& d) { d.replug(); }},
      {"lost",
       [](StagedDrive& d) {
         d.unplug();
         d.pass();
       },
       [](StagedDrive&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StagedDrive drive;
    c.before(drive);
    // What the pass must leave alone is noted first, since the two cases start from opposite
    // states: one with database and lock closed, the other with both open.
    const std::size_t events = drive.events().size();
    const bool db_open = db_error(drive.db()) == "open";
    const int lock_file = (*drive.lock())->file();
    const int stops = drive.computer_stops();
    c.change(drive);

    // Calls the watch directly instead of through pass(), which builds its own session where
    // `ending` is false.
    DriveSession session = drive.session();
    session.ending = [] { return true; };
    drive_watch_pass(session, drive.env(),
                     [](const DriveEvent&) { FAIL() << "no event after the end began"; });
    EXPECT_EQ(drive.events().size(), events);
    EXPECT_EQ(db_error(drive.db()) == "open", db_open);
    EXPECT_EQ((*drive.lock())->file(), lock_file);
    EXPECT_EQ(drive.computer_stops(), stops);
  }
}

TEST(DriveWatch, DatabaseThatDoesNotReopenIsReportedAndStaysClosed) {
  StagedDrive drive;
  drive.unplug();
  drive.pass();
  drive.pass();
  const fs::path file = drive.layout().database_file();
  fs::rename(file, drive.base() / "moved.db");
  // A folder in the database's place makes SQLite fail to open it, while the marker and the lock
  // are fine, so just this last step of the return goes wrong.
  fs::create_directory(file);

  drive.replug();
  drive.pass();
  // The drive itself is back, so the state is connected. The failure travels in the event's error,
  // and integrity stays empty because no check could run.
  EXPECT_TRUE(drive.state().is_connected());
  ASSERT_EQ(drive.events().size(), 2u);
  EXPECT_EQ(drive.events()[1],
            (DriveEvent{DriveState::connected(), std::nullopt,
                        "QuibOS couldn't reopen its database (Database error: unable to open database file). "
                        "Shut down and start QuibOS again."}));
  // The database still counts as lost, so writes get the disconnected sentence and don't reach a
  // file that never opened.
  EXPECT_TRUE(drive.db().drive_lost());
  EXPECT_EQ(db_error(drive.db()), kDisconnected);
  // The state is connected, so later checks do not try again.
  drive.pass();
  EXPECT_EQ(drive.events().size(), 2u);
}

TEST(DriveWatch, RootWithoutDriveIdIsNeverCheckedAndAlwaysConnected) {
  StagedDrive drive;
  // An empty record stands for a root without a drive id: there is nothing to compare a marker
  // with, so the passes skip it.
  drive.record().lock()->reset();
  drive.unplug();
  drive.plug_at({}, "");
  for (int i = 0; i < 3; ++i) drive.pass();
  EXPECT_TRUE(drive.events().empty());
  // Asks current(), which answers connected for an empty record; state() would look into a record
  // that isn't there.
  EXPECT_EQ(drive.record().current(), DriveState::connected());
  EXPECT_EQ(db_error(drive.db()), "open");
}

TEST(DriveWatch, StateIsReadableWhileACheckIsStuckOnTheDevice) {
  StagedDrive drive;
  drive.unplug();
  drive.pass();
  drive.pass();
  // After this return, one failed check follows. The stuck check is then the second in a row, the
  // one that will declare the loss.
  drive.replug();
  drive.pass();
  drive.unplug();
  drive.pass();

  // The next check blocks in the device test, as a dying stick does.
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, release = false;
  // Takes the place of the real node test and waits until the test lets it go, then reports the
  // node as absent.
  drive.env().device_present = [&](const fs::path&) {
    std::unique_lock lock(m);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return false;
  };
  std::thread watch([&] { drive.pass(); });
  {
    std::unique_lock lock(m);
    // Waits until the check is really inside the device test, so that the read below happens
    // during it and not before.
    cv.wait(lock, [&] { return entered; });
  }
  // Read from a separate task, so a read that blocks shows up as a timeout after ten seconds
  // instead of hanging the test here.
  auto read = std::async(std::launch::async, [&] { return drive.record().current(); });
  const bool answered = read.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  {
    // The check is released before the result is asserted. Otherwise a failure would return with a
    // thread still running, and destroying an unjoined std::thread ends the whole process.
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  watch.join();
  ASSERT_TRUE(answered);
  // The read was answered during the check, so it gives the state from before it; the loss appears
  // once the check has finished.
  EXPECT_TRUE(read.get().is_connected());
  EXPECT_EQ(drive.record().current(), DriveState::missing(drive.clock(), "The drive was unplugged."));
}

TEST(DriveWatch, FiftyUnplugReturnCyclesLoseNoCommittedRow) {
  StagedDrive drive;
  constexpr int kCycles = 50;
  for (int i = 0; i < kCycles; ++i) {
    SCOPED_TRACE(i);
    // Written right before the stick is pulled, so each cycle has a fresh row that closing and
    // reopening must not lose.
    ASSERT_TRUE(set_setting(drive.db(), fmt::format("row.{}", i), i).has_value());
    ASSERT_TRUE(log_action(drive.db(), "user", "test.write", std::to_string(i), "ok").has_value());
    drive.unplug();
    drive.pass();
    drive.pass();
    ASSERT_TRUE(drive.state().missing());
    ASSERT_EQ(set_setting(drive.db(), "lost", i).error().display(), kDisconnected);
    drive.replug();
    drive.pass();
    ASSERT_TRUE(drive.state().is_connected());
    ASSERT_EQ(drive.events().back().integrity, "ok");
  }
  EXPECT_EQ(quick_check(drive.db()).value(), "ok");
  for (int i = 0; i < kCycles; ++i) EXPECT_EQ(get_setting(drive.db(), fmt::format("row.{}", i)).value(), i);
  // A write refused while the drive was away must be gone for good, not held back and stored after
  // the return.
  EXPECT_FALSE(get_setting(drive.db(), "lost").value().has_value());
  // Asks for far more entries than the cycles make, 50 writes and 50 reconnections, so the limit
  // can't hide a missing one.
  auto writes = action_log(drive.db(), 2000);
  ASSERT_TRUE(writes.has_value());
  int written = 0, reconnected = 0;
  for (const auto& e : *writes) {
    // Each comparison adds 1 when true, so the two sums count the entries by action.
    written += e.action == "test.write";
    reconnected += e.action == "drive.reconnected";
  }
  EXPECT_EQ(written, kCycles);
  EXPECT_EQ(reconnected, kCycles);
}

TEST(DriveWatch, WritesRacingTheCyclesSeeOnlyTheDisconnectedSentenceAndAreKept) {
  StagedDrive drive;
  std::atomic<bool> stop{false};
  // Filled by the writer thread alone and read after it has been joined, so neither list needs a
  // lock.
  std::vector<int> committed;
  std::vector<std::string> other_errors;
  std::thread writer([&] {
    for (int n = 0; !stop.load(); ++n) {
      auto written = set_setting(drive.db(), fmt::format("w.{}", n), n);
      if (written) {
        // Noted only after success was reported, so each number here is a promise that the row is
        // stored.
        committed.push_back(n);
      } else if (written.error().display() != kDisconnected) {
        other_errors.push_back(written.error().display());
      }
    }
  });
  // Closes and reopens the database under the writer 50 times without pausing, so writes can fall
  // at different points of a loss or a return.
  for (int i = 0; i < 50; ++i) {
    drive.unplug();
    drive.pass();
    drive.pass();
    drive.replug();
    drive.pass();
  }
  stop.store(true);
  writer.join();
  EXPECT_TRUE(other_errors.empty()) << other_errors.front();
  EXPECT_FALSE(committed.empty());
  EXPECT_EQ(quick_check(drive.db()).value(), "ok");
  // Each write reported as stored has to be readable at the end, whichever cycle it fell into.
  for (int n : committed) ASSERT_EQ(get_setting(drive.db(), fmt::format("w.{}", n)).value(), n);
}

}  // namespace
}  // namespace test
}  // namespace quib
