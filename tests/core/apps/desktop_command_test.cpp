// Starting an application from its desktop entry: the words a real program
// receives, the terminal emulators, the working folder and the child's
// environment, checked against the host's own tools where it has them.
#include "apps/launch.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app_fixture.hpp"
#include "apps/desktop_entries.hpp"
#include "host/child_env.hpp"
#include "process.hpp"
#include "scoped_env.hpp"

namespace quib {
namespace {

namespace fs = std::filesystem;

// Fixed fields make the expected words predictable: %i gives "--icon" and "rec-icon", %c gives
// "Rec App" and %k gives the desktop file's path.
AppInfo app_of(std::string exec, const fs::path& desktop_file = "/apps/rec.desktop") {
  AppInfo app;
  app.id = "rec.desktop";
  app.name = "Rec App";
  app.exec = std::move(exec);
  app.icon = "rec-icon";
  app.desktop_file = desktop_file;
  return app;
}

// Starts the application and waits for it; the record it left.
std::optional<test::Record> run(test::AppFixture& fixture, const AppInfo& app,
                                const std::vector<std::string>& args, const std::string& recorder = "rec") {
  // The recorder's earlier record is dropped first, or a program that failed to start could pass
  // with the words of the run before it.
  fixture.forget(recorder);
  auto child = desktop_command_line(app, args);
  // The streamed text is evaluated only when the check fails, so error() is not read on a success.
  // The check does not end the function, hence the separate return before child is dereferenced.
  EXPECT_TRUE(child) << child.error().display();
  if (!child) return std::nullopt;
  EXPECT_TRUE(child->wait());
  // The child has already been waited for, so its record must exist by now and no further waiting
  // time is granted.
  return fixture.record(recorder, std::chrono::milliseconds(0));
}

// Runs a real recorder program for each Exec line and compares the arguments it received, so
// quoting, field codes and the actual process start are tested together.
TEST(DesktopCommand, TheProgramReceivesTheWordsOfItsExecLine) {
  test::AppFixture fixture;
  fixture.recorder("rec");
  // PATH holds just the fixture's folder, so a bare "rec" resolves to the recorder and not to a
  // program of the host.
  test::ScopedEnv path("PATH", fixture.bin().string());
  const std::string one = "/files/one file.txt";
  const std::string two = "/files/two";
  struct Case {
    std::string exec;
    std::vector<std::string> args;
    std::vector<std::string> words;  // after the program
  };
  // A code for one file cannot take two: "rec --file=%f" with two files leaves "--file=" and
  // appends both paths as words of their own. A line without a file code also gets the files
  // appended. The @@u and @@ marks stay around a file but vanish when there is none. The last case
  // names the program by its full path.
  const Case cases[] = {
      {R"(rec -c "echo \"hi\" && sleep 1")", {}, {"-c", R"(echo "hi" && sleep 1)"}},
      {"rec %U", {}, {}},
      {"rec %U", {one, two}, {one, two}},
      {"rec", {one, two}, {one, two}},
      {"rec --file=%f", {one}, {"--file=" + one}},
      {"rec --file=%f", {one, two}, {"--file=", one, two}},
      {"rec %i", {}, {"--icon", "rec-icon"}},
      {"rec %c %k", {}, {"Rec App", "/apps/rec.desktop"}},
      {R"(rec ab"c d"e)", {}, {"abc de"}},
      {R"(rec "a\qb")", {}, {R"(a\qb)"}},
      {R"(rec "" x)", {}, {"", "x"}},
      {"rec run --file-forwarding the.app.Id @@u %U @@",
       {one},
       {"run", "--file-forwarding", "the.app.Id", "@@u", one, "@@"}},
      {"rec run --file-forwarding the.app.Id @@u %U @@", {}, {"run", "--file-forwarding", "the.app.Id"}},
      {fixture.bin().string() + "/rec %F", {one}, {one}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exec + " with " + std::to_string(c.args.size()) + " arguments");
    const auto record = run(fixture, app_of(c.exec), c.args);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->args, c.words);
  }

