/*
 * Runs the Trash operations on real files in temporary folders and compares their results, as
 * text, with exact expected strings. An item goes in through the fixture's trash call, is found
 * through the listing, and comes back or is purged by the id the listing gave it, which is the
 * path of its .trashinfo file. Some tests write the info and files folders by hand to set up
 * states the calls would not produce. Tests that need mounts run in a child process and return one
 * text report, which the parent compares or turns into a skip.
 */
#include "files/trash.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "files_fixture.hpp"
#include "mount_namespace.hpp"
#include "process.hpp"
#include "root_child.hpp"
#include "temp_dir.hpp"

namespace quib {
namespace {

namespace fs = std::filesystem;
using test::FilesFixture;
using test::read_file;
using test::write_file;

// Flattens a result to one string so that a single comparison covers success and failure alike. A
// failure becomes "error: " plus its display text, a listing becomes JSON ("[]" when empty), and a
// count becomes its digits, such as "2".
template <class T>
std::string answer(const Result<T>& result) {
  if (!result) return "error: " + result.error().display();
  // The branch has to be chosen at compile time, because std::to_string does not accept a vector
  // and the other branch would not compile for a listing.
  if constexpr (std::is_same_v<T, std::vector<TrashItem>>) {
    return nlohmann::ordered_json(*result).dump();
  } else {
    return std::to_string(*result);
  }
}

// A home of its own for the home trash, on the same file system as the work
// folder.
struct TrashFixture : FilesFixture {
  using FilesFixture::FilesFixture;
  // Must stay declared before host, whose initialiser reads it. The path is copied only once, at
  // construction, so a test that moves home afterwards has to set host.home_trash as well.
  fs::path home = base / "home";
  TrashHost host{home / ".local/share/Trash", ::getuid()};

  // A failed listing is recorded as a test failure and then yields an empty vector, so callers
  // that index into the result check its size first.
  std::vector<TrashItem> items() const {
    auto listed = list_trash(*files, host);
    EXPECT_TRUE(listed) << listed.error().display();
    return listed ? *listed : std::vector<TrashItem>{};
  }
  std::string trash(const std::vector<fs::path>& paths) {
    std::vector<std::string> texts;
    for (const auto& p : paths) texts.push_back(p.native());
    return answer(trash_paths(*files, host, *db, texts));
  }
  // The ids are paths of .trashinfo files, not original paths. The answer is the number of items
  // restored, or the error text.
  std::string restore(const std::vector<std::string>& ids) {
    return answer(restore_trash(*files, host, *db, ids));
  }
};

TEST(Trash, ItemsGoInComeBackAndAreDeletedForGood) {
  TrashFixture f;
  // The space in the name exercises the escaping in the info file, and the five bytes later tell
  // this file from its six-byte twin.
  write_file(f.work / "my file.txt", "12345");
  fs::create_directories(f.work / "folder/inner");
  write_file(f.work / "gone.txt", "x");
  EXPECT_EQ(f.trash({f.work / "my file.txt", f.work / "folder"}), "2");
  // One missing path fails the whole call: gone.txt exists and could have been moved, yet it must
  // still be in place afterwards.
  EXPECT_EQ(f.trash({f.work / "gone.txt", f.work / "missing"}),
            "error: Couldn't move to the Trash “missing”: it no longer exists.");
  EXPECT_EQ(f.trash({f.root / "files"}),
            "error: “files” is a top-level folder and can't be renamed, moved or deleted.");
  EXPECT_TRUE(fs::exists(f.work / "gone.txt"));

  const fs::path info = f.home / ".local/share/Trash/info";
  const std::string text = read_file(info / "my file.txt.trashinfo");
  // The stored path is absolute and percent-encoded, so the space becomes %20. The comparison
  // stops at "DeletionDate=" because the date depends on the clock.
  EXPECT_TRUE(text.starts_with("[Trash Info]\nPath=" + f.work.native() + "/my%20file.txt\nDeletionDate="))
      << text;
  EXPECT_EQ(fs::status(f.home / ".local/share/Trash").permissions(), fs::perms::owner_all);

  // A twin of a trashed name takes a name of its own in the Trash.
  write_file(f.work / "my file.txt", "second");
  EXPECT_EQ(f.trash({f.work / "my file.txt"}), "1");
  // The suffix goes after the whole name, extension included: "my file.txt" becomes "my
  // file.txt.2", and the info file adds .trashinfo to that.
  EXPECT_TRUE(fs::exists(info / "my file.txt.2.trashinfo"));

  auto items = f.items();
  ASSERT_EQ(items.size(), 3u);
  const std::int64_t now = std::time(nullptr);
  for (const auto& item : items) {
    SCOPED_TRACE(item.id);
    EXPECT_LE(std::abs(item.deleted_at - now), 60);
    // Holds for the twin too, so name is the last part of the original path and not the suffixed
    // name used inside the Trash.
    EXPECT_EQ(item.original_path, (f.work / item.name).native());
  }
  // Items deleted in the same second are listed by name: the three are
  // given one deletion time, so the order holds whenever the clock ticked.
  for (const char* name : {"folder", "my file.txt", "my file.txt.2"}) {
    const fs::path file = info / (std::string(name) + ".trashinfo");
    std::string stored = read_file(file);
    const std::size_t date = stored.find("DeletionDate=");
    ASSERT_NE(date, std::string::npos) << stored;
    // Replaces from the key up to the end of its line. If no newline follows, find gives npos and
    // the huge count is clamped to the end of the string, so the last line works as well.
    stored.replace(date, stored.find('\n', date) - date, "DeletionDate=2026-12-19T10:00:00");
    write_file(file, stored);
  }
  items = f.items();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].id, (info / "folder.trashinfo").native());
  EXPECT_EQ(items[0].is_dir, true);
  EXPECT_EQ(items[0].size, std::nullopt);
  EXPECT_EQ(items[1].size, 6u);  // "my file.txt.2" before "my file.txt"
  EXPECT_EQ(items[2].size, 5u);
  // From here items[1] is the first file trashed ("12345") and items[2] its twin ("second"). Both
  // came from the same original path, which the next restore depends on.
  std::swap(items[1], items[2]);

