/*
 * Checks how desktop entry files become the application list: locale variants, the parsing and
 * filtering of one entry, the JSON form, the walk over the data folders and the session's kept
 * list. The parsing tests work on text in memory, while the scanning tests write entries into a
 * temporary tree. Environment variables are changed through ScopedEnv, so each test sets what it
 * depends on.
 */
#include "apps/desktop_entries.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "scoped_env.hpp"
#include "temp_dir.hpp"

namespace quib {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;
using Texts = std::vector<std::string>;

// Supplies the group header and type, so that a case lists just the keys it is about; cases about
// the header or type write the whole text themselves.
std::string entry(const std::string& keys) {
  return "[Desktop Entry]\nType=Application\n" + keys;
}

std::vector<std::string> ids(const std::vector<AppInfo>& apps) {
  std::vector<std::string> out;
  for (const auto& app : apps) out.push_back(app.id);
  return out;
}

TEST(AppCatalog, LocaleVariantsFromTheMostSpecific) {
  struct Case {
    const char* value;
    Texts variants;
  };
  // A modifier multiplies the variants: sr_RS@latin tries language with country and modifier, then
  // with country, then with modifier, then the language alone. C and POSIX, with or without an
  // encoding, ask for no translation and give an empty list.
  const Case cases[] = {
      {"de_DE.UTF-8", {"de_DE", "de"}},
      {"sr_RS@latin", {"sr_RS@latin", "sr_RS", "sr@latin", "sr"}},
      {"sr_RS.UTF-8@latin", {"sr_RS", "sr"}},  // the modifier after the "." is lost
      {"fr", {"fr"}},
      {"C", {}},
      {"POSIX", {}},
      {"C.UTF-8", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(locale_variants(c.value), c.variants);
  }
  // LANG is the last resort and counts here while LC_ALL and LC_MESSAGES are unset.
  ScopedEnv lang("LANG", std::string("de_DE.UTF-8"));
  ScopedEnv messages("LC_MESSAGES", std::nullopt);
  {
    // The inner scope ends this setting before LC_ALL is set again below.
    ScopedEnv all("LC_ALL", std::nullopt);
    EXPECT_EQ(locale_variants_from_env(), (Texts{"de_DE", "de"}));
  }
  // LC_ALL=C wins over the German LANG and gives no variants; it does not fall through to LANG.
  ScopedEnv all("LC_ALL", std::string("C"));
  EXPECT_EQ(locale_variants_from_env(), Texts{});
}

TEST(AppCatalog, EntriesAreListedOrLeftOutByTheirKeys) {
  // The contexts hold the locale variants, the current desktop names and the home folder. They are
  // declared before the cases because each case keeps a reference to one.
  const ScanContext german{{"de_DE", "de"}, {"bar"}, std::nullopt};
  const ScanContext plain{{}, {}, std::nullopt};
  struct Case {
    const char* what;
    std::string text;
    const ScanContext& context;
    std::optional<std::string> name;  // none: left out
  };
  // Some results are easy to break. An empty Name[de] leaves the entry out instead of falling back
  // to Name. Only the exact text "true" hides, so Hidden=True is listed. OnlyShowIn matches "BAR"
  // to the desktop "bar". An empty TryExec counts as no condition. An Exec of "\s " is blank once
  // unescaped and so counts as missing. Keys after another group header do not belong to the
  // entry.
  const Case cases[] = {
      {"the localised name", entry("Exec=files\nName=Files\nName[de]=Dateien\n"), german, "Dateien"},
      {"without a locale", entry("Exec=files\nName=Files\nName[de]=Dateien\n"), plain, "Files"},
      {"an empty localised name", entry("Exec=files\nName[de]=\nName=Files\n"), german, std::nullopt},
      {"the first key wins", entry("Exec=a\nName=First\nName=Second\n"), plain, "First"},
      {"hidden", entry("Exec=a\nName=A\nHidden=true\n"), plain, std::nullopt},
      {"NoDisplay", entry("Exec=a\nName=A\nNoDisplay=true\n"), plain, std::nullopt},
      {"Hidden=True is no hiding", entry("Exec=a\nName=A\nHidden=True\n"), plain, "A"},
      {"OnlyShowIn, case ignored", entry("Exec=a\nName=A\nOnlyShowIn=Foo;BAR;\n"), german, "A"},
      {"OnlyShowIn without a desktop", entry("Exec=a\nName=A\nOnlyShowIn=Foo;\n"), plain, std::nullopt},
      {"NotShowIn", entry("Exec=a\nName=A\nNotShowIn=bar\n"), german, std::nullopt},
      {"TryExec missing", entry("Exec=a\nName=A\nTryExec=no-such-program-anywhere\n"), plain, std::nullopt},
      {"TryExec found", entry("Exec=a\nName=A\nTryExec=sh\n"), plain, "A"},
      {"TryExec empty", entry("Exec=a\nName=A\nTryExec=\n"), plain, "A"},
      {"Exec of blanks", entry("Exec=\\s \nName=A\n"), plain, std::nullopt},
      {"no Exec", entry("Name=A\n"), plain, std::nullopt},
      {"a link", "[Desktop Entry]\nType=Link\nExec=a\nName=A\n", plain, std::nullopt},
      {"only an action group", "[Desktop Action new]\nType=Application\nExec=a\nName=A\n", plain,
       std::nullopt},
      {"keys after another group", entry("Exec=a\n[Desktop Action x]\nName=A\n"), plain, std::nullopt},
      {"comments and blank lines", "# c\n\n[Desktop Entry]\r\n  Type = Application \r\nExec=a\nName=A\n",
       plain, "A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto app = read_desktop_entry(c.text, c.context);
    // The name stands for the whole result: an entry that was left out compares as an empty
    // optional.
    EXPECT_EQ(app ? std::optional<std::string>(app->name) : std::nullopt, c.name);
  }
}

TEST(AppCatalog, FieldsAndTheirJson) {
  // Empty Comment and Icon values count as absent, \s in Exec becomes a space, and the list
  // "Utility; TextEditor;;" loses its blanks and empty items.
  const auto app = read_desktop_entry(
      entry("Name=Editor\nGenericName=Text Editor\nComment=\nExec=edit\\s--new %F\nIcon=\nPath=/srv\n"
            "Categories=Utility; TextEditor;;\nKeywords=text;notes\nMimeType=text/plain;\nTerminal=true\n"),
      ScanContext{});
  ASSERT_TRUE(app);
  EXPECT_EQ(app->exec, "edit --new %F");
  EXPECT_EQ(app->icon, std::nullopt);
  EXPECT_FALSE(app->has_icon);
  EXPECT_EQ(app->working_dir, "/srv");
  EXPECT_EQ(app->mime_types, Texts{"text/plain"});
  // The id and source are not in the entry's text, so they are set by hand before the JSON is
  // written.
  AppInfo listed = *app;
  listed.id = "editor.desktop";
  listed.source = "system";
  // Compared as text, so the order of the keys is checked as well. A missing comment is written as
  // null, and the icon appears only as the hasIcon flag.
  EXPECT_EQ(to_json(listed).dump(),
            R"({"id":"editor.desktop","name":"Editor","genericName":"Text Editor","comment":null,)"
            R"("categories":["Utility","TextEditor"],"keywords":["text","notes"],"terminal":true,)"
            R"("exec":"edit --new %F","hasIcon":false,"source":"system"})");

  struct Case {
    const char* value;
    std::string unescaped;
  };
  // Known escapes are replaced; an unknown one such as \q and a lone backslash at the end are kept
  // as written.
  for (const Case& c : {Case{R"(a\sb\nc\td\re\\f)", "a b\nc\td\re\\f"}, Case{R"(\q\)", R"(\q\)"}}) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(unescape_value(c.value), c.unescaped);
  }
  // An escaped ";" still splits.
  EXPECT_EQ(split_list(unescape_value(R"( a ;b\;c;; )")), (Texts{"a", "b\\", "c"}));
}

// Builds a user and a system data folder whose entries collide, nest, link and break rules, then
// checks the whole resulting list at once, so an entry that should be left out would show up too.
TEST(AppCatalog, ScanWalksTheDataFoldersFirstIdWinning) {
  TempDir place;
  const fs::path user = place / "home/.local/share";
  const fs::path system = place / "usr/share";
  // The name serves as both Exec and Name, so the expected order below can be read from the names
  // given here.
  const auto desktop = [](const fs::path& dir, const std::string& rel, const std::string& name) {
    write_file(dir / "applications" / rel, entry("Exec=" + name + "\nName=" + name + "\n"));
  };
  // The same id hidden in the user's folder hides the system's entry.
  write_file(user / "applications/org.x.desktop", entry("Exec=x\nName=X\nHidden=true\n"));
  desktop(system, "org.x.desktop", "X");
  // Sub-folders make the id, down to three levels.
  desktop(system, "a/b/c/deep.desktop", "Deep");
  // One folder level below the limit, so it must be absent from the result.
  desktop(system, "a/b/c/d/deeper.desktop", "Deeper");
  desktop(system, "kde/org.k.desktop", "K");
  // The linked folder is followed, so the same file is listed a second time under the id
  // "linked-org.k.desktop".
  fs::create_directory_symlink(system / "applications/kde", system / "applications/linked");
  // Names sort without case, equal names in folder order.
  desktop(user, "b1.desktop", "beta");
  desktop(user, "a1.desktop", "alpha");
  desktop(system, "a0.desktop", "Alpha");
  // A file called just ".desktop" is accepted with that as its id; notes.txt below is passed over
  // for its ending.
  write_file(system / "applications/.desktop", entry("Exec=s\nName=Short\n"));
  write_file(system / "applications/notes.txt", entry("Exec=s\nName=Text\n"));
  // The byte E9 on its own is not valid UTF-8, and the entry is left out of the list.
  write_file(system / "applications/latin1.desktop", entry("Exec=l\nName=caf\xE9\n"));

  const ScanContext context{{}, {}, place / "home"};
  // The order of the folders is the order of precedence, user before system. The last one does not
  // exist and adds nothing, without failing the scan.
  const auto apps = scan_desktop_entries({user, system, place / "missing"}, context);
  // By name this reads alpha, Alpha, beta, Deep, K, K, Short. The two alphas are equal without
  // case, so the user's comes first.
  EXPECT_EQ(ids(apps), (Texts{"a1.desktop", "a0.desktop", "b1.desktop", "a-b-c-deep.desktop",
                              "kde-org.k.desktop", "linked-org.k.desktop", ".desktop"}));
  ASSERT_FALSE(apps.empty());
  EXPECT_EQ(apps[0].source, "user");
  EXPECT_EQ(apps[1].source, "system");
  EXPECT_EQ(apps[0].desktop_file, user / "applications/a1.desktop");
}

TEST(AppCatalog, SourceFollowsTheDataFolder) {
  const std::optional<fs::path> home = fs::path("/home/ana");
  struct Case {
    const char* dir;
    const char* source;
  };
  // The flatpak folder under the home still gives "flatpak", so that test outranks the one for the
  // user's home. /home/anabel is not inside /home/ana: whole path parts are compared, not leading
  // characters.
  const Case cases[] = {
      {"/var/lib/flatpak/exports/share", "flatpak"},
      {"/home/ana/.local/share/flatpak/exports/share", "flatpak"},
      {"/var/lib/snapd/desktop", "snap"},
      {"/home/ana/.local/share", "user"},
      {"/home/anabel/.local/share", "system"},
      {"/usr/share", "system"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    EXPECT_EQ(source_of(c.dir, home), c.source);
  }
  // With no home folder known, nothing can be counted as the user's, and the same path gives
  // "system".
  EXPECT_EQ(source_of("/home/ana/.local/share", std::nullopt), "system");
}

TEST(AppCatalog, TheSessionScansOnceUntilARefresh) {
  TempDir place;
  // Both variables point into the temporary tree, so the applications of the host do not enter the
  // scan.
  ScopedEnv data_home("XDG_DATA_HOME", (place / "data").native());
  ScopedEnv data_dirs("XDG_DATA_DIRS", (place / "none").native());
  write_file(place / "data/applications/quib-one.desktop", entry("Exec=one\nName=One\n"));
  AppsService apps;
  const auto first = installed_apps(apps, false);
  // Looks in the list kept by apps, which was read before quib-two.desktop was written.
  EXPECT_EQ(find_app(apps, "quib-one.desktop").value().name, "One");
  EXPECT_EQ(find_app(apps, "quib-two.desktop").error().display(), "Not found: application quib-two.desktop");

  write_file(place / "data/applications/quib-two.desktop", entry("Exec=two\nName=Two\n"));
  EXPECT_EQ(installed_apps(apps, false), first);  // kept
  // Passing true scans again and replaces the kept list, so the find_app call below sees the new
  // entry.
  const auto refreshed = installed_apps(apps, true);
  EXPECT_NE(refreshed, first);
  EXPECT_EQ(find_app(apps, "quib-two.desktop").value().name, "Two");
  // The temporary service lives until the end of this full expression, which covers the call; only
  // a bool is kept from it.
  EXPECT_FALSE(find_app(*std::make_unique<AppsService>(), "quib-none").has_value());
}

}  // namespace
}  // namespace quib
