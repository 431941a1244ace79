/*
 * Checks how items on disk become records and how those records become JSON. A Fixture sets up a
 * portable root, a work folder beside it and a mount table written by the test; list_folder,
 * entry_of and describe_entry then run on files staged in the work folder. Results are compared
 * field by field or as whole JSON text, which also fixes the order of the keys. Separate tests
 * hold the direct JSON writer to the output of the general one and check how file_location sorts
 * paths into kinds of drive.
 */
#include "files/entries.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json_text.hpp"
#include "base/layout.hpp"
#include "temp_dir.hpp"

namespace quib {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// A session on a portable root beside the folders under test; the mount
// table is a staged one.
struct Fixture {
  // Members are initialized in the order they are declared: base needs dir, and root and work need
  // base. The service is made last, in the constructor, once its folders and mount table exist.
  TempDir dir;
  // Listings answer with resolved paths, so the expected ones must be resolved too. Otherwise a
  // temporary folder reached through a link would never match.
  fs::path base = fs::canonical(dir.path());
  fs::path root = base / "QuibOS";
  fs::path work = base / "work";
  std::unique_ptr<FilesService> files;

  explicit Fixture(const std::string& mount_table = "") {
    for (std::string_view folder : Layout::folder_names()) fs::create_directories(root / folder);
    fs::create_directories(work);
    write_file(base / "mountinfo", mount_table);
    // The service reads mounts from the file just written and not from the system, so the drives
    // of the machine that runs the tests don't change the results.
    files = std::make_unique<FilesService>(Layout(root), std::nullopt, std::nullopt,
                                           MountRoots{.mount_table = base / "mountinfo"});
  }
  // Folds both outcomes into one text, so a table of cases can hold either the JSON or the error.
  std::string list(const fs::path& folder, bool hidden) const {
    auto listing = list_folder(*files, folder.native(), hidden);
    return listing ? nlohmann::ordered_json(*listing).dump() : "error: " + listing.error().display();
  }
  std::vector<std::string> names(const fs::path& folder, bool hidden) const {
    std::vector<std::string> out;
    auto listing = list_folder(*files, folder.native(), hidden);
    // The message is built only when the check fails, so error() is not called on a good result.
    // EXPECT_TRUE doesn't leave the function, which is why the entries are read under a check of
    // their own.
    EXPECT_TRUE(listing) << listing.error().display();
    if (listing) {
      for (const auto& e : listing->entries) out.push_back(e.name);
    }
    return out;
  }
};

// Makes empty files named prefix0 up to prefix(count - 1). The folder must exist already.
void make_files(const fs::path& folder, int count, const std::string& prefix) {
  for (int i = 0; i < count; ++i) write_file(folder / (prefix + std::to_string(i)), "");
}

TEST(FileEntries, ListsFoldersFirstThenByLowerCasedNameSkippingTemporaryFiles) {
  Fixture f;
  write_file(f.work / "B.txt", "b");
  write_file(f.work / "a.txt", "a");
  fs::create_directory(f.work / "Z");
  fs::create_directory(f.work / "y");
  // A link to a folder is sorted among the folders, which is why link-to-z is expected at the
  // front.
  fs::create_directory_symlink(f.work / "Z", f.work / "link-to-z");
  write_file(f.work / ".bashrc", "");
  write_file(f.work / ".quibos-part-4711-3", "");
  // Comparing raw bytes would put "Z" before "y" and "B.txt" before "a.txt"; lower-casing the
  // names turns both pairs round.
  EXPECT_EQ(f.names(f.work, false), (std::vector<std::string>{"link-to-z", "y", "Z", "a.txt", "B.txt"}));
  // Asking for hidden files adds .bashrc, and its dot sorts it before the letters. The
  // .quibos-part- file stays out even now, so it is left out for its prefix and not for being
  // hidden.
  EXPECT_EQ(f.names(f.work, true),
            (std::vector<std::string>{"link-to-z", "y", "Z", ".bashrc", "a.txt", "B.txt"}));
}

TEST(FileEntries, DescribesEachKindOfItem) {
  Fixture f;
  write_file(f.work / "tool", "#!/bin/sh\n");
  ::chmod((f.work / "tool").c_str(), 0744);
  write_file(f.work / "plain.txt", "hello");
  ::chmod((f.work / "plain.txt").c_str(), 0644);
  fs::create_symlink("tool", f.work / "to-tool");
  fs::create_symlink("missing", f.work / "dangling");
  fs::create_directory(f.work / "docs");
  fs::create_directory_symlink("docs", f.work / "to-docs");
  // The byte 0xff never occurs in UTF-8, so this name can't be written to JSON as it is.
  write_file(f.work / "bad\xff.txt", "xy");
  // Old enough to tell the link's time from its target's.
  const struct timespec old[2] = {{1000, 0}, {1000, 0}};
  ::utimensat(AT_FDCWD, (f.work / "tool").c_str(), old, 0);
  const auto mime = f.files->mime().get();
  struct Case {
    std::string name;
    std::string expected;
  };
  const std::string w = f.work.native();
  // A link takes its size and time from its target: to-tool has the script's 10 bytes and time
  // 1000, yet isn't executable although tool has mode 0744. The dangling link has no target to
  // ask, so it shows size 0 and its own time. The bad byte becomes U+FFFD in both name and path,
  // and unsupportedName marks that the shown path is not the real one. "vanished" is never
  // created: describing it still gives a record, with kind "other" and no time.
  const Case cases[] = {
      {"tool",
       R"({"name":"tool","path":")" + w +
           R"(/tool","kind":"file","isDir":false,"size":10,"modified":1000,)"
           R"("hidden":false,"mime":null,"protection":"none","linkTarget":null,"brokenLink":false,"executable":true,)"
           R"("unsupportedName":false})"},
      {"plain.txt", R"({"name":"plain.txt","path":")" + w +
                        R"(/plain.txt","kind":"file","isDir":false,"size":5,"modified":M,"hidden":false,)"
                        R"("mime":"text/plain","protection":"none","linkTarget":null,"brokenLink":false,)"
                        R"("executable":false,"unsupportedName":false})"},
      {"to-tool", R"({"name":"to-tool","path":")" + w +
                      R"(/to-tool","kind":"symlink","isDir":false,"size":10,"modified":1000,"hidden":false,)"
                      R"("mime":null,"protection":"none","linkTarget":"tool","brokenLink":false,)"
                      R"("executable":false,"unsupportedName":false})"},
      {"dangling", R"({"name":"dangling","path":")" + w +
                       R"(/dangling","kind":"symlink","isDir":false,"size":0,"modified":M,"hidden":false,)"
                       R"("mime":null,"protection":"none","linkTarget":"missing","brokenLink":true,)"
                       R"("executable":false,"unsupportedName":false})"},
      {"to-docs", R"({"name":"to-docs","path":")" + w +
                      R"(/to-docs","kind":"symlink","isDir":true,"size":0,"modified":M,"hidden":false,)"
                      R"("mime":null,"protection":"none","linkTarget":"docs","brokenLink":false,)"
                      R"("executable":false,"unsupportedName":false})"},
      {"bad\xff.txt",
       R"({"name":"bad\uFFFD.txt","path":")" + w +
           R"(/bad\uFFFD.txt","kind":"file","isDir":false,"size":2,"modified":M,"hidden":false,)"
           R"("mime":"text/plain","protection":"none","linkTarget":null,"brokenLink":false,)"
           R"("executable":false,"unsupportedName":true})"},
      {"vanished", R"({"name":"vanished","path":")" + w +
                       R"(/vanished","kind":"other","isDir":false,"size":0,"modified":null,"hidden":false,)"
                       R"("mime":null,"protection":"none","linkTarget":null,"brokenLink":false,)"
                       R"("executable":false,"unsupportedName":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = f.work / c.name;
    const FileEntry entry = describe_entry(f.files->context(), path, {}, mime);
    // M: the item's own time of the current run.
    std::string expected = c.expected;
    struct stat st {};
    // The call fails for "vanished", whose expected text holds null and has no M to fill in.
    if (::lstat(path.c_str(), &st) == 0) {
      const auto at = expected.find("\"modified\":M");
      // `"modified":` is 11 characters long, so at + 11 is the M itself and only that one
      // character is replaced.
      if (at != std::string::npos) expected.replace(at + 11, 1, std::to_string(st.st_mtim.tv_sec));
    }
    expected = nlohmann::ordered_json::parse(expected).dump();
    EXPECT_EQ(nlohmann::ordered_json(entry).dump(), expected);
  }
}

