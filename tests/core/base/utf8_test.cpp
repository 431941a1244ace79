#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "base/json_text.hpp"

namespace quib {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

const std::string r(kReplacementCharacter);

struct Case {
  const char* name;
  std::string in;
  std::string out;
};

// The edge cases of the rule: one U+FFFD per maximal invalid part, NUL and
// every valid sequence kept.
const Case kCases[] = {
    {"empty", "", ""},
    {"plain ascii", "plain ascii", "plain ascii"},
    {"NUL kept", std::string("a\0b", 3), std::string("a\0b", 3)},
    {"valid text of every length", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 ok",
     "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 ok"},
    {"the edges of the ranges",
     "\xC2\x80 \xDF\xBF \xE0\xA0\x80 \xED\x9F\xBF \xEE\x80\x80 \xF0\x90\x80\x80 \xF4\x8F\xBF\xBF",
     "\xC2\x80 \xDF\xBF \xE0\xA0\x80 \xED\x9F\xBF \xEE\x80\x80 \xF0\x90\x80\x80 \xF4\x8F\xBF\xBF"},
    // Truncated sequences: one replacement for what was begun.
    {"a truncated four-byte sequence at the end", "cut \xF0\x9F\x98", "cut " + r},
    {"a truncated three-byte sequence before a character", "\xE2\x82x", r + "x"},
    {"a lone lead byte at the end", "\xC2", r},
    {"a truncated sequence before another lead byte", "\xE2\x82\xE2\x82\xAC", r + "\xE2\x82\xAC"},
    // Overlong forms: each byte is its own part.
    {"overlong two-byte", "\xC0\xAF", r + r},
    {"overlong two-byte with C1", "\xC1\xBF", r + r},
    {"overlong three-byte", "\xE0\x80\xAF", r + r + r},
    {"overlong four-byte", "\xF0\x80\x80\xAF", r + r + r + r},
    // Surrogates, encoded as three bytes.
    {"a leading surrogate", "\xED\xA0\x80", r + r + r},
    {"a trailing surrogate", "\xED\xBF\xBF", r + r + r},
    // Beyond U+10FFFF.
    {"U+110000", "\xF4\x90\x80\x80", r + r + r + r},
    {"a lead byte F5", "\xF5\x80\x80\x80", r + r + r + r},
    {"bytes FE and FF", "\xFF\xFE", r + r},
    // Continuation bytes with no lead.
    {"a stray continuation byte",
     "a\x80"
     "b",
     "a" + r + "b"},
    {"two stray continuation bytes", "\x80\xBF", r + r},
    // The example of the Unicode standard (table 3-8).
    {"the standard's example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
     "a" + r + r + r + "b" + r + "c" + r + r + "d"},
    // What the log reader meets.
    {"a log line", "\xff bad \xc3", r + " bad " + r},
    {"an invalid byte after a long ASCII run", std::string(20, 'a') + "\xFF" + std::string(9, 'b'),
     std::string(20, 'a') + r + std::string(9, 'b')},
};

TEST(Utf8, OneReplacementForEachMaximalInvalidPart) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lossy_utf8(c.in), c.out);
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
    EXPECT_TRUE(is_valid_utf8(c.out));
  }
  EXPECT_EQ(valid_utf8_prefix("ab\xC3\xA9\xE2\x82"), 4u);
  EXPECT_EQ(valid_utf8_prefix(std::string(17, 'a') + "\x80"), 17u);
}

TEST(Utf8, APieceKeepsACharacterCutOffAtItsEndForTheNext) {
  struct Piece {
    std::string in;
    std::string out;
    std::size_t unfinished;
  };
  const Piece pieces[] = {
      {"ab\xF0\x9F", "ab", 2},          // a four-byte character's start
      {"\xE2\x82", "", 2},              // nothing but a start
      {"a\xFF", "a" + r, 0},            // a byte that begins nothing, at the end
      {"a\xE2\x28", "a" + r + "(", 0},  // cut off inside, not at the end
      {"\xC3\xA9\xC3", "\xC3\xA9", 1},
      {"\xED\xA0", "" + r + r, 0},  // a surrogate's start is no start
  };
  for (const Piece& p : pieces) {
    SCOPED_TRACE(p.in);
    std::size_t unfinished = 9;
    EXPECT_EQ(lossy_utf8_piece(p.in, unfinished), p.out);
    EXPECT_EQ(unfinished, p.unfinished);
  }
}

TEST(Utf8, JsonTextFollowsTheSameRule) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dump_json(json(c.in)), json(c.out).dump());
    EXPECT_EQ(dump_json(ordered_json(c.in)), ordered_json(c.out).dump());
  }

  // Keys, nested values and both writers; valid text is written as it is.
  const std::string bad = "b\xC0\xAF";
  json value = {{"z", {bad, 1, nullptr}}, {"a" + bad, {{"in", "\xE2\x82"}}}, {"ok", "\xC3\xA9"}};
  EXPECT_EQ(dump_json(value), "{\"a" + std::string("b") + r + r + "\":{\"in\":\"" + r +
                                  "\"},\"ok\":\"\xC3\xA9\",\"z\":[\"b" + r + r + "\",1,null]}");
  ordered_json record;
  record["z"] = bad;
  record["a"] = ordered_json::array({"x"});
  EXPECT_EQ(dump_json(record, 1), "{\n \"z\": \"b" + r + r + "\",\n \"a\": [\n  \"x\"\n ]\n}");
  EXPECT_EQ(dump_json(json::object()), "{}");
}

}  // namespace
}  // namespace quib
