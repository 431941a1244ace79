/*
 * Runs real child programs in pseudo-terminals and checks what the session reports about them.
 * Most cases open a request on the fixture's registry with an EventLog as the sink, wait for
 * output or the exit event, and then close the terminal. Events and write results can arrive after
 * the call that caused them has returned, so the cases wait for a condition with a limit.
 * Environment variables are set before opening, because the session reads them when it starts the
 * child. Several cases read /proc, so they need Linux.
 */
#include "terminal/session.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "base/utf8.hpp"
#include "event_log.hpp"
#include "scoped_env.hpp"
#include "small_fs.hpp"
#include "temp_dir.hpp"
#include "terminal/control.hpp"

namespace quib {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::EventLog;
using test::ScopedEnv;
using test::TempDir;

constexpr auto kData = TerminalEvent::Kind::Data;
constexpr auto kExit = TerminalEvent::Kind::Exit;

TerminalRequest run(std::vector<std::string> command, std::uint16_t cols = 80, std::uint16_t rows = 24) {
  TerminalRequest request;
  request.command = std::move(command);
  request.cols = cols;
  request.rows = rows;
  return request;
}

// Names no command, so the session starts the shell that SHELL points to. Cases that need bash set
// SHELL first.
TerminalRequest shell_request() {
  TerminalRequest request;
  request.cols = 80;
  request.rows = 24;
  return request;
}

// Uses /bin/sh whatever SHELL holds, so the script's behaviour doesn't depend on the case's
// environment.
TerminalRequest script(const std::string& text) {
  return run({"/bin/sh", "-c", text});
}

// The variables a child printed with env.
std::map<std::string, std::string> printed_env(const std::string& output) {
  std::map<std::string, std::string> vars;
  for (std::string_view line : split(output, '\n')) {
    // The terminal turns each newline the child prints into a carriage return and a newline.
    // Without this, every value would end in a stray carriage return.
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto eq = line.find('=');
    // Splits at the first equals sign, so a value may contain more of them. Lines without one are
    // skipped.
    if (eq != std::string_view::npos) vars.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  return vars;
}

// Uses the error_code forms so that an entry or folder vanishing during the walk, as happens in
// /proc, ends the count instead of throwing. A folder that can't be opened counts as 0.
std::size_t entries_in(const fs::path& folder) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// Repeats `check` until it holds, at most `limit`.
bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (check()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last look after the limit, so a condition that came true during the final sleep still
  // counts.
  return check();
}

// The shell from the user's password entry, which the session is expected to use when SHELL is no
// absolute path. Empty when there is no entry.
std::string login_shell() {
  const passwd* entry = ::getpwuid(::getuid());
  return entry && entry->pw_shell ? entry->pw_shell : "";
}

// Types text into the terminal and returns once the write has been reported. That says the
// terminal took the bytes, not that the program has acted on them, so callers still wait for the
// effect.
void write_now(TerminalRegistry& terminals, std::uint32_t id, const std::string& text) {
  // Atomic because the callback may run on another thread than the one polling it.
  std::atomic<bool> written{false};
  write_terminal(terminals, id, text, false, [&](Result<void> r) {
    EXPECT_TRUE(r) << r.error().display();
    written = true;
  });
  EXPECT_TRUE(eventually([&] { return written.load(); }));
}

// Every case runs with a home folder of its own and a known shell.
class TerminalSession : public ::testing::Test {
 protected:
  // Must stay above home_env, whose initialiser uses this folder's path.
  TempDir home{"quib-term-home"};
  ScopedEnv home_env{"HOME", home.path().native()};
  ScopedEnv shell_env{"SHELL", std::string("/bin/sh")};
  ScopedEnv profile_env{"USERPROFILE", std::nullopt};
  TerminalRegistry terminals;

  // Closes whatever a case left open, also when a failed ASSERT returned early. It runs before the
  // members are destroyed, so the home folder and the registry still exist.
  void TearDown() override { close_all_terminals(terminals); }

  // Opens the request and waits for the child's exit event.
  std::vector<TerminalEvent> run_to_end(const TerminalRequest& request) {
    EventLog log;
    auto info = open_terminal(terminals, request, log.sink());
    EXPECT_TRUE(info) << info.error().display();
    if (!info) return {};
    // Waits for the exit before closing, because closing first would end the child early and cut
    // off its output.
    EXPECT_TRUE(log.wait_for_exit());
    (void)close_terminal(terminals, info->id);
    return log.events();
  }
};

TEST_F(TerminalSession, ChildGetsTheHostEnvironmentWithoutOtherTerminals) {
  ScopedEnv tmux("TMUX", std::string("/tmp/tmux-0/default,1,0"));
  ScopedEnv kitty("KITTY_WINDOW_ID", std::string("3"));
  // A width taken from the host's terminal would be wrong for the child, whose terminal has 80
  // columns here.
  ScopedEnv columns("COLUMNS", std::string("200"));
  ScopedEnv kept("QUIB_TERMINAL_TEST_KEPT", std::string("yes"));
  // Runs env itself, so the output is exactly the environment the child was given, with no shell
  // start-up files changing it.
  const auto vars = printed_env(EventLog::output_of(run_to_end(run({"/usr/bin/env"}))));
  EXPECT_FALSE(vars.contains("TMUX"));
  EXPECT_FALSE(vars.contains("KITTY_WINDOW_ID"));
  EXPECT_FALSE(vars.contains("COLUMNS"));
  EXPECT_EQ(vars.at("QUIB_TERMINAL_TEST_KEPT"), "yes");
  EXPECT_EQ(vars.at("TERM"), "xterm-256color");
  EXPECT_EQ(vars.at("COLORTERM"), "truecolor");
  EXPECT_EQ(vars.at("TERM_PROGRAM"), "QuibOS");
  EXPECT_EQ(vars.at("TERM_PROGRAM_VERSION"), "0.1.0");
  EXPECT_EQ(vars.at("SHELL"), "/bin/sh");
  EXPECT_FALSE(vars.contains("HISTFILE"));  // no history folder asked for
}

TEST_F(TerminalSession, HistoryFileAndPromptCommandFollowTheShell) {
  struct Case {
    const char* shell;
    std::optional<std::string> prompt;  // PROMPT_COMMAND of the host
    std::optional<std::string> file;    // the history file's name
    std::optional<std::string> child_prompt;
  };
  // For bash, "history -a" is put before the host's prompt command, so "echo hi" becomes "history
  // -a; echo hi". A command that already has it is left alone, and a blank one counts as unset.
  // The other shells keep the host's value, and dash gets no history file.
  const Case cases[] = {
      {"/bin/bash", std::nullopt, "bash_history", "history -a"},
      {"/bin/bash", "echo hi", "bash_history", "history -a; echo hi"},
      {"/bin/bash", "history -a; x", "bash_history", "history -a; x"},
      {"/bin/bash", "   ", "bash_history", "history -a"},
      {"/usr/bin/zsh", "echo hi", "zsh_history", "echo hi"},
      {"/bin/dash", "echo hi", std::nullopt, "echo hi"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.shell) + " " + c.prompt.value_or("(unset)"));
    // Skipping returns from the whole test, so the cases after a missing shell don't run either.
    if (!is_executable(c.shell)) GTEST_SKIP() << c.shell << " is not installed (scripts/deps.sh installs it)";
    TempDir root;
    ScopedEnv shell("SHELL", std::string(c.shell));
    ScopedEnv prompt("PROMPT_COMMAND", c.prompt);
    // The command is env, not the shell, yet the history settings follow SHELL. This lets the case
    // read them without the shell's own files interfering.
    TerminalRequest request = run({"/usr/bin/env"});
    // Nothing has created this folder yet, so finding it below with mode 0700 shows that opening
    // the terminal made it.
    request.history_dir = root / "data/terminal";
    EventLog log;
    auto info = open_terminal(terminals, request, log.sink());
    ASSERT_TRUE(info) << info.error().display();
    ASSERT_TRUE(log.wait_for_exit());
    const auto vars = printed_env(log.output());
    EXPECT_EQ(info->shell, c.shell);
    if (c.file) {
      const std::string expected = (root / "data/terminal" / *c.file).native();
      EXPECT_EQ(info->history_file, expected);
      EXPECT_EQ(vars.at("HISTFILE"), expected);
      struct stat folder {};
      ASSERT_EQ(::stat((root / "data/terminal").c_str(), &folder), 0);
      EXPECT_EQ(folder.st_mode & 0777, 0700u);  // typed commands are the user's alone
    } else {
      EXPECT_EQ(info->history_file, std::nullopt);
      EXPECT_FALSE(vars.contains("HISTFILE"));
    }
    if (c.child_prompt && !trim_white_space(*c.child_prompt).empty())
      EXPECT_EQ(vars.at("PROMPT_COMMAND"), *c.child_prompt);
    else
      EXPECT_FALSE(vars.contains("PROMPT_COMMAND"));
    ASSERT_TRUE(close_terminal(terminals, info->id));
  }
}

TEST_F(TerminalSession, ShellAndWorkingFolderFallBackInOrder) {
  TempDir place;
  test::write_file(place / "f.txt", "x");
  fs::create_directories(place / "folder");
  const std::string folder = (place / "folder").native();
  struct Case {
    const char* what;
    std::optional<std::string> shell, cwd, home, profile;
    std::string expected_shell, expected_cwd;
  };
  const std::string own_home = home.path().native();
  // The requested folder is used only if it is absolute and is a folder; next come HOME,
  // USERPROFILE and finally the root. An empty HOME counts as unset, so the last case lands in the
  // profile folder. The relative "zsh" gives way to the login shell.
  const Case cases[] = {
      {"a folder", "/bin/sh", folder, own_home, std::nullopt, "/bin/sh", folder},
      {"a relative shell", "zsh", folder, own_home, std::nullopt, login_shell(), folder},
      {"a file as folder", "/bin/sh", (place / "f.txt").native(), own_home, std::nullopt, "/bin/sh",
       own_home},
      {"a relative folder", "/bin/sh", "folder", own_home, std::nullopt, "/bin/sh", own_home},
      {"no home", "/bin/sh", std::nullopt, std::nullopt, std::nullopt, "/bin/sh", "/"},
      {"an empty home", "/bin/sh", std::nullopt, "", folder, "/bin/sh", folder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv shell("SHELL", c.shell);
    ScopedEnv home_var("HOME", c.home);
    ScopedEnv profile("USERPROFILE", c.profile);
    TerminalRequest request = run({"/bin/pwd"});
    request.cwd = c.cwd;
    EventLog log;
    auto info = open_terminal(terminals, request, log.sink());
    ASSERT_TRUE(info) << info.error().display();
    ASSERT_TRUE(log.wait_for_exit());
    EXPECT_EQ(info->shell, c.expected_shell);
    EXPECT_EQ(info->cwd, c.expected_cwd);
    EXPECT_EQ(info->title, "pwd");
    // Compares what the child itself prints, so the folder in the returned info is shown to be the
    // one the child really runs in.
    EXPECT_EQ(log.output(), c.expected_cwd + "\r\n");
    ASSERT_TRUE(close_terminal(terminals, info->id));
  }
}

TEST_F(TerminalSession, SizeIsClampedToTwoToAThousandCells) {
  struct Case {
    std::uint16_t cols, rows;
    std::string size;  // as stty prints it: rows, then columns
  };
  // Each side is clamped by itself: 1 column and 5000 rows become 2 and 1000, which stty prints as
  // "1000 2".
  for (const Case& c : {Case{0, 0, "2 2"}, Case{1, 5000, "1000 2"}, Case{5000, 5000, "1000 1000"}}) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(EventLog::output_of(run_to_end(run({"/bin/stty", "size"}, c.cols, c.rows))), c.size + "\r\n");
  }
}

TEST_F(TerminalSession, IdsCountUpAndAClosedIdIsNotFound) {
  EXPECT_EQ(close_all_terminals(terminals), 0u);
  EventLog log;
  // cat without arguments waits for input, so the terminal stays open until the test closes it.
  auto first = open_terminal(terminals, run({"/bin/cat"}), log.sink());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, 1u);
  EXPECT_EQ(first->title, "cat");
  EXPECT_TRUE(close_terminal(terminals, 1));
  const auto again = close_terminal(terminals, 1);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "Not found: terminal 1");
  EXPECT_EQ(get_terminal(terminals, 1).error().display(), "Not found: terminal 1");
  auto second = open_terminal(terminals, run({"/bin/cat"}), log.sink());
  ASSERT_TRUE(second);
  // The number of a closed terminal is not given out again, so a late call with id 1 can't reach
  // the new terminal.
  EXPECT_EQ(second->id, 2u);
  // Only the second terminal is counted, as the first was closed above.
  EXPECT_EQ(close_all_terminals(terminals), 1u);
  EXPECT_EQ(close_all_terminals(terminals), 0u);
}

