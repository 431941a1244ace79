/*
 * Checks how lines of the kernel's mount table become entries, how the entry that holds a path is
 * chosen, and how that entry is turned into a description of the drive. Parsing is tested on
 * literal lines and a fixture, while drives are staged as a small /sys and /dev tree under a temp
 * folder and reached through MountRoots. storage_for_path reads the table itself, whereas
 * classify_block_device and find_mount_for_path work on entries that are already parsed. The last
 * test compares the results for the real host with findmnt and df.
 */
#include "host/mounts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>

#include "process.hpp"
#include "temp_dir.hpp"

namespace quib {

// Readable failures: a StorageInfo is shown in its JSON form.
void PrintTo(const StorageInfo& info, std::ostream* out) {
  nlohmann::ordered_json j = info;
  *out << j.dump();
}
// GoogleTest finds PrintTo by argument-dependent lookup, so both overloads have to stand outside
// the unnamed namespace below.
void PrintTo(const MountOfPath& mount, std::ostream* out) {
  *out << mount.mount_point << " on " << (mount.device ? mount.device->string() : "no device");
}

namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;
using Strings = std::vector<std::string>;

const fs::path kFixture = fs::path(QUIB_SOURCE_DIR) / "tests/fixtures/mounts/mountinfo";

// A line of the mount table with the given mount point, options, type,
// source and super options.
std::string line(const std::string& mount_point, const std::string& source, const std::string& type = "ext4",
                 const std::string& numbers = "8:1", const std::string& options = "rw",
                 const std::string& super_options = "rw") {
  // With the defaults, line("/m", "/dev/x") gives "36 25 8:1 / /m rw shared:1 - ext4 /dev/x rw".
  // The values go in as they are, so a caller must write a space as \040 itself, or the fields
  // shift.
  return "36 25 " + numbers + " / " + mount_point + " " + options + " shared:1 - " + type + " " + source +
         " " + super_options;
}

// Options and super options differ after their first item, and the other checked fields have
// values of their own, so a parser that mixes up two columns is caught.
TEST(Mounts, ParsesEveryFieldOfALine) {
  const auto entry =
      parse_mount_line("29 1 8:17 / /media/my\\040drive rw,nosuid shared:410 - vfat /dev/sdb1 rw,fmask=0022");
  ASSERT_TRUE(entry);
  // \040 is octal for 32, the space. The table escapes it because a space separates the fields.
  EXPECT_EQ(entry->mount_point, "/media/my drive");
  EXPECT_EQ(entry->options, (Strings{"rw", "nosuid"}));
  EXPECT_EQ(entry->fs_type, "vfat");
  EXPECT_EQ(entry->source, "/dev/sdb1");
  EXPECT_EQ(entry->super_options, (Strings{"rw", "fmask=0022"}));
  EXPECT_EQ(entry->major, 8u);
  EXPECT_EQ(entry->minor, 17u);
}

TEST(Mounts, AcceptsOrRejectsLinesByTheirShape) {
  struct Case {
    std::string line;
    bool parses;
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
  };
  // The separator "-" is searched from the seventh field on, since the number of optional fields
  // before it varies and may be zero. After it, type and source are required. Device numbers must
  // fit 32 bits: 4294967295 is the largest that does, and 4294967296 rejects the line. A leading
  // "+" is accepted before digits, but "+" alone and a minus sign are not.
  const Case cases[] = {
      {"29 1 8:17 / /mnt rw - vfat /dev/sdb1 rw", true, 8, 17},  // no optional fields
      {"29 1 8:17 / /mnt - vfat /dev/sdb1 rw", false},           // "-" is field 6
      {"29 1 8:17 / - rw shared:1 - vfat /dev/sdb1 rw", false},  // the first "-" decides
      {"29 1 8:17 / /mnt rw shared:1 vfat /dev/sdb1 rw", false},
      {"29 1 8:17 / /mnt rw shared:1 - vfat", false},
      {"29 1 8:17 / /mnt rw shared:1 -", false},
      {"29 1 817 / /mnt rw shared:1 - vfat /dev/sdb1 rw", false},
      {"29 1 8:x / /mnt rw shared:1 - vfat /dev/sdb1 rw", false},
      {"29 1 8: / /mnt rw shared:1 - vfat /dev/sdb1 rw", false},
      {"29 1 :17 / /mnt rw shared:1 - vfat /dev/sdb1 rw", false},
      {"29 1 +:17 / /mnt rw shared:1 - vfat /dev/sdb1 rw", false},
      {"29 1 8:-1 / /mnt rw shared:1 - vfat /dev/sdb1 rw", false},
      {"29 1 8:17:1 / /mnt rw shared:1 - vfat /dev/sdb1 rw", false},
      {"29 1 8:4294967296 / /mnt rw shared:1 - vfat /dev/sdb1 rw", false},
      {"29 1 +8:4294967295 / /mnt rw shared:1 - vfat /dev/sdb1 rw", true, 8, 4294967295u},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto entry = parse_mount_line(c.line);
    // Stops the whole test on a mismatch, since the entry is dereferenced below for lines that are
    // expected to parse.
    ASSERT_EQ(entry.has_value(), c.parses);
    if (!entry) continue;
    EXPECT_EQ(entry->major, c.major);
    EXPECT_EQ(entry->minor, c.minor);
  }

  // Exactly two fields after the separator: no super options.
  const auto two = parse_mount_line("29 1 0:45 / /run/x rw shared:1 - tmpfs tmpfs");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->source, "tmpfs");
  EXPECT_TRUE(two->super_options.empty());
}

