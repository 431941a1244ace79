// Handing web links to the host's browser opener.
#include "files/open.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "app_fixture.hpp"
#include "files/context.hpp"
#include "files_fixture.hpp"
#include "host/opener.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"

namespace quib {
namespace {

// An https link of exactly `bytes` bytes.
std::string link_of(std::size_t bytes) {
  std::string link = "https://";
  // The scheme already takes 8 bytes, so link_of(4096) appends 4088 letters. `bytes` must be at
  // least 8: a smaller value would wrap the unsigned subtraction and ask for an enormous string.
  link.append(bytes - link.size(), 'a');
  return link;
}

TEST(Open, OnlyPlainWebLinksAreAccepted) {
  struct Case {
    std::string url;
    bool accepted;
  };
  // The two long links pin the limit: 4096 bytes pass and 4097 don't. The scheme must be in lower
  // case and be followed by something, a host can't begin with a hyphen, and white space and
  // control characters are refused in their Unicode forms too, such as U+00A0 and U+0085. An
  // ordinary non-ASCII letter like é stays allowed.
  const Case cases[] = {
      {"https://example.com/search?q=quib&lang=en", true},
      {"http://example.com", true},
      {"https://example.com/caf\u00e9", true},
      {"https://x", true},
      {link_of(4096), true},
      {link_of(4097), false},
      {"ftp://example.com/file", false},
      {"HTTPS://example.com", false},
      {"Http://example.com", false},
      {"http://", false},
      {"https://", false},
      {"https://-n.example.com", false},
      {"https://example.com/a b", false},
      {"https://example.com/a\tb", false},
      {"https://example.com/\n", false},
      {"https://example.com/\u00a0", false},
      {"https://example.com/\u2028", false},
      {"https://example.com/\x7f", false},
      {"https://example.com/\u0085", false},
      {"https://example.com/\u009f", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"", false},
  };
  for (const Case& c : cases) {
    // Long links are traced by size, so a failure prints "4097 bytes" and not thousands of
    // letters.
    SCOPED_TRACE(c.url.size() > 80 ? std::to_string(c.url.size()) + " bytes" : c.url);
    EXPECT_EQ(is_web_link(c.url), c.accepted);
  }
}

TEST(Open, TheOpenerGetsTheLinkAsItsOnlyArgumentAndIsWaitedFor) {
  test::TempDir dir("quib-open");
  const std::filesystem::path bin = dir.path() / "bin";
  std::filesystem::create_directories(bin);
  const std::filesystem::path seen = dir.path() / "seen";
  // The shell's printf repeats its format for each argument, so a call with one link writes
  // "1|link|". The leading count would expose a link that had been split or an extra option.
  test::write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > '" + seen.string() + "'\n");
  ::chmod((bin / "xdg-open").c_str(), 0755);
  // The staged folder comes first, so this script is found before an xdg-open installed on the
  // machine.
  test::ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");

  // The ampersand and the single quotes would be changed or acted on by a shell, so finding them
  // intact shows that the link arrived as one literal argument.
  constexpr const char* kLink = "https://example.com/a?b=c&d='e'";
  {
    // The inner scope matters: `seen` may be read only after the destructor of `waits` has joined,
    // otherwise the script might still be writing.
    OpenerWaits waits;
    auto opened = open_external(kLink, waits);
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    // A refused link starts nothing.
    auto refused = open_external("http://", waits);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), "Only web links (https:// or http://) can be opened.");
  }  // joins the wait: the opener has ended
  EXPECT_EQ(test::read_file(seen), fmt::format("1|{}|", kLink));

  // Without xdg-open on the host's PATH.
  test::ScopedEnv empty("PATH", (dir.path() / "none").string());
  OpenerWaits waits;
  auto missing = open_external(kLink, waits);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "Not available on this system: no browser opener (xdg-open) found");
  // A failed start must not leave a wait behind, since there is no process to wait for.
  EXPECT_EQ(waits.running(), 0u);
}

}  // namespace
}  // namespace quib