TEST(FileEntries, ListingStopsAtTwentyThousandEntries) {
  Fixture f;
  fs::create_directory(f.work / "full");
  // Exactly the limit in visible files, with 10 hidden ones on top.
  make_files(f.work / "full", 20000, "f");
  make_files(f.work / "full", 10, ".h");
  auto listing = list_folder(*f.files, (f.work / "full").native(), false);
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->entries.size(), 20000u);
  // Hidden files that aren't asked for don't use up the limit: 20000 visible entries fit exactly
  // and nothing was cut.
  EXPECT_FALSE(listing->truncated);
  listing = list_folder(*f.files, (f.work / "full").native(), true);
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->entries.size(), 20000u);
  // With the hidden files there are 20010 candidates for 20000 places, so the list is cut and says
  // so.
  EXPECT_TRUE(listing->truncated);
  // The 20001st visible file: one over the limit is enough to set truncated without hidden files.
  write_file(f.work / "full/one-more", "");
  listing = list_folder(*f.files, (f.work / "full").native(), false);
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->entries.size(), 20000u);
  EXPECT_TRUE(listing->truncated);
}

TEST(FileEntries, ListingDescribesTheFolderItself) {
  // The staged table has a single mount, / on ext4. The location checked at the end of this test
  // takes its mount point and type from it.
  Fixture f(("36 25 8:17 / " + (std::string("/")) + " rw shared:1 - ext4 /dev/vdz rw\n"));
  auto root = list_folder(*f.files, "/", false);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->name, "/");
  // Nothing lies above the root folder, so its parent is absent.
  EXPECT_FALSE(root->parent);
  EXPECT_EQ(root->protection, Protection::Locked);

  fs::create_directory(f.work / "real");
  write_file(f.work / "real/x", "");
  fs::create_directory_symlink(f.work / "real", f.work / "via");
  auto via = list_folder(*f.files, (f.work / "via").native(), false);
  ASSERT_TRUE(via);
  // Opening a folder through a link lists it under its real path. Path, parent and the paths of
  // the entries all have to agree on "real", with no trace of "via".
  EXPECT_EQ(via->path, (f.work / "real").native());
  EXPECT_EQ(via->parent, f.work.native());
  ASSERT_EQ(via->entries.size(), 1u);
  EXPECT_EQ(via->entries[0].path, (f.work / "real/x").native());
  EXPECT_TRUE(via->writable);
  const std::string json = nlohmann::ordered_json(*via).dump();
  // Cutting the text at "entries" leaves the path, name and parent keys, so this fixes their order
  // and that they come first.
  EXPECT_EQ(json.substr(0, json.find("\"entries\"")), R"({"path":")" + (f.work / "real").native() +
                                                          R"(","name":"real","parent":")" + f.work.native() +
                                                          "\",");
  // Looked for as one run of text, so the order of these keys counts as well. The comma at the end
  // leaves open what comes after fsType.
  EXPECT_NE(json.find(R"("protection":"none","writable":true,"truncated":false,"location":{"kind":"system",)"
                      R"("label":"This computer","mountPoint":"/","device":null,"fsType":"ext4",)"),
            std::string::npos)
      << json;
}