  // Twins, a collision, then a restore into a folder that is gone.
  EXPECT_EQ(f.restore({items[1].id, items[2].id}),
            "error: Trash: two items in the Trash came from " + (f.work / "my file.txt").native() + ".");
  write_file(f.work / "my file.txt", "in the way");
  // The earlier refusal restored neither twin, so this file is the only thing in the way. It must
  // keep its content, as a restore does not overwrite.
  EXPECT_EQ(f.restore({items[1].id}), "error: Trash: “my file.txt” already exists where the item came from.");
  EXPECT_EQ(read_file(f.work / "my file.txt"), "in the way");
  fs::remove(f.work / "my file.txt");
  // The repeated id counts once and the unknown id is passed over without an error, hence "1" for
  // three ids.
  EXPECT_EQ(f.restore({items[1].id, items[1].id, "/not/an/id"}), "1");
  EXPECT_EQ(read_file(f.work / "my file.txt"), "12345");
  EXPECT_EQ(f.restore({"/not/an/id"}), "0");

  // Deleted behind the Trash's back: still listed, nothing known of it.
  fs::remove_all(f.home / ".local/share/Trash/files/folder");
  items = f.items();
  // What remains is the folder's info file, now without its content, and the twin. The missing
  // content shows as an is_dir without a value.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].is_dir, std::nullopt);
  // An empty list of ids and no list at all mean different things: the first deletes nothing, the
  // second empties the Trash. The "2" for the full purge includes the folder whose content was
  // already gone.
  EXPECT_EQ(answer(purge_trash(*f.files, f.host, *f.db, std::vector<std::string>{})), "0");
  EXPECT_EQ(answer(purge_trash(*f.files, f.host, *f.db, std::nullopt)), "2");
  EXPECT_EQ(answer(list_trash(*f.files, f.host)), "[]");
  EXPECT_TRUE(fs::is_empty(f.home / ".local/share/Trash/files"));

  const std::string ok = "|ok";
  // Trash calls are logged whether they succeed or fail, with the first path and a count of the
  // others. The two restores refused above, for twins and for a name in the way, leave no entry,
  // while a restore of nothing is logged as ok.
  EXPECT_EQ(f.logged(), (std::vector<std::string>{
                            "file.trash|" + (f.work / "my file.txt").native() + " and 1 more|ok",
                            "file.trash|" + (f.work / "gone.txt").native() + " and 1 more|failed",
                            "file.trash|" + (f.root / "files").native() + "|failed",
                            "file.trash|" + (f.work / "my file.txt").native() + "|ok",
                            "file.restore|1 item(s) restored from the Trash|ok",
                            "file.restore|0 item(s) restored from the Trash|ok",
                            "file.purge|Items deleted from the Trash (0)|ok",
                            "file.purge|Trash emptied (2)|ok",
                        }));
}

