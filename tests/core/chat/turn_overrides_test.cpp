#include "chat/turn_overrides.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace quib {
namespace {

TEST(TurnOverrides, ReadInObjectAndArrayForm) {
  struct Case {
    const char* json;
    std::optional<TurnOverrides> expected;
    std::string reason;
  };
  const Case cases[] = {
      {"{}", TurnOverrides{}, ""},
      {R"({"model":null})", TurnOverrides{}, ""},
      {R"({"model":"claude-x","effort":"high"})", TurnOverrides{"claude-x", "high"}, ""},
      {R"({"effort":"low","colour":5})", TurnOverrides{std::nullopt, "low"}, ""},
      {R"({"model":5})", std::nullopt, "invalid type: integer `5`, expected a string"},
      {R"({"model":"a","effort":"b","model":"c"})", std::nullopt, "duplicate field `model`"},
      // Members are read in order: the first bad one decides.
      {R"({"effort":true,"effort":"b"})", std::nullopt, "invalid type: boolean `true`, expected a string"},
      {R"(["claude-x","high"])", TurnOverrides{"claude-x", "high"}, ""},
      {R"([null,"high"])", TurnOverrides{std::nullopt, "high"}, ""},
      {"[]", std::nullopt, "invalid length 0, expected struct TurnOverrides with 2 elements"},
      {R"(["claude-x"])", std::nullopt, "invalid length 1, expected struct TurnOverrides with 2 elements"},
      {R"([1])", std::nullopt, "invalid type: integer `1`, expected a string"},
      {R"(["a","b","c"])", std::nullopt, "invalid length 3, expected fewer elements in array"},
      {"null", std::nullopt, "invalid type: null, expected struct TurnOverrides"},
      {"\"x\"", std::nullopt, "invalid type: string \"x\", expected struct TurnOverrides"},
      {"7", std::nullopt, "invalid type: integer `7`, expected struct TurnOverrides"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto decoded = read_turn_overrides(*json::parse_keeping_duplicates(c.json));
    if (c.expected) {
      ASSERT_TRUE(decoded) << decoded.error();
      EXPECT_EQ(*decoded, *c.expected);
    } else {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error(), c.reason);
    }
  }
}

}  // namespace
}  // namespace quib