TEST(Mounts, UnescapesMountPointAndSource) {
  struct Case {
    std::string field;
    std::string text;
  };
  // An escape is a backslash and exactly three octal digits, so "\0409" is a space followed by
  // "9". 777 in octal is 7*64 + 7*8 + 7 = 511, more than a byte holds, and stays as text, as does
  // "\08x", because 8 is no octal digit. Bytes are decoded first and checked as UTF-8 afterwards:
  // \303\251 together form one letter, while a lone \377 becomes the replacement character.
  const Case cases[] = {
      {"/media/my\\040drive", "/media/my drive"},
      {"/a\\011b", "/a\tb"},
      {"/a\\012b", "/a\nb"},
      {"/a\\134b", "/a\\b"},
      {"/a\\0409", "/a 9"},
      {"/a\\777b", "/a\\777b"},  // 511 is no byte
      {"/a\\08x", "/a\\08x"},
      {"/a\\04", "/a\\04"},  // too short at the end
      {"/a\\", "/a\\"},
      {"/a\\\\040", "/a\\ "},  // the first backslash is plain, the second escapes
      {"/caf\\303\\251", "/caf\xc3\xa9"},
      {"/x\\377", "/x\xef\xbf\xbd"},  // not UTF-8: replaced
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    // The same text serves as mount point and source, so one line shows that both fields are
    // unescaped alike.
    const auto entry = parse_mount_line(line(c.field, c.field));
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->mount_point, c.text);
    EXPECT_EQ(entry->source, c.text);
  }
}

TEST(Mounts, ReadsAHostLikeTable) {
  const MountRoots roots{.mount_table = kFixture};
  const auto entries = read_mount_table(roots);
  ASSERT_TRUE(entries);
  // One more than the 15 mount points below, because /mnt/backup is mounted twice and the set
  // holds it once.
  EXPECT_EQ(entries->size(), 16u);  // the one prose line and the empty last line are skipped

  const std::unordered_set<fs::path> expected_points = {"/",
                                                        "/proc",
                                                        "/sys",
                                                        "/dev",
                                                        "/run",
                                                        "/snap/core22/1380",
                                                        "/boot/efi",
                                                        "/run/user/1000",
                                                        "/run/user/1000/doc",
                                                        "/run/media/alex/QUIB STICK",
                                                        "/media/nas",
                                                        "/mnt/image",
                                                        "/mnt/backup",
                                                        "/mnt",
                                                        "/var/tab\tname"};
  EXPECT_EQ(mount_points(roots), expected_points);

  // Collected in table order with repeats kept, so both mounts stacked on /mnt/backup appear.
  Strings drives;
  for (const auto& entry : *entries) {
    if (is_external_drive_mount(entry)) drives.push_back(entry.mount_point);
  }
  EXPECT_EQ(drives, (Strings{"/run/media/alex/QUIB STICK", "/mnt/backup", "/mnt/backup"}));

  // The path need not exist: the lookup compares it with the mount points in the entries and does
  // not touch the disk.
  const auto backup = find_mount_for_path(*entries, "/mnt/backup/2024");
  ASSERT_TRUE(backup);
  EXPECT_EQ(backup->source, "/dev/sdd1");
}

