/*
 * Writes to the activity log through its public functions and reads the rows back, partly through
 * the same interface and partly with plain SQL. The fixture supplies an open database for each
 * test. The early tests check the text helpers and the JSON form by value, without touching rows.
 * The later ones cover storing, cutting, listing, clearing, the errors after the connection is
 * closed, and several threads sharing one connection.
 */
#include "store/activity.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "db_fixture.hpp"

namespace quib::test {
namespace {

class ActionLog : public DbFixture {
 protected:
  // Yields an empty entry when the read fails, because an ASSERT cannot return from a function
  // with a result; the failed EXPECT still marks the test.
  ActionLogEntry newest() {
    auto entries = action_log(*db, 1);
    EXPECT_TRUE(entries && entries->size() == 1);
    return entries && !entries->empty() ? entries->front() : ActionLogEntry{};
  }
};

const std::string kE = "\xc3\xa9";             // é, two bytes
const std::string kEuro = "\xe2\x82\xac";      // €, three bytes
const std::string kFace = "\xf0\x9f\x99\x82";  // four bytes

TEST_F(ActionLog, CutAtACharacterBoundary) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string cut;
  };
  // Limits count bytes, not characters. 4095 letters and a two-byte character make 4097 bytes, so
  // a limit of 4096 falls inside that character and it goes as a whole, leaving 4095. With 4094
  // letters the total is exactly 4096 and the text stays. A replaced bad byte counts as three:
  // "ab" and U+FFFD make 5 bytes, over the limit of 3, so "ab" remains.
  const Case cases[] = {
      {std::string(5000, 'a'), 4096, std::string(4096, 'a')},
      {std::string(4096, 'a'), 4096, std::string(4096, 'a')},
      {std::string(4095, 'a') + kE, 4096, std::string(4095, 'a')},
      {std::string(4094, 'a') + kE, 4096, std::string(4094, 'a') + kE},
      {std::string(62, 'a') + kEuro, 64, std::string(62, 'a')},
      {std::string(61, 'a') + kFace + "b", 64, std::string(61, 'a')},
      {std::string(60, 'a') + kFace + "b", 64, std::string(60, 'a') + kFace},
      {kFace, 3, ""},
      {"", 64, ""},
      // Bytes that are not UTF-8 become U+FFFD before the cut.
      {"a\xff"
       "b",
       64,
       "a\xef\xbf\xbd"
       "b"},
      {"ab\xff", 3, "ab"},
  };
  for (const auto& c : cases) {
    // Shortened so that a failure does not print thousands of letters.
    SCOPED_TRACE(c.text.substr(0, 70));
    EXPECT_EQ(cut_text(c.text, c.limit), c.cut);
  }
}

