/*
 * Checks the self-test's reports at two levels. The first tests build reports by hand and compare
 * the formatted text, JSON and exit status with exact strings. The later ones run the built
 * program as a child process on a temporary root and read back what it printed, for a fresh root,
 * a relative root path and a root whose lock another process holds. They find checks by position,
 * both in the JSON array and in the printed lines, so they depend on the order in which the
 * program runs its checks.
 */
#include "self_test_cli.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "process.hpp"
#include "session_child.hpp"
#include "temp_dir.hpp"

namespace quibos {
namespace {

namespace fs = std::filesystem;
using quib::BootCheck;
using quib::BootReport;
using quib::CheckStatus;
using quib::test::read_file;
using quib::test::run_process;
using quib::test::TempDir;

// The order counts as well as the names. Position 5 is the drive check, 9 the session and 10 the
// database, and the tests below use these numbers directly. A check put in before them shifts
// every later index.
const std::vector<std::string> kAllIds = {"system", "display", "performance", "keyring", "tools",   "drive",
                                          "layout", "write",   "storage",     "session", "database"};

// std::getline drops the line feed and adds no entry after a final one: "a\n\nb\n" gives "a", ""
// and "b". The line counts expected below, 15 and 10, rest on this.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Derives ok from the checks, so a case can't contradict itself. Only a Fail clears it; warnings
// and skips leave the report ready, and an empty list would count as ok too.
BootReport report_of(std::vector<BootCheck> checks) {
  BootReport report;
  report.checks = std::move(checks);
  // Looks at report.checks because the parameter was moved from one line earlier.
  report.ok = std::none_of(report.checks.begin(), report.checks.end(),
                           [](const BootCheck& c) { return c.status == CheckStatus::Fail; });
  return report;
}

// Compares whole texts, so blank lines and column widths are fixed too. A title is padded to 12
// characters and followed by one space: "System" gets seven spaces in all before its detail. A
// title of 13 characters is not cut; it pushes its own detail one column to the right.
TEST(SelfTestCli, TextReport) {
  struct Case {
    const char* name;
    std::vector<BootCheck> checks;
    std::string text;
    int status;
  };
  // The first case has a warning beside its two failures, and its last line counts only the
  // failures. A skip is not counted as a warning: the last case has one and still ends with the
  // plain ready line.
  const Case cases[] = {
      {"two failures and a warning",
       {{"system", "System", CheckStatus::Pass, "Linux · x86_64"},
        {"display", "Display", CheckStatus::Warn, "No display."},
        {"tools", "Host tools", CheckStatus::Fail, "No shell."},
        {"session", "Session", CheckStatus::Fail, "No lock."}},
       "QuibOS 0.1.0 self-test\n"
       "\n"
       "[ ok ] System       Linux · x86_64\n"
       "[warn] Display      No display.\n"
       "[FAIL] Host tools   No shell.\n"
       "[FAIL] Session      No lock.\n"
       "\n"
       "Not ready: 2 checks failed (see above).\n",
       1},
      {"one failure",
       {{"drive", "Drive", CheckStatus::Fail, "Not found."}},
       "QuibOS 0.1.0 self-test\n\n[FAIL] Drive        Not found.\n\nNot ready: 1 check failed (see above).\n",
       1},
      {"one warning, a skip",
       {{"keyring", "Keyring", CheckStatus::Warn, "None."},
        {"database", "Database", CheckStatus::Skip, "Not checked."}},
       "QuibOS 0.1.0 self-test\n\n[warn] Keyring      None.\n[skip] Database     Not checked.\n\n"
       "Ready, with 1 warning (see above).\n",
       0},
      {"titles of 11, 12 and 13 characters",
       {{"a", "Eleven char", CheckStatus::Warn, "x"},
        {"b", "Twelve chars", CheckStatus::Warn, "y"},
        {"c", "Thirteen char", CheckStatus::Pass, "z"}},
       "QuibOS 0.1.0 self-test\n\n[warn] Eleven char  x\n[warn] Twelve chars y\n[ ok ] Thirteen char z\n\n"
       "Ready, with 2 warnings (see above).\n",
       0},
      {"all passed",
       {{"system", "System", CheckStatus::Pass, "Linux"}, {"database", "Database", CheckStatus::Skip, "-"}},
       "QuibOS 0.1.0 self-test\n\n[ ok ] System       Linux\n[skip] Database     -\n\n"
       "Ready: QuibOS can run here.\n",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const BootReport report = report_of(c.checks);
    EXPECT_EQ(format_text_report(report), c.text);
    EXPECT_EQ(self_test_exit_status(report), c.status);
  }
}

TEST(SelfTestCli, JsonReportIsTheDocumentAndALineFeed) {
  BootReport report = report_of({{"system", "System", CheckStatus::Pass, "Linux"}});
  auto json = quib::serialize_boot_report(report);
  ASSERT_TRUE(json);
  EXPECT_EQ(format_json_report(report), *json + "\n");
  // A report that cannot be written as JSON gives only the line feed.
  report.checks[0].detail = "\xff";
  // The byte 0xff can't occur in UTF-8, which is what makes the serializer fail here.
  EXPECT_EQ(format_json_report(report), "\n");
}

// The program's own self-test on a root in a temporary folder.
quib::test::ProcessResult self_test(const std::string& home, const std::vector<std::string>& extra = {},
                                    const std::string& cwd = {}) {
  std::vector<std::string> argv = {QUIBOS_BIN};
  argv.insert(argv.end(), extra.begin(), extra.end());
  quib::test::ProcessOptions options;
  // QUIBOS_HOME picks the root under test, and a fixed SHELL keeps the result from varying with
  // the login shell of whoever runs the tests.
  options.env = {{"QUIBOS_HOME", home}, {"SHELL", "/bin/sh"}, {"APPIMAGE", std::nullopt}};
  options.cwd = cwd;
  return run_process(argv, options);
}

// Keeps the report's own order. at() throws on a missing member, so a malformed report fails the
// test instead of giving a shorter list.
std::vector<std::string> ids_of(const nlohmann::json& report) {
  std::vector<std::string> ids;
  for (const auto& c : report.at("checks")) ids.push_back(c.at("id").get<std::string>());
  return ids;
}

// The flags are given here as --json --self-test and in the later tests the other way round, so
// both orders have to work.
TEST(SelfTestCli, ProgramJsonListsTheElevenChecks) {
  TempDir home("quib-cli-home");
  const auto result = self_test(home.path().string(), {"--json", "--self-test"});
  // Has to stop the test when nothing was printed: back() on an empty string is undefined. The
  // program's error output is shown to explain the failure.
  ASSERT_FALSE(result.out.empty()) << result.err;
  EXPECT_EQ(result.out.back(), '\n');
  const auto report = nlohmann::json::parse(result.out);
  EXPECT_EQ(report.at("version"), "0.1.0");
  EXPECT_EQ(ids_of(report), kAllIds);
  EXPECT_EQ(result.status, report.at("ok").get<bool>() ? 0 : 1);
  EXPECT_TRUE(report.at("ok").get<bool>()) << result.out;
  EXPECT_EQ(result.err, "");

  std::vector<std::string> keys;
  // nlohmann::json sorts an object's members by key, so their printed order can be seen only by
  // parsing the same text again as ordered_json.
  const auto ordered = nlohmann::ordered_json::parse(result.out);
  for (const auto& [key, value] : ordered.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "ok", "lowResource", "checks"}));
  // No session has run in this new folder, and that counts as a clean shutdown.
  EXPECT_EQ(report.at("checks").at(9).at("detail"), "The last session shut down cleanly.");
  EXPECT_EQ(report.at("checks").at(10).at("detail"), "Integrity check passed.");
}

TEST(SelfTestCli, ProgramTextReport) {
  TempDir home("quib-cli-home");
  const auto result = self_test(home.path().string(), {"--self-test"});
  const auto lines = lines_of(result.out);
  ASSERT_EQ(lines.size(), 15u) << result.out;
  EXPECT_EQ(lines[0], "QuibOS 0.1.0 self-test");
  EXPECT_EQ(lines[1], "");
  // The same order as kAllIds, but not always the same words: "layout" is shown as "Folders" and
  // "write" as "Write test".
  const std::vector<std::string> titles = {"System",     "Display", "Performance", "Keyring",
                                           "Host tools", "Drive",   "Folders",     "Write test",
                                           "Storage",    "Session", "Database"};
  // The groups are the status, the title in exactly 12 characters and the detail. regex_match has
  // to cover the whole line, so stray text at either end fails as well.
  const std::regex check_line(R"(\[( ok |warn|FAIL|skip)\] (.{12}) (.+))");
  int warned = 0;
  int failed = 0;
  for (std::size_t i = 0; i < titles.size(); ++i) {
    SCOPED_TRACE(lines[i + 2]);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i + 2], m, check_line));
    std::string padded = titles[i];
    // Pads only: the longest title, "Performance", has 11 characters, so none is cut. "Drive" gets
    // seven spaces.
    padded.resize(12, ' ');
    EXPECT_EQ(m[2], padded);
    // The comparison gives a bool, which adds 0 or 1 to the count.
    warned += m[1] == "warn";
    failed += m[1] == "FAIL";
  }
  EXPECT_EQ(lines[13], "");
  // Warnings may differ from one computer to another, so their number is counted and used below. A
  // failure has to stop the test, since the summary expected next has only the ready forms.
  ASSERT_EQ(failed, 0) << result.out;
  EXPECT_EQ(lines[14], warned == 0   ? std::string("Ready: QuibOS can run here.")
                       : warned == 1 ? std::string("Ready, with 1 warning (see above).")
                                     : "Ready, with " + std::to_string(warned) + " warnings (see above).");
  EXPECT_EQ(lines[7],
            "[ ok ] Drive        QuibOS folder: " + home.path().string() + " (found via QUIBOS_HOME)");
  EXPECT_EQ(lines[8], "[ ok ] Folders      Set up just now (first start from this drive).");
  EXPECT_EQ(result.status, 0);
}

