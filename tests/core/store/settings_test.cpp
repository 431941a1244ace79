/*
 * Exercises the settings store, which keeps each value as JSON text in a row under its key. Tests
 * write through settings_set or set_setting and look at the raw column with stored(), or plant raw
 * text with SQL and see what the readers make of it. The readers differ in strictness: get_setting
 * hands back any valid JSON, while the string and bool readers fall back when the value doesn't
 * suit them.
 */
#include "store/settings.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db_fixture.hpp"

namespace quib::test {
namespace {

using nlohmann::json;

class Settings : public DbFixture {
 protected:
  // Reads the column directly, so a check on the stored text doesn't depend on the store's own
  // parsing. The key is pasted into the SQL and must not contain a single quote.
  std::string stored(const std::string& key) {
    return query_text(*db, "SELECT value FROM settings WHERE key = '" + key + "'");
  }
};

TEST_F(Settings, KeyRules) {
  struct Case {
    std::string key;
    bool accepted;
  };
  // Accepted keys have 1 to 128 bytes, made up of ASCII letters, digits, dots, underscores and
  // hyphens.
  const Case cases[] = {
      {"a", true},
      {std::string(128, 'k'), true},
      {"appearance.theme", true},
      {"claude.tools.webSearch", true},
      {"computer.maxSteps", true},
      {"-_.9Zz", true},
      {std::string(129, 'k'), false},
      {"", false},
      {"with blank", false},
      {"a/b", false},
      {"a:b", false},
      {"caf\xc3\xa9", false},
      {"tab\tkey", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto done = set_setting(*db, c.key, true);
    if (c.accepted) {
      EXPECT_TRUE(done) << done.error().display();
      EXPECT_EQ(stored(c.key), "true");
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error(), CoreError::plain("invalid setting key \"" + c.key + "\""));
    }
  }
  // One row for each accepted key; the refused ones left nothing behind.
  EXPECT_EQ(query_int(*db, "SELECT count(*) FROM settings"), 6);
}

TEST_F(Settings, ValueSizeLimitKeepsTheOldValue) {
  ASSERT_TRUE(set_setting(*db, "big", "old"));
  // A JSON string's compact text is its characters and two quotes.
  const json at_limit = std::string(262144 - 2, 'x');
  // 262143 characters and two quotes make 262145 bytes, one more than the limit.
  const json over_limit = std::string(262144 - 1, 'x');
  // The refused write comes first, while "old" is still there to show that it was left alone.
  auto refused = settings_set(*db, "big", over_limit);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), CoreError::plain("setting \"big\" is too large"));
  EXPECT_EQ(stored("big"), "\"old\"");
  auto accepted = settings_set(*db, "big", at_limit);
  ASSERT_TRUE(accepted) << accepted.error().display();
  EXPECT_EQ(*accepted, nullptr);
  EXPECT_EQ(stored("big").size(), 262144u);
}

