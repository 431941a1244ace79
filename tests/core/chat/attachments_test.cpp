/*
 * Checks how chat attachments are classified, where their files are put and what stays on disk
 * when storing one is refused. The plain tests work on names, ids and bytes; the fixture adds a
 * database with one conversation, whose id names the folder that receives the files. The last test
 * attaches a path while a second thread keeps changing what that path names.
 */
#include "chat/attachments.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "db_fixture.hpp"
#include "temp_dir.hpp"

namespace quib::test {
namespace {

namespace fs = std::filesystem;

TEST(Attachments, ClassifiesByExactTypeThenTextExtension) {
  struct Case {
    const char* name;
    const char* media_type;
    std::optional<AttachmentKind> kind;
  };
  const AttachmentKind text{"text", "txt"};
  // The media type is compared exactly, so image/PNG is no image and the name decides: a.png gives
  // nothing, a.txt gives text. The extension is taken from the last path part, without regard to
  // case, and a leading dot starts none, which is why .env is refused and x.env is text.
  const Case cases[] = {
      {"a.pdf", "application/pdf", AttachmentKind{"pdf", "pdf"}},
      {"a.jpeg", "image/jpeg", AttachmentKind{"image", "jpg"}},
      {"a.png", "image/png", AttachmentKind{"image", "png"}},
      {"a.gif", "image/gif", AttachmentKind{"image", "gif"}},
      {"a", "image/webp", AttachmentKind{"image", "webp"}},
      {"a.png", "image/PNG", std::nullopt},
      {"a.txt", "image/PNG", text},
      {"a.bin", "text/x-anything", text},
      {"a", "application/json", text},
      {"a", "application/xml", text},
      {"notes.MD", "application/octet-stream", text},
      {"dir/Makefile.Dockerfile", "application/octet-stream", text},
      {"Dockerfile", "application/octet-stream", std::nullopt},
      {".env", "application/octet-stream", std::nullopt},
      {"x.env", "application/octet-stream", text},
      {"a.md/b", "application/octet-stream", std::nullopt},
      {"a.svg", "image/svg+xml", std::nullopt},
      {"a.R", "", text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.media_type);
    EXPECT_EQ(classify_attachment(c.name, c.media_type), c.kind);
  }
}

TEST(Attachments, PathsTakeOnlySafeIds) {
  const fs::path root = "/drive/conversations";
  struct Case {
    const char* id;
    bool safe;
  };
  const Case ids[] = {{"a1B2", true},      {"", false},   {"a/b", false}, {"a.b", false},
                      {"\xc3\xa9", false}, {"..", false}, {"x", true}};
  for (const auto& c : ids) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(is_safe_id(c.id), c.safe);
  }
  // The longest id accepted has 64 characters.
  EXPECT_TRUE(is_safe_id(std::string(64, 'a')));
  EXPECT_FALSE(is_safe_id(std::string(65, 'a')));

  EXPECT_EQ(*conversation_dir(root, "c1"), root / "c1");
  EXPECT_EQ(conversation_dir(root, "c/1").error().display(), "invalid conversation id");
  // The stored extension is not copied from the name: x.weird is kept as a1.txt. With a media type
  // that matches nothing it becomes .bin, though the record still says text.
  Attachment a{"a1", "c1", "text", "text/plain", "x.weird", 1, 0};
  EXPECT_EQ(*attachment_path(root, a), root / "c1" / "a1.txt");
  a.media_type = "application/x-none";
  EXPECT_EQ(*attachment_path(root, a), root / "c1" / "a1.bin");
  // With both ids bad, the attachment id is reported first; the conversation id shows up once that
  // one is mended.
  a.id = "a.1";
  a.conversation_id = "c.1";
  EXPECT_EQ(attachment_path(root, a).error().display(), "invalid attachment id");
  a.id = "a1";
  EXPECT_EQ(attachment_path(root, a).error().display(), "invalid conversation id");
  EXPECT_EQ(*screenshot_path(root, "c1", "s1"), root / "c1" / "shots" / "s1.jpg");
  EXPECT_EQ(screenshot_path(root, "c.1", "s.1").error().display(), "invalid screenshot id");
}

TEST(Attachments, ScreenshotsAreWrittenUnderNewIds) {
  TempDir dir;
  const fs::path root = dir / "conversations";
  auto refused = store_screenshot(root, "a/b", "jpeg");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "invalid conversation id");
  // The id is checked before a folder is made, so a refusal leaves no trace.
  EXPECT_FALSE(fs::exists(root));