TEST(FileEntries, ListingTextIsTheRecordsJsonByteForByte) {
  Fixture f;
  // Names that need every kind of escape, one that is not UTF-8, and items
  // whose members are null.
  for (const char* name :
       {"quote\"back\\slash", "ctl\x01\x1f\x7f", "tab\tnl\nbs\bff\fcr\r", "Ünï ✓.txt", "bad\xff\xfe.txt"}) {
    write_file(f.work / name, "x");
  }
  fs::create_directory(f.work / "dir");
  fs::create_symlink("nowhere", f.work / "dangling");
  auto listed = list_folder(*f.files, f.work.native(), true);
  ASSERT_TRUE(listed) << listed.error().display();

  // Built by hand to hold values that the folder above doesn't give: the largest numbers, which
  // have to be written with all their digits, a link target that is empty but not absent, and an
  // entry with nothing but default values.
  FolderListing made;
  made.path = "/";
  made.name = "/";
  made.truncated = true;
  FileEntry extreme;
  extreme.name = "\x7f\"";
  extreme.size = UINT64_MAX;
  extreme.modified = INT64_MAX;
  extreme.link_target = "";
  made.entries = {extreme, FileEntry{}};
  made.location.kind = "external";
  made.location.free_bytes = 0;
  made.location.total_bytes = UINT64_MAX;

  for (const FolderListing* listing : {&*listed, &made}) {
    SCOPED_TRACE(listing->path);
    // The general writer's output is the reference. Since the texts are compared byte for byte, a
    // change to the keys, their order, the escapes or the number format must be made in both
    // writers.
    EXPECT_EQ(json_text_of(*listing), dump_json(nlohmann::ordered_json(*listing)));
  }
}

