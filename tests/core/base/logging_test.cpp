/*
 * Drives the process-wide logger against real files in a temporary folder and reads the bytes
 * back. The usual path is start_logging, then log calls, then file_lines or read_file on
 * quibos.log; close_log_file, reopen_log_file and hold_log_lines change where lines go in between.
 * Since the logger is shared state, a test that starts it again first calls
 * reset_logging_for_tests. Most of the tail tests skip the logger and give logs_tail files written
 * by hand.
 */
#include "base/logging.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "base/version.hpp"
#include "posix/fd.hpp"
#include "scoped_umask.hpp"
#include "temp_dir.hpp"

namespace quib {
namespace {

namespace fs = std::filesystem;
using test::permission_bits;
using test::read_file;
using test::ScopedUmask;
using test::TempDir;
using test::write_file;

// A logs folder in a temp root; the process-wide logger is reset afterwards,
// so every test starts as a fresh process would.
class LogFile : public ::testing::Test {
 protected:
  LogFile() { fs::create_directories(logs_); }
  // The body runs before root_ is destroyed, so the logger is reset while its folder is still
  // there.
  ~LogFile() override { reset_logging_for_tests(); }

  fs::path log_path() const { return logs_ / "quibos.log"; }
  fs::path previous_path() const { return logs_ / "quibos.log.1"; }

  // The file's lines without their line feeds; the file must end with one.
  std::vector<std::string> file_lines() const {
    const std::string text = read_file(log_path());
    EXPECT_TRUE(text.empty() || text.back() == '\n');
    std::vector<std::string> lines;
    std::size_t begin = 0;
    // Takes the text between begin and the next line feed: for "a\nb\n" the feeds at 1 and 3 give
    // a and b. Bytes after the last feed are left out of the result; the check above reports that
    // case.
    for (std::size_t lf; (lf = text.find('\n', begin)) != std::string::npos; begin = lf + 1)
      lines.push_back(text.substr(begin, lf - begin));
    return lines;
  }

  // logs_ is built from root_, so root_ must stay declared before it: members are initialised in
  // declaration order.
  TempDir root_{"quib-log"};
  fs::path logs_ = root_ / "logs";
};

// True when the line is "{time} {rest}" for a time between the two readings.
bool has_time_then(const std::string& line, std::int64_t before, std::int64_t after,
                   const std::string& rest) {
  // The clock may tick between the reading and the log call, so each second from before to after
  // is tried, both ends included.
  for (std::int64_t t = before; t <= after; ++t)
    if (line == format_utc_timestamp(t) + " " + rest) return true;
  return false;
}

TEST_F(LogFile, LineHoldsUtcTimePaddedLevelTargetAndMessage) {
  start_logging(logs_);
  const std::int64_t before = unix_now();
  log::info("quib_core::runtime", "closed {} terminal(s)", 2);
  log::warn("quib_core::lock", "lock file {} left behind", "quibos.lock");
  log::error("quib_core::shutdown", "sync failed: {}", "Input/output error");
  log::debug("quib_core::runtime", "cache swept");
  const std::int64_t after = unix_now();

  // Levels are padded to five characters: INFO and WARN get one extra space, ERROR and DEBUG none.
  const std::string rests[] = {
      "INFO  quib_core::runtime: closed 2 terminal(s)",
      "WARN  quib_core::lock: lock file quibos.lock left behind",
      "ERROR quib_core::shutdown: sync failed: Input/output error",
      "DEBUG quib_core::runtime: cache swept",
  };
  const std::vector<std::string> lines = file_lines();
  ASSERT_EQ(lines.size(), std::size(rests));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_TRUE(has_time_then(lines[i], before, after, rests[i]));
  }
}

TEST_F(LogFile, FilterWritesEveryTargetDownToInfoAndOwnTargetsAtDebug) {
  struct Case {
    log::Level level;
    std::string target;
    bool written;
  };
  // Debug passes when the target begins with quib, compared with case: quib itself passes, qui is
  // too short and Quib_core differs in its first letter. Trace is dropped even for quib targets,
  // while Info passes with an empty target.
  const Case cases[] = {
      {log::Level::Error, "webkit::network", true},
      {log::Level::Warn, "webkit::network", true},
      {log::Level::Info, "webkit::network", true},
      {log::Level::Info, "", true},
      {log::Level::Debug, "quib_core::runtime", true},
      {log::Level::Debug, "quibos::commands", true},
      {log::Level::Debug, "quib", true},
      {log::Level::Debug, "webkit::network", false},
      {log::Level::Debug, "qui", false},
      {log::Level::Debug, "Quib_core::runtime", false},
      {log::Level::Debug, "", false},
      {log::Level::Trace, "quib_core::runtime", false},
      {log::Level::Trace, "webkit::network", false},
  };
  start_logging(logs_);
  for (std::size_t i = 0; i < std::size(cases); ++i)
    log::write(cases[i].level, cases[i].target, fmt::format("case {}", i));

  const std::string text = read_file(log_path());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(
        fmt::format("case {}: level {} target '{}'", i, static_cast<int>(cases[i].level), cases[i].target));
    // The line feed in the pattern keeps case 1 from matching the lines of cases 10 to 12.
    const bool found = text.find(fmt::format("{}: case {}\n", cases[i].target, i)) != std::string::npos;
    EXPECT_EQ(found, cases[i].written);
  }
}

