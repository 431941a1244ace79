/*
 * Exercises the key-value storage that plugins get, on a test database: which keys are accepted,
 * the limits per value and per plugin, round trips, listing order and the error when the database
 * is away. Writes go through plugin_storage_set, but rows that it would refuse to create, such as
 * oversized or damaged ones, are planted with SQL. After a refused write the tests read the table
 * directly to see that the earlier value is still there.
 */
#include "plugins/storage.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "db_fixture.hpp"

namespace quib::test {
namespace {

using nlohmann::json;

class PluginStorage : public DbFixture {};

TEST_F(PluginStorage, KeyRulesCountBytesAndRefuseControlCharacters) {
  std::string three_byte_keys;
  // The euro sign takes 3 bytes in UTF-8, so 67 of them make 201 bytes: over the limit of 200 in
  // bytes, though far below it in characters.
  for (int i = 0; i < 67; ++i) three_byte_keys += "€";
  struct Case {
    std::string name;
    std::string key;
    bool accepted;
  };
  // U+0080 to U+009F are control characters encoded as two bytes, so a check of single bytes below
  // 0x20 would miss them. U+00A0 is the first code point after that range and is accepted.
  const std::vector<Case> cases = {
      {"200 ASCII", std::string(200, 'k'), true},
      {"201 ASCII", std::string(201, 'k'), false},
      {"67 characters of 201 bytes", three_byte_keys, false},
      {"blanks", "my key", true},
      {"line feed", "a\nb", false},
      {"U+0085", "a\xc2\x85", false},
      {"U+009F", "a\xc2\x9f", false},
      {"U+00A0", "a\xc2\xa0", true},
      {"DEL", "a\x7f", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto done = plugin_storage_set(*db, "notes", c.key, 1);
    if (c.accepted) {
      EXPECT_TRUE(done) << done.error().display();
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error(), CoreError::plain("storage keys are 1–200 printable characters"));
    }
  }
  // Reading and deleting don't apply the key rules: a key that could not have been stored is
  // simply absent, and deleting an absent key succeeds.
  auto empty = plugin_storage_get(*db, "notes", "");
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_FALSE(*empty);
  EXPECT_TRUE(plugin_storage_delete(*db, "notes", ""));
  EXPECT_TRUE(plugin_storage_delete(*db, "notes", "never stored"));
}

TEST_F(PluginStorage, OneValueMayTakeOneMebibyteOfJson) {
  // A string of n letters is n + 2 bytes of JSON.
  ASSERT_TRUE(plugin_storage_set(*db, "notes", "big", std::string(1048576 - 2, 'v')));
  EXPECT_EQ(query_int(*db, "SELECT LENGTH(value) FROM plugin_storage WHERE key = 'big'"), 1048576);
  // 1048575 letters plus two quotes are 1048577 bytes, one more than fits. Using "w" instead of
  // "v" lets the last check tell whether the refused value replaced the old one.
  auto refused = plugin_storage_set(*db, "notes", "big", std::string(1048576 - 1, 'w'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), CoreError::plain("that value is too large (1 MB per key)"));
  EXPECT_EQ(query_text(*db, "SELECT substr(value, 1, 3) FROM plugin_storage WHERE key = 'big'"), "\"vv");
}

TEST_F(PluginStorage, TheTotalCountsOtherKeysButNotTheOldValue) {
  // 16,000,000 characters under another key, planted as another program would.
  exec_sql(*db,
           "INSERT INTO plugin_storage VALUES ('notes', 'other', hex(zeroblob(8000000)), 0),"
           " ('notes', 'k', hex(zeroblob(500000)), 0), ('elsewhere', 'x', hex(zeroblob(8000000)), 0)");
  // The limit is 16 × 1048576 = 16777216, which leaves 777216 beside the 16,000,000 of "other";
  // this value with its quotes fills that exactly. Had the old 1,000,000 characters of "k" been
  // counted too, the write would fail. The rows of "elsewhere" don't count either.
  ASSERT_TRUE(plugin_storage_set(*db, "notes", "k", std::string(777216 - 2, 'a')));
  // One byte more than the room that a rewrite of "k" has.
  auto full = plugin_storage_set(*db, "notes", "k", std::string(777217 - 2, 'b'));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), CoreError::plain("plugin storage is full (16 MB)"));
  auto fresh = plugin_storage_set(*db, "notes", "new", 12);  // 2 bytes more than the rewrite's room
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error(), CoreError::plain("plugin storage is full (16 MB)"));
  EXPECT_EQ(query_text(*db, "SELECT substr(value, 1, 2) FROM plugin_storage WHERE key = 'k'"), "\"a");
  const auto usage = plugin_storage_usage(*db, "notes");
  ASSERT_TRUE(usage) << usage.error().display();
  EXPECT_EQ(*usage, 16000000 + 777216);
}

