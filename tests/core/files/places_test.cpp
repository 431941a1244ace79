/*
 * Stages a host under a temporary folder and checks which places the file browser offers for it,
 * in what order and with what details. StagedHost writes a mount table, a /sys tree and device
 * files, then builds a FilesService that reads those instead of the machine's own. The tests hand
 * that service to files_places and compare ids, labels and JSON text. Standard folders depend on
 * XDG_CONFIG_HOME, so the tests that list places set or clear it with ScopedEnv first.
 */
#include "files/places.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "base/layout.hpp"
#include "files/entries.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"

namespace quib {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;

// The parent folders come first because create_symlink doesn't make them. The target is stored as
// given, so a relative one counts from the folder of the link, not from the working directory.
void link(const fs::path& at, const std::string& target) {
  fs::create_directories(at.parent_path());
  fs::create_symlink(target, at);
}

// A staged host under a temporary folder: a USB stick at media/u/STICK
// holding the portable root, a read-only SD card in a PCI card reader, a
// home folder and the mount table and /sys tree that describe them.
struct StagedHost {
  // Members are initialised in this order and each path builds on an earlier one, so dir has to
  // stay first. It is also destroyed last.
  TempDir dir{"places-staged-host"};
  fs::path base = fs::canonical(dir.path());
  fs::path stick = base / "media/u/STICK";
  fs::path root = stick / "QuibOS";
  fs::path home = base / "home/u";

  StagedHost() {
    for (std::string_view folder : Layout::folder_names()) fs::create_directories(root / folder);
    fs::create_directories(home / ".config");
    // The stick's path runs through a USB controller while the card's below hangs off a PCI reader
    // with no usb part in it. The tests expect the usb flag for both, so the flag can't rest on
    // the path naming USB alone.
    const std::string usb = "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb";
    add_disk(usb, "sdb1");
    const std::string card = "pci0000:00/0000:00:1c.0/0000:02:00.0/mmc_host/mmc0/mmc0:aaaa/block/mmcblk0";
    add_disk(card, "mmcblk0p1");
  }
  // The partition folder sits inside the disk folder, so a reader that resolves the class link
  // finds "removable" one level up. For sdb1 the link in sys/class/block climbs two levels to sys
  // and then goes down through devices to the partition.
  void add_disk(const std::string& disk, const std::string& partition) {
    fs::create_directories(base / "sys/devices" / disk / partition);
    write_file(base / "sys/devices" / disk / "removable", "1\n");
    write_file(base / "sys/devices" / disk / partition / "partition", "1\n");
    link(base / "sys/class/block" / partition, "../../devices/" + disk + "/" + partition);
    write_file(base / "dev" / partition, "");
  }
  MountRoots roots() const { return {base / "mountinfo", base / "sys", base / "dev"}; }
  // The session of the portable root on the drive mounted at drive.
  std::unique_ptr<FilesService> service(const std::string& table, std::optional<fs::path> drive) const {
    // Services made from one host share this file, so a second call overwrites the table that the
    // first one was given.
    write_file(base / "mountinfo", table);
    return std::make_unique<FilesService>(Layout(root), drive, home, roots());
  }
  std::unique_ptr<FilesService> service(const std::string& table) const { return service(table, stick); }
  // The mount point is the temporary path, so the line has to be built at run time. It goes in
  // without escaping, which means the path must hold no spaces.
  std::string stick_line() const {
    return "36 25 8:17 / " + stick.native() + " rw,nosuid shared:1 - vfat /dev/sdb1 rw\n";
  }
};

// A mount table writes a space as the octal escape \040, so the place must come out as "SD CARD".
// The staging doesn't create this folder, and the byte counts expected for it are null.
constexpr const char* kCardLine =
    "40 25 179:1 / /media/u/SD\\040CARD ro,nosuid shared:2 - vfat /dev/mmcblk0p1 ro\n";

// Keeps the order and any duplicates, so comparing the result checks the sequence of places as
// well as which ones are there.
std::vector<std::string> ids(const std::vector<Place>& places) {
  std::vector<std::string> out;
  for (const auto& p : places) out.push_back(p.id);
  return out;
}

TEST(FilePlaces, FromAUsbStickListsTheDriveThenHomeFoldersThenOtherDrives) {
  StagedHost host;
  for (const char* name : {"Desktop", "Documents", "Downloads", "Music", "Pictures", "Videos"}) {
    fs::create_directories(host.home / name);
  }
  ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
  // The card is mounted twice in this table yet must be listed once, and the tmpfs line, whose
  // source is no device under /dev, must not be listed.
  const auto files = host.service(host.stick_line() + kCardLine + kCardLine +
                                  "41 25 0:50 / /media/u/RAM rw shared:3 - tmpfs tmpfs rw\n");
  const std::vector<Place> places = files_places(*files);
  EXPECT_EQ(ids(places),
            (std::vector<std::string>{"files", "drive", "quibos", "home", "xdg-DESKTOP", "xdg-DOCUMENTS",
                                      "xdg-DOWNLOAD", "xdg-MUSIC", "xdg-PICTURES", "xdg-VIDEOS", "computer",
                                      "mount:/media/u/SD CARD"}));
  // Stops the test here if the count is off, since the lines below index up to places[11].
  ASSERT_EQ(places.size(), 12u);
  EXPECT_EQ(places[0].detail, "Saved on your USB drive");
  EXPECT_TRUE(places[0].usb);
  // The byte counts come from the real file system under the temporary folder, so they are taken
  // from the place itself. The ordered JSON type keeps insertion order, which makes the order of
  // the keys part of the check.
  EXPECT_EQ(nlohmann::ordered_json(places[1]).dump(),
            R"({"id":"drive","section":"quibos","label":"STICK","path":")" + host.stick.native() +
                R"(","icon":"usb","detail":"/dev/sdb1 · vfat","usb":true,"freeBytes":)" +
                std::to_string(*places[1].free_bytes) + R"(,"totalBytes":)" +
                std::to_string(*places[1].total_bytes) + "}");
  EXPECT_EQ(
      nlohmann::ordered_json(places[2]).dump(),
      R"({"id":"quibos","section":"quibos","label":"QuibOS folder","path":")" + host.root.native() +
          R"(","icon":"quibos","detail":"App data — protected","usb":true,"freeBytes":null,"totalBytes":null})");
  EXPECT_EQ(
      nlohmann::ordered_json(places[11]).dump(),
      R"({"id":"mount:/media/u/SD CARD","section":"drives","label":"SD CARD","path":"/media/u/SD CARD",)"
      R"("icon":"usb","detail":"/dev/mmcblk0p1 · vfat · read-only","usb":true,"freeBytes":null,)"
      R"("totalBytes":null})");

  // The stick's folders are on the stick.
  const DriveLocation location = file_location(files->context(), files->mounts(), host.root / "files");
  EXPECT_EQ(location.kind, "quibos");
  EXPECT_EQ(location.label, "STICK");
  EXPECT_TRUE(location.usb);
}