  // The two lines that give no command start nothing.
  struct Refused {
    std::string exec;
    std::vector<std::string> args;
    std::string text;
  };
  // Both lines fail while the command is being built, so the error comes back from
  // desktop_command_line itself: the first has no closing quote, the second has no word left once
  // %U expands to no files.
  const Refused refused[] = {
      {R"(rec "unclosed)", {one}, "unterminated quote in Exec line of Rec App"},
      {"%U", {}, "empty Exec line for Rec App"},
  };
  for (const auto& [exec, args, text] : refused) {
    SCOPED_TRACE(exec);
    fixture.forget("rec");
    auto child = desktop_command_line(app_of(exec), args);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().kind(), CoreError::Kind::Plain);
    EXPECT_EQ(child.error().display(), text);
  }
  EXPECT_FALSE(fixture.record("rec", std::chrono::milliseconds(0)));
}

// The host's own reader of desktop entries takes the same lines the same way:
// desktop-file-validate refuses only the unclosed quote, and gio launch
// passes the same words for quoting, %i, %c and %f.
TEST(DesktopCommand, AgreesWithTheHostsDesktopEntryTools) {
  // Both tools are looked up before PATH is changed below and are later run by the full paths
  // found here.
  const auto validate = find_executable("desktop-file-validate");
  const auto gio = find_executable("gio");
  // A host without these tools skips the comparison instead of failing it.
  if (!validate || !gio) GTEST_SKIP() << "desktop-file-validate or gio is not installed";
  test::AppFixture fixture;
  fixture.recorder("rec");
  const std::string lines[] = {
      R"(rec -c "echo \\"hi\\" && sleep 1")",
      R"(rec %i %c "a \\"b\\" \\$c \\\\ d" ab"c d"e --file=%f)",
      "rec %U",
      "rec --file=%f",
      R"(rec "" x)",
      "rec run --file-forwarding the.app.Id @@u %U @@",
  };
  const std::string file = (fixture.root() / "notes.txt").string();
  // The fixture's folder comes first so that "rec" is the recorder, while the host's folders stay
  // reachable behind it.
  test::ScopedEnv path("PATH", fixture.bin().string() + ":/usr/bin:/bin");
  ScanContext context;
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    const fs::path entry = fixture.entry("rec.desktop", "Name=Rec App\nIcon=rec-icon\nExec=" + line + "\n");
    EXPECT_EQ(test::run_process({validate->string(), entry.string()}).status, 0);

    const auto app = read_desktop_entry(test::read_file(entry), context);
    ASSERT_TRUE(app);
    AppInfo ours = *app;
    // read_desktop_entry is given just the text, so the entry's path has to be filled in here.
    ours.desktop_file = entry;
    const auto record = run(fixture, ours, {file});
    ASSERT_TRUE(record);
    if (line.find("@@") != std::string::npos) continue;  // gio does not read the forwarding marks

    // Our own run used the same recorder, so its record must go before gio starts the program, or
    // the comparison could be made with ourselves.
    fixture.forget("rec");
    EXPECT_EQ(test::run_process({gio->string(), "launch", entry.string(), file}).status, 0);
    // The test holds no child to wait for here, so it does not pass the zero waiting time that
    // run() uses.
    const auto theirs = fixture.record("rec");
    ASSERT_TRUE(theirs);
    EXPECT_EQ(record->args, theirs->args);
  }
  const fs::path unclosed = fixture.entry("bad.desktop", "Name=Bad\nExec=rec \"unclosed\n");
  EXPECT_NE(test::run_process({validate->string(), unclosed.string()}).status, 0);
}