namespace quib {
namespace {

namespace fs = std::filesystem;

// A files service on a staged host: recorders in its bin folder, HOME and
// the XDG folders in the fixture, and no desktop named.
struct OpenHost {
  test::AppFixture apps;
  test::FilesFixture files;
  ChildReaper reaper;
  // Members are initialised in declaration order, and this one calls apps.root(), so `apps` has to
  // stay declared above it.
  test::ScopedEnv config{"XDG_CONFIG_HOME", (apps.root() / "config").string()};
  test::ScopedEnv desktop{"XDG_CURRENT_DESKTOP", std::nullopt};
  test::ScopedEnv display{"DISPLAY", ":424"};  // xdg-open asks for a display, never uses it here

  OpenHost() { apps.use_as_host(); }

  // Folds the result into one string, so a table can hold "opened" and the error sentences in the
  // same column.
  std::string open(const fs::path& path) {
    auto opened = files_open(*files.files, *files.db, reaper, path.string());
    return opened ? "opened" : opened.error().display();
  }
};

TEST(FileOpen, ProgramsAndLaunchersAreRefusedByNameAndEverythingElseGoesToTheOpener) {
  OpenHost host;
  host.apps.recorder("xdg-open");
  // PATH holds the recorder's folder alone, so no real opener can be started by this test.
  test::ScopedEnv path("PATH", host.apps.bin().string());
  const fs::path w = host.files.work;
  test::write_file(w / "app.desktop", "[Desktop Entry]\n");
  // Not made executable here, so it is the name that gets it refused, as with app.desktop. `tool`
  // and `run.sh` are refused for their execute bits instead, while `plain.sh` shows that a
  // script's extension alone is no reason.
  test::write_file(w / "Tool.AppImage", "");
  test::write_file(w / "tool", "#!/bin/sh\n");
  ::chmod((w / "tool").c_str(), 0755);
  test::write_file(w / "run.sh", "#!/bin/sh\n");
  ::chmod((w / "run.sh").c_str(), 0750);
  test::write_file(w / "plain.sh", "echo hi\n");
  test::write_file(w / "notes", "no type, no execute bit\n");
  // A folder can still be refused for a launcher's name, but the execute bits of `Folder` don't
  // count, because on a folder they only mean that it can be entered.
  fs::create_directories(w / "launcher.desktop");
  fs::create_directories(w / "Folder");
  ::chmod((w / "Folder").c_str(), 0755);

  const auto refused = [](const std::string& name) {
    return "“" + name +
           "” is a program or launcher. QuibOS doesn't run programs from the file manager — if you trust it, "
           "run it "
           "from the Terminal.";
  };
  struct Case {
    std::string name;
    std::string answer;
  };
  const Case cases[] = {
      {"app.desktop", refused("app.desktop")},
      {"Tool.AppImage", refused("Tool.AppImage")},
      {"tool", refused("tool")},
      {"run.sh", refused("run.sh")},
      {"launcher.desktop", refused("launcher.desktop")},
      {"plain.sh", "opened"},
      {"notes", "opened"},
      {"Folder", "opened"},
      {"gone.txt", "Couldn't open “gone.txt”: it no longer exists."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the record of an earlier case could pass for the one this case should produce.
    host.apps.forget("xdg-open");
    EXPECT_EQ(host.open(w / c.name), c.answer);
    if (c.answer != "opened") continue;
    const auto record = host.apps.record("xdg-open");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->args, (std::vector<std::string>{(w / c.name).string()}));
    EXPECT_EQ(record->streams, "null null null");
    // The opener starts in the home folder, not in the folder of the opened item or wherever the
    // test happens to run.
    EXPECT_EQ(record->cwd, host.apps.home().string());
  }
  EXPECT_EQ(host.open("relative.txt"), "paths must be absolute");
  EXPECT_TRUE(host.reaper.wait_idle(std::chrono::seconds(20)));
  const std::vector<std::string> logged = host.files.logged();
  // Only the three opened items are logged, in table order. The refused names, the missing file
  // and the relative path leave no entry.
  EXPECT_EQ(logged, (std::vector<std::string>{"file.open|" + (w / "plain.sh").string() + "|ok",
                                              "file.open|" + (w / "notes").string() + "|ok",
                                              "file.open|" + (w / "Folder").string() + "|ok"}));
}

TEST(FileOpen, TheHostsOwnOpenerFindsTheDefaultApplicationElseGioOpens) {
  OpenHost host;
  host.apps.recorder("rec");
  host.apps.recorder("gio");
  const fs::path notes = host.files.work / "notes.txt";
  test::write_file(notes, "some notes\n");
  // The entry names the recorder by its absolute path, so it can be started later although its
  // folder is not on PATH. The default is written below "config", which OpenHost has set as
  // XDG_CONFIG_HOME.
  host.apps.entry("org.example.Rec.desktop",
                  "Name=Rec\nExec=" + (host.apps.bin() / "rec").string() + " %f\nMimeType=text/plain;\n");
  test::write_file(host.apps.root() / "config/mimeapps.list",
                   "[Default Applications]\ntext/plain=org.example.Rec.desktop\n");

  // The real xdg-open, reading the staged default.
  if (const auto xdg_open = find_executable("xdg-open", {{"PATH", "/usr/bin:/bin"}})) {
    test::ScopedEnv path("PATH", "/usr/bin:/bin");
    EXPECT_EQ(host.open(notes), "opened");
    const auto record = host.apps.record("rec");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->args, (std::vector<std::string>{notes.string()}));
  }

