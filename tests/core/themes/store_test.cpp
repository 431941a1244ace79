// User themes on the drive: listing with its skips and sort, saving with the
// id rule, the limit and the write through a ".part" file, deleting, and
// theme files in and out, on real folders and a real database.
#include "themes/store.hpp"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/logging.hpp"
#include "db_fixture.hpp"
#include "store/activity.hpp"
#include "store/settings.hpp"
#include "temp_dir.hpp"

namespace quib {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// The id is left empty, so a save has to derive one from the name: "Sea" is stored as "sea". The
// record passes validation as it stands, which lets a test break one field and know that field is
// the reason for a refusal.
Theme sea(std::string name = "Sea") {
  return Theme{1, "", std::move(name), "dark", "#03101a", "#dbeaf3", "#22d3ee", 0.6, 30, "horizon", false};
}

// The themes folder is not made here: some tests check the listing without it, or that a refused
// save left it absent. Logging is switched by free functions and so outlives a fixture object; it
// is reset before and after a test to keep one test's log target out of the next.
class ThemesStore : public test::DbFixture {
 protected:
  void SetUp() override {
    test::DbFixture::SetUp();
    reset_logging_for_tests();
  }
  void TearDown() override { reset_logging_for_tests(); }

  fs::path themes_dir() const { return root / "themes"; }
  fs::path exports_dir() const { return root / "files" / "Themes"; }

  // A user theme file as a save writes it.
  void plant(const std::string& id, const Theme& theme) {
    // Written past save_theme, so no validation, id rule or limit applies and a test can plant a
    // broken record. The file name comes from `id`, not from theme.id, and the two may differ.
    write_file(themes_dir() / (id + ".json"), theme_pretty_text(theme));
  }
  // Keeps the order of the listing, so a caller can check sorting as well as presence.
  std::vector<std::string> user_ids() {
    std::vector<std::string> ids;
    for (const Theme& t : list_themes(themes_dir()))
      if (!t.builtin) ids.push_back(t.id);
    return ids;
  }
  // The log lines written while `body` runs.
  std::vector<std::string> logged(const std::function<void()>& body) {
    // The logs folder is not emptied here, so a second call within one test may also return the
    // lines of the first.
    fs::create_directories(root / "logs");
    reset_logging_for_tests();
    start_logging(root / "logs");
    body();
    // Logging is stopped before the tail is read, so nothing logged after `body` can join the
    // result.
    reset_logging_for_tests();
    return logs_tail(root / "logs", kLogsTailMaxLines);
  }