TEST_F(Settings, ValuesAreStoredCompactWithSortedMembers) {
  struct Case {
    const char* key;
    json value;
    const char* text;
  };
  const Case cases[] = {
      {"backup.auto", "daily", "\"daily\""},
      {"obj", json::parse(R"({"b": 1, "a": [1, 2.5, "caf\u00e9"], "B": {"y": null, "x": false}})"),
       R"({"B":{"x":false,"y":null},"a":[1,2.5,"café"],"b":1})"},
      {"nothing", nullptr, "null"},
      {"count", -3, "-3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    ASSERT_TRUE(set_setting(*db, c.key, c.value));
    EXPECT_EQ(stored(c.key), c.text);
    EXPECT_EQ(get_setting(*db, c.key).value(), c.value);
  }
  auto all = settings_get_all(*db);
  ASSERT_TRUE(all);
  EXPECT_EQ(
      all->dump(),
      R"({"backup.auto":"daily","count":-3,"nothing":null,"obj":{"B":{"x":false,"y":null},"a":[1,2.5,"café"],)"
      R"("b":1}})");
}

TEST_F(Settings, SettingAKeyAgainReplacesItsRow) {
  // The planted time of 5 lets the check below see that updated_at is renewed along with the
  // value.
  exec_sql(*db, "INSERT INTO settings VALUES ('theme', '\"old\"', 5)");
  ASSERT_TRUE(set_setting(*db, "theme", "new"));
  // The clock is read again after the write, so one second of slack covers a tick in between. The
  // expected text is the row count, the value with its JSON quotes, and 1 for a recent time.
  EXPECT_EQ(query_text(*db, "SELECT count(*) || ' ' || value || ' ' || (updated_at >= " +
                                std::to_string(unix_now()) + " - 1) FROM settings WHERE key = 'theme'"),
            "1 \"new\" 1");
}

// What each reader makes of a stored text.
TEST_F(Settings, Readers) {
  struct Case {
    const char* text;
    std::optional<json> value;             // get_setting
    std::optional<std::string> as_string;  // get_string_setting
    int as_bool;                           // get_bool_setting: 0, 1, or -1 for the default
  };
  // A string keeps its padding but counts as unset when it is empty or all white space, Unicode
  // blanks included. Only true and false are bools; 1 is not. A stored null is a value, whereas
  // text that doesn't parse gives nullopt without an error.
  const Case cases[] = {
      {"\"daily\"", json("daily"), "daily", -1},
      {"\" padded \"", json(" padded "), " padded ", -1},
      {"\"   \"", json("   "), std::nullopt, -1},
      {"\"\"", json(""), std::nullopt, -1},
      {"\"\\t\\u00a0\\u0085\\u2003\\u3000\\n\"", json("\t\u00a0\u0085\u2003\u3000\n"), std::nullopt, -1},
      {"\"\\u200b\"", json("\u200b"), "\u200b", -1},  // a zero-width space is not white space
      {"true", json(true), std::nullopt, 1},
      {"false", json(false), std::nullopt, 0},
      {"1", json(1), std::nullopt, -1},
      {"null", json(nullptr), std::nullopt, -1},
      {"[true]", json::array({true}), std::nullopt, -1},
      {"not json", std::nullopt, std::nullopt, -1},
      {"{\"a\":1", std::nullopt, std::nullopt, -1},
      {"\"\xff\"", std::nullopt, std::nullopt, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Raw SQL is needed because some of these texts are not valid JSON. Each round replaces the
    // same row.
    ASSERT_TRUE(
        db->lock()->prepare("INSERT OR REPLACE INTO settings VALUES ('k', ?1, 1)")->bind(1, c.text).run());
    EXPECT_EQ(get_setting(*db, "k").value(), c.value);
    EXPECT_EQ(get_string_setting(*db, "k"), c.as_string);
    // Trying both fallbacks separates a stored bool from a default that happens to be equal.
    for (bool fallback : {false, true}) {
      EXPECT_EQ(get_bool_setting(*db, "k", fallback), c.as_bool == -1 ? fallback : c.as_bool == 1);
    }
    auto all = settings_get_all(*db);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->contains("k"), c.value.has_value());
  }
  // A missing key is a success holding nullopt, not an error.
  EXPECT_EQ(get_setting(*db, "missing").value(), std::nullopt);
  EXPECT_EQ(get_string_setting(*db, "missing"), std::nullopt);
  EXPECT_TRUE(get_bool_setting(*db, "missing", true));
}

TEST_F(Settings, GetAllLeavesOutUnreadableRows) {
  // An empty table gives an empty object rather than null.
  EXPECT_EQ(settings_get_all(*db).value(), json::object());
  // The row 'bad' doesn't parse and is skipped without failing the call or losing its neighbours.
  exec_sql(
      *db,
      "INSERT INTO settings VALUES ('b', '2', 1), ('bad', 'nope', 1), ('a', '\"x\"', 1), ('B', '[]', 1)");
  EXPECT_EQ(settings_get_all(*db).value().dump(), R"({"B":[],"a":"x","b":2})");
}

TEST_F(Settings, WithoutAConnection) {
  ASSERT_TRUE(set_setting(*db, "flag", true));
  close(/*drive_lost=*/true);
  const CoreError expected =
      CoreError::plain("Your QuibOS drive is disconnected. Plug it back in to continue.");
  EXPECT_EQ(settings_get_all(*db).error(), expected);
  EXPECT_EQ(settings_set(*db, "flag", false).error(), expected);
  EXPECT_EQ(get_setting(*db, "flag").error(), expected);
  // The bool and string readers return no error: they answer as if the key were unset, although
  // true was stored before the close.
  EXPECT_FALSE(get_bool_setting(*db, "flag", false));
  EXPECT_EQ(get_string_setting(*db, "flag"), std::nullopt);
  // The key is checked before the database is reached.
  EXPECT_EQ(settings_set(*db, "bad key", 1).error().display(), "invalid setting key \"bad key\"");
}

}  // namespace
}  // namespace quib::test
