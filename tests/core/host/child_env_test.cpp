/*
 * Checks which environment, search path, working folder, streams, descriptors and signal state a
 * started program gets, largely by running small system tools and reading what they print. The
 * fixture lets a test replace the process environment and the working folder, which
 * host_environment, find_executable and host_command then turn into what the child or the lookup
 * sees. Most tests that start a child go through run, which pipes its output, reads to the end and
 * then waits. Tests that need the child while it is still alive call spawn themselves and must
 * take, close and wait in the right order.
 */
#include "host/child_env.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace quib {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// Saves the process environment and working folder and puts them back after
// each test, so that tests may replace both freely.
class ChildEnv : public ::testing::Test {
 protected:
  // Both are process-wide, so a change left behind by one test would reach the next one in the
  // same program.
  void SetUp() override {
    saved_env_ = process_environment();
    saved_cwd_ = fs::current_path();
  }
  // The saved folder is an absolute path, so going back works from wherever the test body left the
  // process, even from a temp folder that has since been removed.
  void TearDown() override {
    replace_environment(saved_env_);
    fs::current_path(saved_cwd_);
  }

  // Clearing first makes the result exactly env: a name that is missing from the map is gone
  // afterwards, not left at its old value. setenv copies both strings, so a temporary map is fine
  // as the argument.
  static void replace_environment(const EnvMap& env) {
    ::clearenv();
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  EnvMap saved_env_;
  fs::path saved_cwd_;
};

// Reads until end of file, which a pipe reports once the last write end is closed. A caller that
// still holds a write end must close it first, or this blocks forever.
std::string read_all(UniqueFd& pipe) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(pipe.get(), buffer, sizeof buffer)) != 0) {
    // An interrupted read is tried again. On another error the text read so far is returned
    // without a failure of its own, so the caller's comparison has to notice the gap.
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // n is positive here, so the cast is lossless. Appending by length keeps NUL bytes, which the
    // output of `env -0` consists of between its entries.
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

struct Output {
  std::string out;
  ExitStatus status;
};

// Starts the command with its output on a pipe and runs it to the end.
Output run(Command command) {
  // Replaces whatever standard output the caller chose; the other streams stay as set on the
  // command.
  command.set_stdout(Stdio::piped());
  auto child = command.spawn();
  EXPECT_TRUE(child.has_value()) << child.error().display();
  // ASSERT macros work only in functions that return void, so a failed start is recorded by the
  // EXPECT above and an empty Output goes back to the test.
  if (!child) return {};
  UniqueFd out = child->take_stdout();
  Output result;
  // The output is drained before the wait. A child that fills the pipe blocks in its write and
  // would never exit if the wait came first.
  result.out = read_all(out);
  auto status = child->wait();
  EXPECT_TRUE(status.has_value());
  if (status) result.status = *status;
  return result;
}

// The entries printed by `env -0`, in their order.
std::vector<std::pair<std::string, std::string>> parse_env0(const std::string& text) {
  // A vector instead of a map, so that a wrong order or a name that appears twice is still visible
  // to the comparison.
  std::vector<std::pair<std::string, std::string>> entries;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\0', start);
    // Text that does not end in a NUL still yields its last entry; start then lands past the end
    // and the loop stops.
    if (end == std::string::npos) end = text.size();
    std::string entry = text.substr(start, end - start);
    std::size_t eq = entry.find('=');
    // Splits at the first "=", so a value may hold more of them: "A=b=c" gives "A" and "b=c".
    // Without "=", eq is npos, substr(0, npos) takes the whole entry as the name, and the value is
    // empty.
    entries.emplace_back(entry.substr(0, eq), eq == std::string::npos ? "" : entry.substr(eq + 1));
    start = end + 1;
  }
  return entries;
}

// The permissions are set after writing and replace the mode entirely, so the umask has no say in
// the result. Several callers pass a path whose parent folder does not exist yet and rely on
// write_file to create it.
void make_program(const fs::path& path, const std::string& script, fs::perms perms = fs::perms(0755)) {
  write_file(path, script);
  fs::permissions(path, perms);
}