  // Members are initialised in the order they are declared: `root` copies its path from
  // `root_dir`, and `themes` builds its two folders from `root`. Moving one above the member it
  // reads would use it before it is set up. Destruction runs the other way, so the service goes
  // before the folder object.
  test::TempDir root_dir{"quib-themes"};
  fs::path root = root_dir.path();
  ThemesService themes{root / "themes", root / "files" / "Themes"};
};

TEST_F(ThemesStore, AMissingOrEmptyFolderListsTheBuiltInsAlone) {
  EXPECT_EQ(list_themes(themes_dir()), builtin_themes());
  fs::create_directories(themes_dir());
  EXPECT_EQ(list_themes(themes_dir()), builtin_themes());
  // A plain file where the folder should be cannot be opened as a folder, and the listing answers
  // as it does for a missing one.
  write_file(themes_dir() / "x", "");
  EXPECT_EQ(list_themes(themes_dir() / "x"), builtin_themes());
}

TEST_F(ThemesStore, TheListingSkipsFilesItCannotUse) {
  // The content is valid in these six, so the name alone rules them out: a stem that is no valid
  // id ("Mine", "a b"), an ending other than ".json", or the id of a built-in. They must also
  // leave no log line, as the set of warned names below shows.
  for (const char* name :
       {"Mine.json", "a b.json", "x.json.part", "notes.txt", "midnight.json", "graphite.json"})
    write_file(themes_dir() / name, theme_pretty_text(sea()));
  write_file(themes_dir() / "broken.json", "{");
  Theme invalid = sea();
  // One over the blur limit of 60: the file parses, fails validation, and is warned about like one
  // that does not parse.
  invalid.blur = 61;
  plant("too-blurry", invalid);
  // The name passes the id rule but there is no file to read; the listing has to warn and carry
  // on.
  fs::create_directories(themes_dir() / "folder.json");
  // Padded with blanks: 65,535 bytes is read, 65,536 is not.
  const std::string text = theme_pretty_text(sea("Big"));
  // The listing's bound is one byte tighter than the one for imports, where a text of exactly
  // kMaxThemeBytes is accepted.
  write_file(themes_dir() / "just-small.json", text + std::string(kMaxThemeBytes - 1 - text.size(), ' '));
  write_file(themes_dir() / "too-big.json", text + std::string(kMaxThemeBytes - text.size(), ' '));
  Theme other = sea("Mine");
  // The id inside the file disagrees with the file name. The listing reports "my-theme", since the
  // name on disk is what a later save or delete goes by.
  other.id = "other";
  plant("my-theme", other);

  std::vector<Theme> listed;
  const std::vector<std::string> lines = logged([&] { listed = list_themes(themes_dir()); });
  // Seven built-ins come first, then the two usable user files by name: "Big" before "Mine".
  ASSERT_EQ(listed.size(), 9u);
  EXPECT_EQ(std::vector<Theme>(listed.begin(), listed.begin() + 7), builtin_themes());
  EXPECT_EQ(listed[7].id, "just-small");
  EXPECT_EQ(listed[8].id, "my-theme");
  EXPECT_EQ(listed[8].name, "Mine");
  EXPECT_FALSE(listed[8].builtin);

  std::set<std::string> warned;
  for (const std::string& line : lines) {
    const std::string marker = "skipping unreadable theme file ";
    const auto at = line.find(marker);
    // A line without the marker fails the test, so an unexpected log message of another kind is
    // caught too. What follows the marker up to the end of the line is taken as the file name.
    ASSERT_NE(at, std::string::npos) << line;
    EXPECT_NE(line.find("quib_core::themes"), std::string::npos) << line;
    warned.insert(line.substr(at + marker.size()));
  }
  // Compared as a set because the order in which a folder gives its entries is not fixed.
  EXPECT_EQ(warned, (std::set<std::string>{"broken.json", "too-blurry.json", "folder.json", "too-big.json"}));
}

TEST_F(ThemesStore, UserThemesSortByLowerCasedNameKeepingReadingOrderForTies) {
  plant("one", sea("beta"));
  plant("two", sea("Alpha"));
  plant("three", sea("alpha"));
  // Lower-cased this is "ähre", whose first byte in UTF-8 is 0xC3, above the ASCII letters. It
  // therefore sorts after "beta"; a language-aware sort would put it near "alpha" and fail here.
  plant("four", sea("Ähre"));
  // The order the folder gives its entries in.
  std::vector<std::string> reading;
  // "Alpha" and "alpha" tie once lower-cased, and a stable sort leaves them as they were read.
  // That order depends on the file system, so the test reads the folder itself and derives the
  // expected list from it.
  DIR* folder = ::opendir(themes_dir().c_str());
  ASSERT_NE(folder, nullptr);
  while (const dirent* entry = ::readdir(folder)) reading.emplace_back(entry->d_name);
  ::closedir(folder);
  const auto read_at = [&](const char* name) { return std::find(reading.begin(), reading.end(), name); };
  const bool two_first = read_at("two.json") < read_at("three.json");

  const std::vector<std::string> expected = two_first
                                                ? std::vector<std::string>{"two", "three", "one", "four"}
                                                : std::vector<std::string>{"three", "two", "one", "four"};
  EXPECT_EQ(user_ids(), expected);
}

TEST_F(ThemesStore, TheListingLooksAtTheFirst400Entries) {
  fs::create_directories(themes_dir());
  const std::string text = theme_pretty_text(sea());
  // The files are valid, so the count of user themes equals the count of entries looked at. The
  // exact result also means "." and ".." must not use up places. Writing directly avoids the lower
  // limit on saved themes.
  for (int i = 0; i < 401; ++i) write_file(themes_dir() / ("t" + std::to_string(i) + ".json"), text);
  EXPECT_EQ(user_ids().size(), kMaxThemeEntries);
}

TEST_F(ThemesStore, SavingDerivesFreeIdsAndUpdatesExistingOnes) {
  struct Case {
    std::string id;
    std::string name;
    std::string stored;
  };
  // The rows share one folder and build on each other, so their order matters. Row one takes
  // "ocean-blue" and row two gets "-2"; the rename in row three keeps its file, so the later
  // "Ocean Blue" with an unusable id finds both taken and gets "-3". An id that cannot be kept is
  // replaced by a slug of the name, not of the id: "gone-away" named "Gone" becomes "gone".
  const std::vector<Case> cases = {
      {"", "Ocean Blue", "ocean-blue"},
      {"", "Ocean Blue", "ocean-blue-2"},
      {"ocean-blue", "Ocean Blue, renamed", "ocean-blue"},  // an update keeps id and file
      {"midnight", "Midnight", "midnight-2"},               // a built-in id is never kept
      {"paper", "Paper", "paper-2"},                        // nor a slug that is one
      {"gone-away", "Gone", "gone"},                        // a valid id without a file
      {"Not Valid", "Ocean Blue", "ocean-blue-3"},
      {"", "日本", "theme"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Theme theme = sea(c.name);
    theme.id = c.id;
    // Set to show that the flag of the caller is ignored: the stored record comes back with false.
    theme.builtin = true;
    const Result<Theme> stored = save_theme(themes, theme);
    ASSERT_TRUE(stored) << stored.error().display();
    EXPECT_EQ(stored->id, c.stored);
    EXPECT_FALSE(stored->builtin);
    // The returned record must be what went to disk, with its final id and cleaned fields, so a
    // caller need not read the file again.
    EXPECT_EQ(read_file(themes_dir() / (c.stored + ".json")), theme_pretty_text(*stored));
  }
  // Read after the last row, which also shows that the later saves under the old name left the
  // renamed theme alone.
  const Theme updated = *parse_theme(read_file(themes_dir() / "ocean-blue.json"));
  EXPECT_EQ(updated.name, "Ocean Blue, renamed");
  EXPECT_FALSE(fs::exists(themes_dir() / "ocean-blue.json.part"));
}

TEST_F(ThemesStore, ASavedFileIsThePrettyTextWithoutAFinalLineFeed) {
  // Outer blanks are trimmed and the control character removed, leaving "My Sea" and the slug
  // "my-sea". The other changes cover a whole number written as 1.0, a wallpaper with a blank
  // turned into null, and a colour put in lower case.
  Theme theme = sea("  My Sea\x07 ");
  theme.glass_opacity = 1;
  theme.blur = 0;
  theme.wallpaper = "my wallpaper";
  theme.background = "#03101A";
  ASSERT_TRUE(save_theme(themes, theme));
  EXPECT_EQ(read_file(themes_dir() / "my-sea.json"),
            "{\n"
            "  \"formatVersion\": 1,\n"
            "  \"id\": \"my-sea\",\n"
            "  \"name\": \"My Sea\",\n"
            "  \"mode\": \"dark\",\n"
            "  \"background\": \"#03101a\",\n"
            "  \"text\": \"#dbeaf3\",\n"
            "  \"accent\": \"#22d3ee\",\n"
            "  \"glassOpacity\": 1.0,\n"
            "  \"blur\": 0,\n"
            "  \"wallpaper\": null,\n"
            "  \"builtin\": false\n"
            "}");
}

TEST_F(ThemesStore, AnInvalidThemeWritesNothing) {
  Theme theme = sea();
  theme.blur = 61;
  const Result<Theme> stored = save_theme(themes, theme);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().display(), "blur must be 0–60");
  // Validation has to come before the folder is created, or a refused save would leave an empty
  // folder behind.
  EXPECT_FALSE(fs::exists(themes_dir()));
}

TEST_F(ThemesStore, AFailedWriteKeepsThePreviousFile) {
  ASSERT_TRUE(save_theme(themes, sea()));
  const std::string before = read_file(themes_dir() / "sea.json");
  // A folder where the ".part" file goes: the write cannot start.
  fs::create_directories(themes_dir() / "sea.json.part");
  // With the id of an existing file this is an update, so the target itself is at stake. It
  // survives because the new text goes to the ".part" file first, and that step fails.
  Theme changed = sea("Sea again");
  changed.id = "sea";
  const Result<Theme> stored = save_theme(themes, changed);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().kind(), CoreError::Kind::Io);
  EXPECT_TRUE(stored.error().display().starts_with("I/O error: ")) << stored.error().display();
  EXPECT_EQ(read_file(themes_dir() / "sea.json"), before);

