/*
 * Checks the tools that list, read, search and save files inside one folder tree, here a temporary
 * "files" folder with a sibling "outside" that must stay out of reach. Most tests send a tool name
 * and JSON input through the fixture, which turns the outcome into one string, so that successes
 * and errors are compared in the same way. Others call the descriptor-based functions directly and
 * compare errno values. Links, FIFOs, swapped folders, size limits and failing writes are all
 * produced with real files.
 */
#include "chat/my_files_tools.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "key/vault.hpp"
#include "scoped_umask.hpp"
#include "temp_dir.hpp"

namespace quib::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::int64_t kNewYear = 1'767'225'600;  // 2026-01-01 00:00:00 UTC

// Sets access and modification time to the same whole second, so that listings can be compared as
// fixed text. A link's own time would be set, not its target's. The function returns void because
// ASSERT_EQ needs that.
void set_mtime(const fs::path& path, std::int64_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class MyFilesTools : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(files);
    fs::create_directories(outside);
    // The word OUTSIDE is the marker that the swapping test looks for in whatever a read returns.
    write_file(outside / "secret.txt", "OUTSIDE");
    write_file(files / "Notes" / "a.md", "hello");
  }

  // Gives the raw outcome, for tests that look at the blocks themselves.
  ToolOutcome<std::vector<json>> call(std::string_view name, const json& input) {
    return execute_my_files_tool(files, name, input);
  }
  // The text of the first block, or "error: " and the error text.
  std::string text(std::string_view name, const json& input) {
    const auto outcome = call(name, input);
    if (!outcome) return "error: " + outcome.error();
    // A missing text block gets a text of its own, so a test fails on a plain comparison and not
    // on a JSON access.
    if (outcome->empty() || !(*outcome)[0].contains("text")) return "no text block";
    return (*outcome)[0]["text"].get<std::string>();
  }
  std::string read(const std::string& path) { return text("read_my_file", json{{"path", path}}); }
  std::string save(const json& input) { return text("save_to_my_files", input); }

  // Declared before files and outside, whose initialisers use it.
  TempDir dir{"quib-my-files"};
  fs::path files = dir / "files";
  fs::path outside = dir / "outside";
};