TEST_F(TerminalSession, AProgramThatCannotStartIsNotFound) {
  EventLog log;
  // The failure to start comes back from open_terminal as an error carrying the system's reason,
  // although it arises when the child tries to run the program.
  const auto missing = open_terminal(terminals, run({"no-such-program-here"}), log.sink());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "Not found: couldn't start no-such-program-here: No such file or directory (os error 2)");
  // A failed start must not keep its place in the registry, or failures would use up the limit on
  // open terminals.
  EXPECT_EQ(terminals.size(), 0u);
  // A folder exists but can't be executed, hence the other system error. The message shows only
  // the last part of the path.
  const auto folder = open_terminal(terminals, run({"/tmp"}), log.sink());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().display(), "Not found: couldn't start tmp: Permission denied (os error 13)");
}

TEST_F(TerminalSession, AtMost32OpenAtOnceEvenFrom33Threads) {
  EventLog log;
  // Sized before the threads start, so the elements never move and each thread writes only its
  // own, with no lock needed.
  std::vector<Result<TerminalInfo>> results(33);
  std::vector<std::thread> threads;
  // Capturing by reference is right here: `result` is itself a reference to a vector element, so
  // each thread keeps its own target after the loop moves on.
  for (auto& result : results)
    threads.emplace_back([&] { result = open_terminal(terminals, run({"/bin/cat"}), log.sink()); });
  for (auto& thread : threads) thread.join();
  int opened = 0;
  for (const auto& result : results) {
    if (result) {
      ++opened;
    } else {
      EXPECT_EQ(result.error().display(), "At most 32 terminals can be open at once.");
    }
  }
  // Exactly 32 rather than at most 32: the one refusal must not cost another thread its place,
  // whatever order they run in.
  EXPECT_EQ(opened, 32);
  EXPECT_EQ(terminals.size(), 32u);
  const auto refused = open_terminal(terminals, run({"/bin/cat"}), log.sink());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "At most 32 terminals can be open at once.");
  // Closing one frees its place by the time the call returns, so the open on the next line
  // succeeds without waiting.
  ASSERT_TRUE(close_terminal(terminals, terminals.ids().front()));
  EXPECT_TRUE(open_terminal(terminals, run({"/bin/cat"}), log.sink()));
  EXPECT_EQ(close_all_terminals(terminals), 32u);
}