TEST(SelfTestCli, RelativeHomeStopsAtTheDriveCheck) {
  TempDir cwd("quib-cli-cwd");
  const std::string drive_failed =
      "QuibOS could not determine its portable folder. QUIBOS_HOME must be an absolute path (got "
      "\"stick/QuibOS\").";

  const auto json = self_test("stick/QuibOS", {"--self-test", "--json"}, cwd.path().string());
  EXPECT_EQ(json.status, 1);
  const auto report = nlohmann::json::parse(json.out);
  // The list ends with the drive check itself: without a root, the five checks after it are left
  // out instead of being reported as skipped.
  EXPECT_EQ(ids_of(report), std::vector<std::string>(kAllIds.begin(), kAllIds.begin() + 6));
  EXPECT_EQ(report.at("ok"), false);
  EXPECT_EQ(report.at("checks").at(5).at("status"), "fail");
  EXPECT_EQ(report.at("checks").at(5).at("detail"), drive_failed);

  const auto text = self_test("stick/QuibOS", {"--self-test"}, cwd.path().string());
  EXPECT_EQ(text.status, 1);
  const auto lines = lines_of(text.out);
  ASSERT_EQ(lines.size(), 10u) << text.out;
  EXPECT_EQ(lines[7], "[FAIL] Drive        " + drive_failed);
  EXPECT_EQ(lines[9], "Not ready: 1 check failed (see above).");
  // Nothing was made where the relative path would have pointed.
  EXPECT_TRUE(fs::is_empty(cwd.path()));
}