// Passes the map straight to host_environment, so neither the process environment nor a child
// takes part. The cases also fix the order of the steps: saved values are restored first, and the
// result is then cleaned of application folder entries.
TEST_F(ChildEnv, HostEnvironmentFromProcessEnvironment) {
  // Every application folder entry below is built from this prefix. The sibling case appends "c",
  // giving "/tmp/.mount_abc/bin", which a plain prefix comparison would wrongly drop.
  const std::string d = "/tmp/.mount_ab";
  struct Case {
    const char* name;
    EnvMap process;
    EnvMap host;
  };
  // Values are split at ":" and the pieces inside APPDIR are dropped. With d as APPDIR, ":" + d +
  // "/usr/bin::/usr/bin:" has the pieces "", d/usr/bin, "", /usr/bin and ""; without the second
  // they join to "::/usr/bin:". If what is left joins to nothing, as for d + "/usr/lib:", the
  // variable goes away. APPDIR counts when it is valid UTF-8 and has at least two bytes without
  // its trailing slashes: "/x/" does, "/" and "a" do not. GDK_BACKEND is dropped whenever it
  // counts, unless a saved value brings it back.
  const Case cases[] = {
      {"no saved values and no application folder: only launcher and saved-value variables go",
       {{"PATH", "/usr/bin:/bin"},
        {"HOME", "/home/u"},
        {"GDK_BACKEND", "x11"},
        {"APPIMAGE", "/media/u/STICK/QuibOS.AppImage"},
        {"ARGV0", "QuibOS.AppImage"},
        {"OWD", "/home/u"},
        {"QUIBOS_HOME", "/media/u/STICK/QuibOS"},
        {"QUIBOS_LAUNCHER", "1"},
        {"QUIBOS_ALLOW_ROOT", "1"},
        {"QUIBOS_HOST_", "x"},
        {"QUIBOS_HOST_SOMETHING", "y"},
        {"QUIBOS_HOSTX", "kept"},
        {"QUIBOS_HOST_\xff", "not text, kept"},
        {"appdir", "kept"}},
       {{"PATH", "/usr/bin:/bin"},
        {"HOME", "/home/u"},
        {"GDK_BACKEND", "x11"},
        {"QUIBOS_HOSTX", "kept"},
        {"QUIBOS_HOST_\xff", "not text, kept"},
        {"appdir", "kept"}}},
      {"application folder with a trailing slash",
       {{"APPDIR", d + "/"}, {"PATH", d + "/usr/bin:/usr/bin:/bin"}, {"GDK_BACKEND", "wayland"}},
       {{"PATH", "/usr/bin:/bin"}}},
      {"a sibling folder is not inside the application folder",
       {{"APPDIR", d}, {"PATH", d + "c/bin:/usr/bin"}, {"OTHER", "x" + d + "/lib:/usr/lib"}},
       {{"PATH", d + "c/bin:/usr/bin"}, {"OTHER", "x" + d + "/lib:/usr/lib"}}},
      {"empty pieces stay, in their places",
       {{"APPDIR", d},
        {"LIBS", "a::" + d + "/lib:b"},
        {"PATH", ":" + d + "/usr/bin::/usr/bin:"},
        {"DATA", d + ":" + d + "/share:/usr/share"}},
       {{"LIBS", "a::b"}, {"PATH", "::/usr/bin:"}, {"DATA", "/usr/share"}}},
      {"a variable holding only the application folder's pieces is removed",
       {{"APPDIR", d},
        {"LD_LIBRARY_PATH", d + "/usr/lib"},
        {"PYTHONHOME", d},
        {"ANY_NAME", d + "/usr/share:" + d + "/usr/lib"},
        {"TRAILING", d + "/usr/lib:"},
        {"KEEP", "/usr/lib"}},
       {{"KEEP", "/usr/lib"}}},
      {"values that are not valid UTF-8 are carried unchanged",
       {{"APPDIR", d}, {"RAW", d + "/lib:\xff\xfe"}, {"PATH", "/usr/bin:\x80"}},
       {{"RAW", d + "/lib:\xff\xfe"}, {"PATH", "/usr/bin:\x80"}}},
      {"APPDIR / means no application folder",
       {{"APPDIR", "/"}, {"PATH", "/usr/bin:/bin"}, {"GDK_BACKEND", "x11"}},
       {{"PATH", "/usr/bin:/bin"}, {"GDK_BACKEND", "x11"}}},
      {"a one-character APPDIR means no application folder",
       {{"APPDIR", "a"}, {"PATH", "a:a/bin:/bin"}, {"GDK_BACKEND", "x11"}},
       {{"PATH", "a:a/bin:/bin"}, {"GDK_BACKEND", "x11"}}},
      {"an APPDIR of slashes only means no application folder",
       {{"APPDIR", "///"}, {"PATH", "/usr/bin"}, {"GDK_BACKEND", "x11"}},
       {{"PATH", "/usr/bin"}, {"GDK_BACKEND", "x11"}}},
      {"a two-byte APPDIR counts",
       {{"APPDIR", "/x/"}, {"PATH", "/x/bin:/xy/bin"}, {"GDK_BACKEND", "x11"}},
       {{"PATH", "/xy/bin"}}},
      {"an APPDIR that is not valid UTF-8 means no application folder",
       {{"APPDIR", "/tmp/.mount_\xff"}, {"PATH", "/tmp/.mount_\xff/bin:/bin"}, {"GDK_BACKEND", "x11"}},
       {{"PATH", "/tmp/.mount_\xff/bin:/bin"}, {"GDK_BACKEND", "x11"}}},
      {"saved values come back, set or not at present",
       {{"XDG_CACHE_HOME", "/run/user/1000/quibos-cache-42"},
        {"QUIBOS_HOST_XDG_CACHE_HOME", "/home/u/.cache"},
        {"QUIBOS_HOST_GDK_BACKEND", "x11"},
        {"QUIBOS_HOST_WEBKIT_DISABLE_DMABUF_RENDERER", ""}},
       {{"XDG_CACHE_HOME", "/home/u/.cache"},
        {"GDK_BACKEND", "x11"},
        {"WEBKIT_DISABLE_DMABUF_RENDERER", ""}}},
      {"the unset marker removes the variable and wins over a saved value",
       {{"XDG_CACHE_HOME", "/run/user/1000/quibos-cache-42"},
        {"QUIBOS_HOST_XDG_CACHE_HOME", "/home/u/.cache"},
        {"QUIBOS_HOST_XDG_CACHE_HOME_UNSET", "1"},
        {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
        {"QUIBOS_HOST_WEBKIT_DISABLE_DMABUF_RENDERER_UNSET", "0"}},
       {}},
      {"a saved GDK_BACKEND survives an application folder",
       {{"APPDIR", d}, {"GDK_BACKEND", "wayland"}, {"QUIBOS_HOST_GDK_BACKEND", "x11"}},
       {{"GDK_BACKEND", "x11"}}},
      {"the unset marker of GDK_BACKEND removes it without an application folder",
       {{"GDK_BACKEND", "x11"}, {"QUIBOS_HOST_GDK_BACKEND_UNSET", "1"}},
       {}},
      {"a restored value is cleaned like any other",
       {{"APPDIR", d}, {"XDG_CACHE_HOME", "/private"}, {"QUIBOS_HOST_XDG_CACHE_HOME", d + "/cache"}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(host_environment(c.process), c.host);
  }
}

// The saved value must be the host's, however often remember_host_env runs, since a later call
// sees the value that the program itself has set.
TEST_F(ChildEnv, RememberHostEnvKeepsTheFirstSavedValue) {
  // Each case: the environment before, then remember, the program's own
  // change of the variable, and remember again.
  struct Case {
    const char* name;
    EnvMap before;
    EnvMap after;
  };
  // A saved value and an unset marker both count as already remembered. Unset and empty are kept
  // apart: the first leaves the _UNSET marker, the second a saved empty string.
  const Case cases[] = {
      {"a host value is saved byte for byte and not overwritten",
       {{"XDG_CACHE_HOME", "/home/u/.cache\xff"}},
       {{"XDG_CACHE_HOME", "/private"}, {"QUIBOS_HOST_XDG_CACHE_HOME", "/home/u/.cache\xff"}}},
      {"a missing host value is saved as the unset marker",
       {},
       {{"XDG_CACHE_HOME", "/private"}, {"QUIBOS_HOST_XDG_CACHE_HOME_UNSET", "1"}}},
      {"an empty host value is a value",
       {{"XDG_CACHE_HOME", ""}},
       {{"XDG_CACHE_HOME", "/private"}, {"QUIBOS_HOST_XDG_CACHE_HOME", ""}}},
      {"a value saved by the launcher stays",
       {{"XDG_CACHE_HOME", "/launcher"}, {"QUIBOS_HOST_XDG_CACHE_HOME", "/home/u/.cache"}},
       {{"XDG_CACHE_HOME", "/private"}, {"QUIBOS_HOST_XDG_CACHE_HOME", "/home/u/.cache"}}},
      {"an unset marker left by the launcher stays",
       {{"XDG_CACHE_HOME", "/launcher"}, {"QUIBOS_HOST_XDG_CACHE_HOME_UNSET", "1"}},
       {{"XDG_CACHE_HOME", "/private"}, {"QUIBOS_HOST_XDG_CACHE_HOME_UNSET", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    replace_environment(c.before);
    remember_host_env("XDG_CACHE_HOME");
    ::setenv("XDG_CACHE_HOME", "/private", 1);
    // The variable now holds "/private". Saving again here would record that as the host's value
    // and lose the real one.
    remember_host_env("XDG_CACHE_HOME");
    // Compares the whole environment, so a marker written next to a saved value fails the case as
    // well.
    EXPECT_EQ(process_environment(), c.after);
  }
}

// Follows the same rules as the map test above, but through a real process: the parent's
// environment is set, and `env -0` reports what actually arrived in the child.
TEST_F(ChildEnv, HostCommandChildSeesTheHostEnvironment) {
  TempDir home("quib-home");
  const std::string d = "/tmp/.mount_quibtest";
  // PATH loses its first piece and keeps the empty one, so d + "/usr/bin::/usr/bin:/bin" becomes
  // ":/usr/bin:/bin". RAW starts with a byte that is not UTF-8, so it does not begin with the
  // application folder and passes unchanged.
  replace_environment({
      {"HOME", home.path().native()},
      {"PATH", d + "/usr/bin::/usr/bin:/bin"},
      {"APPDIR", d},
      {"APPIMAGE", "/media/u/STICK/QuibOS.AppImage"},
      {"ARGV0", "QuibOS.AppImage"},
      {"OWD", "/home/u"},
      {"QUIBOS_HOME", "/media/u/STICK/QuibOS"},
      {"QUIBOS_LAUNCHER", "1"},
      {"QUIBOS_ALLOW_ROOT", "1"},
      {"XDG_CACHE_HOME", "/run/user/1000/quibos-cache-42"},
      {"QUIBOS_HOST_XDG_CACHE_HOME", "/home/u/.cache"},
      {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
      {"QUIBOS_HOST_WEBKIT_DISABLE_DMABUF_RENDERER_UNSET", "1"},
      {"GDK_BACKEND", "x11"},
      {"QUIBOS_HOST_UNRELATED", "x"},
      {"LIBS", "a::" + d + "/lib:b"},
      {"LD_LIBRARY_PATH", d + "/usr/lib"},
      {"RAW", "\xff" + d + "/lib"},
      {"LANG", "C.UTF-8"},
  });

  // A bare name, found on the child's own search path.
  Output env = run(host_command("env").arg("-0"));
  EXPECT_EQ(env.status.code(), 0);
  // The entries are listed by name, and the comparison is of sequences, so the child's environment
  // must arrive in that order too.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"HOME", home.path().native()}, {"LANG", "C.UTF-8"},          {"LIBS", "a::b"},
      {"PATH", ":/usr/bin:/bin"},     {"RAW", "\xff" + d + "/lib"}, {"XDG_CACHE_HOME", "/home/u/.cache"},
  };
  EXPECT_EQ(parse_env0(env.out), expected);

  // `pwd -P` prints the folder with symbolic links resolved, hence the canonical form of the temp
  // folder on the expected side.
  Output pwd = run(shell_command().args({"-c", "pwd -P"}));
  EXPECT_EQ(pwd.out, fs::canonical(home.path()).native() + "\n");
}

TEST_F(ChildEnv, ChildStartsInTheHomeFolderWhenOneIsKnown) {
  TempDir home("quib-home");
  TempDir here("quib-cwd");
  // Makes the parent's folder differ from HOME, so the printed path tells whether the child
  // changed to the home folder or stayed where the parent is.
  fs::current_path(here.path());
  struct Case {
    const char* name;
    // nullopt removes HOME, while an empty string sets it to nothing. Both must count as no known
    // home.
    std::optional<std::string> home;
    fs::path expected;
  };
  const Case cases[] = {
      {"HOME set", home.path().native(), home.path()},
      {"HOME empty", "", here.path()},
      {"HOME unset", std::nullopt, here.path()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.home) {
      ::setenv("HOME", c.home->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    EXPECT_EQ(home_dir(), c.home && !c.home->empty() ? std::optional<fs::path>(*c.home) : std::nullopt);
    Output pwd = run(shell_command().args({"-c", "pwd -P"}));
    EXPECT_EQ(pwd.out, fs::canonical(c.expected).native() + "\n");
  }
}

// Each lookup runs on a process environment that holds just the case's variables, so the folders
// of the real PATH cannot supply a match.
TEST_F(ChildEnv, FindExecutableOnTheHostPath) {
  TempDir dir("quib-path");
  const fs::path first = dir / "first";
  const fs::path second = dir / "second";
  const fs::path image = dir / ".mount_ab";
  make_program(first / "udisksctl", "#!/bin/sh\n");
  make_program(second / "udisksctl", "#!/bin/sh\n");
  make_program(second / "plain", "data\n", fs::perms(0644));
  // Mode 0610 gives execute permission to the group but not to the owner, who is the user running
  // the test. It is found all the same, so the lookup goes by the mode bits, not by whether this
  // user could run the file.
  make_program(second / "group-only", "#!/bin/sh\n", fs::perms(0610));
  // A folder normally carries execute bits too, so it has to be ruled out by its file type. The
  // search then goes on to the second folder and does not stop at this name.
  fs::create_directories(first / "tool");
  make_program(second / "tool", "#!/bin/sh\n");
  make_program(image / "bin" / "only-in-image", "#!/bin/sh\n");
  make_program(image / "bin" / "in-both", "#!/bin/sh\n");
  make_program(second / "in-both", "#!/bin/sh\n");

  struct Case {
    const char* name;
    EnvMap env;
    std::string program;
    std::optional<fs::path> found;
  };
  const std::string path = first.native() + ":" + second.native();
  const Case cases[] = {
      {"the first folder wins", {{"PATH", path}}, "udisksctl", first / "udisksctl"},
      {"a folder of that name is passed over", {{"PATH", path}}, "tool", second / "tool"},
      {"a file without execute bits is not a program", {{"PATH", path}}, "plain", std::nullopt},
      {"one execute bit is enough", {{"PATH", path}}, "group-only", second / "group-only"},
      {"nothing of that name", {{"PATH", path}}, "absent", std::nullopt},
      {"no PATH", {}, "udisksctl", std::nullopt},
      {"the application folder's entries are not searched",
       {{"APPDIR", image.native()}, {"PATH", (image / "bin").native() + ":" + second.native()}},
       "only-in-image",
       std::nullopt},
      {"the host's entry is found past the application folder's",
       {{"APPDIR", image.native()}, {"PATH", (image / "bin").native() + ":" + second.native()}},
       "in-both",
       second / "in-both"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    replace_environment(c.env);
    EXPECT_EQ(find_executable(c.program), c.found);
  }
}

// A name with a slash in it is checked directly, not searched for on PATH. The result is the path
// as it was given: the link is not replaced by its target, and "./prog" stays relative.
TEST_F(ChildEnv, FindExecutableOfAPath) {
  TempDir dir("quib-path");
  make_program(dir / "prog", "#!/bin/sh\n");
  make_program(dir / "data", "x\n", fs::perms(0644));
  fs::create_directories(dir / "folder");
  fs::create_symlink(dir / "prog", dir / "link");
  // Creating the link succeeds although its target is missing. The lookup follows links, so this
  // name must give no program.
  fs::create_symlink(dir / "missing", dir / "dangling");
  // "./prog" is resolved against the working folder, which therefore has to be the one that holds
  // prog.
  fs::current_path(dir.path());
  struct Case {
    std::string name;
    std::optional<fs::path> found;
  };
  const Case cases[] = {
      {(dir / "prog").native(), dir / "prog"},
      {(dir / "link").native(), dir / "link"},
      {"./prog", "./prog"},
      {(dir / "folder").native(), std::nullopt},
      {(dir / "data").native(), std::nullopt},
      {(dir / "missing").native(), std::nullopt},
      {(dir / "dangling").native(), std::nullopt},
  };
  replace_environment({{"PATH", "/usr/bin:/bin"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_executable(c.name), c.found);
  }
}

// An empty or relative PATH entry traditionally makes the search depend on the current folder.
// Here such entries must be ignored both by find_executable and by the actual start.
TEST_F(ChildEnv, NoProgramIsStartedFromTheCurrentFolder) {
  TempDir dir("quib-cwd");
  const fs::path marker = dir / "ran";
  // The script leaves a trace at an absolute path, so a run is noticed no matter which folder the
  // child started in.
  const std::string script = "#!/bin/sh\necho ran > '" + marker.native() + "'\n";
  make_program(dir / "udisksctl", script);
  // A second copy below "bin" gives the relative entry "bin" something to find; without it that
  // case would pass for the wrong reason.
  make_program(dir / "bin" / "udisksctl", script);
  fs::current_path(dir.path());
  // An empty piece arises from "", from ":" and from a leading or trailing colon. "bin/.." leads
  // back to the folder itself.
  for (const char* path : {".", "", ":", "/nonexistent:", "::/nonexistent", "bin", "./", "bin/.."}) {
    SCOPED_TRACE(std::string("PATH=") + path);
    replace_environment({{"PATH", path}});
    EXPECT_EQ(find_executable("udisksctl"), std::nullopt);
    auto child = host_command("udisksctl").spawn();
    // error() may be called only when there is no value, so the test has to stop here if a child
    // did start.
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error().display(), "I/O error: No such file or directory (os error 2)");
  }
  EXPECT_FALSE(fs::exists(marker));
}

// The two rules differ: a bare name is looked up with the child's settings, a relative path with
// the parent's.
TEST_F(ChildEnv, ProgramIsFoundAsTheChildSeesIt) {
  TempDir dir("quib-prog");
  make_program(dir / "tools" / "quib-hello", "#!/bin/sh\necho hello from the child path\n");
  make_program(dir / "here" / "quib-local", "#!/bin/sh\necho parent folder\n");
  // Holds no quib-local, so the relative start below would fail if the path were taken from the
  // child's folder.
  fs::create_directories(dir / "elsewhere");
  fs::current_path(dir / "here");
  replace_environment({{"PATH", "/usr/bin:/bin"}});

  // A bare name: the child's PATH, not this program's.
  Output bare = run(Command("quib-hello").env("PATH", (dir / "tools").native()));
  EXPECT_EQ(bare.out, "hello from the child path\n");
  // A relative path: from this program's working folder, not the child's.
  Output relative = run(Command("./quib-local").current_dir(dir / "elsewhere"));
  EXPECT_EQ(relative.out, "parent folder\n");
  // The arguments follow the program's name as given.
  Output args = run(Command("/bin/sh").args({"-c", "printf '%s|' \"$0\" \"$@\"", "name", "a b", ""}));
  EXPECT_EQ(args.out, "name|a b||");
}

// A start that fails must be reported by spawn itself with the system's error, not as a child that
// runs and exits with some code.
TEST_F(ChildEnv, StartFailuresAreIoErrors) {
  TempDir dir("quib-fail");
  make_program(dir / "data", "x\n", fs::perms(0644));
  replace_environment({{"PATH", "/usr/bin:/bin"}});
  struct Case {
    const char* name;
    Command command;
    std::string error;
  };
  // /bin/true stands for a program that does exist, so the error in the last case comes from the
  // missing working folder although its text equals that of a missing program.
  const Case cases[] = {
      {"bare name not on the search path", Command("quib-no-such-program"),
       "I/O error: No such file or directory (os error 2)"},
      {"missing program path", Command((dir / "missing").native()),
       "I/O error: No such file or directory (os error 2)"},
      {"program without execute bits", Command((dir / "data").native()),
       "I/O error: Permission denied (os error 13)"},
      {"missing working folder", Command("/bin/true").current_dir(dir / "gone"),
       "I/O error: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = c.command.spawn();
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error().display(), c.error);
  }
}

TEST_F(ChildEnv, StreamsGroupsAndExitStatus) {
  replace_environment({{"PATH", "/usr/bin:/bin"}});

  // Null standard input reads as empty; a null output swallows what is written.
  Output null_in = run(Command("cat").set_stdin(Stdio::null()).set_stderr(Stdio::null()));
  EXPECT_EQ(null_in.out, "");
  EXPECT_EQ(null_in.status.code(), 0);
  Output quiet = run(Command("/bin/sh").args({"-c", "echo lost >&2; echo kept"}).set_stderr(Stdio::null()));
  EXPECT_EQ(quiet.out, "kept\n");

  // Piped input and output; the child runs in a group (and a session) of its own.
  for (bool session : {false, true}) {
    SCOPED_TRACE(session ? "new session" : "new process group");
    Command command("cat");
    command.set_stdin(Stdio::piped()).set_stdout(Stdio::piped());
    session ? command.new_session() : command.new_process_group();
    auto child = command.spawn();
    ASSERT_TRUE(child.has_value()) << child.error().display();
    // While cat waits for input the process is alive and its ids can be queried. The group check
    // holds in both rounds, because a new session also makes its leader the head of a new group.
    EXPECT_EQ(::getpgid(child->id()), child->id());
    EXPECT_EQ(::getsid(child->id()) == child->id(), session);
    UniqueFd in = child->take_stdin();
    UniqueFd out = child->take_stdout();
    ASSERT_EQ(::write(in.get(), "ping\n", 5), 5);
    // cat ends when its input does. If this end stayed open, read_all would wait for cat and cat
    // for more input.
    in.reset();
    EXPECT_EQ(read_all(out), "ping\n");
    auto status = child->wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->success());
  }

  // A given descriptor becomes the stream; exit codes and signals are told apart.
  int fds[2];
  // Close-on-exec keeps the original two descriptors out of the started shell, which needs just
  // the one made into its output.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  auto child = Command("/bin/sh")
                   .args({"-c", "echo via fd; exit 3"})
                   .set_stdout(Stdio::from_fd(write_end.get()))
                   .spawn();
  ASSERT_TRUE(child.has_value());
  // from_fd was given the bare number and write_end still owns the descriptor here. It must be
  // closed before reading, or the pipe never reaches its end.
  write_end.reset();
  EXPECT_EQ(read_all(read_end), "via fd\n");
  auto exited = child->wait();
  ASSERT_TRUE(exited.has_value());
  EXPECT_EQ(exited->code(), 3);
  EXPECT_EQ(exited->signal(), std::nullopt);
  EXPECT_FALSE(exited->success());

  auto sleeper = Command("sleep").arg("60").spawn();
  ASSERT_TRUE(sleeper.has_value());
  auto running = sleeper->try_wait();
  ASSERT_TRUE(running.has_value());
  // The outer result says that the query worked; the empty inner value says that the child has not
  // ended yet.
  EXPECT_EQ(*running, std::nullopt);
  ASSERT_TRUE(sleeper->kill(SIGKILL).has_value());
  auto killed = sleeper->wait();
  ASSERT_TRUE(killed.has_value());
  // A child ended by a signal has a signal and no exit code, the reverse of the shell above that
  // exited with 3.
  EXPECT_EQ(killed->signal(), SIGKILL);
  EXPECT_EQ(killed->code(), std::nullopt);
  EXPECT_TRUE(sleeper->kill(SIGKILL).has_value());  // already waited for: nothing to do
}

TEST_F(ChildEnv, ChildGetsNoDescriptorsOrSignalStateOfTheProgram) {
  TempDir dir("quib-fd");
  replace_environment({{"PATH", "/usr/bin:/bin"}});
  // A descriptor opened without close-on-exec, an ignored and a blocked signal.
  int leaked = ::open((dir / "lock").c_str(), O_CREAT | O_RDWR, 0600);
  // The number must lie above the three standard streams, otherwise the listing below could not
  // tell it from one of them.
  ASSERT_GE(leaked, 3);
  UniqueFd leaked_owner(leaked);
  struct sigaction ignore {};
  struct sigaction old_pipe {};
  // Ignored signals and the signal mask both survive exec, so the child has clean ones only if
  // they are reset before the program starts.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);

  Output fds = run(Command("/bin/sh").args({"-c", "ls /proc/$$/fd"}));
  // grep is started directly and not through a shell, so /proc/self/status describes the very
  // process that was spawned.
  Output signals = run(Command("grep").args({"-E", "^Sig(Blk|Ign)", "/proc/self/status"}));

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  // The checks come after the program's own signal state is restored, so the ASSERT below, which
  // returns at once, cannot leave SIGPIPE ignored for later tests.
  EXPECT_EQ(fds.out, "0\n1\n2\n");
  // Bit n-1 stands for signal n. Signals 32 and 33 belong to the C library,
  // which sets them up in the child itself; every other one must be clear.
  const std::uint64_t library_signals = (1ull << 31) | (1ull << 32);
  unsigned long long blocked = 0, ignored = 0;
  ASSERT_EQ(std::sscanf(signals.out.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx\n", &blocked, &ignored), 2)
      << signals.out;
  EXPECT_EQ(blocked & ~library_signals, 0u);
  // SIGPIPE is signal 13, so if it were still ignored, bit 12 would be set and this would read
  // 0x1000.
  EXPECT_EQ(ignored & ~library_signals, 0u);
}

TEST_F(ChildEnv, TerminalBecomesTheControllingTerminal) {
  replace_environment({{"PATH", "/usr/bin:/bin"}});
  // O_NOCTTY keeps the terminal from becoming the test program's own controlling terminal, which
  // would change how the parent receives signals.
  UniqueFd primary(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(primary);
  ASSERT_EQ(::grantpt(primary.get()), 0);
  ASSERT_EQ(::unlockpt(primary.get()), 0);
  // The pointer refers to storage that a later ptsname call may overwrite, so it is used before
  // another terminal is asked for.
  const char* secondary = ::ptsname(primary.get());
  ASSERT_NE(secondary, nullptr);

  // Opening /dev/tty works only with a controlling terminal.
  auto child = Command("/bin/sh")
                   .args({"-c", "exec 3</dev/tty && test \"$(ps -o sid= -p $$)\" -eq $$ && echo has-tty"})
                   .terminal(secondary)
                   .spawn();
  // The shell prints its line only if both checks before it succeed: /dev/tty opens, and the
  // shell's session id equals its own process id, which makes it the session's leader.
  ASSERT_TRUE(child.has_value()) << child.error().display();
  std::string text;
  char buffer[256];
  while (true) {
    pollfd poll_fd{primary.get(), POLLIN, 0};
    // A safety limit only: the loop ends when the child closes the terminal.
    if (::poll(&poll_fd, 1, 20000) <= 0) break;
    ssize_t n = ::read(primary.get(), buffer, sizeof buffer);
    if (n <= 0) break;  // EIO once the child's side is closed
    text.append(buffer, static_cast<std::size_t>(n));
  }
  auto status = child->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code(), 0);
  // The child writes "\n" alone; the terminal's default output processing turns it into "\r\n" on
  // the way to the primary side.
  EXPECT_EQ(text, "has-tty\r\n");
}

}  // namespace
}  // namespace quib
