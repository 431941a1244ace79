/*
 * Follows a start from the launch variables to a prepared folder. read_launch_env collects the
 * inputs, find_portable_root picks a root from them, and prepare_layout creates the folders and
 * the .quibos marker there. prepare_layout changes the PortableRoot it is given: the path becomes
 * the resolved one and the drive id is filled in, so tests read their results from that object as
 * well as from disk. Error texts and marker contents are compared whole, so a change of wording or
 * formatting shows up here. Cases that need missing permissions or a file size limit run in a
 * child process.
 */
#include "session/portable.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "base/layout.hpp"
#include "root_child.hpp"
#include "scoped_env.hpp"
#include "scoped_umask.hpp"
#include "temp_dir.hpp"

namespace quib {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;

// Shared start of the NoPortableFolder messages; the relative QUIBOS_HOME error and the no-rule
// error differ only in what follows it.
const std::string kNoFolder = "QuibOS could not determine its portable folder. ";
const std::string kNoRule =
    kNoFolder +
    "Start QuibOS with launch.sh or QuibOS.AppImage from your USB drive, or set QUIBOS_HOME to the QuibOS "
    "folder.";

// The folder must be spelled as the message shows it: as the caller gave it when the root itself
// cannot be created, resolved when a later step fails.
std::string not_writable(const fs::path& folder, const std::string& os_error) {
  return fmt::format(
      "The QuibOS folder {} is not writable ({}). If the drive is write-protected or mounted read-only, "
      "QuibOS "
      "cannot save your data.",
      folder.native(), os_error);
}

// Stricter than the rule for ids already on a drive: a stored upper-case id is accepted, but a
// newly made one must be 32 lower-case digits.
bool is_lower_hex_id(const std::string& id) {
  return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Lists one level, names only, hidden files included. A set makes the comparison independent of
// directory order, and a leftover probe or temporary file appears as an extra name.
std::set<std::string> entries_of(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

// The complete content of a prepared root. Tests compare it for equality, so both a missing folder
// and a stray file fail.
std::set<std::string> full_layout() {
  std::set<std::string> names(Layout::folder_names().begin(), Layout::folder_names().end());
  names.insert(".quibos");
  return names;
}

// The log and JSON spellings differ only in the case of the first letter, so swapping the two
// functions would be easy to miss without checking both.
TEST(Portable, RootSourceNames) {
  const std::tuple<RootSource, std::string_view, std::string_view> cases[] = {
      {RootSource::EnvOverride, "EnvOverride", "envOverride"},
      {RootSource::AppImage, "AppImage", "appImage"},
      {RootSource::Executable, "Executable", "executable"},
      {RootSource::Development, "Development", "development"},
  };
  for (const auto& [source, log_name, json_name] : cases) {
    SCOPED_TRACE(log_name);
    EXPECT_EQ(root_source_log_name(source), log_name);
    EXPECT_EQ(root_source_json_name(source), json_name);
  }
}

TEST(Portable, ReadLaunchEnvTreatsEmptyVariablesAsUnsetAndKeepsRawBytes) {
  {
    // To the system a variable set to an empty string is still set. It has to come out as no
    // value, or the empty text would go on to be judged as a relative path.
    ScopedEnv home("QUIBOS_HOME", "");
    ScopedEnv image("APPIMAGE", "");
    LaunchEnv env = read_launch_env();
    EXPECT_FALSE(env.quibos_home);
    EXPECT_FALSE(env.app_image);
    EXPECT_FALSE(env.fallback);
    ASSERT_TRUE(env.current_exe);
    // Ties the test to the name of its own program: renaming the test binary means changing this
    // line.
    EXPECT_EQ(env.current_exe->filename(), "quib_core_tests");
  }
  {
    // The byte 0xFF never occurs in valid UTF-8, so equality below shows that the path was not
    // converted on the way. The slash ends the hex escape.
    ScopedEnv home("QUIBOS_HOME", "/media/b\xff/QuibOS");
    ScopedEnv image("APPIMAGE", "/media/stick/QuibOS.AppImage");
    // The fallback comes from the argument, not from a variable; the call without one above leaves
    // it empty.
    LaunchEnv env = read_launch_env(fs::path("/dev/folder"));
    EXPECT_EQ(env.quibos_home, fs::path("/media/b\xff/QuibOS"));
    EXPECT_EQ(env.app_image, fs::path("/media/stick/QuibOS.AppImage"));
    EXPECT_EQ(env.fallback, fs::path("/dev/folder"));
  }
}

// The tree is built once and shared by all cases. The rules run in this order: QUIBOS_HOME, the
// image's folder, a marker near the program, the fallback.
TEST(Portable, FindPortableRootFollowsTheLaunchRulesInOrder) {
  TempDir t;
  const fs::path base = t.path();
  // A program in bin/ with the marker one folder up.
  write_file(base / "STICK/.quibos", "{}");
  write_file(base / "STICK/bin/quibos", "");
  // The marker beside the program.
  write_file(base / "BESIDE/.quibos", "{}");
  // The marker two folders above the program's folder: too far.
  write_file(base / "DEEP/.quibos", "{}");
  write_file(base / "DEEP/a/b/quibos", "");
  // A folder named .quibos beside the program does not count; the file above does.
  fs::create_directories(base / "DIRMARK/bin/.quibos");
  write_file(base / "DIRMARK/.quibos", "{}");
  // Only folders of that name.
  fs::create_directories(base / "DIRONLY/bin/.quibos");
  fs::create_directories(base / "DIRONLY/.quibos");
  // A link to a regular file counts, a dangling one does not.
  write_file(base / "LINKED/real-marker", "{}");
  fs::create_directories(base / "LINKED/bin");
  // The target is relative to the link's own folder, so it names LINKED/real-marker. The root
  // found is still LINKED/bin, where the link stands, not the folder of the file it points to.
  fs::create_symlink("../real-marker", base / "LINKED/bin/.quibos");
  fs::create_directories(base / "DANGLING/bin");
  // There is no marker in DANGLING itself either, so this search ends with the no-rule error.
  fs::create_symlink("../missing", base / "DANGLING/bin/.quibos");

  struct Case {
    const char* name;
    LaunchEnv env;
    // Empty when an error is expected. Then the source is not compared and the error text is.
    std::optional<fs::path> root;
    RootSource source = RootSource::EnvOverride;
    std::string error = {};
  };
  // Rows set lower-ranked inputs too, to show which rule wins. An image path without an absolute
  // folder, such as QuibOS.AppImage or stick/QuibOS.AppImage, passes the search on to the next
  // rule, while a relative QUIBOS_HOME is an error even when a usable image and a fallback are
  // present.
  const Case cases[] = {
      {"absolute QUIBOS_HOME, used as given without a check",
       {.quibos_home = "/nowhere/QuibOS", .app_image = "/media/stick/QuibOS.AppImage"},
       "/nowhere/QuibOS",
       RootSource::EnvOverride},
      {"relative QUIBOS_HOME stops the search even with an image",
       {.quibos_home = "data/quibos", .app_image = "/media/stick/QuibOS.AppImage", .fallback = "/dev"},
       {},
       {},
       kNoFolder + "QUIBOS_HOME must be an absolute path (got \"data/quibos\")."},
      {"relative QUIBOS_HOME is shown lossily",
       {.quibos_home = "b\xff/x"},
       {},
       {},
       kNoFolder + "QUIBOS_HOME must be an absolute path (got \"b\xEF\xBF\xBD/x\")."},
      {"application image: its folder",
       {.app_image = "/media/stick/QuibOS.AppImage", .current_exe = base / "STICK/bin/quibos"},
       "/media/stick",
       RootSource::AppImage},
      {"application image at the top of the file system",
       {.app_image = "/QuibOS.AppImage"},
       "/",
       RootSource::AppImage},
      {"bare image name falls through to the program rule",
       {.app_image = "QuibOS.AppImage", .current_exe = base / "STICK/bin/quibos"},
       base / "STICK",
       RootSource::Executable},
      {"relative image folder falls through",
       {.app_image = "stick/QuibOS.AppImage", .fallback = "/dev/folder"},
       "/dev/folder",
       RootSource::Development},
      {"marker beside the program",
       {.current_exe = base / "BESIDE/quibos"},
       base / "BESIDE",
       RootSource::Executable},
      {"marker one folder above the program",
       {.current_exe = base / "STICK/bin/quibos"},
       base / "STICK",
       RootSource::Executable},
      {"marker two folders above is not found", {.current_exe = base / "DEEP/a/b/quibos"}, {}, {}, kNoRule},
      {"folder named .quibos is skipped",
       {.current_exe = base / "DIRMARK/bin/quibos"},
       base / "DIRMARK",
       RootSource::Executable},
      {"only folders named .quibos",
       {.current_exe = base / "DIRONLY/bin/quibos", .fallback = "/dev/folder"},
       "/dev/folder",
       RootSource::Development},
      {"link to a marker file",
       {.current_exe = base / "LINKED/bin/quibos"},
       base / "LINKED/bin",
       RootSource::Executable},
      {"dangling link", {.current_exe = base / "DANGLING/bin/quibos"}, {}, {}, kNoRule},
      {"fallback only", {.fallback = "/dev/folder"}, "/dev/folder", RootSource::Development},
      {"nothing at all", {}, {}, {}, kNoRule},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto root = find_portable_root(c.env);
    if (c.root) {
      ASSERT_TRUE(root) << root.error().display();
      EXPECT_EQ(root->path, *c.root);
      EXPECT_EQ(root->source, c.source);
      // Finding the root does not report a drive id, even where a marker was found; prepare_layout
      // fills it in.
      EXPECT_FALSE(root->drive_id);
    } else {
      ASSERT_FALSE(root);
      EXPECT_EQ(root.error().kind(), CoreError::Kind::NoPortableFolder);
      EXPECT_EQ(root.error().display(), c.error);
    }
  }
}

TEST(Portable, FreshFolderGetsTheLayoutAndANewMarker) {
  TempDir t;
  fs::create_directories(t / "real");
  fs::create_directory_symlink("real", t / "via-link");
  // fs::canonical needs an existing path, and the nested folders are not there yet, so only the
  // temporary folder is resolved and the rest is appended.
  const fs::path canonical = fs::canonical(t.path()) / "real/nested/QuibOS";

  // Reaches the root through a link and a detour over a folder that does not exist yet. Creation
  // has to cope with both, and root.path must end up as the plain real path.
  PortableRoot root{t / "via-link/nested/../nested/QuibOS", {}, RootSource::EnvOverride};
  // The clock is read on both sides of the call, and the marker's time must lie between the
  // readings. Both bounds are inclusive because the clock may not advance during the call.
  const std::int64_t before = unix_now();
  auto first_run = prepare_layout(root);
  const std::int64_t after = unix_now();
  ASSERT_TRUE(first_run) << first_run.error().display();
  EXPECT_TRUE(*first_run);
  EXPECT_EQ(root.path, canonical);
  ASSERT_TRUE(root.drive_id);
  EXPECT_TRUE(is_lower_hex_id(*root.drive_id)) << *root.drive_id;

  // Exactly the ten folders and the marker: no probe or temporary file is left.
  EXPECT_EQ(entries_of(canonical), full_layout());
  for (auto folder : Layout::folder_names()) EXPECT_TRUE(fs::is_directory(canonical / folder)) << folder;
  // The writability probe goes into cache/, so this folder would show one left behind.
  EXPECT_TRUE(fs::is_empty(canonical / "cache"));

  const std::string marker = read_file(canonical / ".quibos");
  auto created_at = nlohmann::json::parse(marker).at("createdAt").get<std::int64_t>();
  EXPECT_GE(created_at, before);
  EXPECT_LE(created_at, after);
  // Pins the exact bytes: sorted keys, two-space indent and no newline at the end. Doubled braces
  // are fmt's escape for a single one.
  EXPECT_EQ(marker,
            fmt::format("{{\n  \"createdAt\": {},\n  \"createdBy\": \"QuibOS 0.1.0\",\n  \"driveId\": "
                        "\"{}\",\n  \"layoutVersion\": 1\n}}",
                        created_at, *root.drive_id));
  EXPECT_EQ(read_marker_drive_id(canonical), root.drive_id);
}

// Where modes apply, what the layout creates is private to its owner (the
// missing parents of the root keep the usual bits); what was there keeps its
// mode, the marker too when it is rewritten.
TEST(Portable, NewRootFoldersAndMarkerArePrivate) {
  // With 022 a folder created with the usual bits gets 0777 & ~022 = 0755, which differs from the
  // private 0700. Under a mask such as 077 both would be 0700 and the test could not tell them
  // apart.
  const test::ScopedUmask mask(022);
  TempDir t;
  const fs::path fresh = t / "parent/QuibOS";
  const fs::path old = t / "old";
  // The empty string stands for the old root itself. Mode 0750 is neither the usual 0755 nor the
  // private 0700, so a change in either direction is seen.
  for (const char* folder : {"", "/files", "/logs"}) {
    fs::create_directories(old.native() + folder);
    fs::permissions(old.native() + folder, fs::perms(0750));
  }
  // The invalid id forces a rewrite. Mode 0640 differs from the 0600 of a new marker, so the
  // rewritten file must have taken over the old file's mode.
  write_file(old / ".quibos", R"({"layoutVersion": 1, "driveId": "not an id"})");
  fs::permissions(old / ".quibos", fs::perms(0640));

  for (const fs::path& path : {fresh, old}) {
    PortableRoot root{path, {}, RootSource::EnvOverride};
    auto first_run = prepare_layout(root);
    ASSERT_TRUE(first_run) << first_run.error().display();
  }
  ASSERT_TRUE(read_marker_drive_id(old));  // the marker was rewritten

  struct Case {
    fs::path path;
    int mode;
  };
  // One old root shows both rules: files/ and logs/ existed and keep 0750, while cache/ was
  // missing and is created with 0700.
  std::vector<Case> cases = {
      {t / "parent", 0755},  {fresh, 0700},        {fresh / ".quibos", 0600}, {old, 0750},
      {old / "files", 0750}, {old / "logs", 0750}, {old / ".quibos", 0640},   {old / "cache", 0700},
  };
  for (auto folder : Layout::folder_names()) cases.push_back({fresh / folder, 0700});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.native());
    EXPECT_EQ(test::permission_bits(c.path.c_str()), c.mode);
  }
}

TEST(Portable, SecondStartKeepsTheMarkerAndItsId) {
  TempDir t;
  PortableRoot first{t / "QuibOS", {}, RootSource::AppImage};
  ASSERT_TRUE(prepare_layout(first));
  const std::string bytes = read_file(t / "QuibOS/.quibos");
  // The word struct is required because stat is also the name of a function.
  struct stat before {};
  ASSERT_EQ(stat((t / "QuibOS/.quibos").c_str(), &before), 0);

  PortableRoot second{t / "QuibOS", {}, RootSource::AppImage};
  auto first_run = prepare_layout(second);
  ASSERT_TRUE(first_run) << first_run.error().display();
  EXPECT_FALSE(*first_run);
  EXPECT_EQ(second.drive_id, first.drive_id);
  EXPECT_EQ(read_file(t / "QuibOS/.quibos"), bytes);
  struct stat after {};
  ASSERT_EQ(stat((t / "QuibOS/.quibos").c_str(), &after), 0);
  // A marker replaced by a new file would have another inode even with equal bytes, so this shows
  // that the second start left the file in place.
  EXPECT_EQ(after.st_ino, before.st_ino);
}

TEST(Portable, ExistingMarkers) {
  // Kept: the id is usable and the bytes stay. Rewritten: the id is missing or invalid, or the
  // marker is no JSON object. Newer: the layout is above 1 and the start is refused.
  enum class Outcome { Kept, Rewritten, Newer };
  // Rewritten markers are compared with their expected text, where @ID@ is
  // the new drive id and @AT@ the creation time of a marker made afresh.
  const std::string fresh =
      "{\n  \"createdAt\": @AT@,\n  \"createdBy\": \"QuibOS 0.1.0\",\n  \"driveId\": \"@ID@\",\n  "
      "\"layoutVersion\": 1\n}";
  // Well-formed JSON, but 100000 arrays deep. It must be treated like unreadable text and
  // replaced, without exhausting the stack.
  const std::string deep = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  struct Case {
    const char* name;
    std::string marker;
    Outcome outcome;
    std::string expected;  // the marker afterwards, or the error
  };
  // Only a whole number above 1 counts as a newer layout; 1.5, -3 and the text "2" do not, and
  // they stay in the file as they are. In an object only driveId is replaced and the other keys
  // survive, sorted by their bytes: "Big" before "_u" before "zeta" before "é". Anything that is
  // not an object gives way to a fresh marker. The value 2^64-1 must be read as unsigned, or it
  // would look negative and pass as an old layout.
  const Case cases[] = {
      {"layout 2", R"({"layoutVersion":2})", Outcome::Newer,
       "This QuibOS drive was created by a newer version (layout 2, this build supports 1). Update "
       "QuibOS.AppImage on the drive."},
      {"layout 2^64-1",
       R"({"layoutVersion":18446744073709551615,"driveId":"0123456789abcdef0123456789abcdef"})",
       Outcome::Newer,
       "This QuibOS drive was created by a newer version (layout 18446744073709551615, this build supports "
       "1). "
       "Update QuibOS.AppImage on the drive."},
      {"fractional layout", R"({"layoutVersion":1.5,"note":"x"})", Outcome::Rewritten,
       "{\n  \"driveId\": \"@ID@\",\n  \"layoutVersion\": 1.5,\n  \"note\": \"x\"\n}"},
      {"negative layout", R"({"layoutVersion":-3})", Outcome::Rewritten,
       "{\n  \"driveId\": \"@ID@\",\n  \"layoutVersion\": -3\n}"},
      {"layout as text", R"({"layoutVersion":"2"})", Outcome::Rewritten,
       "{\n  \"driveId\": \"@ID@\",\n  \"layoutVersion\": \"2\"\n}"},
      {"no layout version", R"({})", Outcome::Rewritten, "{\n  \"driveId\": \"@ID@\"\n}"},
      {"array", "[]", Outcome::Rewritten, fresh},
      {"number", "42", Outcome::Rewritten, fresh},
      {"string", "\"text\"", Outcome::Rewritten, fresh},
      {"not JSON", "not json", Outcome::Rewritten, fresh},
      {"cut off", R"({"layoutVersion":1,"driveId":"0123)", Outcome::Rewritten, fresh},
      {"empty file", "", Outcome::Rewritten, fresh},
      {"nested too deeply", deep, Outcome::Rewritten, fresh},
      {"upper-case id kept as it stands",
       R"({"driveId":"0123456789ABCDEF0123456789ABCDEF","layoutVersion":1,"zz":[1]})", Outcome::Kept,
       R"({"driveId":"0123456789ABCDEF0123456789ABCDEF","layoutVersion":1,"zz":[1]})"},
      {"31 digits; other keys kept in byte order",
       R"({"zeta":{"b":[1,2],"a":"x"},"é":null,"_u":1,"Big":true,"driveId":"0123456789abcdef0123456789abcde",)"
       R"("createdAt":7,"layoutVersion":1})",
       Outcome::Rewritten,
       "{\n  \"Big\": true,\n  \"_u\": 1,\n  \"createdAt\": 7,\n  \"driveId\": \"@ID@\",\n  "
       "\"layoutVersion\": "
       "1,\n  \"zeta\": {\n    \"a\": \"x\",\n    \"b\": [\n      1,\n      2\n    ]\n  },\n  \"é\": "
       "null\n}"},
      {"a g among the digits", R"({"driveId":"0123456789abcdef0123456789abcdeg"})", Outcome::Rewritten,
       "{\n  \"driveId\": \"@ID@\"\n}"},
      {"id as a number", R"({"driveId":12345678901234567890123456789012})", Outcome::Rewritten,
       "{\n  \"driveId\": \"@ID@\"\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const fs::path marker = t / ".quibos";
    write_file(marker, c.marker);
    PortableRoot root{t.path(), {}, RootSource::EnvOverride};
    auto first_run = prepare_layout(root);
    if (c.outcome == Outcome::Newer) {
      ASSERT_FALSE(first_run);
      EXPECT_EQ(first_run.error().kind(), CoreError::Kind::NewerLayout);
      EXPECT_EQ(first_run.error().display(), c.expected);
      // A refused drive is left untouched: the marker keeps its bytes and no layout folder has
      // been created, so the version check must come before any of that work.
      EXPECT_EQ(read_file(marker), c.marker);
      EXPECT_EQ(entries_of(t.path()), std::set<std::string>{".quibos"});
      continue;
    }
    ASSERT_TRUE(first_run) << first_run.error().display();
    // A marker file that existed means this is not the first run, even if its content was useless
    // and had to be replaced.
    EXPECT_FALSE(*first_run);
    ASSERT_TRUE(root.drive_id);
    EXPECT_EQ(entries_of(root.path), full_layout());
    const std::string written = read_file(marker);
    if (c.outcome == Outcome::Kept) {
      EXPECT_EQ(written, c.expected);
      // The id is reported in its stored upper case, not normalized, so it keeps matching the text
      // on the drive.
      EXPECT_EQ(*root.drive_id, "0123456789ABCDEF0123456789ABCDEF");
      continue;
    }
    EXPECT_TRUE(is_lower_hex_id(*root.drive_id)) << *root.drive_id;
    std::string expected = c.expected;
    // Each expected text of a rewritten marker contains @ID@, so find succeeds here; 4 is the
    // length of the placeholder.
    expected.replace(expected.find("@ID@"), 4, *root.drive_id);
    // Only a marker made afresh has @AT@. A rewritten object keeps its own createdAt, such as the
    // 7 in the 31-digit case, or goes on without one.
    if (auto at = expected.find("@AT@"); at != std::string::npos) {
      auto created_at = nlohmann::json::parse(written).at("createdAt").get<std::int64_t>();
      expected.replace(at, 4, std::to_string(created_at));
    }
    EXPECT_EQ(written, expected);
  }
}

// The folder has content that must survive. The result is a plain I/O error, not the not-writable
// message, because the folders and the probe have succeeded by then. The entries still match the
// full layout since .quibos is compared by name alone.
TEST(Portable, MarkerThatIsAFolderCannotBeReplaced) {
  TempDir t;
  fs::create_directories(t / ".quibos/inside");
  PortableRoot root{t.path(), {}, RootSource::EnvOverride};
  auto first_run = prepare_layout(root);
  ASSERT_FALSE(first_run);
  EXPECT_EQ(first_run.error().display(), "I/O error: Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(t / ".quibos/inside"));
  EXPECT_EQ(entries_of(t.path()), full_layout());
}

TEST(Portable, FolderNotWritableNamesTheRoot) {
  TempDir t;
  // The child runs as another user and has to pass through the temporary folder to reach the roots
  // under test; otherwise every case would fail there instead of at its own step.
  test::make_traversable(t.path());
  const fs::path canonical = fs::canonical(t.path());

  // Root's parent folder is read-only for the child: step 1 fails on the root as given.
  fs::create_directories(t / "locked");
  // Mode 0555 lets the child enter and list the folder but not create QuibOS inside it.
  fs::permissions(t / "locked", fs::perms(0555));
  // Root exists but is not writable for the child: a data folder fails.
  fs::create_directories(t / "readonly-root");
  // Every folder exists but cache/ is not writable for the child: the probe fails.
  for (auto folder : Layout::folder_names()) fs::create_directories(t / "probe-root" / folder);
  // A regular file where a data folder or the root should be.
  write_file(t / "file-root/files", "");
  write_file(t / "plain-file", "");

  struct Case {
    const char* name;
    fs::path given;
    bool as_nobody;
    std::string expected;
  };
  // The cases follow the order of the steps. Until the root exists the message shows the path as
  // given; from the data folders on it shows the resolved one. The last two need no other user,
  // because a regular file in the way fails with "File exists" whatever the permissions.
  const Case cases[] = {
      {"root cannot be created", t / "locked/QuibOS", true,
       not_writable(t / "locked/QuibOS", "Permission denied (os error 13)")},
      {"data folder cannot be created", t / "readonly-root", true,
       not_writable(canonical / "readonly-root", "Permission denied (os error 13)")},
      {"probe cannot be written", t / "probe-root", true,
       not_writable(canonical / "probe-root", "Permission denied (os error 13)")},
      {"a file where a data folder belongs", t / "file-root", false,
       not_writable(canonical / "file-root", "File exists (os error 17)")},
      {"a file where the root belongs", t / "plain-file", false,
       not_writable(t / "plain-file", "File exists (os error 17)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The child hands its result back as text. "prepared" and "wrong kind: ..." cannot equal an
    // expected message, so the one comparison outside also covers success and the kind of error.
    std::string shown = test::run_in_child({.as_nobody = c.as_nobody}, [&] {
      PortableRoot root{c.given, {}, RootSource::EnvOverride};
      auto result = prepare_layout(root);
      if (result) return std::string("prepared");
      if (result.error().kind() != CoreError::Kind::FolderNotWritable)
        return "wrong kind: " + result.error().display();
      return result.error().display();
    });
    EXPECT_EQ(shown, c.expected);
  }
  // The probe comes before the marker, so a root that fails it gets no marker and would still
  // count as new on the next start.
  EXPECT_FALSE(fs::exists(t / "probe-root/.quibos"));
  EXPECT_TRUE(fs::is_empty(t / "probe-root/cache"));
}

// A marker that cannot be written (here: the file size limit) leaves the old
// one whole, with its content, and no temporary file beside it.
TEST(Portable, FailedMarkerWriteLeavesTheOldMarkerWhole) {
  TempDir t;
  // The id "short" is invalid, which forces a rewrite, and the extra key shows afterwards whether
  // the old content survived.
  const std::string old_marker = R"({"driveId":"short","keep":"this key and its value"})";
  write_file(t / ".quibos", old_marker);
  // A marker with a 32-digit id cannot fit into 16 bytes, so its write fails. The steps before it
  // must pass under the same limit, or the not-writable message would come back instead.
  std::string shown = test::run_in_child({.max_file_size = 16}, [&] {
    PortableRoot root{t.path(), {}, RootSource::EnvOverride};
    auto result = prepare_layout(root);
    return result ? std::string("prepared") : result.error().display();
  });
  EXPECT_EQ(shown, "I/O error: File too large (os error 27)");
  EXPECT_EQ(read_file(t / ".quibos"), old_marker);
  // The folders created before the failure stay; there is no rollback, and a later start can go on
  // from them.
  EXPECT_EQ(entries_of(t.path()), full_layout());
}

// Every way of having no usable id gives the same empty result rather than an error, so callers
// cannot tell a missing marker from a damaged one.
TEST(Portable, ReadMarkerDriveId) {
  struct Case {
    const char* name;
    std::optional<std::string> marker;  // nullopt: no marker file
    std::optional<std::string> id;
  };
  // An id is exactly 32 hex digits in either case, returned as stored; 31 and 33 digits both fail.
  // No layoutVersion is needed. The array and the non-JSON row contain a well-formed id, which
  // shows that the text is parsed as an object and not searched.
  const Case cases[] = {
      {"missing", std::nullopt, std::nullopt},
      {"lower-case id", R"({"driveId":"0123456789abcdef0123456789abcdef"})",
       "0123456789abcdef0123456789abcdef"},
      {"upper-case id as stored", R"({"layoutVersion":1,"driveId":"0123456789ABCDEF0123456789abcdef"})",
       "0123456789ABCDEF0123456789abcdef"},
      {"31 digits", R"({"driveId":"0123456789abcdef0123456789abcde"})", std::nullopt},
      {"33 digits", R"({"driveId":"0123456789abcdef0123456789abcdef0"})", std::nullopt},
      {"non-hex digit", R"({"driveId":"0123456789abcdef0123456789abcdeg"})", std::nullopt},
      {"number", R"({"driveId":1})", std::nullopt},
      {"no id", R"({"layoutVersion":1})", std::nullopt},
      {"array", R"(["0123456789abcdef0123456789abcdef"])", std::nullopt},
      {"not JSON", "driveId=0123456789abcdef0123456789abcdef", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    // Without a marker value no file is written, which differs from an empty file.
    if (c.marker) write_file(t / ".quibos", *c.marker);
    EXPECT_EQ(read_marker_drive_id(t.path()), c.id);
  }
  TempDir t;
  fs::create_directories(t / ".quibos");
  EXPECT_EQ(read_marker_drive_id(t.path()), std::nullopt) << "unreadable: a folder";
}

TEST(Portable, XdgRuntimeDir) {
  TempDir t;
  fs::create_directories(t / "run");
  write_file(t / "file", "");
  fs::create_directory_symlink(t / "run", t / "run-link");
  // Links are followed before the type is judged: this one leads to a regular file and is refused,
  // while run-link leads to a folder and is accepted.
  fs::create_symlink(t / "file", t / "file-link");

  // A value counts only if it is an absolute path to an existing folder; unset, empty, relative,
  // missing and non-folder values all give no result.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false},
      {"", false},
      {"run", false},
      {(t / "missing").native(), false},
      {(t / "file").native(), false},
      {(t / "file-link").native(), false},
      {(t / "run").native(), true},
      {(t / "run-link").native(), true},
  };
  for (const auto& [value, present] : cases) {
    SCOPED_TRACE(value.value_or("(unset)"));
    auto dir = runtime_dir_from(value);
    if (present) {
      // The folder comes back as written in the variable, with a link left unresolved.
      EXPECT_EQ(dir, fs::path(*value));
    } else {
      EXPECT_EQ(dir, std::nullopt);
    }
  }
  // Runs the same rule through the real variable, again with the link, whose own path must be
  // returned.
  ScopedEnv env("XDG_RUNTIME_DIR", (t / "run-link").c_str());
  EXPECT_EQ(xdg_runtime_dir(), t / "run-link");
}

}  // namespace
}  // namespace quib
