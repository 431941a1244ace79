// Restores through quib-cmd on a real root, each in a process of its own:
// a restore ended by SIGKILL or SIGTERM at each of its steps leaves the next
// session with every part exactly as before or as backed up, and a restore
// that completes locks the key, logs its safety backup and keeps the
// backups in My files.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "db_fixture.hpp"
#include "process.hpp"
#include "store/db.hpp"
#include "temp_dir.hpp"

namespace quibos {
namespace {

namespace fs = std::filesystem;
using quib::test::ProcessResult;
using quib::test::read_file;
using quib::test::write_file;

const std::string kQuibCmd = std::string(QUIB_BUILD_DIR) + "/quib-cmd";
constexpr const char* kEverything =
    R"({"include":{"conversations":true,"themes":true,"plugins":true,"keyVault":true,"files":true},)"
    R"("note":"","onProgress":{"__channel__":1}})";

ProcessResult quib_cmd(const fs::path& root, const std::vector<std::string>& args,
                       std::map<std::string, std::optional<std::string>> env = {}) {
  std::vector<std::string> argv{kQuibCmd};
  argv.insert(argv.end(), args.begin(), args.end());
  env["QUIBOS_HOME"] = root.string();
  return quib::test::run_process(argv, {.env = std::move(env), .cwd = "", .input = ""});
}

// The values of the reply lines {"ok":…} in order; an {"err":…} line fails
// the test.
std::vector<nlohmann::json> ok_values(const ProcessResult& result) {
  std::vector<nlohmann::json> values;
  std::size_t at = 0;
  while (at < result.out.size()) {
    const std::size_t end = result.out.find('\n', at);
    const auto line = nlohmann::json::parse(result.out.substr(at, end - at), nullptr, false);
    EXPECT_FALSE(line.is_object() && line.contains("err")) << result.out << result.err;
    if (line.is_object() && line.contains("ok")) values.push_back(line["ok"]);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return values;
}

// What a restore may change, by path: every file of the data folders (My
// files › Backups aside), the vault and the setting, with quick_check.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const char* folder : {"conversations", "themes", "plugins", "files"}) {
    const fs::path dir = root / folder;
    if (!fs::exists(dir)) continue;
    files[folder] = "(folder)";
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
      const std::string name = it->path().lexically_relative(root).string();
      if (name == "files/Backups") {
        it.disable_recursion_pending();
        continue;
      }
      files[name] = it->is_regular_file() ? read_file(it->path()) : "(folder)";
    }
  }
  if (fs::exists(root / "config/secrets.vault"))
    files["config/secrets.vault"] = read_file(root / "config/secrets.vault");
  auto db = quib::open_db(root / "database/quibos.db");
  EXPECT_TRUE(db) << db.error().display();
  if (db) {
    files["setting"] = quib::test::query_text(**db, "SELECT value FROM settings WHERE key = 'theme'");
    files["quick_check"] = quib::test::query_text(**db, "PRAGMA quick_check");
  }
  return files;
}

bool restore_folder_left(const fs::path& root) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root / "cache/tmp", ec))
    if (entry.path().filename().string().starts_with("restore-")) return true;
  return false;
}

// A root with one of everything, its backup, then changed data; copied for
// each restore.
struct Template {
  quib::test::TempDir base;
  fs::path root = base / "QuibOS";
  std::string archive;  // relative to the root
  std::map<std::string, std::string> backed_up;
  std::map<std::string, std::string> changed;

  Template() {
    EXPECT_EQ(quib_cmd(root, {"settings_set", R"({"key":"theme","value":"dark"})"}).status, 0);
    write_file(root / "conversations/attachments/1/a.txt", "attached");
    write_file(root / "themes/dusk.json", "old theme");
    write_file(root / "plugins/notes/manifest.json", "{}");
    write_file(root / "files/Documents/a.txt", "A");
    write_file(root / "files/photo.JPG", "stored photo bytes");
    write_file(root / "config/secrets.vault", "vault one");
    const auto created = quib_cmd(root, {"backup_create", kEverything});
    const auto made = ok_values(created);
    if (made.empty()) return;
    archive = fs::path(made.back()["path"].get<std::string>()).lexically_relative(root).string();
    backed_up = snapshot(root);

    EXPECT_EQ(quib_cmd(root, {"settings_set", R"({"key":"theme","value":"light"})"}).status, 0);
    write_file(root / "themes/dusk.json", "new theme");
    write_file(root / "themes/other.json", "another");
    fs::remove_all(root / "files/Documents");
    write_file(root / "files/b.txt", "B");
    write_file(root / "files/Backups/kept.zip", "a backup in My files");
    fs::remove_all(root / "conversations/attachments");
    fs::remove_all(root / "plugins/notes");
    write_file(root / "config/secrets.vault", "vault two");
    changed = snapshot(root);
  }