  // A ".part" file left behind is written over by the next save.
  fs::remove(themes_dir() / "sea.json.part");
  write_file(themes_dir() / "sea.json.part", "half a the");
  ASSERT_TRUE(save_theme(themes, changed));
  EXPECT_EQ(parse_theme(read_file(themes_dir() / "sea.json"))->name, "Sea again");
  EXPECT_FALSE(fs::exists(themes_dir() / "sea.json.part"));
}

TEST_F(ThemesStore, ANewThemeIsRefusedAt200WhileUpdatesGoOn) {
  fs::create_directories(themes_dir());
  // Planted by hand to reach the limit exactly: with 200 files on disk the next new one is
  // refused, so the count is checked before anything is written.
  for (std::size_t i = 0; i < kMaxUserThemes; ++i) plant("t" + std::to_string(i), sea());
  const Result<Theme> refused = save_theme(themes, sea("One more"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "you have too many themes; delete some first");
  EXPECT_FALSE(fs::exists(themes_dir() / "one-more.json"));
  // An import makes a new theme, so the same limit and sentence apply to it.
  const Result<Theme> imported = import_theme(themes, *db, theme_pretty_text(sea("One more")));
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.error().display(), "you have too many themes; delete some first");

  Theme update = sea("Changed");
  // "t7" has a file already, so this save replaces it and does not raise the count; the limit must
  // not block it.
  update.id = "t7";
  const Result<Theme> stored = save_theme(themes, update);
  ASSERT_TRUE(stored) << stored.error().display();
  EXPECT_EQ(stored->id, "t7");
}

