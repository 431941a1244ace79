/*
 * Checks how the file manager treats paths, from the raw text it receives to the decision whether
 * an item may be changed. Tables of inputs drive the tests, and shown() turns returned results
 * into text so that values and errors can be compared in one column. Tests that touch the disk
 * work in a temporary folder whose path is made canonical first, since the resolved paths they
 * expect are canonical as well. Protections stages a portable root, a home folder and mount
 * points, and builds the context that the protection and guard tests query. The last test goes
 * through a FilesService, which takes its mount points from a staged mount table.
 */
#include "files/paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>

#include "root_child.hpp"
#include "temp_dir.hpp"

namespace quib {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// The value or the error's sentence, as a page would see it.
std::string shown(const Result<fs::path>& result) {
  // The prefix keeps a returned path apart from an error sentence.
  return result ? result->native() : "error: " + result.error().display();
}

// There is no value to confuse with an error here, so the sentence stands without a prefix.
std::string shown(const Result<void>& result) {
  return result ? "ok" : result.error().display();
}

TEST(FilePaths, CheckUserPathTakesAnAbsolutePathAsReceived) {
  // The slash and 4095 letters make 4096 bytes, the longest text accepted; the next case adds one
  // more.
  const std::string longest = "/" + std::string(4095, 'a');
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // Texts with a NUL are built with an explicit length, since a plain literal would end at that
  // byte. "a\0" is both relative and broken and gets "invalid path", so the NUL is checked before
  // the leading slash. The last case keeps its doubled slash, its dot name and its trailing space:
  // this check only accepts or refuses, it doesn't tidy.
  const Case cases[] = {
      {"4096 bytes", longest, longest},
      {"4097 bytes", longest + "a", "error: invalid path"},
      {"empty", "", "error: invalid path"},
      {"with NUL", std::string("/tmp/a\0b", 8), "error: invalid path"},
      {"relative", "docs/a.txt", "error: paths must be absolute"},
      {"relative with NUL", std::string("a\0", 2), "error: invalid path"},
      {"kept untrimmed and unnormalised", "/a//b/./ ", "/a//b/./ "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = check_user_path(c.text);
    EXPECT_EQ(shown(result), c.expected);
    if (!result) {
      EXPECT_EQ(result.error().kind(), CoreError::Kind::Plain);
    }
  }
}

TEST(FilePaths, ResolveUserPathMakesOnlyTheFolderPartCanonical) {
  TempDir dir;
  // The temporary folder may itself lie behind a link. Expected texts built from the uncorrected
  // path would then differ from the resolved ones.
  const fs::path base = fs::canonical(dir.path());
  fs::create_directories(base / "home/u/Documents");
  fs::create_directories(base / "real");
  // Points outside the staged tree, so following it by mistake would show up as "/etc" in the
  // result.
  fs::create_symlink("/etc", base / "home/u/link");
  fs::create_directory_symlink(base / "real", base / "home/u/to-real");
  const std::string b = base.native();
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // The folder part must exist and has its links followed, while the last name is appended
  // unexamined: "home/u/to-real/new" becomes "real/new" although `new` doesn't exist. An error
  // names the folder part, so "/nowhere/x" complains about “nowhere”. A path ending with dot-dot
  // has no last name to set aside, so all of it is resolved, and when that fails the sentence
  // shows the whole path.
  const Case cases[] = {
      {"a link at the end is kept", b + "/home/u/link", b + "/home/u/link"},
      {"a missing last name is kept", b + "/home/u/missing", b + "/home/u/missing"},
      {"a missing folder part", b + "/nowhere/x", "error: Couldn't open “nowhere”: it no longer exists."},
      {"a link in the folder part is followed", b + "/home/u/to-real/new", b + "/real/new"},
      {"doubled and trailing slashes", b + "/home//u/", b + "/home/u"},
      {"dot names", b + "/./home/./u/.", b + "/home/u"},
      {"dot-dot inside the folder part", b + "/real/../home/u", b + "/home/u"},
      {"ending with dot-dot", b + "/home/u/..", b + "/home"},
      {"ending with dot-dot below a missing folder", b + "/x/..",
       "error: Couldn't open “" + b + "/x/..”: it no longer exists."},
      {"the root", "/", "/"},
      {"the root written twice", "//", "/"},
      {"a name right below the root", "/quibos-no-such-name", "/quibos-no-such-name"},
      {"relative", "home/u", "error: paths must be absolute"},
      {"empty", "", "error: invalid path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shown(resolve_user_path(c.text)), c.expected);
  }
}

TEST(FilePaths, ResolveFolderGivesAnExistingFolder) {
  TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  fs::create_directories(base / "folder");
  write_file(base / "notes.txt", "x");
  fs::create_directory_symlink(base / "folder", base / "to-folder");
  fs::create_symlink(base / "notes.txt", base / "to-notes");
  const std::string b = base.native();
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // Unlike resolve_user_path, this follows a link at the end too, so "to-folder" gives "folder"
  // and the complaint about "to-notes" names its target. For "notes.txt/x" the lookup itself
  // fails, because a file can't be walked through, and the sentence then names `x`, the last name
  // that was asked for.
  const Case cases[] = {
      {"a folder", b + "/folder/", b + "/folder"},
      {"a link to a folder gives its target", b + "/to-folder", b + "/folder"},
      {"a regular file", b + "/notes.txt", "error: “notes.txt” isn't a folder."},
      {"a link to a file names the target", b + "/to-notes", "error: “notes.txt” isn't a folder."},
      {"missing", b + "/gone", "error: Couldn't open “gone”: it no longer exists."},
      {"below a file", b + "/notes.txt/x", "error: Couldn't open “x”: it isn't a folder."},
      {"relative", "folder", "error: paths must be absolute"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shown(resolve_folder(c.text)), c.expected);
  }
}

// Run as the unprivileged user: root is never refused.
TEST(FilePaths, AFolderPartWithoutPermissionIsNamed) {
  TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  // The other user has to be able to reach the staged folder, otherwise the refusal would come
  // from above `private` and the third lookup would fail as well.
  test::make_traversable(base);
  fs::create_directories(base / "private/inner");
  // With owner-only permissions, another user can see that `private` exists but can't look up
  // names inside it.
  fs::permissions(base / "private", fs::perms::owner_all);
  const std::string b = base.native();
  // The lookups run in a child process, so the change of user doesn't affect the tests that
  // follow. Their texts come back as one string.
  const std::string result = test::run_in_child({.as_nobody = true}, [&] {
    return shown(resolve_user_path(b + "/private/inner/new.txt")) + "\n" +
           shown(resolve_folder(b + "/private/inner")) + "\n" + shown(resolve_user_path(b + "/private/x"));
  });
  // The first two lookups have to pass through `private` to reach `inner` and are refused. For the
  // third, `private` is itself the folder part: finding it needs no permission on it, and `x`
  // isn't looked at, so the path comes back without an error.
  EXPECT_EQ(result,
            "error: Couldn't open “inner”: you don't have permission.\n"
            "error: Couldn't open “inner”: you don't have permission.\n" +
                b + "/private/x");
}

TEST(FilePaths, DisplayNameIsTheLastNameAsText) {
  struct Case {
    std::string path;
    std::string expected;
  };
  // A path without a last name, such as "/" or "/x/..", is shown whole. Bytes that aren't UTF-8
  // are replaced to keep the text valid: \xFF and \xFE give one replacement character each, while
  // the cut-off sequence \xE2\x82 gives a single one.
  const Case cases[] = {
      {"/", "/"},
      {"/a/b", "b"},
      {"/a/b/", "b"},
      {"/a//b", "b"},
      {"/a/b/.", "b"},
      {"/x/..", "/x/.."},
      {"/tmp/caf\xC3\xA9 \xFF\xFE.txt", "caf\u00E9 \uFFFD\uFFFD.txt"},
      {"/tmp/bad\xE2\x82", "bad\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(display_name(c.path), c.expected);
  }
}

TEST(FilePaths, NormalFormAndLastNameFollowTheComponentRules) {
  struct Case {
    std::string path;
    std::string normal;
    std::optional<std::string> last;
  };
  // Doubled slashes and dot names disappear, but dot-dot stays: if `a` is a link, "/a/../b" need
  // not be "/b", and this can't be known from the text alone. A path ending in dot-dot has no last
  // name. ".x" is an ordinary name that merely starts with a dot.
  const Case cases[] = {
      {"/", "/", std::nullopt},    {"", "", std::nullopt},    {"/a/b", "/a/b", "b"},
      {"/a//b/./", "/a/b", "b"},   {"//", "/", std::nullopt}, {"/a/..", "/a/..", std::nullopt},
      {"/a/../b", "/a/../b", "b"}, {"a/./b", "a/b", "b"},     {".", "", std::nullopt},
      {"/.x/./", "/.x", ".x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(normal_path(c.path).native(), c.normal);
    const auto last = last_name(c.path);
    EXPECT_EQ(last ? std::optional<std::string>(*last) : std::nullopt, c.last);
  }
}

TEST(FilePaths, EveryIoErrorHasItsReason) {
  struct Case {
    IoError error;
    std::string expected;
  };
  // EPERM and EACCES share one sentence, since the difference doesn't help the user. Codes without
  // a sentence of their own, here EIO and EXDEV, fall back to the system's text with the number,
  // and a custom error keeps its own words.
  const Case cases[] = {
      {IoError::from_errno(ENOENT), "it no longer exists"},
      {IoError::from_errno(EPERM), "you don't have permission"},
      {IoError::from_errno(EACCES), "you don't have permission"},
      {IoError::from_errno(EEXIST), "something with that name already exists"},
      {IoError::from_errno(ENOTDIR), "it isn't a folder"},
      {IoError::from_errno(EISDIR), "it's a folder"},
      {IoError::from_errno(ENOTEMPTY), "the folder isn't empty"},
      {IoError::from_errno(EROFS), "the drive is read-only"},
      {IoError::from_errno(ENOSPC), "the drive is full"},
      {IoError::from_errno(EFBIG), "the file is too large for this drive's format"},
      {IoError::from_errno(EBUSY), "it's in use"},
      {IoError::from_errno(ENAMETOOLONG), "that name isn't allowed here"},
      {IoError::from_errno(EINVAL), "that name isn't allowed on this drive"},
      {IoError::from_errno(EIO), "Input/output error (os error 5)"},
      {IoError::from_errno(EXDEV), "Invalid cross-device link (os error 18)"},
      {IoError::custom("the copy was cancelled"), "the copy was cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(describe_io_error(c.error), c.expected);
  }
  // The action is put after "Couldn't", then comes the display name, so the trailing slash is
  // gone, and then the reason from the table above.
  const CoreError error = file_error("move to the Trash", "/home/u/My Notes/", IoError::from_errno(EBUSY));
  EXPECT_EQ(error.kind(), CoreError::Kind::Plain);
  EXPECT_EQ(error.display(), "Couldn't move to the Trash “My Notes”: it's in use.");
}

TEST(FilePaths, CheckNewNameRulesInOrder) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // The order shows where a name breaks two rules: 300 letters and a slash are reported for the
  // slash, not the length. The limit counts bytes, not characters: 254 letters and one é are 255
  // characters but 256 bytes, and are refused. Spaces around a name are kept and allowed unless
  // nothing else is left. The reserved prefix includes its final hyphen, so ".quibos-part" passes.
  const Case cases[] = {
      {"empty", "", "Names can't be empty."},
      {"only spaces", "   ", "Names can't be empty."},
      {"only Unicode white space", "\t\u3000\u2029\u0085\v", "Names can't be empty."},
      {"a zero-width space is no white space", "\u200B", "ok"},
      {"dot", ".", "That name is reserved."},
      {"dot-dot", "..", "That name is reserved."},
      {"dot-dot with a space", ".. ", "ok"},
      {"slash", "a/b", "Names can't contain “/”."},
      {"NUL", std::string("a\0b", 3), "Names can't contain “/”."},
      {"a slash beats the length", std::string(300, 'a') + "/", "Names can't contain “/”."},
      {"255 bytes", std::string(255, 'n'), "ok"},
      {"256 bytes", std::string(256, 'n'), "That name is too long (255 bytes at most)."},
      {"256 bytes ending in a two-byte character", std::string(127 * 2, 'x') + "\u00E9",
       "That name is too long (255 bytes at most)."},
      {"the temporary prefix", ".quibos-part-4711-3", "That name is reserved by QuibOS."},
      {"the thirteen characters alone", ".quibos-part-", "That name is reserved by QuibOS."},
      {"the twelve characters without the hyphen", ".quibos-part", "ok"},
      {"surrounding spaces", "  notes.txt  ", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shown(check_new_name(c.text)), c.expected);
  }
}

TEST(FilePaths, LowerCaseIsFullUnicodeAndPerCharacter) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // Each character is mapped without regard to its neighbours, so the last Σ becomes the ordinary
  // σ and not the form used at the end of a word. The length can change: İ becomes two characters,
  // and the three-byte Kelvin sign becomes one byte. Invalid bytes pass through, unlike in
  // display_name, which replaces them. The literal is split after \xFF because the B would
  // otherwise be read as another hex digit.
  const Case cases[] = {
      {"README.TXT", "readme.txt"},
      {"\u00C4BC \u00D8", "\u00E4bc \u00F8"},
      {"I\u0130", "ii\u0307"},  // İ has a two-character lower case
      {"\u03A3\u039F\u03A6\u039F\u03A3", "\u03C3\u03BF\u03C6\u03BF\u03C3"},  // each Σ on its own
      {"\u212A", "k"},                                                       // the Kelvin sign
      {"\u01C5", "\u01C6"},                                                  // a title-case letter
      {"\u0410\u0411", "\u0430\u0431"},
      {"a\xFF"
       "B\xE2\x82",
       "a\xFF"
       "b\xE2\x82"},  // invalid bytes kept
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(lower_case(c.text), c.expected);
  }
}

// A portable root at …/media/u/STICK/QuibOS on a staged drive, with the home
// folder at …/home/u and the mount points the mount table lists.
class Protections {
 public:
  // The body runs after the members below have been initialised, so `base` and root() can already
  // be used. With `through_link`, the same tree is handed over under different paths, which must
  // not change a verdict.
  explicit Protections(bool through_link) {
    fs::create_directories(base / "media/u/STICK/QuibOS");
    fs::create_directories(base / "home/u/Documents");
    fs::create_directories(base / "mnt/other");
    write_file(root() / "QuibOS.AppImage", "");
    // Differs from the protected "QuibOS.AppImage" in its name, to show that not every AppImage in
    // the root is read-only.
    write_file(root() / "Old.appimage", "");
    const Layout layout(root());
    for (std::string_view folder : Layout::folder_names()) fs::create_directories(root() / folder);
    write_file(layout.launch_script(), "#!/bin/sh\n");
    write_file(root() / "files/a.txt", "a");
    fs::create_directory_symlink(base / "media/u/STICK", base / "stick");
    fs::create_directory_symlink(base / "home/u", base / "home-link");
    // The set holds canonical paths in both variants, as these are what the checked paths are
    // compared with.
    mount_points = {base / "media/u/STICK", base / "mnt/other"};
    // Reached through links, the root, the home folder and the drive's
    // mount point are made canonical, so the same rules hold.
    const fs::path given = through_link ? base / "stick/QuibOS" : root();
    const fs::path home = through_link ? base / "home-link" : base / "home/u";
    const fs::path mount = through_link ? base / "stick" : base / "media/u/STICK";
    context = make_files_context(Layout(given), mount, home);
  }

  fs::path root() const { return base / "media/u/STICK/QuibOS"; }

  TempDir tmp;
  // Has to stay below `tmp`: members are initialised in declaration order, and the folder must
  // exist before it can be made canonical.
  fs::path base = fs::canonical(tmp.path());
  std::unordered_set<fs::path> mount_points;
  FilesContext context;
};

TEST(FilePaths, ProtectionOfTheDriveTheRootAndTheHome) {
  for (bool through_link : {false, true}) {
    SCOPED_TRACE(through_link ? "root reached through a link" : "root as it is");
    const Protections p(through_link);
    // These four hold in both rounds, so the links were resolved while the context was built and
    // not at each later check.
    EXPECT_EQ(p.context.quibos_folder, p.root());
    EXPECT_EQ(p.context.home_folder, p.base / "home/u");
    EXPECT_EQ(p.context.drive_mount_point, p.base / "media/u/STICK");
    EXPECT_EQ(p.context.my_files_folder, p.root() / "files");
    const std::string r = p.root().native();
    const std::string b = p.base.native();
    struct Case {
      std::string path;
      Protection expected;
    };
    // QuibOS's own folders are read-only with all they contain, whereas `files`, `themes`,
    // `plugins` and `backups` are locked themselves but leave their contents free. Names are
    // compared whole: "configx", "QuibOSx" and "uu" aren't caught by "config", "QuibOS" and "u".
    // The folders above the root and the home are locked too, yet "/mnt" is free although a drive
    // is mounted below it. The verdict rests on the path, so "config/x.json" needs no file on
    // disk.
    const Case cases[] = {
        {r + "/config/x.json", Protection::ReadOnly},
        {r + "/config", Protection::ReadOnly},
        {r + "/config/", Protection::ReadOnly},
        {r + "//database/quibos.db", Protection::ReadOnly},
        {r + "/logs/quibos.log", Protection::ReadOnly},
        {r + "/conversations/c1/shots/a.jpg", Protection::ReadOnly},
        {r + "/cache/tmp", Protection::ReadOnly},
        {r + "/data", Protection::ReadOnly},
        {r + "/launch.sh", Protection::ReadOnly},
        {r + "/.quibos", Protection::ReadOnly},
        {r + "/README.txt", Protection::ReadOnly},
        {r + "/QuibOS.AppImage", Protection::ReadOnly},
        {r + "/Old.appimage", Protection::None},
        {r + "/configx", Protection::None},
        {r + "/files", Protection::Locked},
        {r + "/themes", Protection::Locked},
        {r + "/./plugins/", Protection::Locked},
        {r + "/backups", Protection::Locked},
        {r + "/files/a.txt", Protection::None},
        {r + "/themes/dark.json", Protection::None},
        {r, Protection::Locked},
        {b + "/media/u/STICK", Protection::Locked},
        {b + "/media/u", Protection::Locked},
        {b + "/media", Protection::Locked},
        {b + "/media/u/STICK/QuibOSx", Protection::None},
        {b + "/media/u/STICK/Photos", Protection::None},
        {"/", Protection::Locked},
        {b + "/home", Protection::Locked},
        {b + "/home/u", Protection::Locked},
        {b + "/home/u/Documents", Protection::None},
        {b + "/home/uu", Protection::None},
        {b + "/mnt/other", Protection::Locked},
        {b + "/mnt/other/photo.jpg", Protection::None},
        {b + "/mnt", Protection::None},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path);
      EXPECT_EQ(protection_of(p.context, c.path, p.mount_points), c.expected);
    }
    // Without the mount table only its own rule stops counting.
    EXPECT_EQ(protection_of(p.context, b + "/mnt/other", {}), Protection::None);
    // The portable drive is locked through the context, which knows its mount point and the root
    // below it, so an empty set of mount points makes no difference.
    EXPECT_EQ(protection_of(p.context, b + "/media/u/STICK", {}), Protection::Locked);
  }
}

TEST(FilePaths, GuardsRefuseWithTheirSentences) {
  const Protections p(false);
  const std::string r = p.root().native();
  struct Case {
    std::string path;
    std::string expected;
  };
  // Locked and read-only items get different sentences, both naming just the last part of the
  // path, except "/", which has none and is shown as it is.
  const Case cases[] = {
      {r + "/themes", "“themes” is a top-level folder and can't be renamed, moved or deleted."},
      {p.base.native() + "/media/u", "“u” is a top-level folder and can't be renamed, moved or deleted."},
      {"/", "“/” is a top-level folder and can't be renamed, moved or deleted."},
      {r + "/config/settings.json",
       "“settings.json” holds QuibOS's own data and is read-only here, so a stray click can't break your "
       "session."},
      {r + "/files/a.txt", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(shown(guard_modifiable(p.context, c.path, p.mount_points)), c.expected);
  }
  EXPECT_EQ(protection_name(Protection::None), "none");
  EXPECT_EQ(protection_name(Protection::Locked), "locked");
  EXPECT_EQ(protection_name(Protection::ReadOnly), "readOnly");
}

TEST(FilePaths, NewItemsAreRefusedOnlyInsideQuibOSData) {
  TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  const fs::path root = base / "media/u/STICK/QuibOS";
  for (std::string_view folder : Layout::folder_names()) fs::create_directories(root / folder);
  fs::create_directories(base / "home/u");
  // The service reads the mount table where the session does: here a staged one.
  fs::create_directories(base / "mnt/other");
  // The lines follow the layout of Linux's mountinfo, where the fifth field is the mount point.
  // There a space inside a path would have to be written as an escape, so this relies on the
  // temporary path having none.
  write_file(base / "mountinfo", "36 25 8:17 / " + (base / "media/u/STICK").native() +
                                     " rw,nosuid,nodev shared:1 - vfat /dev/sdb1 rw\n"
                                     "37 25 8:33 / " +
                                     (base / "mnt/other").native() +
                                     " rw,relatime shared:2 - ext4 /dev/sdc1 rw\n");
  const FilesService files(Layout(root), base / "media/u/STICK", base / "home/u",
                           MountRoots{.mount_table = base / "mountinfo"});
  // `mnt/other` isn't passed to the service in any other way, so this verdict proves that the
  // staged table was read.
  EXPECT_EQ(current_protection(files, base / "mnt/other"), Protection::Locked);
  EXPECT_EQ(current_protection(files, base / "mnt/other/x"), Protection::None);
  struct Case {
    fs::path folder;
    std::string expected;
  };
  // Putting something into a folder is judged differently from changing the folder itself: the
  // root, "/" and the drive's mount point are locked against renaming, yet all three accept new
  // items here. Only the read-only areas refuse, at any depth, and `c1` is refused although it was
  // not created.
  const Case cases[] = {
      {root / "logs",
       "“logs” holds QuibOS's own data and is read-only here, so a stray click can't break your session."},
      {root / "conversations/c1",
       "“c1” holds QuibOS's own data and is read-only here, so a stray click can't break your session."},
      {root / "files", "ok"},
      {base / "home/u", "ok"},
      {root, "ok"},
      {"/", "ok"},
      {base / "media/u/STICK", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder.native());
    EXPECT_EQ(shown(guard_writable_folder(files, c.folder)), c.expected);
  }
}

}  // namespace
}  // namespace quib