  // A fresh copy of the changed root, and the archive's path in it.
  std::pair<fs::path, std::string> copy(const fs::path& where) const {
    fs::copy(root, where, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    return {where, (where / archive).string()};
  }
};

std::string restore_args(const std::string& path) {
  return nlohmann::json{{"path", path}, {"onProgress", {{"__channel__", 1}}}}.dump();
}

TEST(RestoreCommandLine, ARestoreEndedAtAnyStepIsUndoneOrFinishedByTheNextSession) {
  Template data;
  ASSERT_FALSE(data.archive.empty());
  ASSERT_NE(data.backed_up, data.changed);
  for (const std::string signal : {"KILL", "TERM"}) {
    int stopped = 0;
    for (int n = 1;; ++n) {
      SCOPED_TRACE("SIG" + signal + " at step " + std::to_string(n));
      quib::test::TempDir work;
      const auto [root, archive] = data.copy(work / "QuibOS");
      const auto restored =
          quib_cmd(root, {"backup_restore", restore_args(archive)},
                   {{"QUIB_CMD_RESTORE_CRASH", std::to_string(n)}, {"QUIB_CMD_RESTORE_SIGNAL", signal}});
      const bool ended =
          restored.err.find("quib-cmd: restore stopped at step " + std::to_string(n)) != std::string::npos;
      // The next session's start resolves what the restore left.
      const auto next = quib_cmd(root, {"settings_get_all", "{}"});
      EXPECT_EQ(next.status, 0) << next.out << next.err;
      EXPECT_FALSE(restore_folder_left(root));
      EXPECT_TRUE(fs::exists(root / "files/Backups/kept.zip"));
      const auto now = snapshot(root);
      EXPECT_EQ(now.at("quick_check"), "ok");
      if (!ended) {
        // Past the last step: the restore ran to its end.
        EXPECT_EQ(restored.status, 0) << restored.out << restored.err;
        EXPECT_EQ(now, data.backed_up);
        break;
      }
      ++stopped;
      EXPECT_EQ(restored.status, signal == "KILL" ? 128 + 9 : 128 + 15) << restored.out << restored.err;
      EXPECT_TRUE(now == data.changed || now == data.backed_up);
      ASSERT_LT(n, 100);
    }
    // Every journal record, rename and database step of five parts and the
    // database was reached.
    EXPECT_GT(stopped, 15) << "SIG" << signal;
  }
}

TEST(RestoreCommandLine, ARestoreLocksTheKeyLogsItsSafetyBackupAndKeepsTheBackupsInMyFiles) {
  Template data;
  quib::test::TempDir work;
  const auto [root, archive] = data.copy(work / "QuibOS");
  // Each next line goes in once the restore has answered, so that it sees
  // the session the restore left.
  const std::string script =
      "mkfifo \"$1/in\" && { \"$2\" < \"$1/in\" > \"$1/out\" & } && exec 3> \"$1/in\"\n"
      "printf 'claude_status {}\\nbackup_restore %s\\n' \"$3\" >&3\n"
      "until grep -q -e '\"safetyBackup\"' -e '\"err\"' \"$1/out\"; do sleep 0.05; done\n"
      "printf 'claude_status {}\\naction_log {\"limit\":5}\\n' >&3\n"
      "exec 3>&-; wait; cat \"$1/out\"\n";
  const auto result = quib::test::run_process(
      {"/bin/sh", "-c", script, "sh", work.path().string(), kQuibCmd, restore_args(archive)},
      {.env = {{"QUIBOS_HOME", root.string()}, {"QUIB_CMD_API_KEY", "sk-ant-test-key"}},
       .cwd = "",
       .input = ""});
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  const auto replies = ok_values(result);
  ASSERT_EQ(replies.size(), 4u) << result.out;
  EXPECT_EQ(replies[0]["key"]["unlocked"], true) << replies[0];
  const std::string safety = replies[1]["safetyBackup"];
  EXPECT_TRUE(safety.starts_with("quibos-backup-"));
  EXPECT_TRUE(fs::exists(root / "backups" / safety));
  EXPECT_EQ(replies[2]["key"]["unlocked"], false) << replies[2];
  bool logged = false;
  for (const auto& row : replies[3])
    if (row.value("action", "") == "backup.restore")
      logged = row.value("detail", "") == archive + " (safety backup: " + safety + ")" &&
               row.value("outcome", "") == "ok";
  EXPECT_TRUE(logged) << replies[3];
  EXPECT_EQ(read_file(root / "files/Backups/kept.zip"), "a backup in My files");
  EXPECT_EQ(snapshot(root), data.backed_up);
}

}  // namespace
}  // namespace quibos
