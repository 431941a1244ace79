/*
 * Writes bash and zsh history files into a temporary folder and compares what read_shell_history
 * makes of them with an expected list, newest command first. A table covers the line formats of
 * both shells, duplicates and the limit, and a separate case covers a file longer than the reader
 * returns. The last case clears the history and checks the folder and the activity log together,
 * since a clearing that fails must leave no entry.
 */
#include "terminal/history.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "db_fixture.hpp"
#include "store/activity.hpp"
#include "temp_dir.hpp"

namespace quib {
namespace {

using test::TempDir;
using test::write_file;
using Lines = std::vector<std::string>;

// Each case has a database of its own for the activity log.
class TerminalHistory : public test::DbFixture {};

// Ends every line with a newline, as a shell writes its history file.
std::string lines(const Lines& all) {
  std::string text;
  for (const auto& line : all) text += line + "\n";
  return text;
}

TEST_F(TerminalHistory, TheFolderIsDataTerminalUnderTheRoot) {
  EXPECT_EQ(terminal_history_dir("/media/usb/QuibOS"), "/media/usb/QuibOS/data/terminal");
}

TEST_F(TerminalHistory, ReadsBothShellsNewestFirstEachCommandOnce) {
  const std::string long_line(5000, 'x');
  struct Case {
    const char* what;
    // An unset list means the file is not written at all, which is how a missing history file is
    // tested.
    std::optional<Lines> bash, zsh;
    std::uint64_t limit;
    Lines expected;
  };
  // In the first case the stamp line #1700000000 is dropped and the repeated ls keeps its newest
  // place, giving ls, then git status. With both files, zsh's commands come first (cd /, make),
  // then bash's; make is not listed again.
  const Case cases[] = {
      {"bash time stamps",
       Lines{"ls", "#1700000000", "git status", "ls"},
       std::nullopt,
       10,
       {"ls", "git status"}},
      {"a lone # is a command", Lines{"#", "#12a", ""}, std::nullopt, 10, {"#12a", "#"}},
      {"zsh extended lines",
       std::nullopt,
       Lines{": 1700000000:0;make test", ": 1700000001:3;echo a;echo b"},
       10,
       {"echo a;echo b", "make test"}},
      // The line after a continued one is skipped; the one after that
      // ("done") is read again as a command of its own.
      {"zsh commands over several lines",
       std::nullopt,
       Lines{"for f in *; do \\", "  echo $f", "done", "pwd"},
       10,
       {"pwd", "done"}},
      {"an empty line ends a continued command", std::nullopt, Lines{"a \\", "", "b"}, 10, {"b"}},
      {"zsh without a semicolon, one character", std::nullopt, Lines{": 17000", "x"}, 10, {"x", ": 17000"}},
      {"in both files: at its zsh place",
       Lines{"make", "ls"},
       Lines{"make", "cd /"},
       10,
       {"cd /", "make", "ls"}},
      {"too long or blank", Lines{long_line, "   ", "  ok  \r"}, std::nullopt, 10, {"ok"}},
      {"a limit of 0 still gives one", Lines{"a", "b"}, std::nullopt, 0, {"b"}},
      {"the limit", Lines{"a", "b", "c"}, Lines{"d"}, 2, {"d", "c"}},
      {"nothing there", std::nullopt, std::nullopt, 10, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir folder;
    if (c.bash) write_file(folder / "bash_history", lines(*c.bash));
    if (c.zsh) write_file(folder / "zsh_history", lines(*c.zsh));
    EXPECT_EQ(read_shell_history(folder.path(), c.limit), c.expected);
  }
}

TEST_F(TerminalHistory, AtMost5000LinesAndInvalidBytesAsReplacement) {
  TempDir folder;
  std::string text;
  // With the line added below, the file has 6001 lines. The newest 5000 are that line and the 4999
  // commands from cmd5999 back to cmd1001.
  for (int i = 0; i < 6000; ++i) text += "cmd" + std::to_string(i) + "\n";
  // The byte E9 starts a longer UTF-8 sequence, so followed by a newline it is invalid and must
  // come back as U+FFFD.
  text += "caf\xE9\n";
  write_file(folder / "bash_history", text);
  const Lines read = read_shell_history(folder.path(), 10000);
  ASSERT_EQ(read.size(), 5000u);
  EXPECT_EQ(read.front(), "caf\uFFFD");
  EXPECT_EQ(read.back(), "cmd1001");
}

TEST_F(TerminalHistory, ClearingDeletesBothFilesAndRecordsIt) {
  TempDir folder;
  write_file(folder / "bash_history", "ls\n");
  write_file(folder / "zsh_history", "ls\n");
  ASSERT_TRUE(clear_shell_history(*db, folder.path()));
  EXPECT_FALSE(std::filesystem::exists(folder / "bash_history"));
  EXPECT_FALSE(std::filesystem::exists(folder / "zsh_history"));
  EXPECT_TRUE(read_shell_history(folder.path(), 10).empty());
  // Nothing to delete is fine too, and recorded again.
  ASSERT_TRUE(clear_shell_history(*db, folder.path()));
  const auto entries = action_log(*db, 10).value();
  // One entry for each successful clearing, including the one that found no files.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].action, "terminal.history_clear");
  EXPECT_EQ(entries[0].detail, "Terminal history on the drive deleted");
  EXPECT_EQ(entries[0].actor, "user");
  EXPECT_EQ(entries[0].outcome, "ok");

  // A file that can't be deleted stops the clearing before the second one.
  write_file(folder / "bash_history/inside", "a folder in its place");
  write_file(folder / "zsh_history", "ls\n");
  // The folder standing in for bash_history makes the first deletion fail, so zsh_history is never
  // reached.
  const auto refused = clear_shell_history(*db, folder.path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "I/O error: Is a directory (os error 21)");
  EXPECT_TRUE(std::filesystem::exists(folder / "zsh_history"));
  // Still two: the refused clearing is not recorded.
  EXPECT_EQ(action_log(*db, 10).value().size(), 2u);
}

}  // namespace
}  // namespace quib