TEST_F(MyFilesTools, PathTextsNameOnePlaceInsideMyFiles) {
  const std::string note = "<file path=\"Notes/a.md\">\nhello\n</file>";
  struct Case {
    std::string path;
    std::string expected;
  };
  // Different spellings lead to one file: repeated "My files" prefixes, a leading slash,
  // backslashes, outer blanks and "." parts all drop out or are normalised. A ".." part is refused
  // even where the result would stay inside, as in Notes/../a.md. Control characters are refused
  // too, including DEL and U+0085, which takes two bytes in UTF-8. Error texts name the path as it
  // was asked for.
  const Case cases[] = {
      {"Notes/a.md", note},
      {"My files/Notes/a.md", note},
      {"My files/My files//Notes/a.md", note},
      {"/Notes/a.md", note},
      {"Notes\\a.md", note},
      {"  Notes/a.md \n", note},
      {"./Notes/./a.md", note},
      {"Notes/../a.md", "error: paths must stay inside My files (no “..” or absolute paths)"},
      {"..", "error: paths must stay inside My files (no “..” or absolute paths)"},
      {"C:/x", "error: invalid path"},
      {"Notes/a\x01.md", "error: invalid path"},
      {"Notes/a\xC2\x85.md", "error: invalid path"},
      {"Notes/a\x7F.md", "error: invalid path"},
      {"Notes/b.md", "error: there's no file “Notes/b.md” in My files"},
      {"Notes/a.md/x", "error: there's no file “Notes/a.md/x” in My files"},
      {"Notes", "error: that's a folder; use list_my_files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(read(c.path), c.expected);
  }
}

TEST_F(MyFilesTools, LinksLeadNowhereOutsideMyFiles) {
  fs::create_directory_symlink(outside, files / "Out");
  fs::create_symlink(outside / "secret.txt", files / "secret.txt");
  fs::create_directory_symlink(files / "Notes", files / "Alias");
  // The target lies inside the folder but doesn't exist, so the answer is a missing file and not a
  // path that leads outside.
  fs::create_symlink(files / "nothing-here", files / "dangling.md");
  const std::string outside_text = "error: that path leads outside My files";

  EXPECT_EQ(read("Out/secret.txt"), outside_text);
  EXPECT_EQ(read("secret.txt"), outside_text);
  EXPECT_EQ(text("list_my_files", json{{"folder", "Out"}}), outside_text);
  // Out/new doesn't exist yet. The link above it has to be noticed before folders are made, or
  // "new" would appear in the outside folder.
  EXPECT_EQ(save(json{{"name", "x.md"}, {"content", "x"}, {"folder", "Out/new"}}), outside_text);
  EXPECT_EQ(save(json{{"name", "x.md"}, {"content", "x"}, {"folder", "Out"}}), outside_text);
  EXPECT_FALSE(fs::exists(outside / "new"));
  EXPECT_FALSE(fs::exists(outside / "x.md"));

  // A link that stays inside is followed, and shown as it was named.
  EXPECT_EQ(read("Alias/a.md"), "<file path=\"Alias/a.md\">\nhello\n</file>");
  EXPECT_EQ(read("dangling.md"), "error: there's no file “dangling.md” in My files");
}

TEST_F(MyFilesTools, OpeningBeneathMyFilesRefusesEveryLinkBothWays) {
  fs::create_directory_symlink(outside, files / "Out");
  fs::create_symlink(files / "Notes" / "a.md", files / "inner.md");
  // O_PATH gives a descriptor that serves as the starting point for relative opens but can't be
  // read from.
  const UniqueFd top(::open(files.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(top);
  struct Case {
    const char* real;
    int flags;
    int error;  // 0: opens
  };
  // An empty path opens the top folder itself. A link gives ELOOP wherever it stands in the path,
  // even inner.md, whose target is inside, and even with O_PATH. This is stricter than the tools,
  // which follow a link that stays inside. Going on through a regular file gives ENOTDIR, a
  // missing name ENOENT.
  const Case cases[] = {
      {"Notes/a.md", O_RDONLY, 0},
      {"Notes/a.md", O_PATH, 0},
      {"", O_RDONLY | O_DIRECTORY, 0},
      {"Notes", O_PATH, 0},
      {"Out/secret.txt", O_RDONLY, ELOOP},
      {"Out", O_PATH, ELOOP},
      {"Out", O_RDONLY | O_DIRECTORY, ELOOP},
      {"inner.md", O_PATH, ELOOP},
      {"inner.md", O_RDONLY, ELOOP},
      {"Notes/b.md", O_RDONLY, ENOENT},
      {"Notes/a.md/x", O_PATH, ENOTDIR},
  };
  // The table is run with both methods, because forcing the walk must give the same errno as
  // leaving the choice to the function.
  for (const BeneathMethod method : {BeneathMethod::Auto, BeneathMethod::Walk}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.real) + (method == BeneathMethod::Walk ? " by walk" : ""));
      const auto opened = open_beneath(top.get(), c.real, c.flags, method);
      EXPECT_EQ(opened ? 0 : opened.error(), c.error);
    }
  }

  // Folders are made one by one and entered without following a link.
  auto made = make_folders_beneath(top.get(), "New/Deeper");
  ASSERT_TRUE(made);
  EXPECT_TRUE(fs::is_directory(files / "New" / "Deeper"));
  // A link or a regular file in the middle of the path ends the making of folders, and nothing
  // appears behind the link.
  EXPECT_EQ(make_folders_beneath(top.get(), "Out/New").error(), ELOOP);
  EXPECT_EQ(make_folders_beneath(top.get(), "Notes/a.md/New").error(), ENOTDIR);
  EXPECT_FALSE(fs::exists(outside / "New"));
}

