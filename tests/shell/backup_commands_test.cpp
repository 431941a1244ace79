// The backup commands through the dispatcher on a real core session, and
// through quib-cmd on drives this computer lacks: a small memory drive and a
// staged FAT stick.
#include "commands/backup.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "harness.hpp"
#include "process.hpp"
#include "session_harness.hpp"
#include "temp_dir.hpp"

namespace quibos {
namespace {

namespace fs = std::filesystem;
using quib::test::CommandHarness;
using quib::test::read_file;
using quib::test::write_file;

const std::string kQuibCmd = std::string(QUIB_BUILD_DIR) + "/quib-cmd";
// Arguments that switch off every optional part of a backup. The channel marker stands for the
// callback that receives progress, which the harness collects as events.
constexpr const char* kNothing =
    R"({"include":{"conversations":false,"themes":false,"plugins":false,"keyVault":false,"files":false},"note":"",)"
    R"("onProgress":{"__channel__":1}})";
// The same arguments with My files switched on, for the two tests in which the size of the backup
// matters.
constexpr const char* kMyFiles =
    R"({"include":{"conversations":false,"themes":false,"plugins":false,"keyVault":false,"files":true},"note":"",)"
    R"("onProgress":{"__channel__":1}})";

// Holds a session root and the harness running on it. Starting is a separate step, so that a test
// can first change session_.options or put files in place.
class BackupCommands : public ::testing::Test {
 protected:
  // A failed ASSERT here leaves start() but not the test that called it.
  void start() {
    harness_ = quib::test::session_harness(session_);
    ASSERT_TRUE(harness_);
  }

  quib::test::CallResult call(const std::string& name, const std::string& args = "{}") {
    return harness_->call(name, args);
  }
  nlohmann::json value(const std::string& name, const std::string& args = "{}") {
    auto reply = call(name, args).reply;
    EXPECT_TRUE(reply.ok) << name << ": " << reply.text;
    // After a refusal, "null" is parsed in place of the error text, so the test goes on with a
    // null value and the recorded failure, not with a parse exception.
    return nlohmann::json::parse(reply.ok ? reply.text : "null");
  }