TEST(SelfTestCli, BesideARunningSession) {
  TempDir home("quib-cli-home");
  const fs::path lock = home / "data/quibos.lock";
  // A session in another process that holds the root's lock until it is killed.
  fs::create_directories(home / "data");
  // Kept in a variable until the test ends, because the lock must be held during the self-test and
  // also when flock is tried below.
  const auto session = quib::test::SessionChild::lock(lock, home.path());
  ASSERT_TRUE(session.ok()) << session.outcome();
  // The inode is noted first so that a lock file deleted and made again under the same name would
  // show.
  struct stat before {};
  ASSERT_EQ(::stat(lock.c_str(), &before), 0);

  const auto result = self_test(home.path().string(), {"--self-test", "--json"});
  const auto report = nlohmann::json::parse(result.out);
  EXPECT_EQ(ids_of(report), kAllIds);
  // Compares the whole object, so an added or missing member fails too.
  EXPECT_EQ(report.at("checks").at(9),
            (nlohmann::json{{"id", "session"},
                            {"title", "Session"},
                            {"status", "pass"},
                            {"detail", "QuibOS is open from this drive right now."}}));
  EXPECT_EQ(report.at("checks").at(10),
            (nlohmann::json{{"id", "database"},
                            {"title", "Database"},
                            {"status", "skip"},
                            {"detail",
                             "Not checked while QuibOS is open; it checks itself after any unclean "
                             "shutdown."}}));
  EXPECT_EQ(result.status, report.at("ok").get<bool>() ? 0 : 1);

  // The running session's lock file is the same file, with its pid, and still held.
  struct stat after {};
  ASSERT_EQ(::stat(lock.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(read_file(lock), "pid=" + std::to_string(session.pid()) + "\n");
  // flock locks belong to the open file description, so this new one conflicts with the session's.
  // LOCK_NB makes the attempt fail at once instead of waiting for the session to end.
  int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
  // The database was not touched.
  EXPECT_FALSE(fs::exists(home / "database/quibos.db"));
}

}  // namespace
}  // namespace quibos