TEST_F(PluginStorage, ValuesComeBackAsTheyWereStored) {
  const std::vector<json> values = {nullptr,
                                    true,
                                    2.5,
                                    -7,
                                    "text “quoted”",
                                    json::array({1, "a"}),
                                    json{{"b", 1}, {"a", {{"c", nullptr}}}}};
  for (const json& value : values) {
    SCOPED_TRACE(value.dump());
    ASSERT_TRUE(plugin_storage_set(*db, "notes", "key", value));
    const auto read = plugin_storage_get(*db, "notes", "key");
    ASSERT_TRUE(read) << read.error().display();
    // Tells a stored JSON null from an absent key: null comes back as a present value that equals
    // null.
    ASSERT_TRUE(*read);
    EXPECT_EQ(**read, value);
  }
  // Text that isn't JSON reads as absent, not as an error, so one damaged row doesn't make the
  // call fail.
  exec_sql(*db, "INSERT INTO plugin_storage VALUES ('notes', 'damaged', '{not json', 0)");
  const auto damaged = plugin_storage_get(*db, "notes", "damaged");
  ASSERT_TRUE(damaged) << damaged.error().display();
  EXPECT_FALSE(*damaged);
  const auto other_plugin = plugin_storage_get(*db, "other", "key");
  ASSERT_TRUE(other_plugin) << other_plugin.error().display();
  EXPECT_FALSE(*other_plugin);
}

TEST_F(PluginStorage, KeysAreListedInByteOrderUpToTenThousand) {
  for (const char* key : {"b", "a", "B", "é", "A"}) ASSERT_TRUE(plugin_storage_set(*db, "notes", key, 1));
  ASSERT_TRUE(plugin_storage_set(*db, "other", "0", 1));
  auto keys = plugin_storage_keys(*db, "notes");
  ASSERT_TRUE(keys) << keys.error().display();
  // By first byte: A is 0x41, B 0x42, a 0x61, b 0x62 and é 0xC3. The key of the other plugin stays
  // out.
  EXPECT_EQ(*keys, (std::vector<std::string>{"A", "B", "a", "b", "é"}));

  // Makes 10001 keys from 00001 to 10001. Padding to five digits makes byte order equal number
  // order, so the one key cut off is 10001 and the last one listed is 10000.
  exec_sql(*db,
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10001) "
           "INSERT INTO plugin_storage SELECT 'many', printf('%05d', i), '1', 0 FROM n");
  keys = plugin_storage_keys(*db, "many");
  ASSERT_TRUE(keys) << keys.error().display();
  ASSERT_EQ(keys->size(), 10000u);
  EXPECT_EQ(keys->back(), "10000");
}

TEST_F(PluginStorage, WithoutTheDatabaseEveryOperationGivesItsText) {
  close(true);
  // Compared as whole errors, so storage has to pass the database's error on without wording of
  // its own around it.
  const CoreError away = CoreError::plain("Your QuibOS drive is disconnected. Plug it back in to continue.");
  EXPECT_EQ(plugin_storage_set(*db, "notes", "k", 1).error(), away);
  EXPECT_EQ(plugin_storage_get(*db, "notes", "k").error(), away);
  EXPECT_EQ(plugin_storage_keys(*db, "notes").error(), away);
  EXPECT_EQ(plugin_storage_delete(*db, "notes", "k").error(), away);
  EXPECT_EQ(plugin_storage_usage(*db, "notes").error(), away);
}

}  // namespace
}  // namespace quib::test