TEST_F(LogFile, RotatesOnlyAFileLargerThanOneMebibyte) {
  struct Case {
    const char* name;
    std::optional<std::size_t> size;  // of the existing quibos.log, if any
    bool rotated;
  };
  const Case cases[] = {
      {"one byte over", 1048577, true},
      {"exactly 1 MiB", 1048576, false},
      {"small", 10, false},
      {"no file", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the logger back to its starting state before the files of the previous round are
    // replaced, so that start_logging looks at the new ones.
    reset_logging_for_tests();
    fs::remove(log_path());
    write_file(previous_path(), "older generation\n");
    // Filled with x and no line feed; x is absent from the new line, so finding one tells old
    // bytes from new.
    const std::string old_text = c.size ? std::string(*c.size, 'x') : std::string();
    if (c.size) write_file(log_path(), old_text);

    start_logging(logs_);
    log::info("quib_core::runtime", "QuibOS {} starting", kVersion);

    const std::string current = read_file(log_path());
    // Spells out the version, so a change of kVersion needs a change here.
    ASSERT_TRUE(current.ends_with(" INFO  quib_core::runtime: QuibOS 0.1.0 starting\n"));
    if (c.rotated) {
      // The old file replaced the previous generation; the new one holds only the new line.
      EXPECT_EQ(read_file(previous_path()), old_text);
      EXPECT_EQ(current.find('x'), std::string::npos);
      EXPECT_EQ(file_lines().size(), 1u);
    } else {
      EXPECT_EQ(read_file(previous_path()), "older generation\n");
      // Appended to: the old bytes, then exactly the one new line.
      EXPECT_TRUE(current.starts_with(old_text));
      // The first line feed after the old bytes is also the last byte of the file, so one line was
      // added and no more.
      EXPECT_EQ(current.find('\n', old_text.size()), current.size() - 1);
      EXPECT_EQ(current.find('x', old_text.size()), std::string::npos);
    }
  }
}

TEST_F(LogFile, NewFileIsPrivateAndAnExistingOneKeepsItsMode) {
  // With umask 022 a file created with mode 0666 would get 0644, so the 0600 below has to come
  // from the logger.
  const ScopedUmask mask(022);
  start_logging(logs_);
  EXPECT_EQ(permission_bits(log_path().c_str()), 0600);

  reset_logging_for_tests();
  // The file stays in place while its mode changes, so the second start finds an existing file and
  // must leave 0640 alone.
  ASSERT_EQ(::chmod(log_path().c_str(), 0640), 0);
  start_logging(logs_);
  EXPECT_EQ(permission_bits(log_path().c_str()), 0640);
}

// Lines logged before the file opens wait for it; a start that must not
// rotate leaves a large file and the previous generation where they are.
TEST_F(LogFile, HeldLinesGoFirstIntoTheFileThatOpens) {
  // One byte above kLogRotateBytes, so size alone would call for rotation and only the LogRotation
  // argument decides.
  const std::string running = std::string(kLogRotateBytes, 'x') + "\n";
  struct Case {
    const char* name;
    LogRotation rotation;
    std::string previous_after;  // quibos.log.1 afterwards
    std::string current_before;  // what quibos.log holds before the new lines
  };
  const Case cases[] = {
      {"kept", LogRotation::Keep, "older generation\n", running},
      {"rotated", LogRotation::Rotate, running, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_logging_for_tests();
    write_file(log_path(), running);
    write_file(previous_path(), "older generation\n");

    hold_log_lines();
    log::info("quib_core::runtime", "held one");
    log::warn("quib_core::lock", "held two");
    // Held lines stay out of the file until start_logging opens it.
    EXPECT_EQ(read_file(log_path()), running);
    start_logging(logs_, c.rotation);
    log::info("quib_core::runtime", "after");

    EXPECT_EQ(read_file(previous_path()), c.previous_after);
    const std::string current = read_file(log_path());
    ASSERT_TRUE(current.starts_with(c.current_before));
    const std::vector<std::string> lines = file_lines();
    ASSERT_GE(lines.size(), 3u);
    const std::vector<std::string> added(lines.end() - 3, lines.end());
    EXPECT_TRUE(added[0].ends_with(" INFO  quib_core::runtime: held one")) << added[0];
    EXPECT_TRUE(added[1].ends_with(" WARN  quib_core::lock: held two")) << added[1];
    EXPECT_TRUE(added[2].ends_with(" INFO  quib_core::runtime: after")) << added[2];
    // The sizes must add up exactly, with 3 for the line feeds that file_lines removed; a stray
    // byte or a repeated line before the last three would show here.
    EXPECT_EQ(current.size(),
              c.current_before.size() + added[0].size() + added[1].size() + added[2].size() + 3);
  }
  // Closing drops what is held; nothing of it reaches a later file.
  reset_logging_for_tests();
  // Removed first so that the reopen creates an empty file; a line carried over would be its only
  // content.
  fs::remove(log_path());
  hold_log_lines();
  log::info("quib_core::runtime", "dropped");
  close_log_file();
  reopen_log_file(logs_);
  EXPECT_EQ(read_file(log_path()), "");
}

// Only a regular file is a log: anything else at its place is refused with
// a warning on standard error, and neither the start nor a reopen waits on
// it or writes into it.
TEST_F(LogFile, SomethingOtherThanAFileAtTheLogsPlaceIsNotWritten) {
  struct Case {
    const char* name;
    // An ASSERT inside make ends only the lambda, not the test around it.
    std::function<void(const fs::path&)> make;
  };
  const Case cases[] = {
      {"FIFO with a reader", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }},
      {"link to a device", [](const fs::path& p) { fs::create_symlink("/dev/null", p); }},
  };
  const std::string warning =
      "QuibOS: " + log_path().native() + " is not a regular file; the session goes on without a log file\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_logging_for_tests();
    fs::remove_all(log_path());
    c.make(log_path());
    // Holds the FIFO open for reading, so that a writer could open it.
    UniqueFd reader(::open(log_path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));

    ::testing::internal::CaptureStderr();
    start_logging(logs_);
    log::info("quib_core::runtime", "nowhere");
    reopen_log_file(logs_);
    log::info("quib_core::runtime", "still nowhere");
    // One warning comes from the start and one from the reopen; the two log calls add none.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), warning + warning);

    if (fs::is_fifo(log_path())) {
      char byte = 0;
      // Zero means end of file: the pipe is empty and no writer has it open. With a writer still
      // attached, the non-blocking read of an empty pipe would give -1.
      EXPECT_EQ(::read(reader.get(), &byte, 1), 0);  // nothing was written into it
    }
  }
}