TEST_F(MyFilesTools, AFolderSwappedForALinkNeverLetsAReadOrSaveOut) {
  // "Swap" keeps changing between a real folder and a link to the outside.
  fs::create_directories(files / "Swap");
  write_file(files / "Swap" / "secret.txt", "inside");
  fs::create_directory_symlink(outside, files / "Spare");
  std::atomic<bool> done{false};
  // RENAME_EXCHANGE swaps the two names in one atomic step, so Swap stands for either the folder
  // or the link at every moment. A read or save can therefore meet the change between checking the
  // path and using it.
  std::thread swapper([&] {
    while (!done.load()) {
      ::renameat2(AT_FDCWD, (files / "Swap").c_str(), AT_FDCWD, (files / "Spare").c_str(), RENAME_EXCHANGE);
    }
  });

  int read_inside = 0;
  for (int i = 0; i < 1500; ++i) {
    const std::string got = read("Swap/secret.txt");
    // An error is as good as the inside text here, since the folder may be a link just then. What
    // must not come back is the outside marker.
    ASSERT_EQ(got.find("OUTSIDE"), std::string::npos) << got;
    read_inside += got.find("inside") != std::string::npos ? 1 : 0;
    (void)save(json{{"name", "x" + std::to_string(i) + ".md"}, {"content", "x"}, {"folder", "Swap/made"}});
    // The walk that stands in for openat2 on older systems holds too.
    const std::string real = "Swap/secret.txt";
    const UniqueFd top(::open(files.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    // A refusal by the walk is accepted and skipped; a file that does open must be the inside one.
    if (auto walked = open_beneath(top.get(), real, O_RDONLY, BeneathMethod::Walk)) {
      // The buffer is zeroed and its last byte is kept back from the read, so the text is
      // terminated for ASSERT_STRNE.
      char buffer[16] = {};
      ASSERT_GE(::read(walked->get(), buffer, sizeof buffer - 1), 0);
      ASSERT_STRNE(buffer, "OUTSIDE");
    }
  }
  // The swapper runs until it sees this flag, so setting it comes before the join.
  done.store(true);
  swapper.join();
  std::vector<std::string> outside_names;
  for (const auto& entry : fs::directory_iterator(outside)) outside_names.push_back(entry.path().filename());
  // Had a save followed the link, a "made" folder would stand beside the secret file.
  EXPECT_EQ(outside_names, std::vector<std::string>{"secret.txt"});
  // How many reads got through depends on timing, so the number is recorded and not checked.
  RecordProperty("reads_inside", read_inside);
}

TEST_F(MyFilesTools, ListingsCountVisibleEntriesAndDetailTheFirst500) {
  write_file(files / "Three" / "a.txt", "12345");
  write_file(files / "Three" / "b.bin", std::string(2048, 'b'));
  fs::create_directories(files / "Three" / "sub");
  write_file(files / "Three" / ".hidden", "h");
  // Times are set after the files are written, since writing would change them again.
  for (const char* name : {"a.txt", "b.bin", "sub"}) set_mtime(files / "Three" / name, kNewYear);
  // The folder holds four entries, but .hidden is neither counted nor shown. Sizes change to KB at
  // 1024 bytes, so 2048 bytes read as 2.0 KB.
  EXPECT_EQ(text("list_my_files", json{{"folder", "My files/Three/"}}),
            "My files/Three: 3 item(s)\n"
            "a.txt (file, 5 B, modified 2026-01-01 00:00:00)\n"
            "b.bin (file, 2.0 KB, modified 2026-01-01 00:00:00)\n"
            "sub/ (folder, modified 2026-01-01 00:00:00)");

  fs::create_directories(files / "Many");
  for (int i = 0; i < 600; ++i) write_file(files / "Many" / ("f" + std::to_string(i)), "");
  const std::string many = text("list_my_files", json{{"folder", "Many"}});
  EXPECT_TRUE(many.starts_with("My files/Many: 600 item(s)\n")) << many.substr(0, 80);
  EXPECT_TRUE(many.ends_with("\n… and 100 more")) << many.substr(many.size() - 80);
  // One heading, 500 entries and the closing "more" line make 502 lines, with 501 line breaks
  // between them.
  EXPECT_EQ(std::count(many.begin(), many.end(), '\n'), 501);

  EXPECT_EQ(text("list_my_files", json{{"folder", "Nope/"}}), "error: there's no folder “Nope/” in My files");
  EXPECT_EQ(text("list_my_files", json{{"folder", "Notes/a.md"}}),
            "error: there's no folder “Notes/a.md” in My files");
}

TEST_F(MyFilesTools, AnEmptyTopLevelListsAsEmpty) {
  const fs::path fresh = dir / "fresh" / "My files";  // made by the tool itself
  // Neither this folder nor its parent exists yet; the listing succeeds because the tool makes
  // them first.
  const auto outcome = execute_my_files_tool(fresh, "list_my_files", json::object());
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(*outcome, (std::vector<json>{json{{"type", "text"}, {"text", "My files: 0 item(s)\n(empty)"}}}));
  EXPECT_EQ(execute_my_files_tool(fresh, "delete_my_files", json::object()).error(),
            "unknown tool delete_my_files");
}

TEST_F(MyFilesTools, ReadsTextImagesAndPdfsWithinTheirLimits) {
  // The text limit is 262,144 bytes, 256 times 1024, so this file is cut. Its full size is still
  // named: 300,000 / 1024 is 292.97, shown as 293.0 KB.
  const std::string big(300'000, 'x');
  write_file(files / "big.txt", big);
  const std::string big_text = read("big.txt");
  EXPECT_EQ(big_text, "<file path=\"big.txt\">\n" + big.substr(0, 262'144) +
                          "\n\n[Only the first 256 KB of this 293.0 KB file is shown.]\n</file>");

  // A character cut by the limit still reads as text and ends in U+FFFD.
  write_file(files / "cut.txt", std::string(262'143, 'y') + "\xC3\xA9" + "tail");
  const std::string cut = read("cut.txt");
  EXPECT_NE(cut.find(std::string(10, 'y') + "\xEF\xBF\xBD\n\n[Only the first 256 KB"), std::string::npos);

  write_file(files / "huge.png", std::string(6'291'456, '\0'));
  EXPECT_EQ(read("huge.png"), "error: that image is 6.0 MB (5 MB max)");
  // This is one byte over 20 times 1024 times 1024. The label rounds to 20.0 MB, so the message
  // seems to name a size equal to the limit.
  write_file(files / "huge.pdf", std::string(20'971'521, '\0'));
  EXPECT_EQ(read("huge.pdf"), "error: that PDF is 20.0 MB (20 MB max)");

  const std::string picture(4'194'304, '\x89');
  write_file(files / "Pics" / "photo.png", picture);
  const auto png = call("read_my_file", json{{"path", "Pics/photo.png"}});
  ASSERT_TRUE(png) << png.error();
  // An image comes back as two blocks, a text with path and size and then the picture as Base64.
  ASSERT_EQ(png->size(), 2u);
  EXPECT_EQ((*png)[0], (json{{"type", "text"}, {"text", "Pics/photo.png (4.0 MB)"}}));
  EXPECT_EQ((*png)[1],
            (json{{"type", "image"},
                  {"source",
                   {{"type", "base64"}, {"media_type", "image/png"}, {"data", base64_encode(picture)}}}}));

  // The extension is matched without regard to case, and JPG maps to the media type image/jpeg.
  write_file(files / "SHOT.JPG", "jpeg bytes");
  const auto jpg = call("read_my_file", json{{"path", "SHOT.JPG"}});
  ASSERT_TRUE(jpg) << jpg.error();
  EXPECT_EQ((*jpg)[1]["source"]["media_type"], "image/jpeg");

  // A PDF is a single document block whose title keeps its double quotes. For a text file the path
  // stands inside a quoted attribute, so there they become single quotes.
  write_file(files / "doc \"1\".pdf", "%PDF-1.4");
  const auto pdf = call("read_my_file", json{{"path", "doc \"1\".pdf"}});
  ASSERT_TRUE(pdf) << pdf.error();
  EXPECT_EQ(
      *pdf,
      (std::vector<json>{json{
          {"type", "document"},
          {"title", "doc \"1\".pdf"},
          {"source",
           {{"type", "base64"}, {"media_type", "application/pdf"}, {"data", base64_encode("%PDF-1.4")}}}}}));
  write_file(files / "say \"hi\".txt", "hi");
  EXPECT_EQ(read("say \"hi\".txt"), "<file path=\"say 'hi'.txt\">\nhi\n</file>");

  // The length is given because a plain literal would end at the NUL byte.
  write_file(files / "data.bin", std::string("ab\0cd", 5));
  EXPECT_EQ(read("data.bin"), "error: “data.bin” isn't a text, image or PDF file, so it can't be read");
}

// Opening a FIFO for reading normally blocks until a writer appears, so a tool that opened it
// would hang here. Both a text and an image extension are tried.
TEST_F(MyFilesTools, AFifoIsRefusedAtOnceWithoutBeingOpened) {
  for (const char* name : {"pipe.txt", "pipe.png"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(::mkfifo((files / name).c_str(), 0600), 0);
    EXPECT_EQ(read(name),
              std::string("error: “") + name + "” isn't a text, image or PDF file, so it can't be read");
  }
}

TEST_F(MyFilesTools, SearchesNamesWithoutEnteringHiddenFoldersOrLinks) {
  write_file(files / "Report 2024.pdf", "");
  fs::create_directories(files / "reports" / "deep");
  write_file(files / "reports" / "deep" / "old REPORT.txt", "");
  write_file(files / ".report-hidden", "");
  write_file(files / ".secret" / "report.txt", "");
  write_file(outside / "report-outside.txt", "");
  fs::create_directory_symlink(outside, files / "linked");
  fs::create_symlink(outside / "report-outside.txt", files / "report-link");

  // The query is trimmed and compared without regard to case. A matching folder is listed with a
  // slash and still searched. The link report-link is found by its own name, while the folders
  // "linked" and .secret are not entered, so the reports in them are absent.
  EXPECT_EQ(text("search_my_files", json{{"query", " REPORT "}}),
            "Report 2024.pdf\nreport-link\nreports/\nreports/deep/old REPORT.txt");
  EXPECT_EQ(text("search_my_files", json{{"query", "   "}}), "error: give some text to look for");
  EXPECT_EQ(text("search_my_files", json::object()), "error: give some text to look for");
  // The message repeats the query with its blanks, although the search itself trims it.
  EXPECT_EQ(text("search_my_files", json{{"query", " Zebra "}}),
            "No files in My files have “ Zebra ” in their name.");
  EXPECT_EQ(text("search_my_files", json{{"query", "ÉTÉ"}}),
            "No files in My files have “ÉTÉ” in their name.");
  write_file(files / "été.txt", "");
  // Ignoring case also works beyond ASCII: É in the query finds é in the name.
  EXPECT_EQ(text("search_my_files", json{{"query", "ÉTÉ"}}), "été.txt");

  for (int i = 0; i < 150; ++i) write_file(files / "many" / ("match-" + std::to_string(i)), "");
  const std::string hundred = text("search_my_files", json{{"query", "match-"}});
  // Of the 150 matches 100 are listed, which leaves 99 line breaks.
  EXPECT_EQ(std::count(hundred.begin(), hundred.end(), '\n'), 99);
}

TEST_F(MyFilesTools, SavesNeverOverwriteAndNumberTheNextFreeName) {
  const json note{{"name", "notes.md"}, {"content", "hello"}, {"folder", "Work"}};
  EXPECT_EQ(save(note), "Saved to My files/Work/notes.md (5 B).");
  EXPECT_EQ(save(note), "Saved to My files/Work/notes (2).md (5 B).");
  write_file(files / "Work" / "archive.tar.gz", "old");
  // The number goes before the last extension, so archive.tar.gz becomes archive.tar (2).gz.
  EXPECT_EQ(save(json{{"name", "archive.tar.gz"}, {"content", "new"}, {"folder", "/Work/"}}),
            "Saved to My files/Work/archive.tar (2).gz (3 B).");
  EXPECT_EQ(test::read_file(files / "Work" / "archive.tar.gz"), "old");
  // A link to nothing still takes the name. Writing through it would create the file "nowhere", so
  // the save moves on to README (2).
  fs::create_symlink(files / "nowhere", files / "Work" / "README");
  EXPECT_EQ(save(json{{"name", "README"}, {"content", ""}, {"folder", "Work"}}),
            "Saved to My files/Work/README (2) (0 B).");
  // Without a folder, or with a blank one, saves go to Claude; the name is trimmed first.
  EXPECT_EQ(save(json{{"name", " plain.txt "}, {"content", "x"}}),
            "Saved to My files/Claude/plain.txt (1 B).");
  EXPECT_EQ(save(json{{"name", "blank.txt"}, {"content", "x"}, {"folder", "  "}}),
            "Saved to My files/Claude/blank.txt (1 B).");
  EXPECT_EQ(save(json{{"name", "deep.txt"}, {"content", "x"}, {"folder", "A/B/C"}}),
            "Saved to My files/A/B/C/deep.txt (1 B).");
  EXPECT_EQ(test::read_file(files / "Work" / "notes (2).md"), "hello");

  {
    // A fixed mask keeps the expected 0644 from depending on the umask the tests are run under.
    const ScopedUmask mask(022);
    (void)save(json{{"name", "mode.txt"}, {"content", "x"}});
    EXPECT_EQ(permission_bits((files / "Claude" / "mode.txt").c_str()), 0644);
  }

  const std::string bad =
      "error: the file name can't be empty, start with a dot, or contain / \\ : * ? \" < > |";
  // Seven characters are taken off for the "error: " that text() puts in front.
  EXPECT_EQ(bad.size() - 7, 76u);
  struct Case {
    std::string name;
    std::string expected;
  };
  // The limit of 120 counts characters, not bytes: é and 119 letters are 121 bytes and still pass.
  // Control characters are refused, including U+009F. That literal is split because the b after
  // \x9F would otherwise be read as one more hex digit.
  const Case names[] = {
      {std::string(121, 'n'), bad},
      {std::string(120, 'n'), "Saved to My files/Claude/" + std::string(120, 'n') + " (1 B)."},
      {"é" + std::string(119, 'e'), "Saved to My files/Claude/é" + std::string(119, 'e') + " (1 B)."},
      {"", bad},
      {"   ", bad},
      {".env", bad},
      {"a:b", bad},
      {"a/b", bad},
      {"a\\b", bad},
      {"a*b", bad},
      {"a?b", bad},
      {"a\"b", bad},
      {"a<b", bad},
      {"a>b", bad},
      {"a|b", bad},
      {"a\tb", bad},
      {"a\xC2\x9F"
       "b",
       bad},
  };
  for (const auto& c : names) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(save(json{{"name", c.name}, {"content", "x"}}), c.expected);
  }

  // Exactly 2 MiB is still accepted; one byte more is refused before a file is made.
  EXPECT_EQ(save(json{{"name", "full.txt"}, {"content", std::string(2'097'152, 'z')}}),
            "Saved to My files/Claude/full.txt (2.0 MB).");
  EXPECT_EQ(save(json{{"name", "over.txt"}, {"content", std::string(2'097'153, 'z')}}),
            "error: that's too much text for one file (2 MB max)");
  EXPECT_FALSE(fs::exists(files / "Claude" / "over.txt"));
  EXPECT_EQ(save(json{{"name", "x.txt"}, {"content", "x"}, {"folder", "Notes/a.md"}}),
            "error: Not a directory (os error 20)");
}

TEST_F(MyFilesTools, ASaveThatFailsMidWayLeavesNoFileBehind) {
  // The file-size limit makes the write fail after the file was made.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default SIGXFSZ ends the process. Ignored, it lets the write fail with EFBIG, which the
  // tool can report.
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered, so the old value can be put back without privileges.
  small.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string got = save(json{{"name", "long.txt"}, {"content", std::string(5000, 'l')}});
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  // Limit and signal handler belong to the whole process, so both are restored before the results
  // are checked.
  EXPECT_EQ(got, "error: File too large (os error 27)");
  EXPECT_FALSE(fs::exists(files / "Claude" / "long.txt"));
  // The unfinished file is removed, but the folder made for it stays.
  EXPECT_TRUE(fs::exists(files / "Claude"));
}

TEST(MyFilesToolsText, SizeLabelsAndDisplayPaths) {
  struct Case {
    std::uint64_t bytes;
    const char* label;
  };
  // The unit is chosen before rounding: 1,048,575 bytes are one short of a megabyte, so they stay
  // in KB and read as 1024.0 KB.
  const Case sizes[] = {{0, "0 B"},
                        {1023, "1023 B"},
                        {1024, "1.0 KB"},
                        {300'000, "293.0 KB"},
                        {1'048'575, "1024.0 KB"},
                        {1'048'576, "1.0 MB"},
                        {6'291'456, "6.0 MB"},
                        {2'097'152, "2.0 MB"}};
  for (const auto& c : sizes) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(size_label(c.bytes), c.label);
  }
  const fs::path top = "/drive/files";
  EXPECT_EQ(my_files_display_path(top, "/drive/files/a/b.txt"), "a/b.txt");
  EXPECT_EQ(my_files_display_path(top, "/drive/files/./a//b"), "a/b");
  EXPECT_EQ(my_files_display_path(top, "/drive/files"), "");
  // The top folder is matched by whole path parts, so "filesx" is not taken for something inside
  // "files" and the path comes back whole.
  EXPECT_EQ(my_files_display_path(top, "/drive/filesx/a"), "/drive/filesx/a");
  // For display, a backslash becomes a slash and an invalid byte becomes U+FFFD.
  EXPECT_EQ(my_files_display_path(top, "/drive/files/a\\b\xFF"), "a/b\xEF\xBF\xBD");
}

}  // namespace
}  // namespace quib::test
