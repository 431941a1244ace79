// Reviews of plugin packages: folders and archives made by zip, by Python's
// zipfile and by the raw-header writer (each confirmed by a ZIP tool first),
// unpacked into staging folders of a real portable root over a real database.
#include "plugins/packages.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/layout.hpp"
#include "db_fixture.hpp"
#include "plugins/context.hpp"
#include "process.hpp"
#include "raw_zip.hpp"
#include "scoped_umask.hpp"
#include "temp_dir.hpp"

namespace quib {
namespace {

namespace fs = std::filesystem;
using test::RawEntry;
using test::read_file;
using test::run_process;
using test::write_file;

// Valid manifest that the other packages start from. It names icon.svg and index.html, so those
// two files have to go with it, and its byte count feeds the exact size totals below, which use
// kManifest.size() rather than a fixed number.
const std::string kManifest = R"({"manifestVersion": 1, "id": "sample", "name": "Sample", "version": "1.0.0",
  "icon": "icon.svg", "permissions": ["storage"],
  "panels": [{"id": "main", "title": "Sample", "entry": "index.html"}]})";
const std::string kIcon = "<svg xmlns=\"http://www.w3.org/2000/svg\"/>";

// The three files of a valid plugin, as archive entries under a prefix.
std::vector<RawEntry> plugin_entries(const std::string& prefix = "") {
  // The manifest comes first, and the invalid manifest case relies on that when it replaces
  // entries[0]. The page is deflated while the other two keep the writer's default. Its text is 13
  // bytes long, the 13 that appears in the size sums further down.
  return {RawEntry{.name = prefix + "manifest.json", .data = kManifest},
          RawEntry{.name = prefix + "index.html", .data = "<p>sample</p>", .deflate = true},
          RawEntry{.name = prefix + "icon.svg", .data = kIcon}};
}

// Same three files on disk. No caller makes the folder first, so this relies on write_file
// creating missing parents. Calling it on an existing folder, as the portable root case does, just
// adds the files.
void write_plugin_folder(const fs::path& folder) {
  write_file(folder / "manifest.json", kManifest);
  write_file(folder / "index.html", "<p>sample</p>");
  write_file(folder / "icon.svg", kIcon);
}

// Gives each test its own portable root, a separate work folder for building packages and a
// service over that root. Packages are kept out of the root so that whatever turns up in cache/tmp
// came from a review.
class PluginPackages : public test::DbFixture {
 protected:
  Result<PluginReview> review(const fs::path& package) {
    return plugin_review(plugins, *db, package.string());
  }

  // What the review left in the temporary folder and the staging map.
  std::vector<std::string> leftovers() const {
    // Returns names rather than a count, so a failed comparison with an empty list prints what was
    // left. With the error code, a cache/tmp that doesn't exist gives an end iterator and counts
    // as empty instead of throwing.
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root / "cache/tmp", ec))
      out.push_back(entry.path().filename());
    if (plugins.staged_count() != 0) out.push_back("map entries: " + std::to_string(plugins.staged_count()));
    return out;
  }

  // Runs a ZIP tool on the fixture and checks that it sees what the case is about.
  void confirm(const std::vector<std::string>& tool, const fs::path& fixture, const std::string& seen) {
    // The tool is found on the PATH through env, and the fixture goes last on its command line.
    // The exit status is deliberately not looked at: unzip -t fails on a bad CRC or a cut file,
    // which is just what such a case wants to see. Output and errors are searched together because
    // tools differ in where they report.
    std::vector<std::string> argv = {"/usr/bin/env"};
    argv.insert(argv.end(), tool.begin(), tool.end());
    argv.push_back(fixture.string());
    const auto result = run_process(argv);
    EXPECT_NE((result.out + result.err).find(seen), std::string::npos) << "expected " << seen << " in:\n"
                                                                       << result.out << result.err;
  }

  // Declared before the service because members are initialised in order and the layout is built
  // from this path. Destruction runs the other way, so the service is gone before its folders are.
  test::TempDir root{"quib-plugin-root"};
  test::TempDir work{"quib-plugin-work"};
  PluginsService plugins{Layout(root.path())};
};

