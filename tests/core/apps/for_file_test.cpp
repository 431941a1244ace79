// Which applications can open a file, from the catalogue's types and the
// host's own default read with xdg-mime (the real one, and stand-ins that
// answer oddly or never end).
#include "apps/for_file.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app_fixture.hpp"
#include "files/context.hpp"
#include "files_fixture.hpp"
#include "scoped_env.hpp"

namespace quib {
namespace {

namespace fs = std::filesystem;

// Drives apps_for_file over a staged host and compares its whole answer as one string, either JSON
// or an error's text. ForFileHost fills an AppsService with a fixed catalogue, and its answer()
// folds both outcomes together so a case table needs one expected value. The tests differ in where
// the PATH leads: to the installed xdg-mime reading a staged mimeapps.list, to a shell script from
// stand_in, or to none. The PATH is changed after the host is built, and a script must be written
// before answer() is called.
AppInfo app(std::string id, std::string name, std::vector<std::string> types) {
  AppInfo out;
  out.id = std::move(id);
  out.name = std::move(name);
  out.exec = "true";
  out.mime_types = std::move(types);
  return out;
}

struct ForFileHost {
  test::AppFixture apps;
  test::FilesFixture files;
  AppsService service;
  // Members are initialised in the order of declaration, so apps has to stand above this one,
  // whose value is taken from apps.root().
  test::ScopedEnv config{"XDG_CONFIG_HOME", (apps.root() / "config").string()};
  // With no desktop named, xdg-mime does not turn to one desktop's own settings, so the result
  // doesn't depend on the session running the tests.
  test::ScopedEnv desktop{"XDG_CURRENT_DESKTOP", std::nullopt};

  ForFileHost() {
    apps.use_as_host();
    // In catalogue order.
    (void)service.catalogue([] {
      // The order matters, because the expected appIds follow it within one type. B Log has
      // text/plain as its second type, and C Both has two types, so it could turn up twice for a C
      // source file.
      return std::vector<AppInfo>{
          app("a.desktop", "A Notes", {"text/plain"}),
          app("b.desktop", "B Log", {"text/x-log", "text/plain"}),
          app("c.desktop", "C Both", {"text/plain", "text/x-csrc"}),
          app("d.desktop", "D Code", {"text/x-csrc"}),
          app("org.example.Editor.desktop", "Editor", {"image/png"}),
      };
    });
  }

  std::string answer(const std::string& path, std::chrono::milliseconds limit = kDefaultAppLimit) {
    auto found = apps_for_file(*files.files, service, path, limit);
    return found ? to_json(*found).dump() : found.error().display();
  }