TEST_F(LogFile, DropsLinesWhileNoFileIsOpenAndAppendsAfterReopen) {
  // Without hold_log_lines a line logged before the start is dropped, and no file is created for
  // it.
  log::info("quib_core::runtime", "before start");
  EXPECT_FALSE(fs::exists(log_path()));

  start_logging(logs_);
  log::info("quib_core::runtime", "first");
  close_log_file();
  log::info("quib_core::runtime", "while away");
  EXPECT_TRUE(flush_log().has_value());  // with no file: nothing to do, no error
  // Reopening appends, so "first" is still there ahead of "back", and "while away" is missing.
  reopen_log_file(logs_);
  log::info("quib_core::runtime", "back");
  EXPECT_TRUE(flush_log().has_value());

  const std::vector<std::string> lines = file_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with(" first"));
  EXPECT_TRUE(lines[1].ends_with(" back"));
}

TEST_F(LogFile, ReopenWithoutAFolderLeavesLoggingOffWithoutFailing) {
  start_logging(logs_);
  reopen_log_file(root_ / "gone" / "logs");
  // The failed reopen also ends the use of the file that was open before: otherwise this error
  // would land in it and two lines would be found below.
  log::error("quib_core::runtime", "nowhere to go");
  reopen_log_file(logs_);
  log::error("quib_core::runtime", "written");
  const std::vector<std::string> lines = file_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(" ERROR quib_core::runtime: written"));
}