TEST_F(ThemesStore, ConcurrentNewThemesOfOneNameEachGetTheirOwnId) {
  constexpr int kSavers = 20;
  // Sized up front so that a thread writes just its own slot and the vector does not move
  // meanwhile. The starting value is a failure, so a slot left unwritten fails the check below.
  std::vector<Result<Theme>> results(kSavers, fail(CoreError::plain("not run")));
  std::vector<std::thread> savers;
  for (int i = 0; i < kSavers; ++i)
    savers.emplace_back([&, i] { results[i] = save_theme(themes, sea("Ocean Blue")); });
  for (std::thread& t : savers) t.join();

  std::set<std::string> ids;
  for (const Result<Theme>& r : results) {
    ASSERT_TRUE(r) << r.error().display();
    ids.insert(r->id);
  }
  // Twenty savers should give "ocean-blue" and then "-2" to "-20", without a gap. Finding a free
  // id and writing its file must act as one step; otherwise two savers could see the same id free
  // and one would overwrite the other.
  std::set<std::string> expected = {"ocean-blue"};
  for (int n = 2; n <= kSavers; ++n) expected.insert("ocean-blue-" + std::to_string(n));
  EXPECT_EQ(ids, expected);
  std::set<std::string> files;
  // stem() drops just the last ending, so a leftover "ocean-blue.json.part" would appear as
  // "ocean-blue.json" and break the comparison.
  for (const auto& entry : fs::directory_iterator(themes_dir())) files.insert(entry.path().stem().string());
  EXPECT_EQ(files, expected);
}

TEST_F(ThemesStore, DeletingRefusesBuiltInsAndBadIdsAndMovesTheDesktopBack) {
  struct Case {
    std::string id;
    std::optional<std::string> error;
  };
  // A well-formed id without a file counts as deleted, so deleting twice is no error. A malformed
  // id is refused by the id rule before it can become a path such as "../x.json".
  const std::vector<Case> cases = {
      {"does-not-exist", std::nullopt},
      {"../x", "invalid theme id"},
      {"", "invalid theme id"},
      {"paper", "built-in themes can't be deleted"},
      {"midnight", "built-in themes can't be deleted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const Result<void> done = delete_theme(themes, *db, c.id);
    if (c.error) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().display(), *c.error);
    } else {
      EXPECT_TRUE(done) << done.error().display();
    }
  }

  ASSERT_TRUE(save_theme(themes, sea()));
  ASSERT_TRUE(save_theme(themes, sea("Other")));
  // The setting names the theme in use. Deleting "other" must leave it alone, while deleting "sea"
  // moves it to "midnight", so it does not go on naming a theme that is gone.
  ASSERT_TRUE(set_setting(*db, "appearance.theme", "sea"));
  ASSERT_TRUE(delete_theme(themes, *db, "other"));
  EXPECT_EQ(get_string_setting(*db, "appearance.theme"), "sea");
  ASSERT_TRUE(delete_theme(themes, *db, "sea"));
  EXPECT_FALSE(fs::exists(themes_dir() / "sea.json"));
  EXPECT_EQ(get_string_setting(*db, "appearance.theme"), "midnight");
}