  // An xdg-mime stand-in alone on the PATH.
  void stand_in(const std::string& script) {
    // The shebang and the executable bit let the script be started by name from the PATH. A later
    // call replaces the earlier script, so one host serves a whole case table.
    test::write_file(apps.bin() / "xdg-mime", "#!/bin/sh\n" + script);
    ::chmod((apps.bin() / "xdg-mime").c_str(), 0755);
  }
};

TEST(AppsForFile, TheFilesTypeThenItsAncestorsThenTheHostsDefault) {
  ForFileHost host;
  const std::string notes = (host.files.work / "notes.txt").string();
  const std::string code = (host.files.work / "main.c").string();
  // The real xdg-mime reads the staged mimeapps.list.
  for (const char* id : {"a.desktop", "b.desktop"}) host.apps.entry(id, "Name=Stand-in\nExec=true\n");
  // This is the folder that XDG_CONFIG_HOME names. No catalogue entry has the id outside.desktop,
  // so the C source file ends up with a null default.
  test::write_file(host.apps.root() / "config/mimeapps.list",
                   "[Default Applications]\ntext/plain=b.desktop\ntext/x-csrc=outside.desktop\n");
  test::ScopedEnv path("PATH", "/usr/bin:/bin");
  // Looked for after the PATH is replaced, so the check sees the same folders as the code under
  // test.
  if (!find_executable("xdg-mime")) GTEST_SKIP() << "xdg-mime is not installed";

  struct Case {
    std::string path;
    std::string json;
  };
  // For main.c the type text/x-csrc gives c and d in catalogue order, then its ancestor text/plain
  // adds a and b; c has that type too but is already listed.
  const Case cases[] = {
      {notes,
       R"({"mime":"text/plain","appIds":["a.desktop","b.desktop","c.desktop"],"defaultApp":"b.desktop"})"},
      // Each once, the file's own type first; a default outside the catalogue is none.
      {code,
       R"({"mime":"text/x-csrc","appIds":["c.desktop","d.desktop","a.desktop","b.desktop"],"defaultApp":null})"},
      {(host.files.work / "data.unknownext").string(), R"({"mime":null,"appIds":[],"defaultApp":null})"},
      {"relative.txt", "paths must be absolute"},
      {"", "invalid path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(host.answer(c.path), c.json);
  }
}

TEST(AppsForFile, OnlyAPlainAnswerNamingACatalogueIdIsTheDefault) {
  ForFileHost host;
  test::ScopedEnv path("PATH", host.apps.bin().string() + ":/usr/bin:/bin");
  const std::string image = (host.files.work / "photo.png").string();
  const fs::path asked = host.apps.root() / "asked";
  struct Case {
    std::string script;
    std::string default_app;
  };
  // Blanks and empty lines around an id are dropped, but a path, an id without its ending or an id
  // followed by the byte 377 (octal, never valid in UTF-8) is no default. A non-zero exit status
  // doesn't undo a name already printed.
  const Case cases[] = {
      {"printf 'org.example.Editor.desktop\\n'\n", R"("org.example.Editor.desktop")"},
      {"printf '  org.example.Editor.desktop  \\n\\n'\n", R"("org.example.Editor.desktop")"},
      {"printf '/usr/share/applications/org.example.Editor.desktop\\n'\n", "null"},
      {"printf 'outside.desktop\\n'\n", "null"},
      {"printf 'org.example.Editor\\n'\n", "null"},
      {"printf 'org.example.Editor.desktop\\377\\n'\n", "null"},
      {"exit 0\n", "null"},
      {"printf 'org.example.Editor.desktop\\n'; exit 3\n", R"("org.example.Editor.desktop")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    // The shell's printf repeats its format for each argument, so the file receives the arguments
    // with a blank after each one, the last included.
    host.stand_in("printf '%s ' \"$@\" > '" + asked.string() + "'\n" + c.script);
    EXPECT_EQ(
        host.answer(image),
        R"({"mime":"image/png","appIds":["org.example.Editor.desktop"],"defaultApp":)" + c.default_app + "}");
    EXPECT_EQ(test::read_file(asked), "query default image/png ");
  }

  // A file of no known type asks nothing.
  std::filesystem::remove(asked);
  EXPECT_EQ(host.answer((host.files.work / "data.unknownext").string()),
            R"({"mime":null,"appIds":[],"defaultApp":null})");
  EXPECT_FALSE(fs::exists(asked));

  // No xdg-mime at all, and a type it is never asked about.
  {
    test::ScopedEnv none("PATH", (host.apps.root() / "nothing").string());
    // The applications come from the catalogue's types, so without xdg-mime only the default is
    // lost.
    EXPECT_EQ(host.answer(image),
              R"({"mime":"image/png","appIds":["org.example.Editor.desktop"],"defaultApp":null})");
  }
  for (std::string_view type : {"", "text/plain;rm", "text/plain\n", "image/svg+xml", "a b"})
    EXPECT_EQ(is_plain_mime_type(type), type == "image/svg+xml") << type;
}

TEST(AppsForFile, AHangingXdgMimeAndWhatItStartedAreStoppedAtTheLimit) {
  ForFileHost host;
  test::ScopedEnv path("PATH", host.apps.bin().string() + ":/usr/bin:/bin");
  const fs::path pids = host.apps.root() / "pids";
  struct Case {
    std::string name;
    std::string script;
  };
  // The first never ends; the second ends at once but leaves a child that
  // holds its output open.
  const Case cases[] = {
      {"never ends",
       "sleep 60 & echo $! > '" + pids.string() + "'\nprintf 'org.example.Editor.desktop\\n'\nwait\n"},
      {"leaves a child",
       "sleep 60 & echo $! > '" + pids.string() + "'\nprintf 'org.example.Editor.desktop\\n'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.stand_in(c.script);
    const auto started = std::chrono::steady_clock::now();
    // Both scripts print a valid id at once, yet the default is null: output that hasn't ended
    // within the 300 ms counts for nothing.
    EXPECT_EQ(host.answer((host.files.work / "photo.png").string(), std::chrono::milliseconds(300)),
              R"({"mime":"image/png","appIds":["org.example.Editor.desktop"],"defaultApp":null})");
    // Ten seconds leaves room for a slow machine but is well below the sleeper's 60, so passing
    // shows that nobody waited for the sleeper to end.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    const pid_t sleeper = std::stoi(test::read_file(pids));
    // Killed with its group: soon gone, or a zombie nobody here waits for.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string state;
    for (;;) {
      // When the process is gone the read fails before it reaches state, which would otherwise
      // keep the value of the previous round.
      state.clear();
      std::ifstream stat("/proc/" + std::to_string(sleeper) + "/stat");
      std::string pid, comm;
      // The stat line starts with the pid, the command in parentheses and the state letter.
      // Splitting at blanks works because the command here, sleep, has none in its name.
      if (!(stat >> pid >> comm >> state) || state == "Z") break;
      if (std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(state.empty() || state == "Z") << state;
  }
}

}  // namespace
}  // namespace quib