TEST_F(LogFile, LinesOfManyThreadsStayWhole) {
  start_logging(logs_);
  constexpr int kThreads = 8;
  constexpr int kLinesEach = 300;
  const std::string filler(300, 'y');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &filler] {
      for (int i = 0; i < kLinesEach; ++i)
        log::info("quib_core::runtime", "thread {} line {} {}", t, i, filler);
    });
  for (std::thread& thread : threads) thread.join();

  const std::vector<std::string> lines = file_lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLinesEach));
  std::vector<int> next(kThreads, 0);  // each thread's lines appear in its own order
  for (const std::string& line : lines) {
    int t = -1, i = -1;
    // Skips the 19 characters of the timestamp and the space after it. A blank in a scanf format
    // matches a run of blanks, so the padding of the level is not checked here.
    ASSERT_EQ(std::sscanf(line.c_str() + 20, "INFO  quib_core::runtime: thread %d line %d", &t, &i), 2)
        << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    // Each thread counts i up from 0, so its next line has to carry the number of its lines seen
    // so far.
    EXPECT_EQ(i, next[t]++);
    EXPECT_TRUE(line.ends_with(" " + filler)) << line;
  }
}

// logs_tail reads a staged file; the logger is not involved.
TEST_F(LogFile, TailReturnsTheLastLinesWithoutLineEnds) {
  std::string many;  // lines "line 0" .. "line 2499"
  for (int i = 0; i < 2500; ++i) many += fmt::format("line {}\n", i);
  std::vector<std::string> last_2000;
  for (int i = 500; i < 2500; ++i) last_2000.push_back(fmt::format("line {}", i));
  // Long lines make the reader step back over many chunks and cut lines at
  // chunk boundaries.
  std::string wide;
  std::vector<std::string> wide_last_3;
  for (int i = 0; i < 40; ++i) {
    const std::string line = fmt::format("{:04} {}", i, std::string(10000 + i, 'a' + i % 26));
    wide += line + "\n";
    if (i >= 37) wide_last_3.push_back(line);
  }
  const std::string one_huge_line(300000, 'z');
  const std::string cut = "\xe2\x80\xa6";  // "…"
  const std::string full_line(kLogsTailLineBytes, 'q');
  const std::string two_byte = "\xc3\xa9";  // "é"
  // 64 KiB less one byte, then "é": the cut keeps the whole characters only.
  const std::string across_cut = std::string(kLogsTailLineBytes - 1, 'a') + two_byte + "tail";
  // Each invalid byte becomes three: the text is past the cut while its bytes are not.
  const std::string invalid(30000, '\xff');
  // The division rounds down: 65536 / 3 gives 21845 replacements of three bytes, 65535 bytes in
  // all, since one more would pass the cut.
  std::string replacements;
  for (std::size_t i = 0; i < kLogsTailLineBytes / 3; ++i) replacements += "\xef\xbf\xbd";

  struct Case {
    const char* name;
    std::optional<std::string> content;  // of quibos.log, absent: no file
    std::uint64_t lines;
    std::vector<std::string> expected;
  };
  // A line ends at its line feed and loses at most one carriage return directly before it, so
  // "a\r\r\n" gives "a\r" and an unfinished "b\r" keeps its own. That carriage return does not
  // count towards the line limit: 64 KiB plus "\r\n" is kept whole, while one more q is cut off
  // and replaced by the ellipsis.
  const Case cases[] = {
      {"no file", std::nullopt, 10, {}},
      {"empty file", "", 10, {}},
      {"zero lines asked", "a\nb\n", 0, {}},
      {"fewer lines than asked", "a\nb\n", 10, {"a", "b"}},
      {"the last ones, oldest first", "1\n2\n3\n", 2, {"2", "3"}},
      {"carriage return and line feed", "a\r\nb\r\n", 10, {"a", "b"}},
      {"only one carriage return removed", "a\r\r\n", 10, {"a\r"}},
      {"no final line feed", "a\nb", 10, {"a", "b"}},
      {"carriage return without line feed kept", "a\nb\r", 10, {"a", "b\r"}},
      {"empty lines kept", "a\n\nb\n", 10, {"a", "", "b"}},
      {"one line feed", "\n", 10, {""}},
      {"invalid UTF-8 read lossily",
       "ok\n\xff bad \xc3\n\xc3\xa9t\xc3\xa9\n",
       10,
       {"ok", "\xef\xbf\xbd bad \xef\xbf\xbd", "\xc3\xa9t\xc3\xa9"}},
      {"5000 capped at 2000", many, 5000, last_2000},
      {"largest count capped", many, std::numeric_limits<std::uint64_t>::max(), last_2000},
      {"long lines over many chunks", wide, 3, wide_last_3},
      {"one line longer than a chunk",
       "first\n" + one_huge_line + "\n",
       1,
       {one_huge_line.substr(0, kLogsTailLineBytes) + cut}},
      {"a line of 64 KiB kept whole", "a\n" + full_line + "\r\nb\n", 3, {"a", full_line, "b"}},
      {"a line one byte longer cut", full_line + "q\nb", 2, {full_line + cut, "b"}},
      {"cut at a character boundary",
       across_cut + "\n",
       1,
       {across_cut.substr(0, kLogsTailLineBytes - 1) + cut}},
      {"cut by the length of the text", invalid + "\n", 1, {replacements + cut}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(log_path());
    if (c.content) write_file(log_path(), *c.content);
    EXPECT_EQ(logs_tail(logs_, c.lines), c.expected);
  }
}

// The scan stops at kLogsTailScanBytes from the end: a huge last line (a
// sparse file, so the test stays quick) gives its cut part from there.
TEST_F(LogFile, TailOfAHugeLastLineIsSmall) {
  constexpr off_t kSize = 400'000'000;
  {
    write_file(log_path(), "earlier line\n");
    UniqueFd fd(::open(log_path().c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    // Extends the file with a hole that reads as zero bytes; the line feed then lands at the last
    // offset, 399999999. After the 13 bytes of the earlier line, the last line is 400000000 - 13 -
    // 1 = 399999986 bytes long.
    ASSERT_EQ(::ftruncate(fd.get(), kSize - 1), 0);
    ASSERT_EQ(::pwrite(fd.get(), "\n", 1, kSize - 1), 1);
  }
  const std::vector<std::string> tail = logs_tail(logs_, 200);
  std::size_t bytes = 0;
  for (const std::string& line : tail) bytes += line.size();
  // Stops before the comparison below, which on failure would print the whole tail.
  ASSERT_LT(bytes, 1024u * 1024u);
  EXPECT_EQ(tail, std::vector<std::string>{std::string(kLogsTailLineBytes, '\0') + "\xe2\x80\xa6"});
}

TEST_F(LogFile, TailNeverReadsThePreviousGenerationOrANonFile) {
  write_file(previous_path(), "old line\n");
  EXPECT_EQ(logs_tail(logs_, 10), std::vector<std::string>{});
  fs::create_directory(log_path());
  EXPECT_EQ(logs_tail(logs_, 10), std::vector<std::string>{});
  fs::remove(log_path());
  // No writer opens this FIFO, so a blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo(log_path().c_str(), 0600), 0);
  EXPECT_EQ(logs_tail(logs_, 10), std::vector<std::string>{});
}

TEST_F(LogFile, TailReadsWhatTheLoggerWrote) {
  start_logging(logs_);
  log::info("quib_core::runtime", "one");
  log::warn("quib_core::runtime", "two");
  // The logger still has the file open and the test has not flushed it, so written lines must
  // already be readable.
  const std::vector<std::string> tail = logs_tail(logs_, 200);
  ASSERT_EQ(tail.size(), 2u);
  EXPECT_TRUE(tail[0].ends_with(" INFO  quib_core::runtime: one"));
  EXPECT_TRUE(tail[1].ends_with(" WARN  quib_core::runtime: two"));
}

}  // namespace
}  // namespace quib