  quib::test::SessionRoot session_;
  // Declared after session_ so that it is destroyed first, while the session root it works on
  // still exists.
  std::unique_ptr<CommandHarness> harness_;
};

TEST_F(BackupCommands, CreatesListsCopiesAndDeletesBackups) {
  start();
  EXPECT_EQ(value("backups_list"), nlohmann::json::array());

  const auto created = call("backup_create", kNothing);
  ASSERT_TRUE(created.reply.ok) << created.reply.text;
  const auto info = nlohmann::json::parse(created.reply.text);
  EXPECT_EQ(info["location"], "drive");
  EXPECT_EQ(info["error"], nullptr);
  // One file is saved even with every optional part off. The first progress event below names the
  // database.
  EXPECT_EQ(info["manifest"]["fileCount"], 1);
  EXPECT_EQ(info["manifest"]["kind"], "manual");
  const std::string path = info["path"];
  EXPECT_EQ(fs::path(path).parent_path(), session_.root / "backups");
  // Checked with ASSERT because front() and back() below are undefined on an empty list.
  ASSERT_GE(created.events.size(), 2u);
  const auto first = nlohmann::json::parse(created.events.front());
  const auto last = nlohmann::json::parse(created.events.back());
  EXPECT_EQ(first, nlohmann::json::parse(
                       R"({"phase":"database","doneBytes":0,"totalBytes":0,"current":"Database"})"));
  EXPECT_EQ(last["phase"], "done");
  // The last event must report completion exactly: the bytes done and the total both equal the
  // total in the manifest.
  EXPECT_EQ(last["doneBytes"], info["manifest"]["totalBytes"]);
  EXPECT_EQ(last["totalBytes"], info["manifest"]["totalBytes"]);
  EXPECT_TRUE(fs::is_empty(session_.root / "cache/tmp"));

  const auto copied = value("backup_copy_to_files", nlohmann::json{{"path", path}}.dump());
  const std::string copy = copied;
  // The copy keeps the file name of the original and lands in the Backups folder of My files,
  // which is why it is later listed with the location "files".
  EXPECT_EQ(copy, (session_.root / "files/Backups" / fs::path(path).filename()).string());
  EXPECT_EQ(read_file(copy), read_file(path));
  std::vector<std::string> listed;
  for (const auto& item : value("backups_list")) listed.push_back(item["location"].get<std::string>());
  // Of one second and one name, the drive's comes first.
  EXPECT_EQ(listed, (std::vector<std::string>{"drive", "files"}));

  const auto estimate = value("backup_estimate");
  // The copy just made is the one file in My files, so the estimate for that part must equal its
  // size.
  EXPECT_EQ(estimate["files"], fs::file_size(copy));
  EXPECT_TRUE(estimate["freeBytes"].is_number());
  EXPECT_EQ(estimate["fat32"], false);

  struct Refusal {
    std::string command;
    std::string args;
    std::string error;
  };
  // The first path names the real backup once "name/.." is folded away, and is still refused. The
  // next two lie outside the backups or are relative. The last shows that a partly filled include
  // is an argument error and gets no default values.
  const std::vector<Refusal> refusals = {
      {"backup_delete", nlohmann::json{{"path", path + "/../" + fs::path(path).filename().string()}}.dump(),
       "that backup wasn't found"},
      {"backup_delete", R"({"path":"/etc/passwd"})", "that backup wasn't found"},
      {"backup_copy_to_files", R"({"path":"backups/x.zip"})", "that backup wasn't found"},
      {"backup_create", R"({"include":{"conversations":false},"note":""})",
       "invalid args `include` for command `backup_create`: missing field `themes`"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.args);
    EXPECT_EQ(call(r.command, r.args).reply, Reply::error(r.error));
  }
  // Deleting the copy must leave the drive's backup of the same file name in place, so the full
  // path decides and not the name.
  EXPECT_EQ(call("backup_delete", nlohmann::json{{"path", copy}}.dump()).reply, Reply::value("null"));
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_TRUE(fs::exists(path));
  // The session is given up before its log is read from the root.
  harness_.reset();
  const auto actions = quib::test::logged_actions(session_.root);
  const auto at = [&actions](const char* action) {
    return std::find(actions.begin(), actions.end(), action);
  };
  ASSERT_NE(at("backup.create"), actions.end());
  // The log is newest first, so the later delete has the smaller position. A missing delete would
  // give end() and fail this check too.
  EXPECT_LT(at("backup.delete"), at("backup.create"));
}

TEST_F(BackupCommands, RestoresABackupButNotWhileClaudeIsReplyingOrFilesAreCopied) {
  start();
  write_file(session_.root / "themes/dusk.json", "backed up");
  const auto created =
      value("backup_create", R"({"include":{"conversations":false,"themes":true,"plugins":false,)"
                             R"("keyVault":false,"files":false},"note":"","onProgress":{"__channel__":1}})");
  const std::string path = created["path"];
  // Changed after the backup was made, so that a restore which did nothing would be noticed.
  write_file(session_.root / "themes/dusk.json", "changed");
  const std::string args = nlohmann::json{{"path", path}, {"onProgress", {{"__channel__", 2}}}}.dump();
  const auto backups = [this] { return value("backups_list").size(); };
  // The count taken here is the yardstick for the whole test: a refused restore must leave it
  // unchanged.
  const std::size_t before = backups();
  {
    // The claim marks a reply as running for as long as the object lives. The inner block ends it
    // before the next attempt.
    auto claim = harness_->runtime()->running_replies().claim("c1");
    ASSERT_TRUE(claim);
    EXPECT_EQ(call("backup_restore", args).reply,
              Reply::error("Stop Claude first: a reply or computer task is still running."));
    EXPECT_EQ(backups(), before);
  }
  {
    // The number is an arbitrary job id. Unlike the claim above, a job does not end with the
    // block, so finish_job must be called with the same number or the restore below would be
    // refused as well.
    harness_->runtime()->files().start_job(41);
    EXPECT_EQ(call("backup_restore", args).reply,
              Reply::error("Wait for the copy or move in Files to finish first."));
    EXPECT_EQ(backups(), before);
    harness_->runtime()->files().finish_job(41);
  }
  const auto restored = value("backup_restore", args);
  EXPECT_EQ(restored["restoredFrom"], created["manifest"]["createdAt"]);
  EXPECT_EQ(restored["included"]["themes"], true);
  EXPECT_EQ(read_file(session_.root / "themes/dusk.json"), "backed up");
  // A restore that goes through adds one backup of its own to the list, while the two refusals
  // added none.
  EXPECT_EQ(backups(), before + 1);
}

TEST_F(BackupCommands, RefusesABackupTooBigForAFatDrive) {
  // One line in the format of Linux's mountinfo: the mount point is the session's base directory,
  // and the file system type after the dash is vfat. The root then counts as lying on a FAT drive.
  write_file(session_.base / "mountinfo",
             "36 25 8:17 / " + session_.base.native() + " rw,nosuid shared:1 - vfat /dev/sdz1 rw\n");
  // Has to be set before start(), which builds the session from these options.
  session_.options.mounts.mount_table = session_.base / "mountinfo";
  start();
  write_file(session_.root / "files/film.bin", "");
  // FAT32 holds files of at most 4294967295 bytes, and 4300000000 is just above that. Extending an
  // empty file by truncate makes it sparse on common file systems, so the test needs no 4 GB of
  // disk space.
  ASSERT_EQ(::truncate((session_.root / "files/film.bin").c_str(), 4300000000), 0);
  EXPECT_EQ(
      call("backup_create", kMyFiles).reply,
      Reply::error("this backup would be larger than 4 GB, which a FAT32 drive can't store in one file. "
                   "Leave out My files, or back them up separately."));
  EXPECT_EQ(value("backup_estimate")["fat32"], true);
  // The refusal must leave neither temporary files nor a half-made backup behind.
  EXPECT_TRUE(fs::is_empty(session_.root / "cache/tmp"));
  EXPECT_EQ(value("backups_list"), nlohmann::json::array());
}

// quib-cmd on a root in a 96 MiB memory drive of a private mount namespace,
// with 40 MiB of My files: the backup would leave less than 64 MiB free.
TEST(BackupCommandLine, RefusesABackupTheDriveCannotHold) {
  quib::test::TempDir base;
  const fs::path drive = base / "drive";
  fs::create_directories(drive);
  // $1 is the drive, $2 is quib-cmd and $3 the arguments of the backup. Exit code 77 reports that
  // the mount was not permitted. The backups_list call comes first because it sets up the root,
  // including the files folder that head writes into. The closing find prints anything a refused
  // backup left behind.
  const std::string script =
      "mount -t tmpfs -o size=96m tmpfs \"$1\" || exit 77\n"
      "QUIBOS_HOME=\"$1/QuibOS\" \"$2\" backups_list '{}' >/dev/null || exit 3\n"
      "head -c 41943040 /dev/zero > \"$1/QuibOS/files/forty.bin\"\n"
      "QUIBOS_HOME=\"$1/QuibOS\" \"$2\" backup_create \"$3\"\n"
      "find \"$1/QuibOS\" -name 'backup-db-*' -o -name '*.zip*'\n";
  // The private propagation keeps the memory drive out of the mounts seen by the rest of the
  // system. The "sh" after the script becomes $0, so the drive is $1.
  const auto result = quib::test::run_process({"/usr/bin/env", "unshare", "-m", "--propagation", "private",
                                               "sh", "-c", script, "sh", drive.string(), kQuibCmd, kMyFiles});
  if (result.status == 77 || result.err.find("unshare failed") != std::string::npos)
    GTEST_SKIP() << "no private mount namespace: " << result.err;
  // The 40 MiB file and the 64 MiB to be kept free make the 104 in the message. The drive has 96
  // MiB, so about 56 are free once the file is written. The text ends after the error, which means
  // that find found nothing.
  EXPECT_EQ(
      result.out,
      "{\"event\":{\"phase\":\"database\",\"doneBytes\":0,\"totalBytes\":0,\"current\":\"Database\"}}\n"
      "{\"err\":\"there isn't enough free space on the drive for this backup (it needs about 104 MB)\"}\n")
      << result.err << " (exit " << result.status << ")";
}

}  // namespace
}  // namespace quibos