// A table that cannot be read gives an empty optional from the first two calls but a plain empty
// set from mount_points, so a caller of the latter cannot tell it from a table without mounts.
TEST(Mounts, AnUnreadableMountTableGivesNothing) {
  TempDir tmp;
  const MountRoots roots{.mount_table = tmp / "missing"};
  EXPECT_FALSE(read_mount_table(roots));
  EXPECT_FALSE(storage_for_path("/", roots));
  EXPECT_TRUE(mount_points(roots).empty());
}

TEST(Mounts, FindsTheMountThatHoldsAPath) {
  // The inner mount stands before the one that contains it, so taking the last match instead of
  // the deepest would give the wrong answer.
  const auto entries = parse_mount_table(
      line("/", "/dev/vda") + "\n" + line("/media/DRIVE/inner", "/dev/inner") + "\n" +
      line("/media/DRIVE", "/dev/drive") + "\n" + line("/media/STACK", "/dev/first") + "\n" +
      line("/media/STACK", "/dev/second") + "\n" + line("/media/my\\040drive", "/dev/spaced") + "\n");
  ASSERT_EQ(entries.size(), 6u);

  struct Case {
    std::string path;
    std::optional<std::string> source;
  };
  // Paths are compared by whole components: "/media/DRIVE2/file" is not below "/media/DRIVE" and
  // falls back to "/". Doubled and trailing slashes make no difference. At equal depth the later
  // line wins, since it covers the earlier mount. A relative or empty path is held by no mount,
  // not even by "/".
  const Case cases[] = {
      {"/media/DRIVE/inner/file", "/dev/inner"},  // deeper beats earlier
      {"/media/DRIVE//inner", "/dev/inner"},
      {"/media/DRIVE/file", "/dev/drive"},
      {"/media/DRIVE", "/dev/drive"},
      {"/media/DRIVE/", "/dev/drive"},
      {"/media/DRIVE2/file", "/dev/vda"},  // a sibling is not inside
      {"/media/DRIVE/inner2", "/dev/drive"},
      {"/media/STACK/x", "/dev/second"},  // the later of stacked mounts
      {"/media/my drive/x", "/dev/spaced"},
      {"/", "/dev/vda"},
      {"media/DRIVE", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto entry = find_mount_for_path(entries, c.path);
    ASSERT_EQ(entry.has_value(), c.source.has_value());
    if (entry) {
      EXPECT_EQ(entry->source, *c.source);
    }
  }
  EXPECT_FALSE(find_mount_for_path({}, "/"));
}

// A staged host: a mount table, a /sys tree and a /dev tree under a temp
// folder, for drives this computer does not have.
class StagedHost {
 public:
  // The members are given in the order mount table, /sys, /dev. They may name files that were not
  // staged, which is how a test leaves something out.
  MountRoots roots() const { return {tmp_ / "mountinfo", tmp_ / "sys", tmp_ / "dev"}; }
  const fs::path& path() const { return tmp_.path(); }

  void set_mount_table(const Strings& lines) {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    // Writes the whole table in one go, so a test passes all its lines in a single call.
    write_file(tmp_ / "mountinfo", text);
  }
  // A disk directory under sys/devices, with its attribute "removable"
  // (none when absent) and partition subdirectories.
  void add_disk(const std::string& dir, const std::optional<std::string>& removable,
                const Strings& partitions = {}) {
    // Created explicitly, because a disk with neither a "removable" attribute nor partitions would
    // otherwise have no folder at all.
    fs::create_directories(tmp_ / "sys/devices" / dir);
    if (removable) write_file(tmp_ / "sys/devices" / dir / "removable", *removable);
    // In sysfs the attribute file "partition" is what sets a partition's folder apart from other
    // folders below the disk.
    for (const auto& p : partitions) write_file(tmp_ / "sys/devices" / dir / p / "partition", "1\n");
  }
  // sys/class/block/<name> pointing into sys/devices.
  void add_class_link(const std::string& name, const std::string& device_dir) {
    // The target is resolved from the folder of the link, so "../../devices/" climbs from
    // sys/class/block to sys and stays inside the staged tree.
    link(tmp_ / "sys/class/block" / name, "../../devices/" + device_dir);
  }
  // sys/dev/block/<major:minor> pointing into sys/devices.
  void add_number_link(const std::string& numbers, const std::string& device_dir) {
    link(tmp_ / "sys/dev/block" / numbers, "../../devices/" + device_dir);
  }
  // An ordinary empty file stands in for the device node, as creating a real one needs root.
  void add_dev_node(const std::string& name) { write_file(tmp_ / "dev" / name, ""); }
  void add_dev_link(const std::string& name, const std::string& target) { link(tmp_ / "dev" / name, target); }

 private:
  static void link(const fs::path& at, const std::string& target) {
    fs::create_directories(at.parent_path());
    // Creating a link does not check its target, so links and the things they point at may be
    // staged in either order.
    fs::create_symlink(target, at);
  }
  // The folder's own name holds "/usb", so only the tree below the staged
  // root may decide whether a drive is on USB.
  TempDir tmp_{"usb-staged-host"};
};

// The device is reported as a resolved path below the staged root, with symbolic links followed,
// and it is left empty when the node is missing or the source is no device.
TEST(Mounts, MountOfPathResolvesTheDeviceNode) {
  StagedHost host;
  host.add_dev_node("sdb1");
  // Seen from dev/disk/by-uuid, "../../sdb1" leads to dev/sdb1, the same shape as the links on a
  // real system.
  host.add_dev_link("disk/by-uuid/1234-ABCD", "../../sdb1");
  const auto entries = parse_mount_table(line("/", "/dev/vda") + "\n" +
                                         line("/media/STICK", "/dev/disk/by-uuid/1234-ABCD", "vfat") + "\n" +
                                         line("/run/user", "tmpfs", "tmpfs", "0:45") + "\n");
  const fs::path node = fs::canonical(host.path() / "dev/sdb1");

  struct Case {
    std::string path;
    std::optional<MountOfPath> mount;
  };
  const Case cases[] = {
      {"/media/STICK/QuibOS", MountOfPath{"/media/STICK", node}},
      {"/home/me", MountOfPath{"/", std::nullopt}},  // /dev/vda is not there
      {"/run/user/1000", MountOfPath{"/run/user", std::nullopt}},
      {"relative", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(mount_of_path(entries, c.path, host.roots()), c.mount);
  }
  // An unreadable table, passed on as nullopt, gives no mount instead of an error.
  EXPECT_FALSE(mount_of_path(std::nullopt, "/media/STICK", host.roots()));
}

// Stages one drive for each way of finding a disk, then compares whole StorageInfo values. The
// expected names are "/dev/..." and not paths below the temp folder, so the staged root must not
// show up in the result.
TEST(Mounts, DescribesStagedDrives) {
  StagedHost host;
  const std::string usb_disk = "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb";
  // "removable" lies at the disk, not at its partition, so for sdb1 the code has to go up to sdb
  // to read it. USB shows in the device path, here through its "usb2" part.
  host.add_disk(usb_disk, "1\n", {"sdb1"});
  host.add_class_link("sdb1", usb_disk + "/sdb1");
  host.add_dev_node("sdb1");
  host.add_dev_link("disk/by-uuid/1234-ABCD", "../../sdb1");

  const std::string usb_whole =
      "pci0000:00/0000:00:14.0/usb3/3-2/3-2:1.0/host7/target7:0:0/7:0:0:0/block/sdc";
  // No partitions: the file system lies on the whole disk, so device and disk must come out as the
  // same name.
  host.add_disk(usb_whole, "1\n");
  host.add_class_link("sdc", usb_whole);
  host.add_dev_node("sdc");

  // The mount names /dev/mapper/vault, a link to dm-0. The expected device is the node behind the
  // link, and being virtual it is its own disk.
  host.add_disk("virtual/block/dm-0", "0\n");
  host.add_class_link("dm-0", "virtual/block/dm-0");
  host.add_dev_node("dm-0");
  host.add_dev_link("mapper/vault", "../dm-0");

  // No /dev node: found through its device numbers; no "removable" file.
  const std::string nvme = "pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/nvme0n1";
  host.add_disk(nvme, std::nullopt, {"nvme0n1p2"});
  // The numbers match the "259:2" in the mount line below; they are the sole connection between
  // that mount and the disk.
  host.add_number_link("259:2", nvme + "/nvme0n1p2");

  // A /dev node but no entry under class/block: also through its numbers.
  const std::string sata = "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda";
  host.add_disk(sata, "0\n", {"sda3"});
  host.add_number_link("8:3", sata + "/sda3");
  host.add_dev_node("sda3");

  // A card reader on the PCI bus: removable, not USB.
  const std::string card = "pci0000:00/0000:00:1c.0/0000:02:00.0/mmc_host/mmc0/mmc0:aaaa/block/mmcblk0";
  // The blanks around the 1 check that the attribute is trimmed before it is compared.
  host.add_disk(card, " 1 \n", {"mmcblk0p1"});
  host.add_class_link("mmcblk0p1", card + "/mmcblk0p1");
  host.add_dev_node("mmcblk0p1");

  host.set_mount_table({
      line("/home", "/dev/nvme0n1p2", "ext4", "259:2"),
      line("/media/u/STICK", "/dev/disk/by-uuid/1234-ABCD", "vfat", "8:17"),
      line("/media/u/WHOLE", "/dev/sdc", "exfat", "8:32"),
      line("/media/u/VAULT", "/dev/mapper/vault", "ext4", "254:0"), line("/data", "/dev/sda3", "ext4", "8:3"),
      line("/media/u/CARD", "/dev/mmcblk0p1", "vfat", "179:1"),
      line("/media/u/GONE", "/dev/sdz1", "vfat", "8:241"),  // nothing of it under /sys
  });

  // Fills the members in which the drives differ. Read-only, noexec and the sizes keep their
  // defaults, which are therefore part of what is expected.
  auto info = [](std::string mount_point, std::string type, std::optional<std::string> device,
                 std::optional<std::string> disk, bool removable, bool usb) {
    StorageInfo s;
    s.mount_point = std::move(mount_point);
    s.fs_type = std::move(type);
    s.device = std::move(device);
    s.disk = std::move(disk);
    s.removable = removable;
    s.usb = usb;
    return s;
  };
  struct Case {
    std::string path;
    StorageInfo expected;
  };
  // None of these paths exists here, so no space figures.
  const Case cases[] = {
      {"/media/u/STICK/QuibOS", info("/media/u/STICK", "vfat", "/dev/sdb1", "/dev/sdb", true, true)},
      {"/media/u/WHOLE", info("/media/u/WHOLE", "exfat", "/dev/sdc", "/dev/sdc", true, true)},
      {"/media/u/VAULT/x", info("/media/u/VAULT", "ext4", "/dev/dm-0", "/dev/dm-0", false, false)},
      {"/home/u", info("/home", "ext4", "/dev/nvme0n1p2", "/dev/nvme0n1", false, false)},
      {"/data", info("/data", "ext4", "/dev/sda3", "/dev/sda", false, false)},
      {"/media/u/CARD", info("/media/u/CARD", "vfat", "/dev/mmcblk0p1", "/dev/mmcblk0", true, false)},
      {"/media/u/GONE", info("/media/u/GONE", "vfat", std::nullopt, std::nullopt, false, false)},
  };
  const auto entries = read_mount_table(host.roots());
  ASSERT_TRUE(entries);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // For /media/u/GONE neither a node nor a /sys entry exists, and the mount still yields its
    // mount point and type, just without device and disk.
    EXPECT_EQ(classify_block_device(*entries, c.path, host.roots()), c.expected);
  }
  EXPECT_TRUE(is_fat_filesystem(storage_for_path("/media/u/STICK", host.roots())));
  // The staged table has no line for "/", so nothing catches paths outside the listed mounts.
  EXPECT_FALSE(classify_block_device(*entries, "/etc", host.roots()));  // no mount holds it
}

TEST(Mounts, AMountWithoutDeviceStillHasTypeOptionsAndSpace) {
  StagedHost host;
  // An overlay on the temp folder itself, so that statvfs has a real path.
  host.set_mount_table(
      {line(host.path().string(), "overlay", "overlay", "0:45", "ro,noexec", "rw,lowerdir=/l")});
  // The source "overlay" is no /dev path and 0:45 is not staged under /sys, so both ways to a
  // device fail while the rest must still be filled in.
  const auto info = storage_for_path(host.path(), host.roots());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->mount_point, host.path().string());
  EXPECT_EQ(info->fs_type, "overlay");
  EXPECT_FALSE(info->device);
  EXPECT_FALSE(info->disk);
  EXPECT_FALSE(info->removable);
  EXPECT_FALSE(info->usb);
  // The mount's own options say "ro" although the super options say "rw"; one of the two lists is
  // enough.
  EXPECT_TRUE(info->read_only);
  EXPECT_TRUE(info->noexec);
  ASSERT_TRUE(info->total_bytes);
  ASSERT_TRUE(info->free_bytes);
  EXPECT_LE(*info->free_bytes, *info->total_bytes);
}