TEST(FileEntries, CommandsAnswerTheFileErrors) {
  Fixture f;
  write_file(f.work / "file", "");
  struct Case {
    std::string path;
    std::string listed;
    std::string entry;
  };
  // The second case separates the two commands: a plain file can't be listed as a folder but can
  // be described as an entry. The other two paths fail in the same way for both.
  const Case cases[] = {
      {"relative", "error: paths must be absolute", "error: paths must be absolute"},
      {(f.work / "file").native(), "error: “file” isn't a folder.", "ok"},
      {(f.work / "gone").native(), "error: Couldn't open “gone”: it no longer exists.",
       "error: Couldn't open “gone”: it no longer exists."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(f.list(c.path, false), c.listed);
    const auto entry = entry_of(*f.files, c.path);
    EXPECT_EQ(entry ? "ok" : "error: " + entry.error().display(), c.entry);
  }
  // files_entry describes a link itself and filters no name.
  fs::create_symlink("file", f.work / ".quibos-part-1");
  const auto link = entry_of(*f.files, (f.work / ".quibos-part-1").native());
  ASSERT_TRUE(link);
  EXPECT_EQ(link->kind, FileKind::Symlink);
  EXPECT_TRUE(link->hidden);
}

TEST(FileEntries, LocationNamesTheDriveAPathLivesOn) {
  TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  StorageInfo none;
  struct Case {
    const char* name;
    fs::path path;
    std::string kind;
    std::string label;
  };
  // Without a /sys entry no mount is on USB: the stick is told only by its
  // mount point under /media.
  write_file(base / "mountinfo",
             "36 25 8:17 / /media/u/STICK rw shared:1 - vfat /dev/sdz1 rw\n"
             "37 25 8:18 / /mnt/backup rw shared:1 - ext4 /dev/sdz2 rw\n"
             "38 25 8:1 / / rw shared:1 - ext4 /dev/vdz rw\n");
  // The context is filled in by hand and the paths are only staged; no drive with these names has
  // to be attached.
  FilesContext context;
  context.quibos_folder = "/media/u/STICK/QuibOS";
  context.drive_mount_point = "/media/u/STICK";
  context.home_folder = "/home/u";
  const MountRoots mounts{.mount_table = base / "mountinfo", .sys = base / "sys"};
  // The closest match wins. The first two paths are on the same mount, but the one inside the
  // QuibOS folder is "quibos" and the one beside it is "drive". /mnt/backup is a mount of its own
  // and so "external", with its last path part as the label. The last two are both on the / mount,
  // and only home_folder tells them apart.
  const Case cases[] = {
      {"inside the QuibOS folder", "/media/u/STICK/QuibOS/files", "quibos", "QuibOS folder"},
      {"on the QuibOS drive", "/media/u/STICK/other", "drive", "QuibOS folder"},
      {"another drive", "/mnt/backup/x", "external", "backup"},
      {"home", "/home/u/Documents", "home", "Home"},
      {"system", "/etc", "system", "This computer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DriveLocation location = file_location(context, mounts, c.path);
    EXPECT_EQ(location.kind, c.kind);
    EXPECT_EQ(location.label, c.label);
  }
  // The label is the last part of the mount point, spaces included. The path / has no such part
  // and gets a general word.
  EXPECT_EQ(drive_label("/"), "Drive");
  EXPECT_EQ(drive_label("/media/u/SD CARD"), "SD CARD");
  // A time before 1970 counts as unknown and gives no value.
  EXPECT_EQ(unix_seconds({-5, 0}), std::nullopt);
  // The nanoseconds are dropped, so 900 of them after second 0 still give 0, which is a valid time
  // and not an absent one.
  EXPECT_EQ(unix_seconds({0, 900}), 0);
}

}  // namespace
}  // namespace quib