  // Only gio: "gio open" and the path.
  const fs::path only_gio = host.apps.root() / "only-gio";
  fs::create_directories(only_gio);
  // The copy sits alone in its folder, so the search for xdg-open fails there and the fallback to
  // gio is what runs.
  fs::copy_file(host.apps.bin() / "gio", only_gio / "gio");
  {
    test::ScopedEnv path("PATH", only_gio.string());
    EXPECT_EQ(host.open(notes), "opened");
    const auto record = host.apps.record("gio");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->args, (std::vector<std::string>{"open", notes.string()}));
  }

  test::ScopedEnv path("PATH", (host.apps.root() / "nothing").string());
  EXPECT_EQ(host.open(notes),
            "Not available on this system: no file opener (xdg-open) found on this computer");
  EXPECT_TRUE(host.reaper.wait_idle(std::chrono::seconds(20)));
}

TEST(FileOpen, OpenWithChecksThePathThenTheApplicationThenStartsItWithTheFile) {
  OpenHost host;
  host.apps.recorder("rec");
  test::ScopedEnv path("PATH", host.apps.bin().string());
  const fs::path notes = host.files.work / "my notes.txt";
  test::write_file(notes, "x");
  AppInfo rec;
  rec.id = "rec.desktop";
  rec.name = "Rec";
  // `%f` must become exactly one argument, which is why the file is called "my notes.txt":
  // splitting at the space would give three arguments instead of two.
  rec.exec = "rec --open %f";
  AppsService apps;
  (void)apps.catalogue([&] { return std::vector<AppInfo>{rec}; });

  // Reduces a started process to "started", because its pid differs from run to run.
  const auto answer = [&](const fs::path& file, const std::string& id) {
    auto pid = files_open_with(apps, *host.files.db, file.string(), id);
    return pid ? std::string("started") : pid.error().display();
  };
  EXPECT_EQ(answer(host.files.work / "gone", "rec.desktop"),
            "I/O error: No such file or directory (os error 2)");
  EXPECT_EQ(answer(notes, "nope.desktop"), "Not found: application nope.desktop");
  EXPECT_EQ(answer(notes, "rec.desktop"), "started");
  const auto record = host.apps.record("rec");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->args, (std::vector<std::string>{"--open", notes.string()}));
  // A process group id equal to the pid means that the application leads its own group, apart from
  // the one that started it.
  EXPECT_EQ(record->pgid, record->pid);
  // The two failed attempts add nothing to the log. The entry carries the application's name
  // "Rec", not its id.
  EXPECT_EQ(host.files.logged(), (std::vector<std::string>{"app.launch|" + notes.string() + " with Rec|ok"}));
}

}  // namespace
}  // namespace quib
