/*
 * Checks how files get their MIME types: the lookup by name, the parent types of a type, the
 * choice of data folders, and the separate table for plugin files. Most tests hold a table of
 * cases and loop over it, with SCOPED_TRACE naming the row that failed. A database is loaded
 * either from no folders, which leaves only the built-in rows, or from the fixture folders, whose
 * entries are laid over those rows. Tests that depend on the environment or the locale change it
 * through scoped objects, which have to be in place before the code under test reads it.
 */
#include "mime/database.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <clocale>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "files/paths.hpp"
#include "host/child_env.hpp"
#include "mime/asset_type.hpp"
#include "mime/data_dirs.hpp"
#include "process.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"

namespace quib {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;

const fs::path kFixtures = fs::path(QUIB_SOURCE_DIR) / "tests/fixtures/mime";

// The fixture folders in list order: the user's first, then the system's, a
// folder whose globs2 is not UTF-8, one without MIME files and one that does
// not exist.
std::vector<fs::path> fixture_dirs() {
  // The expectations rest on this order: on equal weight the earlier folder wins, so notes.txt
  // gets its type from the first folder that names it. The last three entries must neither stop
  // the load nor add a type.
  return {kFixtures / "user", kFixtures / "system", kFixtures / "broken", kFixtures / "empty",
          kFixtures / "missing"};
}

// Turns a missing type into the text "none", so that one string comparison covers both outcomes
// and a failure prints readable values.
std::string guessed(const MimeDatabase& db, std::string_view name) {
  const auto type = guess_mime(db, name);
  return type ? std::string(*type) : "none";
}

// With an empty folder list nothing can hide a built-in row, so a wrong result here comes from the
// table or the lookup itself. Each row's extension is tried as "file." plus the extension.
TEST(MimeDatabase, EveryBuiltInRowIsFoundOnItsOwn) {
  const MimeDatabase db = load_mime_database({});
  std::set<std::string_view> extensions;
  for (const BuiltinMimeType& row : builtin_mime_types()) {
    SCOPED_TRACE(row.extension);
    // The second member of the insert result is false when the extension was already in the set,
    // which is how a repeated row shows up.
    EXPECT_TRUE(extensions.insert(row.extension).second) << "listed twice";
    EXPECT_EQ(guessed(db, "file." + std::string(row.extension)), row.type);
  }
  struct Case {
    const char* name;
    const char* expected;
  };
  const Case cases[] = {
      {"photo.JPG", "image/jpeg"},             // through the lower-cased map
      {"archive.tar.gz", "application/gzip"},  // no tar.gz without a host folder
      {"backup.TGZ", "application/x-compressed-tar"},
      {"Makefile", "none"},
      {".bashrc", "none"},
      {"notes.", "none"},
      {"README", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(guessed(db, c.name), c.expected);
  }
}

TEST(MimeDatabase, HostFoldersOverlayTheBuiltInTable) {
  const MimeDatabase db = load_mime_database(fixture_dirs());
  struct Case {
    const char* why;
    std::string name;
    const char* expected;
  };
  const Case cases[] = {
      {"a literal name", "README", "text/x-readme"},
      {"literal names are case-sensitive", "readme", "none"},
      {"a literal of an earlier folder wins whatever the weights", "Makefile", "text/x-user-make"},
      {"a literal dot name", ".profile", "text/x-dotfile"},
      {"a case-sensitive pattern", "photo.JPG", "image/x-special"},
      {"the built-in row for the lower case", "photo.jpg", "image/jpeg"},
      {"other cases go through the lower-cased map", "photo.Jpg", "image/jpeg"},
      {"the longest suffix first", "archive.tar.gz", "application/x-compressed-tar"},
      {"the longest suffix lower-cased", "ARCHIVE.TAR.GZ", "application/x-compressed-tar"},
      {"then the shorter ones", "log.gz", "application/gzip"},
      {"equal weight: the earlier folder wins, over the built-in row too", "notes.txt", "text/x-mine"},
      {"a greater weight in a later folder wins", "notes.md", "text/x-strong"},
      {"within a file a greater weight stays", "x.weigh", "text/x-heavy"},
      {"within a file the later line of equal weight wins", "x.same", "text/x-second"},
      {"a weight that is not a number", "x.foo", "none"},
      {"a line without a pattern does not disturb", "x.c", "text/x-csrc"},
      {"a wildcard pattern is ignored", "x.h", "text/x-chdr"},
      {"a weight with a leading space", "x.space", "none"},
      {"a weight with a plus", "x.plus", "text/x-plus"},
      {"a negative weight", "x.minus", "none"},
      {"a lone plus", "x.sign", "none"},
      {"a weight over 32 bits", "x.big", "none"},
      {"the greatest weight", "x.max", "text/x-max"},
      {"a pattern lower-cased when read", "page.wiki", "text/x-wiki"},
      {"and the name when guessed", "page.Wiki", "text/x-wiki"},
      {"full Unicode lower-casing", "x.\u00E4bc", "text/x-unicode"},
      {"of the name too", "x.\u00C4BC", "text/x-unicode"},
      {"İ lower-cases to two characters", "x.\u0130", "text/x-dotted"},
      {"which a name may spell out", "x.i\u0307", "text/x-dotted"},
      {"but not a plain i", "x.i", "none"},
      {"a lone star is ignored", "anything", "none"},
      {"a star alone after the dot is ignored", "x.", "none"},
      {"a star inside the extension is ignored", "x.abc", "none"},
      {"a question mark makes no literal", "file1.txt", "text/x-mine"},
      {"cs among other flags", "x.Flag", "text/x-flagged"},
      {"which leaves other cases unknown", "x.flag", "none"},
      {"only exactly cs counts", "x.NEAR", "text/x-near"},
      {"a dot at the start counts with another dot", ".config.json", "text/x-config"},
      {"dotted extensions", "a.config.json", "text/x-config"},
      {"the last suffix", "x.json", "application/json"},
      {"no suffix for a single leading dot", ".bashrc", "none"},
      {"a name ending in a dot", "notes.", "none"},
      {"a carriage return before the line feed is dropped", "x.crlf", "text/x-crlf"},
      {"a file that is not UTF-8 is skipped whole", "x.broken", "none"},
      {"every dot from the left", "a.b.c.txt", "text/x-mine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The trace gives only the reason for the case, so the name is added to the message.
    EXPECT_EQ(guessed(db, c.name), c.expected) << c.name;
  }
}

// The result starts with the type itself, and the vectors are compared in order. For
// application/x-child the three named parents come before application/xml, and text/plain is last.
// The loop case shows that a type already listed is not visited again, so a and b naming each
// other still ends. Text types gain text/plain even when no folder says so, while image/png does
// not.
TEST(MimeDatabase, AncestorsBreadthFirstWithPlainText) {
  const MimeDatabase bare = load_mime_database({});
  const MimeDatabase db = load_mime_database(fixture_dirs());
  using Types = std::vector<std::string>;
  struct Case {
    // Points at one of the two databases above, so both have to outlive the table.
    const MimeDatabase* db;
    const char* type;
    Types expected;
  };
  const Case cases[] = {
      {&bare, "text/x-csrc", {"text/x-csrc", "text/plain"}},
      {&db, "text/x-csrc", {"text/x-csrc", "text/plain"}},  // no duplicate from subclasses
      {&db,
       "application/x-child",
       {"application/x-child", "application/x-parent", "application/x-other-parent",
        "application/x-user-parent", "application/xml", "text/plain"}},
      {&db, "application/x-loop-a", {"application/x-loop-a", "application/x-loop-b"}},
      {&db, "text/plain", {"text/plain"}},
      {&db, "text/markdown", {"text/markdown", "text/plain"}},
      {&db, "image/png", {"image/png"}},
      {&db, "application/x-unknown", {"application/x-unknown"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(mime_ancestors(*c.db, c.type), c.expected);
  }
}

// The expected order is the user's data folder, the pieces of XDG_DATA_DIRS, the user's Flatpak
// folder and then the two system folders, which are appended in the loop because every case ends
// with them.
TEST(MimeDatabase, DataFoldersFromTheEnvironment) {
  const std::vector<std::string> flatpak_and_snap = {"/var/lib/flatpak/exports/share",
                                                     "/var/lib/snapd/desktop"};
  struct Case {
    const char* name;
    // In these four fields std::nullopt stands for a variable that is not set, and an empty string
    // for one that is set but empty. The table needs both, as an empty HOME yields no user folders
    // and an empty XDG_DATA_DIRS yields the default.
    std::optional<std::string> home;
    std::optional<std::string> data_home;
    std::optional<std::string> data_dirs;
    std::optional<std::string> appdir;
    std::vector<std::string> expected;  // before the system's Flatpak and Snap folders
  };
  const Case cases[] = {
      {"nothing set but the home",
       "/home/u",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {"/home/u/.local/share", "/usr/local/share", "/usr/share",
        "/home/u/.local/share/flatpak/exports/share"}},
      {"relative and empty pieces dropped",
       "/home/u",
       std::nullopt,
       "relative:/opt/share::/usr/share",
       std::nullopt,
       {"/home/u/.local/share", "/opt/share", "/usr/share", "/home/u/.local/share/flatpak/exports/share"}},
      {"repeated folders keep their first place",
       "/home/u",
       "/data/home",
       "/usr/share/:/usr/share:/data/home/:/usr//share",
       std::nullopt,
       {"/data/home", "/usr/share/", "/home/u/.local/share/flatpak/exports/share"}},
      {"a relative XDG_DATA_HOME counts as unset",
       "/home/u",
       "data/home",
       "/opt/share",
       std::nullopt,
       {"/home/u/.local/share", "/opt/share", "/home/u/.local/share/flatpak/exports/share"}},
      {"an empty XDG_DATA_DIRS takes the default",
       "/home/u",
       std::nullopt,
       "",
       std::nullopt,
       {"/home/u/.local/share", "/usr/local/share", "/usr/share",
        "/home/u/.local/share/flatpak/exports/share"}},
      {"one that is not UTF-8 too",
       "/home/u",
       std::nullopt,
       "/opt/\xFF",
       std::nullopt,
       {"/home/u/.local/share", "/usr/local/share", "/usr/share",
        "/home/u/.local/share/flatpak/exports/share"}},
      {"only relative pieces give no folder",
       "/home/u",
       std::nullopt,
       "relative",
       std::nullopt,
       {"/home/u/.local/share", "/home/u/.local/share/flatpak/exports/share"}},
      {"the host's value, without the application image's folders",
       "/home/u",
       std::nullopt,
       "/tmp/QuibOS.AppDir/usr/share:/opt/share",
       "/tmp/QuibOS.AppDir",
       {"/home/u/.local/share", "/opt/share", "/home/u/.local/share/flatpak/exports/share"}},
      {"no home folder", "", std::nullopt, std::nullopt, std::nullopt, {"/usr/local/share", "/usr/share"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All four variables are given a state in every case, so that values from the environment the
    // tests run in can't leak into the result.
    const ScopedEnv home("HOME", c.home);
    const ScopedEnv data_home("XDG_DATA_HOME", c.data_home);
    const ScopedEnv data_dirs("XDG_DATA_DIRS", c.data_dirs);
    const ScopedEnv appdir("APPDIR", c.appdir);
    std::vector<std::string> expected = c.expected;
    expected.insert(expected.end(), flatpak_and_snap.begin(), flatpak_and_snap.end());
    std::vector<std::string> dirs;
    // The native strings are compared because fs::path equality ignores doubled slashes. This pins
    // the spelling too: of /usr/share/, /usr/share and /usr//share only the first is kept, with
    // its trailing slash.
    for (const fs::path& dir : xdg_data_dirs()) dirs.push_back(dir.native());
    EXPECT_EQ(dirs, expected);
  }
}

TEST(MimeDatabase, TheSharedInstanceIsBuiltOnceFromTheDataFolders) {
  // The environment is set up before the threads start, since changing it while another thread
  // reads it is a data race.
  const ScopedEnv home("HOME", std::nullopt);
  const ScopedEnv data_home("XDG_DATA_HOME", (kFixtures / "user").native());
  const ScopedEnv data_dirs("XDG_DATA_DIRS", (kFixtures / "system").native());
  const SharedMimeDatabase shared;
  // Sized in advance, so each thread writes to a slot of its own and no element moves. The joins
  // below come before the slots are read.
  std::vector<const MimeDatabase*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &shared.get(); });
  for (std::thread& t : threads) t.join();
  // Equal addresses mean that all the threads got the same object, not just equal contents.
  for (const MimeDatabase* db : seen) EXPECT_EQ(db, seen.front());

  struct Case {
    fs::path path;
    const char* expected;
  };
  // The type comes from the last real name in the path: a trailing slash or "/." is passed over,
  // so notes.txt/. counts as notes.txt. The root, a path ending in ".." and a name that is not
  // UTF-8 give no type.
  const Case cases[] = {
      {"/media/u/STICK/photo.JPG", "image/x-special"},
      {"/home/u/README", "text/x-readme"},
      {"/home/u/archive.tar.gz/", "application/x-compressed-tar"},
      {"/home/u/notes.txt/.", "text/x-mine"},
      {"/", "none"},
      {"/home/u/..", "none"},
      {"/home/u/bad\xFF.txt", "none"},
      {"relative/notes.md", "text/x-strong"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.native());
    const auto type = guess_mime_for_path(shared, c.path);
    EXPECT_EQ(type ? std::string(*type) : "none", c.expected);
  }
  // Built once: a later change to the folders is not seen.
  const ScopedEnv other_home("XDG_DATA_HOME", (kFixtures / "empty").native());
  EXPECT_EQ(guess_mime_for_path(shared, "/README"), "text/x-readme");
}

// These types come from a fixed table and not from the MIME database, so archive.tar.gz is
// application/octet-stream here. A name without a dot counts as its own extension, which makes
// "css" a style sheet and leaves Makefile unknown. The text types carry a charset, while JSON and
// SVG do not.
TEST(MimeDatabase, PluginFilesHaveTheirOwnContentTypes) {
  struct Case {
    const char* path;
    const char* expected;
  };
  const Case cases[] = {
      {"/plugin/notes/index.HTML", "text/html; charset=utf-8"},
      {"page.htm", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"Makefile", "application/octet-stream"},
      {"app.js", "text/javascript; charset=utf-8"},
      {"app.mjs", "text/javascript; charset=utf-8"},
      {"notes.txt", "text/plain; charset=utf-8"},
      {"README.md", "text/plain; charset=utf-8"},
      {"manifest.json", "application/json"},
      {"icon.svg", "image/svg+xml"},
      {"icon.png", "image/png"},
      {"photo.JPG", "image/jpeg"},
      {"photo.jpeg", "image/jpeg"},
      {"a.gif", "image/gif"},
      {"a.webp", "image/webp"},
      {"font.ttf", "font/ttf"},
      {"font.otf", "font/otf"},
      {"font.woff", "font/woff"},
      {"font.woff2", "font/woff2"},
      {"sound.mp3", "audio/mpeg"},
      {"sound.ogg", "audio/ogg"},
      {"sound.oga", "audio/ogg"},
      {"sound.wav", "audio/wav"},
      {"archive.tar.gz", "application/octet-stream"},
      {"/plugin/a.b/file", "application/octet-stream"},
      {"name.", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(asset_content_type(c.path), c.expected);
  }
}

// Makes the process's locale Turkish for a scope and puts "C" back after:
// the system's tr_TR.UTF-8 when it has one, else one made with localedef from
// the system's locale sources into a temporary folder.
class TurkishLocale {
 public:
  // By the time this body runs all_ has set LC_ALL, which setlocale reads when it is given an
  // empty name. A null result means the locale could not be loaded and the old one is still in
  // force.
  TurkishLocale() {
    if (std::setlocale(LC_ALL, "") != nullptr) return;
    const std::optional<fs::path> localedef = find_executable("localedef");
    if (!localedef) {
      problem_ = "localedef is not installed";
      return;
    }
    locales_.emplace("quib-locale");
    // The exit status is kept only for the message, since localedef can report warnings and still
    // write a usable locale. The second setlocale call decides.
    const auto made = test::run_process(
        {localedef->native(), "-i", "tr_TR", "-f", "UTF-8", (locales_->path() / "tr_TR.UTF-8").native()});
    // LOCPATH makes the C library look for locales in the temporary folder, so it has to be set
    // before setlocale is tried again.
    path_.emplace("LOCPATH", locales_->path().native());
    if (std::setlocale(LC_ALL, "") == nullptr) {
      problem_ = "localedef could not make it (status " + std::to_string(made.status) + "): " + made.err;
    }
  }
  // Runs before the members are destroyed, so the process leaves the Turkish locale while its
  // files and variables are still there.
  ~TurkishLocale() { std::setlocale(LC_ALL, "C"); }
  TurkishLocale(const TurkishLocale&) = delete;
  TurkishLocale& operator=(const TurkishLocale&) = delete;

  // Empty when the locale is in force.
  const std::string& problem() const { return problem_; }

 private:
  // The order of the members matters: all_ must be set before the constructor's body, and path_
  // goes before locales_ on destruction, so LOCPATH does not outlive the folder it names.
  ScopedEnv all_{"LC_ALL", "tr_TR.UTF-8"};
  std::optional<test::TempDir> locales_;
  std::optional<ScopedEnv> path_;
  std::string problem_;
};

TEST(MimeDatabase, TheTurkishLocaleChangesNoLowerCase) {
  const TurkishLocale turkish;
  if (!turkish.problem().empty()) {
    GTEST_SKIP() << "the locale tr_TR.UTF-8 is missing and " << turkish.problem();
  }
  // The locale's own lower-casing turns I into a dotless ı ...
  char* locale_lower = g_utf8_strdown("WIKI", -1);
  EXPECT_STREQ(locale_lower, "w\u0131k\u0131");
  g_free(locale_lower);
  // ... the database's does not, when it reads patterns and when it guesses.
  EXPECT_EQ(lower_case("WIKI \u0130"), "wiki i\u0307");
  // Loaded while the locale is Turkish, so the lower-casing of patterns is covered as well as that
  // of names.
  const MimeDatabase db = load_mime_database(fixture_dirs());
  EXPECT_EQ(guessed(db, "page.wiki"), "text/x-wiki");
  EXPECT_EQ(guessed(db, "PAGE.WIKI"), "text/x-wiki");
  EXPECT_EQ(guessed(db, "SCAN.TIF"), "image/tiff");
  EXPECT_EQ(guessed(db, "SETUP.INI"), "text/plain");
}

}  // namespace
}  // namespace quib
