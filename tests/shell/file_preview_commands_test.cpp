// files_preview, files_thumbnail and files_save_text through the dispatcher on
// a real core session, at the limits the page relies on, and a save killed
// in the middle in a real process.
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "files/preview.hpp"
#include "harness.hpp"
#include "session_harness.hpp"
#include "temp_dir.hpp"

// Checks previewing, thumbnailing and saving by sending JSON argument strings to command names and
// comparing the exact JSON text that comes back. The first two tests each build a session and a
// harness on it, then put their own files in a separate temporary folder. Modification times are
// pinned with set_mtime where a reply or a save condition depends on them. The last test uses no
// harness: it spawns quib-cmd with a prepared list of saves on its standard input, watches the
// document's folder for a temporary file, kills the process and inspects what is left.
extern char** environ;

namespace quibos {
namespace {

namespace fs = std::filesystem;
using quib::test::read_file;
using quib::test::write_file;

// The doubled braces make a one-member object, and dump escapes the path, so quotes or backslashes
// in it stay valid JSON.
std::string path_args(const fs::path& path) {
  return nlohmann::json{{"path", path.native()}}.dump();
}

// Call it after the last write to the file, since writing sets a new time. A failed assertion
// returns from this helper only; the calling test runs on.
void set_mtime(const fs::path& path, std::int64_t seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The width and height of the picture in a data URL; 0 by 0 when it holds
// none the picture library reads.
std::pair<int, int> picture_size(const std::string& url) {
  const auto comma = url.find(',');
  if (comma == std::string::npos) return {0, 0};
  gsize length = 0;
  guchar* raw = g_base64_decode(url.c_str() + comma + 1, &length);
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  std::pair<int, int> size{0, 0};
  if (gdk_pixbuf_loader_write(loader, raw, length, nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
    // The loader owns this pixbuf, so its size must be read before the loader is released.
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    size = {gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf)};
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  g_free(raw);
  return size;
}

TEST(FilePreview, CommandsAnswerAtTheSizeLimits) {
  quib::test::SessionRoot session;
  auto harness = quib::test::session_harness(session);
  ASSERT_TRUE(harness);
  quib::test::TempDir dir;
  const fs::path w = fs::canonical(dir.path());

  // Bytes the picture library cannot read: sent whole, never scaled.
  const std::string image(quib::kImagePreviewLimit, 'p');
  write_file(w / "at.png", image);
  write_file(w / "over.png", image + "p");
  write_file(w / "thumb-at.png", image.substr(0, quib::kThumbnailSourceLimit));
  // substr clamps silently: this file is over the thumbnail limit only while that limit is below
  // the image preview limit.
  write_file(w / "thumb-over.png", image.substr(0, quib::kThumbnailSourceLimit + 1));
  // The two-byte character at the end fills the last two bytes up to the limit, so a cut even one
  // byte early would split it. The extra "!" in over.txt is the only byte that has to be dropped.
  const std::string text = std::string(quib::kTextReadLimit - 2, 't') + "\xC3\xA9";
  write_file(w / "at.txt", text);
  write_file(w / "over.txt", text + "!");
  for (const char* name : {"at.png", "over.png", "at.txt", "over.txt"}) set_mtime(w / name, 1700000000);

  struct Case {
    std::string name;
    std::string reply;
  };
  // The bytes are no PNG, yet the type is image/png in both image rows, so it can't come from the
  // content. One byte over, an image loses its data and its kind becomes none, while a text keeps
  // its first 1048576 bytes but stops being editable.
  const Case previews[] = {
      {"at.png", R"({"kind":"image","mime":"image/png","size":20971520,"modified":1700000000,"dataUrl":")" +
                     quib::data_url("image/png", image) +
                     R"(","text":null,"truncated":false,"editable":false})"},
      {"over.png",
       R"({"kind":"none","mime":"image/png","size":20971521,"modified":1700000000,"dataUrl":null,"text":null,"truncated":false,"editable":false})"},
      {"at.txt",
       R"({"kind":"text","mime":"text/plain","size":1048576,"modified":1700000000,"dataUrl":null,"text":")" +
           text + R"(","truncated":false,"editable":true})"},
      {"over.txt",
       R"({"kind":"text","mime":"text/plain","size":1048577,"modified":1700000000,"dataUrl":null,"text":")" +
           text + R"(","truncated":true,"editable":false})"},
  };
  for (const auto& c : previews) {
    SCOPED_TRACE(c.name);
    const auto result = harness->call("files_preview", path_args(w / c.name));
    EXPECT_TRUE(result.reply.ok) << result.reply.text.substr(0, 200);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings, tens of megabytes,
    // on a failure.
    EXPECT_TRUE(result.reply.text == c.reply) << result.reply.text.substr(0, 200);
  }

  const auto at = harness->call("files_thumbnail", path_args(w / "thumb-at.png"));
  EXPECT_TRUE(at.reply.ok);
  EXPECT_TRUE(at.reply.text ==
              nlohmann::json(quib::data_url("image/png", read_file(w / "thumb-at.png"))).dump());
  // Too large a source is a successful reply holding null, not an error.
  EXPECT_EQ(harness->call("files_thumbnail", path_args(w / "thumb-over.png")).reply, Reply::value("null"));

  // A real photo-sized picture comes back small.
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 1200, 800);
  gdk_pixbuf_fill(pixbuf, 0x208040ff);
  ASSERT_TRUE(gdk_pixbuf_save(pixbuf, (w / "wide.png").c_str(), "png", nullptr, nullptr));
  g_object_unref(pixbuf);
  const auto wide = harness->call("files_thumbnail", path_args(w / "wide.png"));
  ASSERT_TRUE(wide.reply.ok) << wide.reply.text;
  const std::string url = nlohmann::json::parse(wide.reply.text);
  EXPECT_TRUE(url.starts_with("data:image/png;base64,"));
  // The longer side shrinks to 256 and the other follows: 800 * 256 / 1200 = 170.67, rounded to
  // 171.
  EXPECT_EQ(picture_size(url), std::make_pair(256, 171));
}