TEST(Mounts, ReadOnlyAndNoexecCountOnlyAsWholeOptions) {
  struct Case {
    std::string options;
    std::string super_options;
    bool read_only;
    bool noexec;
  };
  // Options are compared as whole items, so "errors=remount-ro" does not count although it ends in
  // "ro". Both lists are searched, and in "rw,ro" the "ro" is found even after an "rw".
  const Case cases[] = {
      {"rw,relatime", "rw,errors=remount-ro", false, false},
      {"ro,relatime", "rw", true, false},
      {"rw", "ro,errors=continue", true, false},
      {"rw,nosuid,noexec", "rw", false, true},
      {"rw", "rw,errors=remount-ro,noexec", false, true},
      {"rw,ro", "rw", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options + " " + c.super_options);
    const auto entries =
        parse_mount_table(line("/m", "/dev/sdx1", "ext4", "8:1", c.options, c.super_options));
    // Uses the default roots, so this computer's /dev and /sys may be consulted. Only the two
    // flags are checked, as they come from the staged options alone.
    const auto info = classify_block_device(entries, "/m/f");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->read_only, c.read_only);
    EXPECT_EQ(info->noexec, c.noexec);
  }
}

TEST(Mounts, TellsUsersDrivesApart) {
  struct Case {
    std::string mount_point;
    std::string source;
    std::string type;
    bool drive;
  };
  // Three things must agree: a mount point strictly below /media, /run/media or /mnt, a source
  // under /dev/, and a type that is not on the excluded side. "/mnt" itself and "/mnt2/usb" fail
  // the first, "nas:/export" the second. The last rows share the source /dev/fuse, so there the
  // type decides: fuse.portal is out, fuseblk is in.
  const Case cases[] = {
      {"/media/u/STICK", "/dev/sdb1", "vfat", true},
      {"/run/media/u/STICK", "/dev/sdb1", "exfat", true},
      {"/mnt/usb", "/dev/disk/by-uuid/1234", "ext4", true},
      {"/mnt", "/dev/sdb1", "ext4", false},
      {"/mnt2/usb", "/dev/sdb1", "ext4", false},
      {"/home/u", "/dev/sdb1", "ext4", false},
      {"/media/nas", "//nas/share", "cifs", false},
      {"/media/nas", "nas:/export", "nfs4", false},
      {"/mnt/image", "/dev/loop0", "squashfs", false},
      {"/media/u/tmp", "/dev/shm", "tmpfs", false},
      {"/mnt/merged", "/dev/overlay", "overlay", false},
      {"/media/u/doc", "/dev/fuse", "fuse.portal", false},
      {"/media/u/phone", "/dev/fuse", "fuseblk", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mount_point + " " + c.source + " " + c.type);
    // The other members keep their defaults, so the answer can rest on nothing but these three
    // fields.
    MountEntry entry;
    entry.mount_point = c.mount_point;
    entry.fs_type = c.type;
    entry.source = c.source;
    EXPECT_EQ(is_external_drive_mount(entry), c.drive);
  }
}