TEST_F(TerminalSession, ChildHasOnlyTheTerminalAndNoBlockedOrIgnoredSignals) {
  // This thread blocks a signal, the process ignores another and holds a
  // descriptor that is not close-on-exec: none of it reaches the child.
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  // The signal mask belongs to the thread and passes to a child through fork and exec, so the
  // terminal has to be opened from this same thread for the check to mean anything.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask), 0);
  struct sigaction ignore {
  }, old_action{};
  // Ignoring is used because it survives exec, while a handler function would be reset to the
  // default by it.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGUSR2, &ignore, &old_action), 0);
  // Opened without O_CLOEXEC on purpose, so the child would inherit it unless the session closes
  // it.
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);

  EventLog log;
  // sleep runs long enough for its /proc entries to be read while it is alive.
  auto info = open_terminal(terminals, run({"/bin/sleep", "30"}), log.sink());
  ::close(stray);
  ::sigaction(SIGUSR2, &old_action, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  // Checked only after the descriptor, signal action and mask are put back, so a failure here
  // doesn't leave them changed for later tests.
  ASSERT_TRUE(info) << info.error().display();

  const fs::path proc = fs::path("/proc") / std::to_string(*info->pid);
  // What the program holds once it has started (its loader opens and closes
  // its libraries first); a descriptor passed down would stay.
  std::vector<std::string> fds;
  std::set<std::string> targets;
  // Clears both collections on every try, so after success they describe one reading and not a
  // mixture of several.
  auto read_fds = [&] {
    fds.clear();
    targets.clear();
    std::error_code ec;
    for (auto it = fs::directory_iterator(proc / "fd", ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      fds.push_back(it->path().filename());
      targets.insert(fs::read_symlink(it->path(), ec));
    }
    // Directory order is not defined, so the names are sorted before the comparison.
    std::sort(fds.begin(), fds.end());
    return fds == std::vector<std::string>{"0", "1", "2"};
  };
  EXPECT_TRUE(eventually(read_fds, 5s)) << fds.size();
  // Input, output and error all link to the same device, so the set holds a single path.
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_TRUE(targets.begin()->starts_with("/dev/pts/")) << *targets.begin();
  const std::string status = test::read_file(proc / "status");
  // The kernel prints these masks in hexadecimal with one bit per signal; all zeros means that no
  // signal is blocked. The next check does the same for ignored ones.
  EXPECT_NE(status.find("SigBlk:\t0000000000000000\n"), std::string::npos) << status;
  EXPECT_NE(status.find("SigIgn:\t0000000000000000\n"), std::string::npos) << status;
}

TEST_F(TerminalSession, OutputIsTextByTheLossyRuleAcrossReads) {
  struct Case {
    const char* what;
    std::string script;
    std::vector<std::string> data;  // the data events in order
  };
  // In the first case byte F0 arrives 0.3 seconds before 9F 98 80; it is held back until the
  // character is complete, so there is one event. In the last case x is sent at once, and the two
  // leftover bytes become one U+FFFD when the output ends.
  const Case cases[] = {
      {"a character split over two reads", R"(printf '\360'; sleep 0.3; printf '\237\230\200')", {"😀"}},
      {"a byte that is no UTF-8", R"(printf 'a\377b')", {"a\uFFFDb"}},
      {"output ending inside a character", R"(printf 'x\360\237')", {"x", "\uFFFD"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> data;
    const auto events = run_to_end(script(c.script));
    for (const auto& event : events) {
      if (event.kind != kData) continue;
      data.push_back(event.data);
      // The count is for the text as sent, not as the child wrote it: a, the byte FF and b are 3
      // bytes from the child, but 5 here, since U+FFFD takes 3.
      EXPECT_EQ(event.bytes, event.data.size());
    }
    EXPECT_EQ(data, c.data);
  }
}

TEST_F(TerminalSession, EventTextIsTheEventsCompactJson) {
  // These cover escapes, control characters, text beyond ASCII and both forms of exit. The string
  // with a NUL is given its length of 7, as it would otherwise end after "nul".
  const TerminalEvent events[] = {
      TerminalEvent::output("plain"),
      TerminalEvent::output("\x1b[?2004h\r\n\t\"q\" \\ \x01\x7f\b\f é😀"),
      TerminalEvent::output(std::string("nul\0end", 7)),
      TerminalEvent::output(""),
      TerminalEvent::exit(3, std::nullopt),
      TerminalEvent::exit(std::nullopt, "Killed"),
  };
  for (const TerminalEvent& event : events) {
    SCOPED_TRACE(event.data);
    // The event text must match the general JSON writer byte for byte, so a change to the escaping
    // of one has to be made in the other.
    EXPECT_EQ(terminal_event_text(event), to_json(event).dump());
  }
}

TEST_F(TerminalSession, UnacknowledgedOutputPausesTheReaderUntilAnAck) {
  EventLog log;
  // yes prints without end, so only the flow limit can stop the output from growing.
  auto info = open_terminal(terminals, run({"/usr/bin/yes"}), log.sink());
  ASSERT_TRUE(info);
  // Reading stops once a mebibyte is unacknowledged, with at most one read
  // over it, and stays stopped.
  auto settled = [&] {
    std::uint64_t before = log.data_bytes();
    while (true) {
      std::this_thread::sleep_for(300ms);
      const std::uint64_t now = log.data_bytes();
      // Two equal counts 300 ms apart are taken to mean that the reader has stopped.
      if (now == before) return now;
      before = now;
    }
  };
  const std::uint64_t paused = settled();
  EXPECT_GE(paused, kFlowPauseBytes);
  // The last read starts below the mark, so it ends less than one 64 KiB read above it.
  EXPECT_LT(paused, kFlowPauseBytes + 65536);

  // An acknowledgement that leaves more than 262,143 outstanding wakes
  // nobody; one that leaves less lets reading go on.
  acknowledge_terminal_output(terminals, info->id, paused - kFlowResumeBytes);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(log.data_bytes(), paused);
  acknowledge_terminal_output(terminals, info->id, 1);
  ASSERT_TRUE(log.wait([&](const auto& events) { return EventLog::bytes_of(events) > paused; }));
  const std::uint64_t second = settled();
  // Reading resumes with kFlowResumeBytes - 1 outstanding and goes on to the pause mark at least,
  // so the new output is no less than the difference of the two marks plus one.
  EXPECT_GE(second, paused + (kFlowPauseBytes - kFlowResumeBytes + 1));

  // Closing the paused terminal ends its reader: nothing more is sent.
  ASSERT_TRUE(close_terminal(terminals, info->id));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(log.data_bytes(), second);
}

TEST_F(TerminalSession, ExitEventComesLastWithTheCodeOrTheSignal) {
  {
    // The exit event is the last one even though the output comes just before the shell ends, so a
    // listener has all of the shell's output when it arrives.
    const auto events = run_to_end(script("echo done; exit 3"));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(EventLog::output_of(events), "done\r\n");
    EXPECT_EQ(events.back().kind, kExit);
    EXPECT_EQ(events.back().code, 3);
    EXPECT_EQ(events.back().signal, std::nullopt);
    EXPECT_EQ(to_json(events.back()).dump(), R"({"type":"exit","code":3,"signal":null})");
  }
  EventLog log;
  auto info = open_terminal(terminals, run({"/bin/sleep", "30"}), log.sink());
  ASSERT_TRUE(info);
  ASSERT_EQ(::kill(static_cast<pid_t>(*info->pid), SIGKILL), 0);
  ASSERT_TRUE(log.wait_for_exit());
  // A child ended by a signal has no exit code, so code is null and the signal's description is
  // given instead.
  EXPECT_EQ(to_json(log.events().back()).dump(), R"({"type":"exit","code":null,"signal":"Killed"})");
}

TEST_F(TerminalSession, ABackgroundProgramHoldingTheTerminalDoesNotDelayTheExit) {
  EventLog log;
  // The background part inherits the ignored hang-up and keeps the terminal open for 0.8 seconds,
  // while the shell itself ends at once with code 0.
  auto info =
      open_terminal(terminals, script("trap '' HUP; (sleep 0.8; echo late) & echo first"), log.sink());
  ASSERT_TRUE(info);
  // Waits for the text and not for the exit, because here data is expected to follow the exit
  // event.
  ASSERT_TRUE(log.wait_for_output("late", 5s)) << log.output() << " events " << log.events().size();
  const auto events = log.events();
  // Both start one past the end, meaning not found. A missing exit event therefore fails the
  // comparison below instead of passing by chance.
  std::size_t exit_at = events.size(), late_at = events.size();
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].kind == kExit) exit_at = i;
    if (events[i].kind == kData && events[i].data.find("late") != std::string::npos) late_at = i;
  }
  EXPECT_LT(exit_at, late_at);
  EXPECT_EQ(events[exit_at].code, 0);
}