TEST(FilePreview, SaveReadsItsArgumentsAndRecordsOnlyWhatLanded) {
  quib::test::SessionRoot session;
  auto harness = quib::test::session_harness(session);
  ASSERT_TRUE(harness);
  quib::test::TempDir dir;
  const fs::path doc = fs::canonical(dir.path()) / "doc.txt";
  write_file(doc, "old");
  set_mtime(doc, 1700000000);
  const std::vector<std::string> before = quib::test::logged_actions(session.root);

  struct Case {
    std::string expected_modified;  // the JSON of the member, or empty to leave it out
    Reply reply;                    // "…" in a value stands for the rest of the preview
  };
  const auto saved = [](const std::string& content) {
    return Reply::value(R"({"kind":"text","mime":"text/plain","size":)" + std::to_string(content.size()) +
                        R"(,"modified":…)");
  };
  // The rows share one file and run in order. The two refused saves must leave its time at
  // 1700000000, or the third row's matching time would fail. That save changes the time, and the
  // last two rows show that null and a missing member both save without a check.
  const Case cases[] = {
      {"1699999999",
       Reply::error("This file changed on disk after you opened it. Reopen it to see the new version "
                    "before saving.")},
      {"\"soon\"",
       Reply::error("invalid args `expectedModified` for command `files_save_text`: invalid type: "
                    "string \"soon\", expected i64")},
      {"1700000000", saved("first")},
      {"null", saved("second!")},
      {"", saved("third one")},
  };
  // Paired with the cases by index. The saved texts have different lengths (5, 7 and 9 bytes), so
  // the size in each reply shows which content was written.
  const std::string contents[] = {"nope", "nope", "first", "second!", "third one"};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.expected_modified);
    std::string args = R"({"path":")" + doc.native() + R"(","content":")" + contents[i] + "\"";
    // Inserted as raw JSON, so the row with "soon" sends a string where a number is expected.
    if (!c.expected_modified.empty()) args += R"(,"expectedModified":)" + c.expected_modified;
    args += "}";
    Reply reply = harness->call("files_save_text", args).reply;
    // The 11 is the length of "modified": with its quotes and colon. Everything after it is cut
    // because the new time differs on every run.
    if (reply.ok) reply.text = reply.text.substr(0, reply.text.find("\"modified\":") + 11) + "…";
    EXPECT_EQ(reply, c.reply);
  }
  EXPECT_EQ(read_file(doc), "third one");

  harness->end_session();
  // The log lists the newest action first, so each insertion at the front is a later event. Three
  // edits for five calls means that refused saves leave no entry.
  std::vector<std::string> after = before;
  for (const char* action : {"file.edit", "file.edit", "file.edit", "session.end"})
    after.insert(after.begin(), action);
  EXPECT_EQ(quib::test::logged_actions(session.root), after);
}