TEST_F(ThemesStore, ImportAlwaysMakesANewThemeAndRecordsIt) {
  struct Case {
    const char* what;
    std::string text;
    std::string error;
  };
  // The first row is a valid theme followed by blanks, so its size alone refuses it. Problems
  // found while reading carry the prefix "that isn't a QuibOS theme"; the last row reads well and
  // fails validation, so its sentence stands without the prefix.
  const std::vector<Case> refused = {
      {"too large", theme_pretty_text(sea()) + std::string(kMaxThemeBytes, ' '),
       "that file is too large to be a theme"},
      {"a missing key", R"({"name":"x"})",
       "that isn't a QuibOS theme: missing field `mode` at line 1 column 12"},
      {"a repeated key", R"({"name":"x", "name":"y"})",
       "that isn't a QuibOS theme: duplicate field `name` at line 1 column 19"},
      {"not JSON", "QuibOS", "that isn't a QuibOS theme: expected value at line 1 column 1"},
      {"invalid",
       R"({"name":"x","mode":"dusk","background":"#000000","text":"#ffffff","accent":"#8b5cf6",)"
       R"("glassOpacity":0.6,"blur":2})",
       "mode must be “dark” or “light”"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    const Result<Theme> imported = import_theme(themes, *db, c.text);
    ASSERT_FALSE(imported);
    EXPECT_EQ(imported.error().display(), c.error);
  }
  EXPECT_FALSE(fs::exists(themes_dir()));

  // Exactly 65,536 bytes, trailing white space included, is accepted.
  Theme midnight = builtin_themes()[0];
  const std::string text = theme_pretty_text(midnight);
  const std::string padded = text + std::string(kMaxThemeBytes - text.size(), '\n');
  const Result<Theme> first = import_theme(themes, *db, padded);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->id, "midnight-2");
  EXPECT_FALSE(first->builtin);
  const Result<Theme> second = import_theme(themes, *db, padded + "");
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(second->id, "midnight-3");

  const Result<std::vector<ActionLogEntry>> log = action_log(*db, 10);
  ASSERT_TRUE(log);
  // Two entries for two successful imports: the refusals above left none. The detail holds the
  // theme's name, not its new id.
  ASSERT_EQ(log->size(), 2u);
  EXPECT_EQ((*log)[0].actor, "user");
  EXPECT_EQ((*log)[0].action, "theme.import");
  EXPECT_EQ((*log)[0].detail, "Midnight");
  EXPECT_EQ((*log)[0].outcome, "ok");
}

TEST_F(ThemesStore, ExportWritesNewFilesAndNeverOverwrites) {
  // Occupies the first numbered name in advance. The first export still gets the plain name; the
  // second finds that and "(2)" taken and moves on to "(3)".
  write_file(exports_dir() / "midnight (2).quibtheme", "someone else's");
  const Result<fs::path> first = export_theme(themes, "midnight");
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(*first, exports_dir() / "midnight.quibtheme");
  Theme expected = builtin_themes()[0];
  // The exported copy keeps the id "midnight" but is no longer marked as built-in.
  expected.builtin = false;
  EXPECT_EQ(read_file(*first), theme_pretty_text(expected));

  const Result<fs::path> second = export_theme(themes, "midnight");
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(*second, exports_dir() / "midnight (3).quibtheme");
  EXPECT_EQ(read_file(exports_dir() / "midnight (2).quibtheme"), "someone else's");

  ASSERT_TRUE(save_theme(themes, sea("Ocean Blue!!")));
  const Result<fs::path> user = export_theme(themes, "ocean-blue");
  ASSERT_TRUE(user);
  EXPECT_EQ(*user, exports_dir() / "ocean-blue.quibtheme");

  Theme damaged = sea();
  // Text and background are now the same colour, so the file exists but fails validation. Export
  // reports it as not found, in the same words as a missing file and a malformed id.
  damaged.text = "#03101a";
  plant("damaged", damaged);
  for (const char* id : {"damaged", "nothing-here", "../x"}) {
    SCOPED_TRACE(id);
    const Result<fs::path> missing = export_theme(themes, id);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), CoreError::Kind::NotFound);
    EXPECT_EQ(missing.error().display(), std::string("Not found: theme ") + id);
  }
}

}  // namespace
}  // namespace quib