// The recorder also notes its folder, streams, environment and process group, which shows how the
// child was started and not just with which words.
TEST(DesktopCommand, StartsDetachedInTheEntrysFolderWithTheHostsEnvironment) {
  test::AppFixture fixture;
  fixture.recorder("rec");
  test::ScopedEnv path("PATH", fixture.bin().string());
  test::ScopedEnv home("HOME", fixture.home().string());
  // Set in the parent on purpose: the child reporting "unset" below proves that the variable is
  // removed for it and was not simply absent.
  test::ScopedEnv quibos_home("QUIBOS_HOME", fixture.root().string());
  const fs::path folder = fixture.root() / "work";
  fs::create_directories(folder);
  struct Case {
    std::optional<std::string> working_dir;
    fs::path cwd;
  };
  // An existing folder is used as it is; a folder that is gone and an entry without one both fall
  // back to HOME, so a stale path does not stop the start.
  const Case cases[] = {
      {folder.string(), folder},
      {(fixture.root() / "gone").string(), fixture.home()},
      {std::nullopt, fixture.home()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.working_dir.value_or("no Path"));
    AppInfo app = app_of("rec");
    app.working_dir = c.working_dir;
    const auto record = run(fixture, app, {});
    ASSERT_TRUE(record);
    EXPECT_EQ(record->cwd, c.cwd.string());
    EXPECT_EQ(record->streams, "null null null");
    EXPECT_EQ(record->quibos_home, "unset");
    EXPECT_EQ(record->pgid, record->pid);  // a process group of its own
  }
}

// The recorders here play the terminal emulators, so each record shows the words the emulator was
// given, with the app's own command among them. The program "tool" itself is not installed in
// these folders.
TEST(DesktopCommand, ATerminalAppRunsInsideTheFirstTerminalEmulatorFound) {
  test::AppFixture fixture;
  AppInfo app = app_of("tool --flag %f");
  app.terminal = true;
  struct Case {
    std::vector<std::string> installed;
    std::string runs;
    std::vector<std::string> words;
  };
  // The cases fix both preference and calling form: wezterm goes before xterm, xfce4-terminal
  // before kitty and xterm, x-terminal-emulator before foot. The command follows "-e", "start --"
  // or "-x" depending on the emulator, and foot takes it with no flag.
  const Case cases[] = {
      {{"xterm"}, "xterm", {"-e", "tool", "--flag", "/f"}},
      {{"xterm", "wezterm"}, "wezterm", {"start", "--", "tool", "--flag", "/f"}},
      {{"xterm", "kitty", "xfce4-terminal"}, "xfce4-terminal", {"-x", "tool", "--flag", "/f"}},
      {{"foot", "x-terminal-emulator"}, "x-terminal-emulator", {"-e", "tool", "--flag", "/f"}},
      {{"foot"}, "foot", {"tool", "--flag", "/f"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.runs);
    // Each case gets its own folder because the fixture's bin gathers the recorders of earlier
    // cases; with that on PATH, an emulator not listed for this case could be found.
    const fs::path bin = fixture.root() / ("bin-" + c.runs);
    fs::create_directories(bin);
    for (const std::string& name : c.installed) {
      fixture.recorder(name);
      fs::copy_file(fixture.bin() / name, bin / name, fs::copy_options::overwrite_existing);
    }
    // Scoped to one round of the loop, so the next case starts from the restored PATH.
    test::ScopedEnv path("PATH", bin.string());
    const auto record = run(fixture, app, {"/f"}, c.runs);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->args, c.words);
  }

  // Neither an emulator nor the program: refused before anything starts.
  test::ScopedEnv path("PATH", (fixture.root() / "nothing").string());
  auto none = desktop_command_line(app, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(
      none.error().display(),
      "Not available on this system: this app needs a terminal, and no terminal emulator was found on this "
      "computer");
  // This entry does not ask for a terminal, so the lookup that fails is the one for the program,
  // and the error names it.
  auto missing = desktop_command_line(app_of("no-such-tool %U"), {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Not found: program \"no-such-tool\" is not installed");
}

}  // namespace
}  // namespace quib