// A save killed at any moment leaves the old file or a new one, whole: the
// new content only ever replaces the old by a rename.
TEST(FilePreview, ASaveKilledMidwayLeavesAWholeFile) {
  quib::test::TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  // Holds nothing but the document, so any other name found here comes from a save; the input list
  // and the session's home stay outside.
  const fs::path folder = base / "docs";
  const fs::path doc = folder / "doc.txt";
  // Each text repeats a single letter at full size, so a short or mixed file matches none of the
  // three.
  const std::string old_text(quib::kEditorSaveLimit, 'o');
  const std::string texts[] = {std::string(quib::kEditorSaveLimit, 'a'),
                               std::string(quib::kEditorSaveLimit, 'b')};
  write_file(doc, old_text);
  // Many saves, read and started one after another without waiting.
  std::string lines;
  for (int i = 0; i < 40; ++i) {
    lines +=
        "files_save_text " + nlohmann::json{{"path", doc.native()}, {"content", texts[i % 2]}}.dump() + "\n";
  }
  write_file(base / "lines", lines);
  const std::string quib_cmd = std::string(QUIB_BUILD_DIR) + "/quib-cmd";
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    // An inherited value is dropped first, as a duplicate name in the environment could win over
    // the one added below.
    if (!std::string_view(*e).starts_with("QUIBOS_HOME=")) env_strings.push_back(*e);
  }
  env_strings.push_back("QUIBOS_HOME=" + (base / "QuibOS").native());
  std::vector<char*> envp;
  // These pointers refer into env_strings, which must not grow or change from here on.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  int killed_midway = 0;
  // A run that finishes before a temporary file is seen doesn't count, hence up to ten tries for
  // three kills.
  for (int attempt = 0; attempt < 10 && killed_midway < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, (base / "lines").c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string program = quib_cmd;
    char* argv[] = {program.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);

    // Kill it the moment a save is seen between its start and its rename.
    bool midway = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    while (!midway && std::chrono::steady_clock::now() < deadline) {
      for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().native().starts_with(".quibos-part-")) midway = true;
      }
      if (midway) {
        ::kill(pid, SIGKILL);
      } else if (::waitpid(pid, &status, WNOHANG) == pid) {
        // Zero marks the process as already reaped, so the code below neither waits for it again
        // nor passes its old number to kill.
        pid = 0;
        break;
      }
    }
    // Waiting until the process is gone keeps it from changing the folder during the checks below.
    // Without a sighting, the deadline has passed and it is still running, so it is killed first.
    if (pid != 0) {
      if (!midway) ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    if (midway) ++killed_midway;

    const std::string now = read_file(doc);
    // The document isn't reset between attempts, so a later one may start from either new text.
    // The kill can also land just after the rename, which is why all three contents are accepted.
    EXPECT_TRUE(now == old_text || now == texts[0] || now == texts[1])
        << now.size() << " bytes beginning " << now.substr(0, 8);
    // What a killed save leaves beside it is its own temporary file only.
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename();
      if (name == "doc.txt") continue;
      EXPECT_TRUE(name.starts_with(".quibos-part-")) << name;
      // A leftover would be taken for a save in progress on the next attempt, which would then
      // kill the process before it had begun one.
      fs::remove(entry.path());
    }
  }
  EXPECT_EQ(killed_midway, 3);
}

}  // namespace
}  // namespace quibos