TEST(Mounts, FatMeansFatVfatOrMsdos) {
  EXPECT_FALSE(is_fat_filesystem(std::nullopt));
  // The comparison is exact and case-sensitive, so "VFAT" is not taken for FAT, and neither is
  // exfat although its name contains "fat".
  const std::pair<std::string, bool> cases[] = {{"vfat", true},   {"fat", true},      {"msdos", true},
                                                {"exfat", false}, {"fuseblk", false}, {"VFAT", false},
                                                {"ext4", false}};
  for (const auto& [type, fat] : cases) {
    SCOPED_TRACE(type);
    StorageInfo info;
    info.fs_type = type;
    EXPECT_EQ(is_fat_filesystem(info), fat);
  }
}

TEST(Mounts, JsonHasTheKeysInOrderAndNullForAbsentValues) {
  // The values follow the order of the members: after the two device names come removable, usb,
  // read-only and noexec, then total and free bytes. Noexec is true while read-only is false, so
  // swapping those two shows.
  StorageInfo full{"/media/u/QUIB STICK", "vfat", "/dev/sdb1", "/dev/sdb", true, true, false, true,
                   16008609792ull,        1234ull};
  // ordered_json keeps keys in the order they were inserted, where plain json would sort them. The
  // text is compared, so both names and order are fixed.
  EXPECT_EQ(nlohmann::ordered_json(full).dump(),
            R"({"mountPoint":"/media/u/QUIB STICK","fsType":"vfat","device":"/dev/sdb1","disk":"/dev/sdb",)"
            R"("removable":true,"usb":true,"readOnly":false,"noexec":true,"totalBytes":16008609792,)"
            R"("freeBytes":1234})");
  StorageInfo bare;
  bare.mount_point = "/";
  bare.fs_type = "overlay";
  EXPECT_EQ(nlohmann::ordered_json(bare).dump(),
            R"({"mountPoint":"/","fsType":"overlay","device":null,"disk":null,"removable":false,"usb":false,)"
            R"("readOnly":false,"noexec":false,"totalBytes":null,"freeBytes":null})");
}

