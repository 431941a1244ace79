/*
 * Checks how JSON text becomes typed values and what is said when it can't. The tests parse a text
 * into a Value that keeps repeated keys, then pass it to a typed reader, a key lookup or a
 * conversion to a plain value. parsed() supplies the Value and outcome() flattens a reader's
 * result to one string, so accepted values and refusals can sit side by side in one table.
 */
#include "json/decode.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace quib::json {
namespace {

// A text that can't be parsed fails the test but doesn't stop it: the caller gets a default Value,
// so an empty result is never dereferenced.
Value parsed(std::string_view text) {
  auto value = parse_keeping_duplicates(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : Value();
}

// A reader's outcome as one text: the value written as JSON, or "!" and the
// reason.
template <class T>
std::string outcome(const Decoded<T>& decoded) {
  // No JSON text starts with "!", so a refusal can't be mistaken for a value.
  if (!decoded) return "!" + decoded.error();
  // Dumping also shows the type that was read: 3 taken as f64 comes out as 3.0, and a text keeps
  // its quotes.
  return nlohmann::json(*decoded).dump();
}

TEST(JsonDecode, ScalarReadersAcceptTheirTypeAndNameWhatTheyFound) {
  struct Case {
    const char* json;
    // A plain function pointer is enough because the lambdas below capture nothing; one with a
    // capture would not convert.
    std::string (*read)(const Value&);
    std::string expected;
  };
  const auto u16 = [](const Value& v) { return outcome(read_u16(v)); };
  const auto u32 = [](const Value& v) { return outcome(read_u32(v)); };
  const auto u64 = [](const Value& v) { return outcome(read_u64(v)); };
  const auto i64 = [](const Value& v) { return outcome(read_i64(v)); };
  const auto f64 = [](const Value& v) { return outcome(read_f64(v)); };
  const auto text = [](const Value& v) { return outcome(read_text(v)); };
  const auto flag = [](const Value& v) { return outcome(read_flag(v)); };
  const auto texts = [](const Value& v) { return outcome(read_texts(v)); };
  // An integer outside an integer reader's range is an "invalid value", while another kind of
  // value is an "invalid type": for u32, -5 is the first and 2.5 the second. Whole floating point
  // numbers are not narrowed, so 2.0 fails as u64, yet f64 accepts the integer 3. In a list the
  // message describes the offending element: ["a",1] reports integer `1`, not the sequence.
  const Case cases[] = {
      {"-5", u32, "!invalid value: integer `-5`, expected u32"},
      {"2.5", u32, "!invalid type: floating point `2.5`, expected u32"},
      {"4294967295", u32, "4294967295"},
      {"4294967296", u32, "!invalid value: integer `4294967296`, expected u32"},
      {"65535", u16, "65535"},
      {"65536", u16, "!invalid value: integer `65536`, expected u16"},
      {"18446744073709551615", u64, "18446744073709551615"},
      {"-5", u64, "!invalid value: integer `-5`, expected u64"},
      {"\"x\"", u64, "!invalid type: string \"x\", expected u64"},
      {"true", u64, "!invalid type: boolean `true`, expected u64"},
      {"null", u64, "!invalid type: null, expected u64"},
      {"{}", u64, "!invalid type: map, expected u64"},
      {"[]", u64, "!invalid type: sequence, expected u64"},
      // Larger than every 64-bit integer: read as a floating point number.
      {"100000000000000000000", u64, "!invalid type: floating point `100000000000000000000.0`, expected u64"},
      {"2.0", u64, "!invalid type: floating point `2.0`, expected u64"},
      {"1e-7", u64, "!invalid type: floating point `0.0000001`, expected u64"},
      {"-9223372036854775808", i64, "-9223372036854775808"},
      {"9223372036854775807", i64, "9223372036854775807"},
      {"9223372036854775808", i64, "!invalid value: integer `9223372036854775808`, expected i64"},
      {"-0.5", i64, "!invalid type: floating point `-0.5`, expected i64"},
      {"3", f64, "3.0"},
      {"-2.5e3", f64, "-2500.0"},
      {"\"1\"", f64, "!invalid type: string \"1\", expected f64"},
      {"\"x\"", text, "\"x\""},
      {"5", text, "!invalid type: integer `5`, expected a string"},
      {R"("a\"b\\c\nd\u0001")", u32, R"(!invalid type: string "a\"b\\c\nd\u{1}", expected u32)"},
      {"false", flag, "false"},
      {"0", flag, "!invalid type: integer `0`, expected a boolean"},
      {"[\"a\",\"b\"]", texts, "[\"a\",\"b\"]"},
      {"\"a\"", texts, "!invalid type: string \"a\", expected a sequence"},
      {"[\"a\",1]", texts, "!invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(c.read(parsed(c.json)), c.expected);
  }
}

TEST(JsonDecode, ChoiceNamesTheTextFoundAndTheAcceptedOnes) {
  // The wording depends on how many texts are accepted: one stands alone, two are joined by "or",
  // and four are listed after "one of", in array order.
  constexpr std::string_view four[] = {"allow", "allowTask", "deny", "stop"};
  constexpr std::string_view two[] = {"copy", "move"};
  constexpr std::string_view one[] = {"only"};
  EXPECT_EQ(outcome(read_choice(parsed("\"deny\""), four)), "\"deny\"");
  // Matching is case-sensitive, so "Deny" is unknown although "deny" is accepted.
  EXPECT_EQ(outcome(read_choice(parsed("\"Deny\""), four)),
            "!unknown variant `Deny`, expected one of `allow`, `allowTask`, `deny`, `stop`");
  EXPECT_EQ(outcome(read_choice(parsed("\"link\""), two)),
            "!unknown variant `link`, expected `copy` or `move`");
  EXPECT_EQ(outcome(read_choice(parsed("\"x\""), one)), "!unknown variant `x`, expected `only`");
  EXPECT_EQ(outcome(read_choice(parsed("1"), two)), "!invalid type: integer `1`, expected a string");
}

TEST(JsonDecode, ParsingKeepsRepeatedKeysAndRefusesWhatCannotBeRead) {
  const Value object = parsed(R"({"a":1,"b":2,"a":3})");
  // Both "a" members count, so the size is 3 for two distinct keys.
  ASSERT_EQ(object.size(), 3u);
  EXPECT_EQ(last_member(object, "a")->get<int>(), 3);
  EXPECT_EQ(last_member(object, "c"), nullptr);
  // Here the repeats collapse: the last "a" wins, giving two members.
  EXPECT_EQ(to_free_value(object).dump(), R"({"a":3,"b":2})");
  // The conversion reaches objects nested in lists too: y and x come out in sorted order inside
  // "z".
  EXPECT_EQ(to_free_value(parsed(R"({"z":[{"y":1,"x":null}],"k":true})")).dump(),
            R"({"k":true,"z":[{"x":null,"y":1}]})");

  // The check that builds nothing agrees with the parse on every case.
  const std::string deepest(kMaxDepth, '[');
  // Exactly kMaxDepth open lists are still accepted, which fixes the limit as inclusive.
  for (const std::string& good :
       {deepest + std::string(kMaxDepth, ']'), std::string(R"({"a":1,"a":[1.5]})")}) {
    EXPECT_TRUE(parse_keeping_duplicates(good));
    EXPECT_TRUE(is_one_json_text(good));
  }
  // The first text is balanced, so its one extra level is the only reason to refuse it. 1e400 is
  // valid grammar but too large for a double, and the byte 0xff can't occur in UTF-8.
  for (const std::string& bad :
       {deepest + "[" + std::string(kMaxDepth + 1, ']'), std::string(), std::string("{"), std::string("{} x"),
        std::string("1e400"), std::string("\"\xff\""), std::string("{\"a\":}"), std::string("[1,]"),
        std::string("nul")}) {
    // The nested text is longer than twice kMaxDepth, so the trace shows just its start.
    SCOPED_TRACE(bad.substr(0, 20));
    EXPECT_FALSE(parse_keeping_duplicates(bad));
    EXPECT_FALSE(is_one_json_text(bad));
  }
}

}  // namespace
}  // namespace quib::json
