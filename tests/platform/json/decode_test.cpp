#include "json/decode.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace quib::json {
namespace {

Value parsed(std::string_view text) {
  auto value = parse_keeping_duplicates(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : Value();
}

// A reader's outcome as one text: the value written as JSON, or "!" and the
// reason.
template <class T>
std::string outcome(const Decoded<T>& decoded) {
  if (!decoded) return "!" + decoded.error();
  return nlohmann::json(*decoded).dump();
}

TEST(JsonDecode, ScalarReadersAcceptTheirTypeAndNameWhatTheyFound) {
  struct Case {
    const char* json;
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
  constexpr std::string_view four[] = {"allow", "allowTask", "deny", "stop"};
  constexpr std::string_view two[] = {"copy", "move"};
  constexpr std::string_view one[] = {"only"};
  EXPECT_EQ(outcome(read_choice(parsed("\"deny\""), four)), "\"deny\"");
  EXPECT_EQ(outcome(read_choice(parsed("\"Deny\""), four)),
            "!unknown variant `Deny`, expected one of `allow`, `allowTask`, `deny`, `stop`");
  EXPECT_EQ(outcome(read_choice(parsed("\"link\""), two)),
            "!unknown variant `link`, expected `copy` or `move`");
  EXPECT_EQ(outcome(read_choice(parsed("\"x\""), one)), "!unknown variant `x`, expected `only`");
  EXPECT_EQ(outcome(read_choice(parsed("1"), two)), "!invalid type: integer `1`, expected a string");
}

TEST(JsonDecode, TurnOverridesInObjectAndArrayForm) {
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
    const auto decoded = read_turn_overrides(parsed(c.json));
    if (c.expected) {
      ASSERT_TRUE(decoded) << decoded.error();
      EXPECT_EQ(*decoded, *c.expected);
    } else {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error(), c.reason);
    }
  }
}

TEST(JsonDecode, ParsingKeepsRepeatedKeysAndRefusesWhatCannotBeRead) {
  const Value object = parsed(R"({"a":1,"b":2,"a":3})");
  ASSERT_EQ(object.size(), 3u);
  EXPECT_EQ(last_member(object, "a")->get<int>(), 3);
  EXPECT_EQ(last_member(object, "c"), nullptr);
  EXPECT_EQ(to_free_value(object).dump(), R"({"a":3,"b":2})");
  EXPECT_EQ(to_free_value(parsed(R"({"z":[{"y":1,"x":null}],"k":true})")).dump(),
            R"({"k":true,"z":[{"x":null,"y":1}]})");

  const std::string deepest(kMaxDepth, '[');
  EXPECT_TRUE(parse_keeping_duplicates(deepest + std::string(kMaxDepth, ']')));
  EXPECT_FALSE(parse_keeping_duplicates(deepest + "[" + std::string(kMaxDepth + 1, ']')));

  for (const char* bad : {"", "{", "{} x", "1e400", "\"\xff\"", "{\"a\":}", "[1,]", "nul"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_keeping_duplicates(bad));
  }
}

TEST(JsonDecode, ArgumentsAreReadByExactKey) {
  const ArgPayload payload = ArgPayload::from_json_text(R"({"lines":5,"Path":"x","v":null,"extra":[1]})");
  const ArgReader reader("logs_tail", payload);
  EXPECT_EQ(reader.required("lines", read_u64).value(), 5u);
  EXPECT_EQ(reader.required("path", read_text).error(),
            "invalid args `path` for command `logs_tail`: command logs_tail missing required key path");
  EXPECT_EQ(reader.optional("path", read_text).value(), std::nullopt);
  EXPECT_EQ(reader.optional("v", read_text).value(), std::nullopt);
  EXPECT_EQ(reader.optional("Path", read_u32).error(),
            "invalid args `Path` for command `logs_tail`: invalid type: string \"x\", expected u32");
  // A required key whose value is null is present.
  ASSERT_TRUE(reader.required("v"));
  EXPECT_TRUE((*reader.required("v"))->is_null());

  const ArgPayload bytes = ArgPayload::from_bytes();
  EXPECT_EQ(ArgReader("attachment_add", bytes).optional("name").error(),
            "invalid args `name` for command `attachment_add`: command attachment_add expected a value for "
            "key name but the IPC call used a bytes payload");

  // Text that is not an object, or not JSON at all, has no members.
  for (const char* text : {"[1,2]", "null", "\"lines\"", "{\"lines\":", "garbage"}) {
    SCOPED_TRACE(text);
    const ArgPayload other = ArgPayload::from_json_text(text);
    EXPECT_EQ(ArgReader("logs_tail", other).required("lines").error(),
              "invalid args `lines` for command `logs_tail`: command logs_tail missing required key lines");
  }
}

}  // namespace
}  // namespace quib::json