// A .trashinfo file is outside input: written elsewhere, it may name any
// place.
TEST(Trash, ForgedOriginalPathsAreNeverRestored) {
  TrashFixture f;
  const fs::path trash = f.home / ".local/share/Trash";
  // The Trash is laid out by hand because no trash call has run in this test to create it.
  fs::create_directories(trash / "files");
  fs::create_directories(trash / "info");
  ::chmod(trash.c_str(), 0700);
  struct Case {
    std::string name;
    std::string path;
    std::string expected;
  };
  // The item's name inside the Trash differs from the last part of its Path. The messages mention
  // "x" or "new", which shows that they are built from the forged path and not from the file in
  // the Trash.
  const Case cases[] = {
      {"config-new", (f.root / "config/new/x").native(),
       "error: “new” holds QuibOS's own data and is read-only here, so a stray click can't break your "
       "session."},
      {"dotdot", f.work.native() + "/../QuibOS/database/x",
       "error: Trash: the original path of “x” can't be used."},
      {"relative", "../../x", "error: Trash: the original path of “x” can't be used."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(trash / "files" / c.name, "forged");
    write_file(trash / "info" / (c.name + ".trashinfo"),
               "[Trash Info]\nPath=" + c.path + "\nDeletionDate=2020-01-02T03:04:05\n");
    EXPECT_EQ(f.restore({(trash / "info" / (c.name + ".trashinfo")).native()}), c.expected);
    // A refused restore must leave the item where it was.
    EXPECT_TRUE(fs::exists(trash / "files" / c.name));
  }
  // Checks that the refusal came before any parent folder of the target was created.
  EXPECT_FALSE(fs::exists(f.root / "config/new"));
  EXPECT_FALSE(fs::exists(f.base / "x"));
}

// An item of the home trash that came from another file system is copied
// back and then removed from the Trash; a copy that fails takes its partial
// copy and the placeholder away again, and the item stays in the Trash.
TEST(Trash, ARestoreAcrossFileSystemsCopiesBackOrLeavesNothing) {
  TrashFixture f;
  const fs::path trash = f.home / ".local/share/Trash";
  fs::create_directories(trash / "info");
  fs::create_directories(trash / "files");
  // The Trash folders must exist by now, since the device numbers compared below come from stat on
  // them. Only differing devices force a copy, because a rename cannot cross file systems.
  struct stat a {
  }, b{};
  ::stat(trash.c_str(), &a);
  ::stat("/dev/shm", &b);
  if (a.st_dev == b.st_dev) GTEST_SKIP() << "/dev/shm is on the same file system as the temporary folder";
  // The process id keeps test runs going on at the same time out of each other's folder.
  const fs::path shm_work = "/dev/shm/quib-trash-" + std::to_string(::getpid());
  fs::create_directories(shm_work);
  // Writes just the info half of an item and returns its id. The content has to be put under files
  // with the same name separately.
  auto trashed = [&](const std::string& name) {
    write_file(trash / "info" / (name + ".trashinfo"),
               "[Trash Info]\nPath=" + (shm_work / name).native() + "\nDeletionDate=2020-01-02T03:04:05\n");
    return (trash / "info" / (name + ".trashinfo")).native();
  };
  fs::create_directories(trash / "files/album/inner");
  write_file(trash / "files/album/inner/a.txt", "a");
  ::chmod((trash / "files/album").c_str(), 0750);
  const std::string album = trashed("album");
  fs::create_directories(trash / "files/broken");
  // The pipe is what makes this copy fail. The regular file beside it gives the copy something it
  // may already have written by then.
  write_file(trash / "files/broken/f.txt", "f");
  ::mkfifo((trash / "files/broken/pipe").c_str(), 0600);
  const std::string broken = trashed("broken");

  // Results are collected first and compared after the shared memory folder is removed, so that
  // failed comparisons do not leave it behind.
  std::string out;
  out += f.restore({album}) + "\n";
  out += read_file(shm_work / "album/inner/a.txt") + " " +
         std::to_string(fs::status(shm_work / "album").permissions() == fs::perms(0750)) + "\n";
  out += f.restore({broken}) + "\n";
  // The second attempt must fail with the same message. Had the first left its placeholder, this
  // one would report that the name already exists instead.
  out += f.restore({broken}) + "\n";
  out += fs::exists(shm_work / "broken") ? "placeholder left" : "nothing left";
  fs::remove_all(shm_work);
  EXPECT_EQ(out,
            "1\n"
            "a 1\n"
            "error: Trash: pipe: special files (devices, sockets, pipes) are skipped.\n"
            "error: Trash: pipe: special files (devices, sockets, pipes) are skipped.\n"
            "nothing left");
  EXPECT_FALSE(fs::exists(trash / "files/album"));
  EXPECT_FALSE(fs::exists(album));
  EXPECT_TRUE(fs::exists(trash / "files/broken/f.txt"));
  EXPECT_TRUE(fs::exists(broken));
}

// A volume whose own Trash cannot be used (a file sits where it belongs):
// its items go to the home trash on another file system, copied there and
// then removed, and come back the same way. One that does not fit stays
// where it is, and nothing of it is left in the Trash.
TEST(Trash, ItemsOfAVolumeWithoutATrashAreCopiedToTheHomeTrash) {
  // The child hands back a single string. A result starting with kNoNamespace makes the parent
  // skip, and anything else is compared with the expected report.
  const std::string outcome = test::run_in_child({}, [] {
    if (std::string problem = test::enter_private_mount_namespace(); !problem.empty()) return problem;
    test::TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    const fs::path volume = base / "volume";
    const fs::path home = base / "home";
    fs::create_directory(volume);
    fs::create_directory(home);
    // Declared after dir, so it is destroyed before dir is.
    test::PrivateMounts mounts;
    if (std::string problem = mounts.tmpfs(volume); !problem.empty()) {
      return std::string(test::kNoNamespace) + problem;
    }
    // The 1 MiB limit is what makes big.bin, at 2 MiB, impossible to copy, while the small items
    // still fit.
    if (std::string problem = mounts.tmpfs(home, "size=1m"); !problem.empty()) {
      return std::string(test::kNoNamespace) + problem;
    }
    TrashFixture f;
    // Both have to be set: host took its path from the fixture's default home when it was
    // constructed.
    f.home = home;
    f.host.home_trash = home / ".local/share/Trash";
    // A regular file takes the name of the per-user Trash folder, so that folder cannot be created
    // on the volume.
    write_file(volume / (".Trash-" + std::to_string(::getuid())), "not a folder");
    fs::create_directories(volume / "photos/2024");
    write_file(volume / "photos/2024/p.jpg", "jpeg");
    ::chmod((volume / "photos").c_str(), 0750);
    fs::create_directories(volume / "album");
    write_file(volume / "album/small.txt", "small");
    // With small.txt in the same folder, the failed copy may have written part of the album, and
    // that part must be gone from the Trash as well.
    write_file(volume / "album/big.bin", std::string(2 * 1024 * 1024, 'b'));
    write_file(volume / "note.txt", "note");

    std::string out;
    auto note = [&](const std::string& what, const std::string& value) { out += what + "=" + value + "\n"; };
    const fs::path trash = *f.host.home_trash;
    // The count is of the paths given, not of the files inside them, so a folder and a note make
    // 2.
    note("trash", f.trash({volume / "photos", volume / "note.txt"}));
    note("source", fs::exists(volume / "photos") || fs::exists(volume / "note.txt") ? "kept" : "gone");
    note("copy", read_file(trash / "files/photos/2024/p.jpg") + " " + read_file(trash / "files/note.txt"));
    note("mode", std::to_string(fs::status(trash / "files/photos").permissions() == fs::perms(0750)));
    const std::string info = read_file(trash / "info/photos.trashinfo");
    // Cuts off the date, which changes from run to run. If the key is missing, substr keeps the
    // whole text and the comparison shows it.
    note("info", info.substr(0, info.find("\nDeletionDate=")));

    note("too big", f.trash({volume / "album"}));
    note("album", read_file(volume / "album/small.txt") + " " +
                      std::to_string(fs::file_size(volume / "album/big.bin")));
    note("left in the Trash", fs::exists(trash / "files/album") || fs::exists(trash / "info/album.trashinfo")
                                  ? "something"
                                  : "nothing");

    std::vector<std::string> ids;
    for (const TrashItem& item : f.items()) ids.push_back(item.id);
    note("restore", f.restore(ids));
    note("back", read_file(volume / "photos/2024/p.jpg") + " " + read_file(volume / "note.txt") + " " +
                     std::to_string(fs::status(volume / "photos").permissions() == fs::perms(0750)));
    note("listed", std::to_string(f.items().size()));
    // The volume's paths, which only the child knows, as VOLUME.
    for (std::size_t at = out.find(volume.native()); at != std::string::npos;
         at = out.find(volume.native())) {
      out.replace(at, volume.native().size(), "VOLUME");
    }
    return out;
  });
  if (outcome.starts_with(test::kNoNamespace)) GTEST_SKIP() << outcome;
  EXPECT_EQ(outcome,
            "trash=2\n"
            "source=gone\n"
            "copy=jpeg note\n"
            "mode=1\n"
            "info=[Trash Info]\nPath=VOLUME/photos\n"
            "too big=error: Trash: big.bin: the drive is full.\n"
            "album=small 2097152\n"
            "left in the Trash=nothing\n"
            "restore=2\n"
            "back=jpeg note 1\n"
            "listed=0\n");
}

// The host's own Trash tool as the peer: `gio trash` on a private session
// bus with gvfs, over the same temporary home.
TEST(Trash, SharesTheHomeTrashWithTheHostsTools) {
  const auto found =
      test::run_process({"/bin/sh", "-c", "command -v gio >/dev/null && command -v dbus-run-session"});
  if (found.status != 0) GTEST_SKIP() << "gio or dbus-run-session is not installed";
  // The output of the gio lookup is discarded, so the first line is the path of dbus-run-session.
  const std::string bus_runner = found.out.substr(0, found.out.find('\n'));
  TrashFixture f;
  fs::create_directories(f.home);
  auto gio = [&](const std::string& script) {
    test::ProcessOptions options;
    // With XDG_DATA_HOME given no value, gio falls back to .local/share under HOME, which is the
    // Trash that f.host names. Both sides must use the same folder for the test to mean anything.
    options.env = {{"HOME", f.home.native()},
                   {"XDG_DATA_HOME", std::nullopt},
                   {"XDG_RUNTIME_DIR", f.base.native()},
                   {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                   {"DISPLAY", std::nullopt},
                   {"GIO_USE_VFS", std::nullopt}};
    // The script names theirs.txt without a folder, so it has to run in the work folder.
    options.cwd = f.work.native();
    return test::run_process({bus_runner, "--", "/bin/sh", "-c", script}, options);
  };
  write_file(f.work / "ours.txt", "ours");
  write_file(f.work / "theirs.txt", "theirs");
  ASSERT_EQ(f.trash({f.work / "ours.txt"}), "1");
  const auto listed = gio("gio trash theirs.txt && gio trash --list");
  if (listed.out.find("trash:///") == std::string::npos) {
    GTEST_SKIP() << "gio cannot list the Trash here (gvfs missing?): " << listed.err;
  }
  // gio prints the address, a tab and the original path, so this shows that it read the path from
  // our info file.
  EXPECT_NE(listed.out.find("trash:///ours.txt\t" + (f.work / "ours.txt").native()), std::string::npos)
      << listed.out;

  auto items = f.items();
  ASSERT_EQ(items.size(), 2u);
  const std::int64_t now = std::time(nullptr);
  // Also checks that both sides agree on the time zone of the stored date. Outside UTC, reading
  // local time as UTC would be off by far more than 60 seconds.
  for (const auto& item : items) EXPECT_LE(std::abs(item.deleted_at - now), 60) << item.id;
  const auto theirs =
      std::find_if(items.begin(), items.end(), [](auto& i) { return i.name == "theirs.txt"; });
  ASSERT_NE(theirs, items.end());
  EXPECT_EQ(theirs->original_path, (f.work / "theirs.txt").native());
  // The exchange is tested crosswise: gio's item is restored here, and ours is restored by gio
  // below.
  EXPECT_EQ(f.restore({theirs->id}), "1");
  EXPECT_EQ(read_file(f.work / "theirs.txt"), "theirs");

  const auto restored = gio("gio trash --restore trash:///ours.txt && gio trash --list");
  EXPECT_EQ(restored.status, 0) << restored.err;
  EXPECT_EQ(read_file(f.work / "ours.txt"), "ours");
  EXPECT_EQ(answer(list_trash(*f.files, f.host)), "[]");
}

// A memory file system as the QuibOS drive, in a mount namespace of its own,
// with the home elsewhere: the drive's items go to the drive's own Trash,
// never to this computer's.
TEST(Trash, TheDrivesItemsStayOnTheDrive) {
  const std::string outcome = test::run_in_child({}, [] {
    if (std::string problem = test::enter_private_mount_namespace(); !problem.empty()) return problem;
    test::TempDir dir;
    test::PrivateMounts mounts;
    const fs::path drive = fs::canonical(dir.path()) / "drive";
    fs::create_directory(drive);
    if (std::string problem = mounts.tmpfs(drive); !problem.empty()) {
      return std::string(test::kNoNamespace) + problem;
    }
    // The fixture's folders are placed on the mounted drive, while the home set next lies outside
    // it, so an item that went to the wrong Trash would show.
    TrashFixture f(FilesFixture::Options{.base = drive, .drive_mount_point = drive, .home = std::nullopt});
    f.home = fs::canonical(dir.path()) / "home";
    f.host.home_trash = f.home / ".local/share/Trash";
    const std::string uid = std::to_string(::getuid());
    const fs::path own = drive / (".Trash-" + uid);
    std::string out;
    auto note = [&](const std::string& what, const std::string& value) { out += what + "=" + value + "\n"; };

    // A link where the Trash belongs: refused, nothing written anywhere.
    fs::create_directory(dir.path() / "lure");
    fs::create_directory_symlink(dir.path() / "lure", own);
    write_file(f.root / "files/a.txt", "a");
    note("link", f.trash({f.root / "files/a.txt"}));
    note("lure empty", fs::is_empty(dir.path() / "lure") ? "yes" : "no");
    // Removes the link itself and not the folder it points to, which frees the name for a real
    // Trash folder.
    fs::remove(own);

    // A .Trash without its sticky bit is not a shared Trash.
    fs::create_directory(drive / ".Trash");
    note("trash", f.trash({f.root / "files/a.txt"}));
    struct stat st {};
    ::lstat(own.c_str(), &st);
    // The mask drops the file type bits and the number is printed in decimal: 0700 is 7 × 64 =
    // 448, access for the owner only. lstat makes sure a link would not be followed.
    note("mode", std::to_string(st.st_mode & 07777));
    const std::string info = read_file(own / "info/a.txt.trashinfo");
    // The drive's own Trash stores the path relative to the drive's top folder, as in
    // "QuibOS/files/a.txt", so it does not depend on where the drive is mounted.
    note("info", info.substr(0, info.find("\nDeletionDate=")));
    // Looks at the parent of the home Trash, so even a half-made folder chain there would be
    // noticed.
    note("home trash", fs::exists(f.host.home_trash->parent_path()) ? "made" : "none");
    note("listed", std::to_string(f.items().size()));

    // A sticky .Trash is the drive's shared Trash, with a folder per user.
    fs::remove_all(own);
    ::chmod((drive / ".Trash").c_str(), 01777);
    write_file(f.root / "files/c.txt", "c");
    note("shared", f.trash({f.root / "files/c.txt"}));
    note("in shared", fs::exists(drive / ".Trash" / uid / "info/c.txt.trashinfo") ? "yes" : "no");
    note("own made", fs::exists(own) ? "yes" : "no");
    note("listed", std::to_string(f.items().size()));
    fs::remove_all(drive / ".Trash");

    // Read-only: no usable Trash, nothing moved. (The log moves off the
    // drive first: a file open for writing keeps a drive writable.)
    fs::remove_all(own);
    write_file(f.root / "files/b.txt", "b");
    f.db.reset();
    auto log = open_db(dir.path() / "log.db");
    // This message and the remount one carry no skip prefix, so either problem fails the test
    // instead of skipping it.
    if (!log) return out + "no log";
    f.db = std::move(*log);
    // Together with MS_BIND, the remount changes the flags of this mount point and not of the file
    // system underneath. It has to come after b.txt is written and the log is closed.
    if (::mount(nullptr, drive.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NODEV,
                nullptr) != 0) {
      return out + "remount failed";
    }
    note("read-only", f.trash({f.root / "files/b.txt"}));
    note("b kept", fs::exists(f.root / "files/b.txt") ? "yes" : "no");
    return out;
  });
  if (outcome.starts_with(test::kNoNamespace)) GTEST_SKIP() << outcome;
  // The same message is expected twice, for the link in place of the Trash and for the read-only
  // drive, as neither falls back to the home Trash.
  const std::string no_trash =
      "error: This drive has no usable Trash (it may be read-only). Use “Delete permanently” instead.";
  EXPECT_EQ(outcome, "link=" + no_trash +
                         "\nlure empty=yes\n"
                         "trash=1\n"
                         "mode=448\n"
                         "info=[Trash Info]\nPath=QuibOS/files/a.txt\n"
                         "home trash=none\n"
                         "listed=1\n"
                         "shared=1\n"
                         "in shared=yes\n"
                         "own made=no\n"
                         "listed=1\n"
                         "read-only=" +
                         no_trash + "\nb kept=yes\n");
}

}  // namespace
}  // namespace quib