std::size_t thread_count() {
  return entries_in("/proc/self/task");
}

// The walk holds a descriptor of its own while counting. It is there in both measurements, so it
// cancels out.
std::size_t fd_count() {
  return entries_in("/proc/self/fd");
}

TEST_F(TerminalSession, AThousandOpensAndClosesLeaveNoThreadsOrDescriptors) {
  // Both baselines are taken before the first open, so anything the thousand rounds leave behind
  // shows as a difference.
  const std::size_t threads = thread_count();
  const std::size_t fds = fd_count();
  EventLog log;
  for (int i = 0; i < 1000; ++i) {
    auto info = open_terminal(terminals, run({"/bin/cat"}), log.sink());
    ASSERT_TRUE(info) << i << ": " << info.error().display();
    ASSERT_TRUE(close_terminal(terminals, info->id));
  }
  // A reader may still be finishing when its close returns, so the counts are polled until they
  // fall back.
  EXPECT_TRUE(eventually([&] { return thread_count() <= threads; })) << thread_count() << " > " << threads;
  EXPECT_TRUE(eventually([&] { return fd_count() <= fds; })) << fd_count() << " > " << fds;
  // Each closed terminal still sends its exit event, and exactly one: a duplicate would take the
  // count past 1000.
  EXPECT_TRUE(log.wait([](const auto& events) {
    return std::count_if(events.begin(), events.end(), [](const auto& e) { return e.kind == kExit; }) == 1000;
  }));
}