TEST(Mounts, DiskSpaceOfAPathTheSystemCannotTake) {
  // The length 6 keeps the NUL and the "x" in the string. Passed on as a C string it would end at
  // "/tmp" and give the figures of a different folder.
  EXPECT_FALSE(disk_space(std::string("/tmp\0x", 6)));
  TempDir tmp;
  EXPECT_FALSE(disk_space(tmp / "missing"));
}

TEST(Mounts, ReadsTrimmedText) {
  TempDir tmp;
  struct Case {
    std::string bytes;
    std::optional<std::string> text;
  };
  // An empty or blank file gives empty text, which differs from nullopt: that stands for bytes
  // that are not UTF-8 or a file that cannot be read.
  const Case cases[] = {
      {"1\n", "1"}, {" \t usb 2.0 \r\n", "usb 2.0"},  {"", ""},
      {"\n\n", ""}, {"caf\xc3\xa9\n", "caf\xc3\xa9"}, {"\xff\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    write_file(tmp / "attribute", c.bytes);
    EXPECT_EQ(read_trimmed_text(tmp / "attribute"), c.text);
  }
  EXPECT_FALSE(read_trimmed_text(tmp / "missing"));
  // Opening a folder for reading can succeed on Linux while the read itself fails, so both steps
  // need to be checked.
  EXPECT_FALSE(read_trimmed_text(tmp.path()));  // a folder
}

// What findmnt and df say about the mount that holds a path on this host.
// The tools run through env, which finds them on PATH.
struct HostFacts {
  std::string target, fs_type, source, numbers, options;
};

std::optional<std::string> realpath_of(const std::string& path) {
  // With -e every part of the path has to exist, so a missing device makes the command fail and
  // leads to nullopt. "--" keeps a path that starts with a dash from being read as an option.
  const auto r = test::run_process({"/usr/bin/env", "realpath", "-e", "--", path});
  if (r.status != 0) return std::nullopt;
  std::string out = r.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

HostFacts findmnt_facts(const fs::path& path) {
  // -T finds the mount that holds the path, even if the path is no mount point itself. --nofsroot
  // leaves out the bracketed subfolder that findmnt otherwise adds to the source of bind mounts
  // and btrfs subvolumes, so that the source can be resolved as a path.
  const auto r = test::run_process({"/usr/bin/env", "findmnt", "-J", "--nofsroot", "-o",
                                    "TARGET,FSTYPE,SOURCE,MAJ:MIN,OPTIONS", "-T", path.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  HostFacts facts;
  // With exceptions switched off, bad JSON gives a discarded value, which is no object and so ends
  // in the failure below.
  const auto doc = nlohmann::json::parse(r.out, nullptr, false);
  if (!doc.is_object() || !doc.contains("filesystems") || doc["filesystems"].empty()) {
    ADD_FAILURE() << "findmnt printed " << r.out;
    return facts;
  }
  // Of stacked mounts findmnt lists each; the last is the visible one.
  const auto& fs_json = doc["filesystems"].back();
  facts.target = fs_json.value("target", "");
  facts.fs_type = fs_json.value("fstype", "");
  facts.source = fs_json.value("source", "");
  facts.numbers = fs_json.value("maj:min", "");
  facts.options = fs_json.value("options", "");
  return facts;
}

std::pair<std::uint64_t, std::uint64_t> df_figures(const fs::path& path) {
  // -B1 asks for bytes instead of the default 1 KiB blocks. "avail" is the space open to ordinary
  // users, which can be less than all free blocks.
  const auto r = test::run_process({"/usr/bin/env", "df", "-B1", "--output=size,avail", path.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  std::istringstream in(r.out);
  std::string header_size, header_avail;
  std::uint64_t size = 0, avail = 0;
  in >> header_size >> header_avail >> size >> avail;
  // The two header words are read first and dropped. If a number is missing, the stream fails and
  // the output is shown.
  EXPECT_TRUE(in) << "df printed " << r.out;
  return {size, avail};
}

TEST(Mounts, HostStorageAgreesWithFindmntAndDf) {
  TempDir tmp;
  // Callers pass canonical paths; the temp folder may lie behind a link.
  std::vector<fs::path> paths = {"/", fs::canonical(tmp.path())};
  // Usually a tmpfs, so where it exists it adds a mount without a block device to the comparison.
  if (fs::is_directory("/dev/shm")) paths.push_back("/dev/shm");
  // Other programs write to these disks meanwhile; free space may move by this much.
  constexpr std::uint64_t kTolerance = 64ull << 20;

  for (const auto& path : paths) {
    SCOPED_TRACE(path.string());
    const HostFacts facts = findmnt_facts(path);
    // df runs before and after the call under test, so the result can be checked against the range
    // between two readings.
    const auto [size_before, avail_before] = df_figures(path);
    const auto info = storage_for_path(path);
    const auto [size_after, avail_after] = df_figures(path);
    ASSERT_TRUE(info);

    EXPECT_EQ(info->mount_point, facts.target);
    EXPECT_EQ(info->fs_type, facts.fs_type);
    const auto entry = find_mount_for_path(*read_mount_table(), path);
    ASSERT_TRUE(entry);
    EXPECT_EQ(std::to_string(entry->major) + ":" + std::to_string(entry->minor), facts.numbers);

    // The device: the node a /dev source resolves to, else the kernel name
    // behind the device numbers, else none.
    std::optional<std::string> device;
    if (facts.source.starts_with("/dev/")) device = realpath_of(facts.source);
    // A source such as /dev/root may have no node. Then the numbers lead on: if
    // /sys/dev/block/259:2 resolves to a folder named nvme0n1p2, the device is /dev/nvme0n1p2. A
    // tmpfs has no such entry, and device stays empty.
    if (!device) {
      if (auto sys = realpath_of("/sys/dev/block/" + facts.numbers))
        device = "/dev/" + fs::path(*sys).filename().string();
    }
    EXPECT_EQ(info->device, device);
    // A disk is known exactly when a device is; which disk it is cannot be told from the findmnt
    // columns used here.
    EXPECT_EQ(info->disk.has_value(), device.has_value());

    Strings options;
    std::istringstream option_stream(facts.options);
    for (std::string o; std::getline(option_stream, o, ',');) options.push_back(o);
    // findmnt's OPTIONS column joins the mount's options with those of the file system, so one
    // search here covers both lists that the code under test reads.
    EXPECT_EQ(info->read_only, std::ranges::count(options, "ro") > 0);
    EXPECT_EQ(info->noexec, std::ranges::count(options, "noexec") > 0);

    ASSERT_TRUE(info->total_bytes);
    ASSERT_TRUE(info->free_bytes);
    // The tolerance of 64 MiB is added to the smaller side and never subtracted: the figures are
    // unsigned, and a value below 64 MiB would wrap round to a huge number.
    EXPECT_GE(*info->total_bytes + kTolerance, std::min(size_before, size_after));
    EXPECT_LE(*info->total_bytes, std::max(size_before, size_after) + kTolerance);
    EXPECT_GE(*info->free_bytes + kTolerance, std::min(avail_before, avail_after));
    EXPECT_LE(*info->free_bytes, std::max(avail_before, avail_after) + kTolerance);
  }
}

}  // namespace
}  // namespace quib