TEST(FilePlaces, FromAnInternalDiskTheDriveIsNeitherAPlaceNorListedAmongDrives) {
  StagedHost host;
  ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
  // The internal disk is mounted at / from a device that has no entry in the staged /sys tree. It
  // must not turn up among the drives, while the card on the second line still does.
  const std::string table = std::string("36 25 8:1 / / rw shared:1 - ext4 /dev/vdz rw\n") + kCardLine;
  const auto files = host.service(table, std::nullopt);
  std::vector<Place> places = files_places(*files);
  EXPECT_EQ(ids(places),
            (std::vector<std::string>{"files", "quibos", "home", "computer", "mount:/media/u/SD CARD"}));
  EXPECT_EQ(places[0].detail, "Saved with QuibOS");
  EXPECT_FALSE(places[0].usb);
  EXPECT_FALSE(places[1].usb);

  // Started from the card, the card is the drive place and not one of the
  // drives.
  const auto from_card = host.service(table, fs::path("/media/u/SD CARD"));
  places = files_places(*from_card);
  EXPECT_EQ(ids(places), (std::vector<std::string>{"files", "drive", "quibos", "home", "computer"}));
  EXPECT_EQ(places[1].label, "SD CARD");
}

TEST(FilePlaces, StandardFoldersFollowTheUserDirsFile) {
  StagedHost host;
  fs::create_directories(host.home / "Desktop");
  fs::create_directories(host.home / "Téléchargements");
  fs::create_directories(host.home / "Music");
  fs::create_directories(host.base / "elsewhere/Pics");
  const fs::path config = host.base / "config";
  // The pictures line has leading blanks, a space after the equals sign and a folder outside home,
  // and must still be accepted. Documents has neither a line nor a folder, so it isn't expected.
  // Labels come from the folder's own name, hence "Pics".
  write_file(config / "user-dirs.dirs",
             "# written by xdg-user-dirs-update\n"
             "XDG_DESKTOP_DIR=\"$HOME/\"\n"
             "XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n"
             "  XDG_PICTURES_DIR= \"" +
                 (host.base / "elsewhere/Pics").native() +
                 "\"\n"
                 "XDG_MUSIC_DIR=\"relative/Music\"\n"
                 "XDG_VIDEOS_DIR=\"$HOME/Missing\"\n");
  ScopedEnv env("XDG_CONFIG_HOME", config.native());
  const auto files = host.service(host.stick_line());
  std::vector<std::string> got;
  for (const Place& p : files_places(*files)) {
    if (p.id.starts_with("xdg-")) got.push_back(p.id + "=" + p.label);
  }
  // The desktop is disabled, the music line is ignored for the default, the
  // missing folders are left out.
  EXPECT_EQ(got, (std::vector<std::string>{"xdg-DOWNLOAD=Téléchargements", "xdg-MUSIC=Music",
                                           "xdg-PICTURES=Pics"}));

  // An invalid file counts as empty.
  write_file(config / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/\"\n\xff\n");
  got.clear();
  for (const Place& p : files_places(*files)) {
    if (p.id.starts_with("xdg-")) got.push_back(p.id);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"xdg-DESKTOP", "xdg-MUSIC"}));
}

// Adds one known value at a time: the parts keep the order device, type, read-only, and an unset
// device leaves no separator at the front.
TEST(FilePlaces, DriveDetailJoinsWhatIsKnown) {
  StorageInfo info;
  info.fs_type = "exfat";
  EXPECT_EQ(drive_detail(info), "exfat");
  info.device = "/dev/sdb1";
  EXPECT_EQ(drive_detail(info), "/dev/sdb1 · exfat");
  info.read_only = true;
  EXPECT_EQ(drive_detail(info), "/dev/sdb1 · exfat · read-only");
}

}  // namespace
}  // namespace quib