TEST_F(TerminalSession, ClosingFreesAShellThatIgnoresTheHangUp) {
  ScopedEnv shell("SHELL", std::string("/bin/bash"));
  EventLog log;
  auto info = open_terminal(terminals, shell_request(), log.sink());
  ASSERT_TRUE(info);
  // The terminal echoes the typed line, which contains ar''med with the quotes. Only the shell's
  // own output spells "armed", so waiting for that word shows the trap is set.
  write_now(terminals, info->id, "trap '' HUP; echo ar''med\n");
  ASSERT_TRUE(log.wait_for_output("armed"));
  const std::size_t before = log.events().size();
  ASSERT_TRUE(close_terminal(terminals, info->id));
  // Its terminal hangs up once the reader lets go: the shell reads the end
  // and leaves.
  ASSERT_TRUE(log.wait_for_exit());
  EXPECT_GE(log.events().size(), before + 1);
  // A process that has ended but was not waited for keeps its /proc entry, so its absence shows
  // that the child was also reaped.
  EXPECT_FALSE(fs::exists(fs::path("/proc") / std::to_string(*info->pid)));
}

TEST_F(TerminalSession, InputTheChildDoesNotReadWaitsWithoutAWorkerAndFailsAtClose) {
  EventLog log;
  // Raw mode without echo makes the input pile up unread and keeps it out of the output. "ready"
  // is printed after stty, so no write comes before the mode is set.
  auto info = open_terminal(terminals, script("stty raw -echo; echo ready; sleep 20"), log.sink());
  ASSERT_TRUE(info);
  ASSERT_TRUE(log.wait_for_output("ready"));
  // Taken once the terminal is running, so its existing threads are part of the baseline.
  const std::size_t threads = thread_count();
  std::mutex mutex;
  std::vector<std::optional<std::string>> outcomes(40);
  std::atomic<int> done{0};
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    // Forty writes of 100 KiB come to 4,096,000 bytes, far more than a terminal buffers for a
    // program that doesn't read.
    write_terminal(terminals, info->id, std::string(100 * 1024, 'x'), false, [&, i](Result<void> r) {
      std::lock_guard lock(mutex);
      outcomes[i] = r ? "ok" : r.error().display();
      // Counted after the outcome is stored, so once the count reaches 40 every slot is filled.
      ++done;
    });
  }
  // Every call returned; what the terminal could not take waits on one
  // thread of the terminal's own.
  EXPECT_LT(done.load(), 40);
  // At most one thread more for all the waiting writes together, not one for each.
  EXPECT_LE(thread_count(), threads + 1);
  ASSERT_TRUE(close_terminal(terminals, info->id));
  ASSERT_TRUE(eventually([&] { return done.load() == 40; }));
  std::lock_guard lock(mutex);
  // The last write was still queued at the close, so it must be reported as failed and not dropped
  // silently.
  EXPECT_EQ(outcomes.back(), "I/O error: Input/output error (os error 5)");
}

