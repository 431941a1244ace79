/*
 * Exercises the notification store against the fixture's database: adding, listing, marking as
 * read and clearing. Rows go in through notification_add, or through raw SQL where a test needs
 * many rows or values of its own choosing, and are read back through the list() helper. Since the
 * store lists newest first, list(1) is how a test gets at the row it has just added. The last test
 * takes the connection away and expects the same error from the four store functions.
 */
#include "store/notifications.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db_fixture.hpp"

namespace quib::test {
namespace {

class Notifications : public DbFixture {
 protected:
  // A failed query is recorded as a test failure and then answered with an empty vector, so
  // callers that use front() need at least one stored row.
  std::vector<Notification> list(std::uint32_t limit = 500) {
    auto all = notifications_list(*db, limit);
    EXPECT_TRUE(all) << all.error().display();
    return all.value_or(std::vector<Notification>{});
  }
  // One digit per notification in list order, newest first: "010" means that the middle one of
  // three is read.
  std::string read_flags() {
    std::string flags;
    for (const auto& n : list()) flags += n.read ? '1' : '0';
    return flags;
  }
};

// Being two bytes long, it lets a byte limit fall inside a character.
const std::string kE = "\xc3\xa9";  // é, two bytes

TEST_F(Notifications, LevelsAreNormalised) {
  struct Case {
    std::string level;
    std::string stored;
  };
  // Levels match exactly: a capital letter, an abbreviation or a trailing blank is enough to fall
  // back to "info".
  const Case cases[] = {
      {"info", "info"},     {"success", "success"}, {"warning", "warning"},
      {"error", "error"},   {"Warning", "info"},    {"warn", "info"},
      {"critical", "info"}, {"", "info"},           {"error ", "info"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    auto added = notification_add(*db, "t", "b", c.level, "system");
    ASSERT_TRUE(added);
    EXPECT_EQ(added->level, c.stored);
    EXPECT_EQ(list(1).front().level, c.stored);
  }
}

TEST_F(Notifications, TextsAreCutToTheirLimits) {
  struct Case {
    const char* name;
    std::string title, body, source;
    std::string stored_title, stored_body, stored_source;
  };
  // Limits count bytes: 200 for the title, 4096 for the body, 64 for the source. A character that
  // would be split is dropped whole: 199 + 2 bytes is 201, so the title keeps 199. The invalid
  // byte becomes U+FFFD, three bytes in UTF-8.
  const Case cases[] = {
      {"long title", std::string(300, 't'), "", "system", std::string(200, 't'), "", "system"},
      {"title ends inside a character", std::string(199, 't') + kE, "", "s", std::string(199, 't'), "", "s"},
      {"body of exactly 4096 bytes", "t", std::string(4094, 'b') + kE, "s", "t", std::string(4094, 'b') + kE,
       "s"},
      {"long body", "t", std::string(4095, 'b') + kE, "s", "t", std::string(4095, 'b'), "s"},
      {"long source", "t", "", std::string(70, 's'), "t", "", std::string(64, 's')},
      {"source ends inside a character", "t", "", std::string(63, 's') + kE + "xx", "t", "",
       std::string(63, 's')},
      {"empty source stays empty", "t", "", "", "t", "", ""},
      {"bytes that are not UTF-8", "a\xff", "", "s", "a\xef\xbf\xbd", "", "s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto added = notification_add(*db, c.title, c.body, "info", c.source);
    ASSERT_TRUE(added);
    const auto stored = list(1).front();
    // The returned record must show the cut texts too, not the caller's input.
    for (const auto& n : {*added, stored}) {
      EXPECT_EQ(n.title, c.stored_title);
      EXPECT_EQ(n.body, c.stored_body);
      EXPECT_EQ(n.source, c.stored_source);
    }
  }
}

TEST_F(Notifications, AddAnswersTheStoredRecord) {
  const std::int64_t before = unix_now();
  auto first = notification_add(*db, "Backup finished", "3 files", "success", "backup");
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->read);
  EXPECT_GE(first->created_at, before);
  const auto stored = list(1).front();
  // Comparing the dumps covers every serialised field at once, and ordered_json makes the member
  // order count as well.
  EXPECT_EQ(nlohmann::ordered_json(*first).dump(), nlohmann::ordered_json(stored).dump());
  EXPECT_EQ(
      nlohmann::ordered_json(stored).dump(),
      R"({"id":)" + std::to_string(first->id) +
          R"(,"title":"Backup finished","body":"3 files","level":"success","source":"backup","createdAt":)" +
          std::to_string(first->created_at) + R"(,"read":false})");

  // Ids go on after the highest ever given, also after a clear.
  auto second = notification_add(*db, "t", "", "info", "system");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id, first->id + 1);
  auto cleared = notifications_clear(*db);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(*cleared, nullptr);
  EXPECT_TRUE(list().empty());
  auto third = notification_add(*db, "t", "", "info", "system");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->id, second->id + 1);
}

TEST_F(Notifications, ListIsNewestFirstAndCapped) {
  // Row n600 is inserted last but has the smallest created_at, 0, so the checks below tell
  // ordering by id from ordering by time. Even numbers are unread.
  exec_sql(*db,
           "WITH RECURSIVE s(v) AS (SELECT 1 UNION ALL SELECT v + 1 FROM s WHERE v < 600) "
           "INSERT INTO notifications (title, created_at, read) SELECT 'n' || v, 600 - v, v % 2 FROM s");
  auto all = list(1000);
  // A limit above 500 is lowered to 500, which leaves n600 down to n101.
  ASSERT_EQ(all.size(), 500u);
  EXPECT_EQ(all.front().title, "n600");
  EXPECT_EQ(all.back().title, "n101");
  EXPECT_TRUE(all.front().id > all.back().id);
  EXPECT_FALSE(all.front().read);
  EXPECT_TRUE(all[1].read);
  EXPECT_TRUE(list(0).empty());
  EXPECT_EQ(list(3).size(), 3u);

  // A read column of any value but 0 counts as read.
  exec_sql(*db, "UPDATE notifications SET read = 7 WHERE title = 'n600'");
  EXPECT_TRUE(list(1).front().read);
}

TEST_F(Notifications, MarkRead) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(notification_add(*db, "t", "", "info", "system"));
  const auto ids = list();
  auto one = notifications_mark_read(*db, ids[1].id);
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, nullptr);
  EXPECT_EQ(read_flags(), "010");
  // An id that matches no row still succeeds and changes nothing.
  ASSERT_TRUE(notifications_mark_read(*db, ids[0].id + 100));
  EXPECT_EQ(read_flags(), "010");
  // Without an id, all notifications are marked.
  ASSERT_TRUE(notifications_mark_read(*db, std::nullopt));
  EXPECT_EQ(read_flags(), "111");
}

TEST_F(Notifications, WithoutAConnection) {
  for (bool drive_lost : {true, false}) {
    SCOPED_TRACE(drive_lost);
    // The connection is already gone in the second round, so the flag alone decides which message
    // comes back.
    db->set_drive_lost(drive_lost);
    db->take_connection();
    const CoreError expected =
        CoreError::plain(drive_lost ? "Your QuibOS drive is disconnected. Plug it back in to continue."
                                    : "the database is closed for shutdown");
    EXPECT_EQ(notification_add(*db, "t", "b", "info", "s").error(), expected);
    EXPECT_EQ(notifications_list(*db, 100).error(), expected);
    EXPECT_EQ(notifications_mark_read(*db, std::nullopt).error(), expected);
    EXPECT_EQ(notifications_clear(*db).error(), expected);
  }
}

}  // namespace
}  // namespace quib::test
