/*
 * Checks the strict reader, which takes exactly one JSON value and refuses a name repeated within
 * an object. parse_strict and parse_strict_ordered are given texts directly; a success is compared
 * with a parsed or dumped value, a failure by its full message. The positions in those messages
 * are part of what is tested, so a change in how the reader advances through the text shows up
 * here even if it still refuses the same input.
 */
#include "json/strict.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace quib::json {
namespace {

TEST(JsonStrict, ReadsOneValueWithWhiteSpaceAround) {
  auto value = parse_strict(" \n{\"b\": [1, -2, 2.5, \"x\", true, null, {}], \"a\": {\"b\": {}}}\r\n\t");
  ASSERT_TRUE(value.has_value()) << value.error().text();
  // The two texts list their members in different orders; nlohmann::json objects are sorted by
  // key, so that has no effect on equality.
  EXPECT_EQ(*value, nlohmann::json::parse(R"({"a":{"b":{}},"b":[1,-2,2.5,"x",true,null,{}]})"));
  // Equality alone would miss this: nlohmann::json compares numbers by value across its signed,
  // unsigned and floating point kinds.
  EXPECT_TRUE((*value)["b"][0].is_number_unsigned());
  EXPECT_TRUE((*value)["b"][1].is_number_integer());

  for (const char* scalar : {"12", " -0 ", "1.5e3", "\"text\"", "true", "null"}) {
    SCOPED_TRACE(scalar);
    auto parsed = parse_strict(scalar);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
    EXPECT_EQ(*parsed, nlohmann::json::parse(scalar));
  }
}

TEST(JsonStrict, OrderedReadingKeepsTheMemberOrder) {
  // "z" comes before "a" and "y" before "b", so sorting at either level would change the dump.
  auto value = parse_strict_ordered(R"({"z": 1, "a": {"y": 2, "b": 3}})");
  ASSERT_TRUE(value.has_value()) << value.error().text();
  EXPECT_EQ(value->dump(), R"({"z":1,"a":{"y":2,"b":3}})");
}

TEST(JsonStrict, TheSameNameInDifferentObjectsIsFine) {
  // "a" occurs three times, once in each of three objects. Names must be tracked per open object:
  // a single set for the whole text would refuse this, as would carrying the outer names into "b".
  auto value = parse_strict_ordered(R"([{"a": 1}, {"a": 2, "b": {"a": 3}}])");
  ASSERT_TRUE(value.has_value()) << value.error().text();
  EXPECT_EQ((*value)[1]["b"]["a"], 3);
}

TEST(JsonStrict, DeepNestingIsReadWithoutRecursion) {
  // Deep enough that one stack frame per level could exhaust the call stack.
  const std::size_t depth = 200000;
  auto deep = parse_strict(std::string(depth, '[') + std::string(depth, ']'));
  ASSERT_TRUE(deep.has_value()) << deep.error().text();
  // This stops at the second brace, where a member name is due, so the error is at column 2
  // whatever the depth.
  auto unclosed = parse_strict(std::string(depth, '{'));
  ASSERT_FALSE(unclosed.has_value());
  EXPECT_EQ(unclosed.error().text(), "key must be a string at line 1 column 2");
  // Lists may nest directly, so here the reader does go through all 200000 brackets before the
  // text ends.
  auto open_lists = parse_strict(std::string(depth, '['));
  ASSERT_FALSE(open_lists.has_value());
  EXPECT_EQ(open_lists.error().text(), "EOF while parsing a list at line 1 column 200000");
}

TEST(JsonStrict, ErrorsNameTheProblemAndWhereReadingStopped) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Columns count from 1 and usually point at the byte that stopped the reader: "[1,]" reports the
  // bracket at 4, not the comma. A repeated name is reported at its closing quote, so
  // {"a":1,"a":2} gives column 10. At the end of the text the column is the number of bytes read
  // on that line, hence 0 for empty input. A line break already belongs to the next line, as
  // column 0. After a comma a value is due, so "[1," ends inside a value but "[1,2" inside a list.
  const std::vector<Case> cases = {
      {R"({"a":1,"a":2})", "duplicate field `a` at line 1 column 10"},
      {"{\"x\": {\"k\": 1,\n\"k\": 2}}", "duplicate field `k` at line 2 column 3"},
      {R"({"a":{},"b":[],"a":null})", "duplicate field `a` at line 1 column 18"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}\n\n  }", "trailing characters at line 3 column 3"},
      {"[1] [2]", "trailing characters at line 1 column 5"},
      {"12x", "trailing characters at line 1 column 3"},
      {"01", "trailing characters at line 1 column 2"},
      {"1.5 2", "trailing characters at line 1 column 5"},
      {"\"a\" \"b\"", "trailing characters at line 1 column 5"},
      {"true false", "trailing characters at line 1 column 6"},
      {"{}\x01", "trailing characters at line 1 column 3"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[ ", "EOF while parsing a list at line 1 column 2"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\"  true}", "expected `:` at line 1 column 7"},
      {"[\"x\" null]", "expected `,` or `]` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[10 20]", "expected `,` or `]` at line 1 column 5"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[,1]", "expected value at line 1 column 2"},
      {"{\"a\":]", "expected value at line 1 column 6"},
      {"x", "expected value at line 1 column 1"},
      {"trux", "expected ident at line 1 column 4"},
      {"{\n  \"a\": nul,\n}", "expected ident at line 2 column 11"},
      {"-", "invalid number at line 1 column 1"},
      {"[1.]", "invalid number at line 1 column 4"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"\"\\u12x4\"", "invalid escape at line 1 column 6"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"\"\\udc00\"", "invalid unicode code point at line 1 column 7"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xc3\"", "invalid unicode code point at line 1 column 3"},
      {"1e999", "number out of range at line 1 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto plain = parse_strict(c.text);
    ASSERT_FALSE(plain.has_value());
    EXPECT_EQ(plain.error().text(), c.error);
    // Both readers must give the same message and position, so keeping the member order can't
    // change what is refused.
    auto ordered = parse_strict_ordered(c.text);
    ASSERT_FALSE(ordered.has_value());
    EXPECT_EQ(ordered.error().text(), c.error);
  }
}

}  // namespace
}  // namespace quib::json