TEST_F(TerminalSession, AWriteTakesFourMebibytesAndNoMore) {
  std::optional<std::string> outcome;
  // Terminal 77 doesn't exist, yet the answer is about the size, so the length is checked before
  // the id. The outcome is read without waiting because both refusals are reported before the call
  // returns.
  write_terminal(terminals, 77, std::string(kMaxTerminalWrite + 1, 'x'), false,
                 [&](Result<void> r) { outcome = r ? "ok" : r.error().display(); });
  EXPECT_EQ(outcome, "That paste is too large for the terminal (4 MB limit).");
  write_terminal(terminals, 77, "x", false,
                 [&](Result<void> r) { outcome = r ? "ok" : r.error().display(); });
  EXPECT_EQ(outcome, "Not found: terminal 77");

  EventLog log;
  // cat empties the input as it comes, so a write of the full size can finish. Raw mode matters
  // because line mode would hold back text that has no newline, and limits how long a line may be.
  auto info = open_terminal(terminals, script("stty raw -echo; echo ready; exec cat >/dev/null"), log.sink());
  ASSERT_TRUE(info);
  ASSERT_TRUE(log.wait_for_output("ready"));
  std::atomic<bool> written{false};
  // Exactly the limit is still accepted; the refused write above was one byte longer.
  write_terminal(terminals, info->id, std::string(kMaxTerminalWrite, 'x'), false, [&](Result<void> r) {
    EXPECT_TRUE(r) << r.error().display();
    written = true;
  });
  EXPECT_TRUE(eventually([&] { return written.load(); }));

  struct Case {
    std::string data;
    bool binary;
    std::string bytes;
  };
  // In binary mode each character up to U+00FF becomes one byte, so é is sent as E9, and € lies
  // beyond that range and becomes a question mark. Otherwise the text goes out as UTF-8 unchanged.
  for (const Case& c : {Case{"é€", true, "\xE9?"}, Case{"é€", false, "é€"}, Case{"a\x7F", true, "a\x7F"}}) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(terminal_input_bytes(c.data, c.binary), c.bytes);
  }
}