TEST_F(ActionLog, AndNMore) {
  struct Case {
    std::vector<std::string> items;
    std::string text;
  };
  const Case cases[] = {
      {{}, ""},
      {{"notes.txt"}, "notes.txt"},
      {{"notes.txt", "b.png"}, "notes.txt and 1 more"},
      {{"a", "b", "c"}, "a and 2 more"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(and_n_more(c.items), c.text);
  }
}

TEST_F(ActionLog, EntryJson) {
  const ActionLogEntry claude{7, 1700000000, "claude", "computer.click", "OK button", "ok", "c1", "t9"};
  const ActionLogEntry user{8,       1700000001, "user",       "file.delete",
                            "a.txt", "failed",   std::nullopt, std::nullopt};
  // The ordered JSON type keeps the key order, so the dump can be compared as text. Missing
  // optionals must appear as null, not be left out.
  EXPECT_EQ(nlohmann::ordered_json(std::vector{claude, user}).dump(),
            R"([{"id":7,"ts":1700000000,"actor":"claude","action":"computer.click","detail":"OK button",)"
            R"("outcome":"ok","conversationId":"c1","thumb":"t9"},)"
            R"({"id":8,"ts":1700000001,"actor":"user","action":"file.delete","detail":"a.txt",)"
            R"("outcome":"failed","conversationId":null,"thumb":null}])");
}

TEST_F(ActionLog, LogActionStoresTheEntry) {
  const std::int64_t before = unix_now();
  ASSERT_TRUE(log_action(*db, "system", "session.start", "0.1.0 from /media/stick/QuibOS", "ok"));
  // The detail is 4097 bytes, one over the limit, so storing it must drop the two-byte character
  // at its end.
  ASSERT_TRUE(log_action(*db, "user", "file.delete", std::string(4095, 'a') + kE, "ok"));
  const auto entry = newest();
  EXPECT_EQ(entry.actor, "user");
  EXPECT_EQ(entry.action, "file.delete");
  EXPECT_EQ(entry.detail, std::string(4095, 'a'));
  EXPECT_EQ(entry.outcome, "ok");
  EXPECT_EQ(entry.conversation_id, std::nullopt);
  EXPECT_EQ(entry.thumb, std::nullopt);
  EXPECT_GE(entry.ts, before);
  EXPECT_LE(entry.ts, unix_now());
  EXPECT_EQ(
      query_text(*db, "SELECT count(*) FROM action_log WHERE conversation_id IS NULL AND thumb IS NULL"),
      "2");
}

TEST_F(ActionLog, ClaudeActionCutsEachText) {
  // Each text but the last is plain letters over its own limit: 64 for the conversation, 128 for
  // the action, 4096 for the detail and 64 for the outcome. The thumb is 63 letters and a two-byte
  // character, 65 bytes against 64, so 63 letters remain.
  ASSERT_TRUE(log_claude_action(*db, std::string(70, 'c'), std::string(200, 'a'), std::string(5000, 'd'),
                                std::string(100, 'o'), std::string(63, 't') + kE));
  auto entry = newest();
  EXPECT_EQ(entry.actor, "claude");
  EXPECT_EQ(entry.action, std::string(128, 'a'));
  EXPECT_EQ(entry.detail, std::string(4096, 'd'));
  EXPECT_EQ(entry.outcome, std::string(64, 'o'));
  EXPECT_EQ(entry.conversation_id, std::string(64, 'c'));
  EXPECT_EQ(entry.thumb, std::string(63, 't'));

  ASSERT_TRUE(log_claude_action(*db, "c1", "chat.tool", "read notes.txt", "ok", std::nullopt));
  entry = newest();
  EXPECT_EQ(entry.conversation_id, "c1");
  EXPECT_EQ(entry.thumb, std::nullopt);
  // Tells a stored NULL from an empty string.
  EXPECT_EQ(query_text(*db, "SELECT typeof(thumb) FROM action_log ORDER BY id DESC LIMIT 1"), "null");
}

TEST_F(ActionLog, ListIsNewestFirstAndCapped) {
  for (const char* action : {"one", "two", "three"}) ASSERT_TRUE(log_action(*db, "user", action, "", "ok"));
  auto three = action_log(*db, 5);
  ASSERT_TRUE(three);
  std::string order;
  for (const auto& e : *three) order += e.action + " ";
  EXPECT_EQ(order, "three two one ");
  EXPECT_GT((*three)[0].id, (*three)[1].id);
  EXPECT_EQ(action_log(*db, 0).value().size(), 0u);

  // Adds 2100 rows to the three above, so the request for 100000 meets the cap of 2000. Their ts
  // values run from 1 to 2100, far older than the first three rows, yet the newest id must still
  // come first: the order follows the id, not the time.
  exec_sql(*db,
           "WITH RECURSIVE s(v) AS (SELECT 1 UNION ALL SELECT v + 1 FROM s WHERE v < 2100) "
           "INSERT INTO action_log (ts, actor, action, outcome) SELECT v, 'system', 'x', 'ok' FROM s");
  auto capped = action_log(*db, 100000);
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->size(), 2000u);
  EXPECT_EQ(capped->front().id, query_int(*db, "SELECT max(id) FROM action_log"));
}

TEST_F(ActionLog, ClearLeavesItsOwnEntry) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(log_action(*db, "user", "file.edit", "x", "ok"));
  // Taken before the clear, to show that ids go on rising afterwards and do not start again at 1.
  const std::int64_t highest = newest().id;
  auto cleared = action_log_clear(*db);
  ASSERT_TRUE(cleared) << cleared.error().display();
  EXPECT_EQ(*cleared, nullptr);
  auto entries = action_log(*db, 500);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  const auto& e = entries->front();
  EXPECT_EQ(e.actor, "user");
  EXPECT_EQ(e.action, "log.clear");
  EXPECT_EQ(e.detail, "Activity history cleared");
  EXPECT_EQ(e.outcome, "ok");
  EXPECT_GT(e.id, highest);
}

TEST_F(ActionLog, WithoutAConnection) {
  ASSERT_TRUE(log_action(*db, "user", "file.edit", "x", "ok"));
  // The write above succeeded, so the errors below come from the lost connection. The reason given
  // here selects the message about the drive.
  close(/*drive_lost=*/true);
  const CoreError expected =
      CoreError::plain("Your QuibOS drive is disconnected. Plug it back in to continue.");
  EXPECT_EQ(action_log(*db, 500).error(), expected);
  EXPECT_EQ(log_action(*db, "user", "file.edit", "x", "ok").error(), expected);
  EXPECT_EQ(log_claude_action(*db, "c", "a", "d", "ok", std::nullopt).error(), expected);
  EXPECT_EQ(action_log_clear(*db).error(), expected);
}

TEST_F(ActionLog, WritersOnManyThreadsShareTheConnection) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value, since the loop changes it while threads run.
    // Failures are counted in an atomic and checked after the joins.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        if (!log_action(*db, "system", "thread." + std::to_string(t), std::to_string(i), "ok")) ++failures;
        if (!action_log(*db, 10)) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // Four threads with 25 writes make 100 rows. Thread 2's write 13 gives "thread.213"; as thread
  // numbers have one digit, no two pairs join to the same text, so 100 distinct values mean
  // nothing was lost or doubled.
  EXPECT_EQ(query_text(*db, "SELECT count(*) || ' ' || count(DISTINCT action || detail) FROM action_log"),
            "100 100");
}

}  // namespace
}  // namespace quib::test