// Each row builds one bad package, has an outside tool confirm the defect, and then expects one
// exact message. The exact text matters: a package refused for some other reason would otherwise
// pass.
TEST_F(PluginPackages, HostilePackagesAreRefusedAndLeaveNothingBehind) {
  const fs::path src = work / "src";
  write_plugin_folder(src / "sample");
  // zip records names as they are given relative to its working directory. Running it inside src
  // makes entries such as sample/manifest.json, with sample as the one top folder.
  test::ProcessOptions in_src;
  in_src.cwd = src.string();
  // Takes the arguments by value because it puts env in front of them. A failed ASSERT here
  // returns from the lambda only, so the calling row carries on with the failure already recorded.
  auto zip_in_src = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), "/usr/bin/env");
    const auto made = run_process(argv, in_src);
    ASSERT_EQ(made.status, 0) << made.err;
  };

  // One row of the table. make receives a path that doesn't exist yet and has to create the
  // package there; error is compared whole, not searched for.
  struct Case {
    std::string label;
    std::function<void(const fs::path&)> make;
    std::vector<std::string> tool;  // the ZIP tool that confirms the fixture
    std::string seen;               // what the tool must show
    std::string error;
  };
  // Builds a maker that adds one bad entry after the three valid ones, so the extra entry is the
  // only thing to refuse. It is captured by copy because the returned function outlives this
  // call's parameter.
  auto raw_with = [](RawEntry extra) {
    return [extra](const fs::path& zip) {
      auto entries = plugin_entries();
      entries.push_back(extra);
      test::write_raw_zip(zip, entries);
    };
  };
  // Three plugin files plus f/0 to f/1997 make 3 + 1998 = 2001 entries, one over the limit of
  // 2000. The files are empty, so the size limit can't be what refuses the package.
  std::vector<RawEntry> many = plugin_entries();
  for (int i = 0; many.size() < 2001; ++i)
    many.push_back(RawEntry{.name = "f/" + std::to_string(i), .data = ""});

  // Some rows turn on exact bytes. The NUL name and its message are built with explicit lengths, 3
  // and 29 + 3 = 32, since a plain literal would end at the NUL. The lone byte E9 isn't valid
  // UTF-8 and is expected back as the replacement character EF BF BD. The limit is 50 * 1024 *
  // 1024 = 52428800 bytes, so 52428801 is one too many. The 60 MB of zeros declares only 10 bytes,
  // which keeps the declared total within the limit and leaves the lie to be caught while
  // inflating.
  const std::vector<Case> cases = {
      {"climbing out",
       raw_with({.name = "../x", .data = "x"}),
       {"zipinfo", "-1"},
       "../x",
       "unsafe file name in package: ../x"},
      {"absolute",
       raw_with({.name = "/etc/x", .data = "x"}),
       {"zipinfo", "-1"},
       "/etc/x",
       "unsafe file name in package: /etc/x"},
      {"drive letter",
       raw_with({.name = "C:x", .data = "x"}),
       {"zipinfo", "-1"},
       "C:x",
       "unsafe file name in package: C:x"},
      {"backslash",
       raw_with({.name = "a\\b", .data = "x"}),
       {"python3", "-m", "zipfile", "-l"},
       "a\\b",
       "unsafe file name in package: a\\b"},
      {"hidden folder",
       raw_with({.name = ".hidden/x", .data = "x"}),
       {"zipinfo", "-1"},
       ".hidden/x",
       "unsafe file name in package: .hidden/x"},
      {"two slashes",
       raw_with({.name = "a//b", .data = "x"}),
       {"zipinfo", "-1"},
       "a//b",
       "unsafe file name in package: a//b"},
      // The tools show the name cut at its NUL, with its true length.
      {"NUL",
       raw_with({.name = std::string("a\0b", 3), .data = "x"}),
       {"zipinfo", "-v"},
       "length of filename:                             3 characters",
       std::string("unsafe file name in package: a\0b", 32)},
      {"not UTF-8",
       raw_with({.name = "caf\xe9", .data = "x"}),
       {"python3", "-m", "zipfile", "-t"},
       "Done testing",
       "unsafe file name in package: caf\xEF\xBF\xBD"},
      {"symbolic link",
       [&](const fs::path& zip) {
         // The link lives in the shared sample folder only while zip runs. If it stayed, the
         // password and cut file rows, which zip the same folder later, would contain it too.
         // --symlinks stores the link itself; without it zip would follow the link and store a
         // second copy of the page.
         fs::create_symlink("index.html", src / "sample" / "link");
         zip_in_src({"zip", "-q", "-r", "--symlinks", zip.string(), "sample"});
         fs::remove(src / "sample" / "link");
       },
       {"zipinfo"},
       "lrwx",
       "plugins can't contain links"},
      {"2,001 entries",
       [&](const fs::path& zip) { test::write_raw_zip(zip, many); },
       {"zipinfo", "-t"},
       "2001 files",
       "the plugin has too many files (2000 max)"},
      {"declared total over 50 MiB",
       raw_with({.name = "big.bin", .data = "x", .declared_size = 52428801}),
       {"zipinfo"},
       "52428801",
       "the plugin is too large (50 MB max)"},
      {"10 bytes inflating to 60 MB",
       raw_with(
           {.name = "bomb.bin", .data = std::string(60'000'000, '\0'), .deflate = true, .declared_size = 10}),
       {"zipinfo"},
       "       10 ",
       "the package is damaged (a file is bigger than it says)"},
      {"password",
       [&](const fs::path& zip) {
         // -P encrypts the entries with a password given on the command line, so zip doesn't stop
         // to ask for one.
         zip_in_src({"zip", "-q", "-r", "-P", "secret", zip.string(), "sample"});
       },
       {"zipinfo", "-v"},
       "encrypted",
       "damaged package: the entry is encrypted"},
      {"bzip2",
       [&](const fs::path& zip) {
         // The script gets the archive as argv[1] and the sample folder as argv[2]. Passing n as
         // the second argument of write stores bare names, which puts the manifest at the
         // archive's root. Method 12 in the expected message is the ZIP number for bzip2.
         const auto made = run_process({"/usr/bin/env", "python3", "-c",
                                        "import zipfile,sys\n"
                                        "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_BZIP2) as z:\n"
                                        "  for n in ('manifest.json', 'index.html', 'icon.svg'):\n"
                                        "    z.write(sys.argv[2] + '/' + n, n)\n",
                                        zip.string(), (src / "sample").string()});
         ASSERT_EQ(made.status, 0) << made.err;
       },
       {"zipinfo"},
       "bzp2",
       "damaged package: the entry uses compression method 12, which isn't supported"},
      {"flipped CRC",
       raw_with({.name = "data.txt", .data = "some data", .crc = 0xdeadbeef}),
       {"unzip", "-t"},
       "bad CRC",
       "damaged package: the data fails its CRC check"},
      {"cut file",
       [&](const fs::path& zip) {
         // An end of central directory record without a comment is 22 bytes. Cutting 30 removes it
         // completely, along with the last 8 bytes of the directory before it, so there is no
         // record left to find.
         zip_in_src({"zip", "-q", "-r", zip.string(), "sample"});
         fs::resize_file(zip, fs::file_size(zip) - 30);
       },
       {"unzip", "-t"},
       "End-of-central-directory signature not found",
       "that isn't a valid plugin package: there is no end of central directory record"},
      {"a name twice",
       raw_with({.name = "manifest.json", .data = kManifest}),
       {"zipinfo", "-1"},
       "manifest.json",
       "that isn't a valid plugin package: two entries have the same name"},
      {"__MACOSX sibling",
       [&](const fs::path& zip) {
         // Two folders at the top mean there is no single top folder to unpack from, and __MACOSX
         // gets no exemption. The folder is removed afterwards so that src is again as the other
         // rows expect it.
         write_file(src / "__MACOSX/sample/._manifest.json", "resource fork");
         zip_in_src({"zip", "-q", "-r", zip.string(), "sample", "__MACOSX"});
         fs::remove_all(src / "__MACOSX");
       },
       {"zipinfo", "-1"},
       "__MACOSX/sample/._manifest.json",
       "the package has no manifest.json"},
      {"manifest two folders deep",
       [&](const fs::path& zip) { test::write_raw_zip(zip, plugin_entries("top/inner/")); },
       {"zipinfo", "-1"},
       "top/inner/manifest.json",
       "the package has no manifest.json"},
      {"top folder and a stray file",
       [&](const fs::path& zip) {
         // A single file beside top/ is enough to stop top/ from counting as the package's root,
         // even though it holds a complete plugin.
         auto entries = plugin_entries("top/");
         entries.push_back(RawEntry{.name = "stray.txt", .data = "x"});
         test::write_raw_zip(zip, entries);
       },
       {"zipinfo", "-1"},
       "stray.txt",
       "the package has no manifest.json"},
      {"52,428,801-byte file",
       [&](const fs::path& zip) {
         // The file isn't an archive at all, yet the expected error is about size. That fixes the
         // order: the package's own size is checked before its ZIP structure is looked at.
         write_file(zip, "");
         fs::resize_file(zip, 52428801);  // sparse: no room taken
       },
       {"stat", "-c", "%s"},
       "52428801",
       "the plugin is too large (50 MB max)"},
      {"FIFO",
       [&](const fs::path& zip) { ASSERT_EQ(::mkfifo(zip.c_str(), 0600), 0); },
       {"stat", "-c", "%F"},
       "fifo",
       "that isn't a valid plugin package: it isn't a regular file"},
      {"invalid manifest",
       [&](const fs::path& zip) {
         // The archive itself is sound, as unzip confirms, so the refusal has to come from reading
         // the manifest. The message quotes the manifest's version, 2.
         auto entries = plugin_entries();
         entries[0].data = R"({"manifestVersion": 2, "id": "sample", "name": "S", "version": "1"})";
         test::write_raw_zip(zip, entries);
       },
       {"unzip", "-t"},
       "No errors detected",
       "this plugin needs a newer QuibOS (manifest version 2)"},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new name for each row matters, because zip adds to an archive that already exists and
    // mkfifo fails on a path that is taken.
    const fs::path fixture = work / ("case-" + std::to_string(++number) + ".zip");
    c.make(fixture);
    // Done before the review, so that a fixture lacking its intended defect shows up as a wrong
    // fixture and not as a puzzling review result.
    confirm(c.tool, fixture, c.seen);
    const auto reviewed = review(fixture);
    // Fatal, since the next line reads the error and a successful result has none.
    ASSERT_FALSE(reviewed) << "reviewed as " << reviewed->plugin.id;
    EXPECT_EQ(reviewed.error().display(), c.error);
    // Checked inside the loop so that a leftover is blamed on the row that made it.
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

// The accepting side of the limits: exactly 2,000 entries and exactly 50 MiB must both pass, which
// pins the limits as inclusive.
TEST_F(PluginPackages, ArchivesUnpackFromTheirRootOrTheirOneTopFolder) {
  // Made by zip with its folder entries, by the raw writer at the root with
  // 2,000 entries, and with a file of exactly 50 MiB.
  const test::ScopedUmask umask(022);
  // The page is set to 0600 before zipping, so the archive records a mode unlike the 0644 expected
  // after unpacking. With the umask fixed at 022, that expectation doesn't depend on the
  // environment the tests run in.
  write_plugin_folder(work / "src/sample");
  ::chmod((work / "src/sample/index.html").c_str(), 0600);
  test::ProcessOptions in_src;
  in_src.cwd = (work / "src").string();
  ASSERT_EQ(
      run_process({"/usr/bin/env", "zip", "-q", "-r", (work / "top.zip").string(), "sample"}, in_src).status,
      0);
  std::vector<RawEntry> full = plugin_entries();
  full.push_back(RawEntry{.name = "f/", .data = ""});
  // The three plugin files and the f/ folder make 4 entries, and each name takes the current
  // count, so the files run from f/4 to f/1999. That is 1996 files of one byte, the 1996 added to
  // the expected size below.
  while (full.size() < 2000)
    full.push_back(RawEntry{.name = "f/" + std::to_string(full.size()), .data = "z"});
  test::write_raw_zip(work / "root.zip", full);
  std::vector<RawEntry> large = plugin_entries();
  // The filler is 50 MiB less the manifest, the 13-byte page and the icon, so all four files
  // together come to exactly 52428800 bytes. Repeated letters deflate well, which keeps the
  // archive file itself far below the limit.
  large.push_back(RawEntry{.name = "large.bin",
                           .data = std::string(52428800 - kManifest.size() - 13 - kIcon.size(), 'L'),
                           .deflate = true});
  test::write_raw_zip(work / "large.zip", large);

  struct Case {
    std::string file;
    std::vector<std::string> present;  // relative to the staging folder
    std::uint64_t size;
  };
  // Sizes are the sum of the unpacked file contents; folder entries add nothing.
  const std::vector<Case> cases = {
      {"top.zip", {"manifest.json", "index.html", "icon.svg"}, kManifest.size() + 13 + kIcon.size()},
      {"root.zip", {"manifest.json", "f/4", "f/1999"}, kManifest.size() + 13 + kIcon.size() + 1996},
      {"large.zip", {"large.bin"}, 52428800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const auto checked = run_process({"/usr/bin/env", "unzip", "-tq", (work / c.file).string()});
    ASSERT_EQ(checked.status, 0) << checked.out;
    const auto reviewed = review(work / c.file);
    ASSERT_TRUE(reviewed) << reviewed.error().display();
    const auto staged = plugins.staged(reviewed->token);
    ASSERT_TRUE(staged);
    // Ties the three views of a review together: the token it returns, the path the service maps
    // it to and the folder's name on disk.
    EXPECT_EQ(*staged, root / "cache/tmp" / ("plugin-" + reviewed->token));
    for (const std::string& name : c.present) EXPECT_TRUE(fs::is_regular_file(*staged / name)) << name;
    // The top folder of top.zip must be dropped, leaving the manifest directly in the staging
    // folder. For the other two archives this holds trivially.
    EXPECT_FALSE(fs::exists(*staged / "sample"));
    EXPECT_EQ(reviewed->plugin.size_bytes, c.size);
    // Files are made 0666 before the umask whatever the archive records.
    struct stat st {};
    ASSERT_EQ(::stat((*staged / "index.html").c_str(), &st), 0);
    // 0666 with 022 masked out is 0644, for the page recorded as 0600 as well.
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~0022u);
    EXPECT_EQ(read_file(*staged / "index.html"), "<p>sample</p>");
    // A successful review stays staged until it is discarded, so without this the final leftovers
    // check would fail.
    plugin_discard(plugins, reviewed->token);
    EXPECT_FALSE(fs::exists(*staged));
  }
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// Folders are held to the same limits as archives but have some messages of their own. Each row
// starts from a valid plugin folder and add changes one thing.
TEST_F(PluginPackages, FolderPackagesAreCheckedThenCopiedAsChecked) {
  struct Case {
    std::string label;
    std::function<void(const fs::path&)> add;
    std::string error;  // empty: reviewed
  };
  const std::vector<Case> cases = {
      {"a link pointing inside", [](const fs::path& f) { fs::create_symlink("index.html", f / "link"); },
       "plugins can't contain links"},
      {"a pipe", [](const fs::path& f) { ASSERT_EQ(::mkfifo((f / "pipe").c_str(), 0600), 0); },
       "plugins can only contain files and folders"},
      {"2,000 entries",
       [](const fs::path& f) {
         // Three plugin files, the folder d and 1996 files inside it make exactly 2000, so this
         // row also shows that folders count as entries.
         for (int i = 0; i < 1996; ++i) write_file(f / "d" / std::to_string(i), "");
       },
       ""},
      {"2,001 entries",
       [](const fs::path& f) {
         // One file more than the row above: 3 + 1 + 1997 = 2001.
         for (int i = 0; i < 1997; ++i) write_file(f / "d" / std::to_string(i), "");
       },
       "the plugin has too many files (2000 max)"},
      {"files over 50 MiB",
       [](const fs::path& f) {
         // This file alone is exactly at the limit, so it is the few bytes of the plugin's other
         // files that push it over. The limit therefore applies to the total and not to single
         // files.
         write_file(f / "big.bin", "");
         fs::resize_file(f / "big.bin", 52428800);
       },
       "the plugin is too large (50 MB max)"},
      {"no manifest", [](const fs::path& f) { fs::remove(f / "manifest.json"); },
       "there's no manifest.json in that folder"},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path folder = work / ("folder-" + std::to_string(++number));
    write_plugin_folder(folder);
    c.add(folder);
    const auto reviewed = review(folder);
    if (c.error.empty()) {
      ASSERT_TRUE(reviewed) << reviewed.error().display();
      // The last file of the 2,000 entries row, numbered from 0 to 1995. This branch can name it
      // because that row is the only one expected to succeed.
      EXPECT_TRUE(fs::is_regular_file(*plugins.staged(reviewed->token) / "d/1995"));
      plugin_discard(plugins, reviewed->token);
    } else {
      ASSERT_FALSE(reviewed);
      EXPECT_EQ(reviewed.error().display(), c.error);
    }
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }

  // The package itself may be reached through a link; a missing path is an
  // I/O error, a relative one the path rule's.
  write_plugin_folder(work / "real");
  fs::create_symlink(work / "real", work / "linked");
  // Only the path handed to the review may be a link. A link found within the folder is refused,
  // as the first row shows.
  const auto linked = review(work / "linked");
  ASSERT_TRUE(linked) << linked.error().display();
  EXPECT_EQ(review(work / "absent").error().display(), "I/O error: No such file or directory (os error 2)");
  EXPECT_EQ(plugin_review(plugins, *db, "relative/path").error().display(), "paths must be absolute");
}

TEST_F(PluginPackages, AFolderHoldingTheStagingFolderIsCopiedOnlyAsFarAsItWasChecked) {
  // The portable root reviewed as a package: its staging folder is made
  // inside the package before the copy, and is copied as the empty folder
  // the check saw.
  write_plugin_folder(root.path());
  const auto reviewed = review(root.path());
  ASSERT_TRUE(reviewed) << reviewed.error().display();
  const fs::path staged = *plugins.staged(reviewed->token);
  // With root R and token T, staged is R/cache/tmp/plugin-T, and its copy inside itself is
  // R/cache/tmp/plugin-T/cache/tmp/plugin-T.
  const fs::path inner = staged / "cache/tmp" / staged.filename();
  EXPECT_TRUE(fs::is_directory(inner));
  // Anything in here would mean the copy had walked into its own output, which grows as it is
  // copied and so might never end.
  EXPECT_TRUE(fs::is_empty(inner));
}

TEST_F(PluginPackages, AReviewShowsThePluginAsItWouldBeInstalled) {
  write_plugin_folder(work / "pkg");
  const auto first = review(work / "pkg");
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->plugin.status, "new");
  EXPECT_EQ(first->installed_version, std::nullopt);
  // This text depends on the bytes of kIcon, so the two have to be changed together.
  EXPECT_EQ(first->icon_data,
            "data:image/svg+xml;base64,PHN2ZyB4bWxucz0iaHR0cDovL3d3dy53My5vcmcvMjAwMC9zdmciLz4=");
  EXPECT_EQ(first->token.size(), 24u);
  // Finding no character outside the set means the token is lowercase hex throughout: 24 digits,
  // or 12 bytes. It also becomes part of a folder name, where these characters need no escaping.
  EXPECT_EQ(first->token.find_first_not_of("0123456789abcdef"), std::string::npos);
  const nlohmann::ordered_json json = serialize_plugin_review(*first);
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  // ordered_json keeps insertion order, so this checks the order of the keys as well as their
  // names.
  EXPECT_EQ(keys, (std::vector<std::string>{"token", "plugin", "iconData", "installedVersion"}));
  EXPECT_EQ(json["plugin"]["status"], "new");

  // Two reviews of one package are apart: discarding one leaves the other.
  const auto second = review(work / "pkg");
  ASSERT_TRUE(second);
  EXPECT_NE(second->token, first->token);
  // Discarding a token again, or one that was never issued, must do nothing: the second review
  // still has to be there afterwards.
  plugin_discard(plugins, first->token);
  plugin_discard(plugins, first->token);
  plugin_discard(plugins, "unknown");
  EXPECT_FALSE(plugins.staged(first->token));
  EXPECT_TRUE(fs::is_directory(*plugins.staged(second->token)));

  // An installed folder that still loads makes it an update; one that no
  // longer loads does not, even with its row.
  write_plugin_folder(root / "plugins/sample");
  // Replaces the installed manifest with version 0.9 while the package stays at 1.0.0, so a result
  // of 0.9 can only have come from the installed side.
  write_file(root / "plugins/sample/manifest.json",
             R"({"manifestVersion": 1, "id": "sample", "name": "Sample", "version": "0.9"})");
  test::exec_sql(*db,
                 "INSERT INTO plugins VALUES ('sample', '0.9', 1, '[\"storage\"]', '[\"storage\"]', 5, 6)");
  const auto update = review(work / "pkg");
  ASSERT_TRUE(update);
  EXPECT_EQ(update->plugin.status, "update");
  EXPECT_EQ(update->installed_version, "0.9");
  // The 5 comes from the inserted row, so an update combines the installed folder with what the
  // database holds.
  EXPECT_EQ(update->plugin.installed_at, 5);
  ASSERT_EQ(update->plugin.permissions.size(), 1u);
  EXPECT_TRUE(update->plugin.permissions[0].granted);
  // A lone brace isn't valid JSON, so the installed plugin stops loading while its database row
  // stays as it was.
  write_file(root / "plugins/sample/manifest.json", "{");
  const auto broken = review(work / "pkg");
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->plugin.status, "new");
  EXPECT_EQ(broken->installed_version, std::nullopt);

  // Without an icon there is no icon data.
  write_file(work / "pkg/manifest.json",
             R"({"manifestVersion": 1, "id": "sample", "name": "S", "version": "1"})");
  const auto plain = review(work / "pkg");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->icon_data, std::nullopt);

  // Clearing forgets every review and the set-aside folders.
  write_file(root / "plugins/.old-sample-0123/manifest.json", "{}");
  clear_plugin_staging(plugins);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(root / "plugins/.old-sample-0123"));
  EXPECT_TRUE(fs::exists(root / "plugins/sample"));
}

}  // namespace
}  // namespace quib