TEST_F(TerminalSession, StatusFollowsTheForegroundProgramAndTheFolder) {
  ScopedEnv shell("SHELL", std::string("/bin/bash"));
  EventLog log;
  auto info = open_terminal(terminals, shell_request(), log.sink());
  ASSERT_TRUE(info);
  auto status = [&] { return read_terminal_status(terminals, info->id).value(); };
  // Polled because the child may not have reached its folder when open_terminal returns.
  EXPECT_TRUE(eventually([&] { return status().cwd == home.path().native(); }));
  write_now(terminals, info->id, "cd /tmp\n");
  EXPECT_TRUE(eventually([&] { return status().cwd == "/tmp"; }));
  // While the shell waits at its prompt it is itself in the foreground, and that is reported as no
  // program.
  EXPECT_EQ(status().foreground, std::nullopt);
  write_now(terminals, info->id, "sleep 100\n");
  EXPECT_TRUE(eventually([&] { return status().foreground == "sleep"; }));
  // The byte 3 is Ctrl-C: the terminal turns it into an interrupt for the foreground program,
  // which ends sleep and leaves the shell running.
  write_now(terminals, info->id, "\x03");
  EXPECT_TRUE(eventually([&] { return status().foreground == std::nullopt; }));
  write_now(terminals, info->id, "exit\n");
  ASSERT_TRUE(log.wait_for_exit());
  // A terminal whose child has ended stays in the registry until it is closed, so its status can
  // still be read.
  const TerminalStatus ended = status();
  EXPECT_FALSE(ended.running);
  EXPECT_EQ(ended.foreground, std::nullopt);
  EXPECT_EQ(read_terminal_status(terminals, 99).error().display(), "Not found: terminal 99");
}

TEST_F(TerminalSession, ResizeClampsToTwoToAThousandCells) {
  EventLog log;
  auto info = open_terminal(terminals, shell_request(), log.sink());
  ASSERT_TRUE(info);
  ASSERT_TRUE(resize_terminal(terminals, info->id, 1, 5000));
  write_now(terminals, info->id, "stty size\n");
  // The echoed command doesn't contain these numbers, so a match must come from stty. It prints
  // rows first: 5000 was cut to 1000 and 1 raised to 2.
  EXPECT_TRUE(log.wait_for_output("1000 2\r\n"));
  EXPECT_EQ(resize_terminal(terminals, 99, 80, 24).error().display(), "Not found: terminal 99");
}

}  // namespace
}  // namespace quib
