// The Terminal commands through the dispatcher on a real core session, and
// through the test tool quib-cmd as a page would use them.
#include "commands/terminal.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "host/child_env.hpp"
#include "scoped_env.hpp"
#include "session_harness.hpp"
#include "temp_dir.hpp"

namespace quibos {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quib::test::ScopedEnv;
using quib::test::TempDir;
using quib::test::write_file;

// `rest` is spliced in as raw JSON members between `rows` and `onEvent`, so it must hold at least
// one member and neither begin nor end with a comma. The default gives
// {"cols":80,"rows":24,"cwd":null,"appId":null,"file":null,"onEvent":{"__channel__":1}}.
std::string spawn_args(const std::string& rest = R"("cwd":null,"appId":null,"file":null)") {
  return R"({"cols":80,"rows":24,)" + rest + R"(,"onEvent":{"__channel__":1}})";
}

// dump() adds the quotes and escapes, so a path can go into the raw JSON of a call as it is.
std::string quoted(const std::string& text) {
  return nlohmann::json(text).dump();
}

// The output text of a call's events so far.
std::string output_of(const std::vector<std::string>& events) {
  std::string all;
  for (const auto& event : events) {
    const auto parsed = nlohmann::json::parse(event);
    // Other events, such as the exit, carry no output and are passed over. `parsed` is const, so
    // the key looked up must exist: each event needs a type.
    if (parsed["type"] == "data") all += parsed["data"].get<std::string>();
  }
  return all;
}

// Runs `check` every 20 ms until it holds, and once more after the limit, so a condition that came
// true during the last sleep still counts. `check` may run many times and must bear being
// repeated.
bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (check()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return check();
}

// The order of the members matters: the folders come before the variables that point into them,
// and the harness comes last, so it is destroyed first, while the session root, the variables and
// the folders still exist.
class TerminalCommands : public ::testing::Test {
 protected:
  TempDir home{"quib-term-home"};
  TempDir apps{"quib-term-apps"};
  ScopedEnv home_env{"HOME", home.path().native()};
  // A shell that gets no history file; the history test puts bash in its place.
  ScopedEnv shell_env{"SHELL", std::string("/bin/sh")};
  ScopedEnv data_home{"XDG_DATA_HOME", (apps / "data").native()};
  // Nothing creates this folder, so the applications installed on the host stay out of the lookup.
  ScopedEnv data_dirs{"XDG_DATA_DIRS", (apps / "none").native()};
  quib::test::SessionRoot session;
  std::unique_ptr<quib::test::CommandHarness> harness;