  auto id = store_screenshot(root, "c1", "\xff\xd8jpeg");
  ASSERT_TRUE(id) << id.error().display();
  EXPECT_EQ(read_file(root / "c1" / "shots" / (*id + ".jpg")), "\xff\xd8jpeg");
  EXPECT_NE(*store_screenshot(root, "c1", "x"), *id);
}

class AttachmentFiles : public DbFixture {
 protected:
  void SetUp() override {
    DbFixture::SetUp();
    // Attachments need a conversation row to belong to; cid keeps its generated id.
    auto made = create_conversation(*db, "m", "");
    ASSERT_TRUE(made);
    cid = made->id;
  }
  fs::path conversations = dir / "conversations";
  SharedMimeDatabase mime;
  std::string cid;
};

TEST_F(AttachmentFiles, AFailedInsertLeavesNoFileAndADeletedConversationNone) {
  // A record the table refuses: its file goes again.
  exec_sql(*db, "CREATE TRIGGER refuse BEFORE INSERT ON attachments BEGIN SELECT RAISE(ABORT, 'full'); END");
  // The content arrives as Base64; aGk= stands for the two bytes "hi".
  auto refused = add_attachment(conversations, *db, cid, "a.txt", "text/plain", "aGk=");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Database error: full");
  // The conversation's folder may stay, but the file written before the refused insert has to be
  // gone.
  EXPECT_TRUE(fs::is_empty(conversations / cid));
  exec_sql(*db, "DROP TRIGGER refuse");

  ASSERT_TRUE(delete_conversation_row(*db, cid));
  fs::remove_all(conversations / cid);
  auto gone = add_attachment(conversations, *db, cid, "a.txt", "text/plain", "aGk=");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().display(), "Not found: conversation");
  // Attaching to a deleted conversation must not bring its folder back.
  EXPECT_FALSE(fs::exists(conversations / cid));
}

// A thread keeps changing what the path names while files are attached by
// it: every call ends, with a stored file or one of the refusals.
TEST_F(AttachmentFiles, AFileChangedAfterItsCheckNeverHangsOrFloods) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;
    std::string refusal;
  };
  const fs::path racing = dir / "racing.txt";
  const fs::path fifo = dir / "fifo";
  const fs::path small = dir / "small";  // written, then renamed over the path
  const Case cases[] = {
      {"swapped for a FIFO",
       [&](const fs::path& target) {
         // The name always stands for something: a regular file or a FIFO,
         // each put in place by one rename.
         write_file(small, std::string(10, 'a'));
         fs::rename(small, target);
         ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
         fs::rename(fifo, target);
       },
       "Only files can be attached."},
      {"grown past 32 MiB",
       [&](const fs::path& target) {
         // The size swings between 10 bytes and 40 MiB, so a call can find the file small when it
         // checks it and large when it reads it.
         fs::resize_file(target, 10);
         fs::resize_file(target, 40u * 1024 * 1024);
       },
       "That file is too large to send to Claude (32 MB max)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The first case can leave a FIFO at this path, and opening that for writing would block until
    // a reader came.
    fs::remove(racing);
    fs::remove(fifo);
    write_file(racing, std::string(10, 'a'));
    std::atomic<bool> done{false};
    std::thread changer([&] {
      while (!done) c.change(racing);
    });
    int refused = 0;
    for (int i = 0; i < 200; ++i) {
      auto result = add_attachment_path(conversations, *db, mime, cid, racing.native());
      if (!result) {
        const std::string text = result.error().display();
        // A call may meet the path in several states, so other refusals are accepted beside the
        // one the case is after.
        const bool known = text == c.refusal || text == "Only files can be attached." ||
                           text.starts_with("I/O error: ") ||
                           text == "racing.txt is too large (2 MB max for this kind of file).";
        EXPECT_TRUE(known) << text;
        if (text == c.refusal) ++refused;
      }
    }
    // The changer loops until it sees this flag, so it must be set before the join.
    done = true;
    changer.join();
    // At least one call must have met the case's own refusal, or the race was not exercised.
    EXPECT_GT(refused, 0);
  }
}

}  // namespace
}  // namespace quib::test