  void SetUp() override {
    // Both entries are written before the session starts. This one runs cat, which prints its file
    // and ends by itself, so a test sees output and then an exit; the other names a program that
    // isn't there.
    write_file(apps / "data/applications/quib-viewer.desktop",
               "[Desktop Entry]\nType=Application\nName=Viewer\nExec=cat %f\n");
    write_file(apps / "data/applications/quib-missing.desktop",
               "[Desktop Entry]\nType=Application\nName=Missing\nExec=no-such-tool-anywhere %f\n");
    harness = quib::test::session_harness(session);
    ASSERT_TRUE(harness);
  }
};

// Runs every refusal first and checks that none left a terminal behind, then opens one application
// and one shell, closes by id and reads the action log.
TEST_F(TerminalCommands, SpawnAnswersItsRecordOrTheSentenceAndStartsNothingOnFailure) {
  // The replies are compared with this path as text, so links in the temporary folder's path are
  // resolved first.
  const fs::path place = fs::canonical(home.path());
  write_file(place / "f.txt", "file text\n");
  struct Case {
    std::string args;
    std::string error;
  };
  // A folder that is a file, a relative folder, an unknown application, an application without its
  // program, a relative file, and a width past the largest u16 (70000 > 65535). The last one
  // leaves out cwd, appId and file, and the answer is still about cols.
  const Case cases[] = {
      {spawn_args(R"("cwd":)" + quoted((place / "f.txt").native()) + R"(,"appId":null,"file":null)"),
       "“f.txt” isn't a folder."},
      {spawn_args(R"("cwd":"rel","appId":null,"file":null)"), "paths must be absolute"},
      {spawn_args(R"("cwd":null,"appId":"nope.desktop","file":null)"), "Not found: application nope.desktop"},
      {spawn_args(R"("cwd":null,"appId":"quib-missing.desktop","file":null)"),
       R"(Not found: program "no-such-tool-anywhere" is not installed)"},
      {spawn_args(R"("cwd":null,"appId":"quib-viewer.desktop","file":"f.txt")"), "paths must be absolute"},
      {R"({"cols":70000,"rows":24,"onEvent":{"__channel__":1}})",
       "invalid args `cols` for command `terminal_spawn`: invalid value: integer `70000`, expected u16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(harness->call("terminal_spawn", c.args).reply, Reply::error(c.error));
  }
  // The count is taken after all six refusals, so a terminal started by any of them and still open
  // would show here.
  EXPECT_EQ(harness->call("busy_status").reply, Reply::value(R"({"terminals":0,"fileJobs":0})"));

  // A terminal application opens its file; a shell opens in the folder.
  auto viewer =
      harness->start("terminal_spawn", Payload::json(spawn_args(R"("cwd":)" + quoted(place.native()) +
                                                                R"(,"appId":"quib-viewer.desktop","file":)" +
                                                                quoted((place / "f.txt").native()))));
  // Only the reply is waited for. The call object is kept, because events go on arriving in it
  // after the reply.
  const auto opened = viewer.wait();
  ASSERT_TRUE(opened.reply.ok) << opened.reply.text;
  const auto info = nlohmann::json::parse(opened.reply.text);
  EXPECT_EQ(info["title"], "Viewer");
  EXPECT_EQ(info["cwd"], place.native());
  // The text may come in several data events, so the joined output is searched, again and again
  // until it is there.
  EXPECT_TRUE(eventually([&] { return output_of(viewer.events()).find("file text") != std::string::npos; }));
  // The exit has to be the last event: anything sent after it would make back() differ.
  EXPECT_TRUE(
      eventually([&] { return viewer.events().back() == R"({"type":"exit","code":0,"signal":null})"; }));

  const auto shell = harness->call("terminal_spawn", spawn_args());
  ASSERT_TRUE(shell.reply.ok) << shell.reply.text;
  EXPECT_EQ(nlohmann::json::parse(shell.reply.text)["historyFile"], nullptr);  // not bash or zsh
  // The first close takes terminal 1 away, so the same id is unknown the second time.
  EXPECT_EQ(harness->call("terminal_close", R"({"id":1})").reply, Reply::value("null"));
  EXPECT_EQ(harness->call("terminal_close", R"({"id":1})").reply, Reply::error("Not found: terminal 1"));
  const auto actions = quib::test::logged_actions(session.root);
  // Guards the indexing below. The log reads newest first: the shell was opened after the viewer,
  // and its terminal.open stands ahead of the viewer's app.launch.
  ASSERT_GE(actions.size(), 2u);
  EXPECT_EQ(actions[0], "terminal.open");
  EXPECT_EQ(actions[1], "app.launch");
}

TEST_F(TerminalCommands, HistoryFollowsTheSettingAndCloseAllCounts) {
  // Replaces the fixture's /bin/sh, for which historyFile would be null whatever the setting says.
  ScopedEnv bash("SHELL", std::string("/bin/bash"));
  const auto on = harness->call("terminal_spawn", spawn_args());
  ASSERT_TRUE(on.reply.ok) << on.reply.text;
  EXPECT_EQ(nlohmann::json::parse(on.reply.text)["historyFile"],
            (quib::Layout(session.root).terminal_history() / "bash_history").native());
  // The setting changes while the first shell is still open; the next spawn must follow it without
  // a new session.
  ASSERT_TRUE(harness->call("settings_set", R"({"key":"terminal.historyOnDrive","value":false})").reply.ok);
  const auto off = harness->call("terminal_spawn", spawn_args());
  ASSERT_TRUE(off.reply.ok) << off.reply.text;
  EXPECT_EQ(nlohmann::json::parse(off.reply.text)["historyFile"], nullptr);
  // A third shell beside the two above, which makes the count below 3.
  ASSERT_TRUE(harness->call("terminal_spawn", spawn_args()).reply.ok);

  EXPECT_EQ(harness->call("terminal_close_all").reply, Reply::value("3"));
  // The first call left nothing open, so a repeat succeeds and counts none.
  EXPECT_EQ(harness->call("terminal_close_all").reply, Reply::value("0"));
  EXPECT_EQ(harness->call("terminal_history_clear").reply, Reply::value("null"));
  EXPECT_EQ(harness->call("terminal_history", R"({"limit":10})").reply, Reply::value("[]"));
  EXPECT_EQ(harness->call("terminal_write", R"({"id":9,"data":"x","binary":false})").reply,
            Reply::error("Not found: terminal 9"));
  // 4 MB is 4 * 1024 * 1024 = 4194304 bytes, so this is one byte too many. Terminal 9 doesn't
  // exist either, yet the answer is about the size: the size is checked before the terminal is
  // looked up.
  const std::string paste = R"({"id":9,"data":")" + std::string(4194305, 'x') + R"(","binary":false})";
  EXPECT_EQ(harness->call("terminal_write", paste).reply,
            Reply::error("That paste is too large for the terminal (4 MB limit)."));
  EXPECT_EQ(harness->call("terminal_resize", R"({"id":9,"cols":80,"rows":24})").reply,
            Reply::error("Not found: terminal 9"));
}

// Fills a terminal whose program reads nothing, and checks that the waiting writes neither block
// other commands nor get lost: each one is answered once, with an error, when the terminal closes.
TEST_F(TerminalCommands, InputAChildDoesNotReadHoldsNoWorkerAndFailsAtClose) {
  const auto spawned = harness->call("terminal_spawn", spawn_args());
  ASSERT_TRUE(spawned.reply.ok) << spawned.reply.text;
  // Raw mode passes the bytes on without line editing or echo, and sleep never reads them, so the
  // terminal's input fills up and further writes have to wait. The 20 seconds outlast both pauses
  // below.
  ASSERT_EQ(
      harness->call("terminal_write", R"({"id":1,"data":"stty raw -echo; sleep 20\n","binary":false})").reply,
      Reply::value("null"));
  std::this_thread::sleep_for(300ms);  // the shell reads its line and starts sleep
  // Forty of these make 40 * 102400 = 4096000 bytes, far more than a terminal's input buffer
  // holds, while each one stays well below the limit for a single paste.
  const std::string chunk = R"({"id":1,"data":")" + std::string(100 * 1024, 'x') + R"(","binary":false})";
  std::vector<quib::test::PendingCall> writes;
  // start() doesn't wait for the reply, so all forty are under way together.
  for (int i = 0; i < 40; ++i) writes.push_back(harness->start("terminal_write", Payload::json(chunk)));
  // If every waiting write held a worker, this unrelated command would find none free and get no
  // answer.
  EXPECT_TRUE(harness->call("settings_get_all").reply.ok);
  // Every write reaches the terminal meanwhile: each task reads its 100 KiB
  // argument first, which takes a while on a sanitized build of a busy machine.
  std::this_thread::sleep_for(3s);
  for (const auto& write : writes) EXPECT_FALSE(write.replied());
  // Closing is what ends the waiting: the writes then fail with EIO, which is error 5.
  EXPECT_EQ(harness->call("terminal_close", R"({"id":1})").reply, Reply::value("null"));
  for (const auto& write : writes) {
    EXPECT_EQ(write.wait().reply, Reply::error("I/O error: Input/output error (os error 5)"));
    // A write failed by the close must not be answered a second time.
    EXPECT_EQ(write.reply_count(), 1);
  }
}

// quib-cmd with its standard streams on pipes: lines go in as they are
// written, its lines come back one by one.
class QuibCmd {
 public:
  // The tool sees exactly `env`, since the inherited environment is cleared first. A failed start
  // throws, because a constructor has no result to give.
  explicit QuibCmd(const quib::EnvMap& env) {
    quib::Command command(std::string(QUIB_BUILD_DIR) + "/quib-cmd");
    command.env_clear().envs(env).set_stdin(quib::Stdio::piped()).set_stdout(quib::Stdio::piped());
    auto child = command.spawn();
    if (!child) throw std::runtime_error(child.error().display());
    child_.emplace(std::move(*child));
    in_ = child_->take_stdin();
    out_ = child_->take_stdout();
  }
  // Input is closed before the wait: a tool still reading its input would otherwise never end, and
  // the wait would hang.
  ~QuibCmd() {
    in_.reset();
    if (child_) (void)child_->wait();
  }

  // Sends one line and gives its reply line; the events before it are kept.
  std::string call(const std::string& name, const std::string& json) {
    const std::string line = name + " " + json + "\n";
    EXPECT_EQ(quib::write_all(in_.get(), line), 0);
    // The first line that isn't an event is taken for the reply, so calls must go one at a time.
    // Each line gets its own 20 seconds.
    while (auto next = read_line()) {
      if (next->starts_with("{\"event\":")) {
        events_.push_back(*next);
        continue;
      }
      return *next;
    }
    // Reached at the end of the output or after the time limit. The text isn't JSON, so a caller
    // that parses it fails at once.
    return "no reply";
  }

  // Reads event lines until one holds `text`.
  bool event_with(const std::string& text) {
    // call() may have read the wanted event already while it waited for its reply, so the kept
    // ones are searched first. `text` is compared with the raw JSON line and must lie within one
    // event.
    for (const auto& event : events_)
      if (event.find(text) != std::string::npos) return true;
    while (auto next = read_line()) {
      events_.push_back(*next);
      if (next->find(text) != std::string::npos) return true;
    }
    return false;
  }

  // Joins only the events read so far and waits for nothing, so call event_with first for the
  // output that is needed.
  std::string output() const {
    std::string all;
    for (const auto& event : events_) {
      const auto parsed = nlohmann::json::parse(event);
      if (parsed["event"]["type"] == "data") all += parsed["event"]["data"].get<std::string>();
    }
    return all;
  }

 private:
  std::optional<std::string> read_line(std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
      // A read can bring several lines or part of one. With "a\nb" in the buffer this gives "a"
      // and keeps "b" until its newline comes.
      if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      // Worked out anew on each turn, so output that trickles in without a newline can't stretch
      // the limit.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd ready{out_.get(), POLLIN, 0};
      // A timeout or an interrupted poll goes back to the top, where the time left decides.
      if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(out_.get(), chunk, sizeof chunk);
      // End of output or a read error; a last line without its newline is not given out.
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  std::optional<quib::Child> child_;
  quib::UniqueFd in_, out_;
  std::string buffer_;
  std::vector<std::string> events_;
};

// Follows one bash from spawn to exit in a single run of the tool; the steps share terminal 1, so
// each relies on the state the one before left.
TEST(TerminalQuibCmd, AShellOpensRunsStopsAndEndsAsThePageSeesIt) {
  TempDir root{"quib-term-root"};
  TempDir home{"quib-term-home"};
  TempDir run{"quib-term-run"};
  // Starts from the test's own environment, so that PATH and the like are there, then points each
  // folder the tool uses at a temporary one.
  quib::EnvMap env = quib::process_environment();
  env["QUIBOS_HOME"] = root.path().native();
  env["HOME"] = home.path().native();
  env["XDG_RUNTIME_DIR"] = run.path().native();
  env["SHELL"] = "/bin/bash";
  // Set only so that the check below can show it doesn't reach the shell.
  env["TMUX"] = "/tmp/tmux-0/default,1,0";
  QuibCmd tool(env);

  // The record in its key order.
  const auto spawned = nlohmann::ordered_json::parse(tool.call("terminal_spawn", spawn_args()))["ok"];
  // ordered_json keeps the members as they arrived; plain json would sort them by name and hide a
  // change of order.
  std::vector<std::string> keys;
  for (const auto& [key, value] : spawned.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "pid", "title", "shell", "cwd", "startedAt", "historyFile"}));
  EXPECT_EQ(spawned["id"], 1);
  EXPECT_EQ(spawned["title"], "bash");
  EXPECT_EQ(spawned["shell"], "/bin/bash");
  const fs::path canonical_root = fs::canonical(root.path());
  EXPECT_EQ(spawned["historyFile"], (canonical_root / "data/terminal/bash_history").native());

  // The child's environment.
  EXPECT_EQ(tool.call("terminal_write", R"({"id":1,"data":"env; echo env-e''nd\n","binary":false})"),
            R"({"ok":null})");
  ASSERT_TRUE(tool.event_with("env-end"));
  const std::string env_output = tool.output();
  EXPECT_EQ(env_output.find("TMUX="), std::string::npos);
  // The terminal ends each line with \r\n, so the \n before and the \r after make this match one
  // whole line, with nothing more in the value.
  EXPECT_NE(env_output.find("\nTERM=xterm-256color\r"), std::string::npos);
  EXPECT_NE(env_output.find("\nCOLORTERM=truecolor\r"), std::string::npos);
  EXPECT_NE(env_output.find("\nTERM_PROGRAM=QuibOS\r"), std::string::npos);

  // A typed command heads the history.
  EXPECT_EQ(tool.call("terminal_write", R"({"id":1,"data":"echo quib-typed\n","binary":false})"),
            R"({"ok":null})");
  // The write is answered before bash has necessarily run and saved the line, so the history is
  // asked for until it shows.
  EXPECT_TRUE(eventually([&] {
    return tool.call("terminal_history", R"({"limit":3})").starts_with(R"({"ok":["echo quib-typed")");
  }));

  // Ctrl+C stops a program in the foreground.
  EXPECT_EQ(tool.call("terminal_write", R"({"id":1,"data":"sleep 30\n","binary":false})"), R"({"ok":null})");
  // Ctrl+C sent before sleep is in the foreground would reach bash at its prompt and stop nothing.
  EXPECT_TRUE(eventually([&] {
    return tool.call("terminal_status", R"({"id":1})").find(R"("foreground":"sleep")") != std::string::npos;
  }));
  EXPECT_EQ(tool.call("terminal_write", R"({"id":1,"data":"\u0003","binary":false})"), R"({"ok":null})");
  EXPECT_TRUE(eventually([&] {
    return tool.call("terminal_status", R"({"id":1})").find(R"("foreground":null)") != std::string::npos;
  }));

  EXPECT_EQ(tool.call("terminal_write", R"({"id":1,"data":"exit 3\n","binary":false})"), R"({"ok":null})");
  // The shell's own exit status, 3, must come through, with no signal.
  EXPECT_TRUE(tool.event_with(R"({"event":{"type":"exit","code":3,"signal":null}})"));
}

}  // namespace
}  // namespace quibos
