/*
 * Tests the text side of computer actions: key combinations typed as words, coordinates read from
 * JSON, and the short strings shown to the user. Most tests are tables that pair an input with the
 * expected value or the exact error sentence. Parsers return a value or a message in one variant,
 * so a case can state either. The last test maps a point from the scaled screenshot back to the
 * real screen, with its limits and its errors.
 */
#include "computer/keys.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "computer/capture.hpp"

namespace quib::test {
namespace {

using nlohmann::json;

TEST(KeyCombination, ParsesNamesLettersAndNumberedKeys) {
  struct Case {
    const char* text;
    // Holds the keysyms in the order typed, or the sentence that explains the failure.
    KeysOrError expected;
  };
  // Names ignore case, but a single letter keeps it: T gives 0x54 and t gives 0x74. Function keys
  // count up from F1 at 0xFFBE, so F24 is 0xFFD5, and F25 is refused. A plus sign at the end is
  // the key itself, as in "ctrl++". Spaces are trimmed, including the wide and the no-break kind.
  // Latin-1 characters are their own keysym; others add 0x1000000, so U+20AC gives 0x10020AC.
  const Case cases[] = {
      {"ctrl+shift+t", std::vector<Keysym>{0xFFE3, 0xFFE1, 0x74}},
      {"Ctrl+Shift+T", std::vector<Keysym>{0xFFE3, 0xFFE1, 0x54}},
      {"alt+f4", std::vector<Keysym>{0xFFE9, 0xFFC1}},
      {"F24", std::vector<Keysym>{0xFFD5}},
      {"F25", std::string("unknown key “F25”")},
      {"f0", std::string("unknown key “f0”")},
      {"kp_7", std::vector<Keysym>{0xFFB7}},
      {"kp_enter", std::vector<Keysym>{0xFF8D}},
      {"kp_10", std::string("unknown key “kp_10”")},
      {"ctrl + c", std::vector<Keysym>{0xFFE3, 0x63}},
      {"ctrl++", std::vector<Keysym>{0xFFE3, 0x2B}},
      {"ctrl+plus", std::vector<Keysym>{0xFFE3, 0x2B}},
      {"+", std::vector<Keysym>{0x2B}},
      {"ctrl+ +c", std::string("couldn't understand the key combination “ctrl+ +c”")},
      {"   ", std::string("no key given")},
      {"\u3000Return\u00A0", std::vector<Keysym>{0xFF0D}},
      {"PageDown", std::vector<Keysym>{0xFF56}},
      {"XF86AudioMute", std::vector<Keysym>{0x1008FF12}},
      {"é", std::vector<Keysym>{0xE9}},
      {"€", std::vector<Keysym>{0x10020AC}},
      {"ctrl+return2", std::string("unknown key “return2”")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_key_combination(c.text), c.expected);
  }
}

TEST(KeyCombination, AcceptsOnlyModifiersInAClicksText) {
  struct Case {
    std::optional<std::string_view> text;
    KeysOrError expected;
  };
  // Missing or blank text means no modifiers and isn't an error. The typed order is kept. A known
  // key that isn't a modifier is reported with the whole text, an unknown one by its own name.
  const Case cases[] = {
      {std::nullopt, std::vector<Keysym>{}},
      {"  ", std::vector<Keysym>{}},
      {"shift+ctrl", std::vector<Keysym>{0xFFE1, 0xFFE3}},
      {"capslock", std::vector<Keysym>{0xFFE5}},
      {" altgr+super_r ", std::vector<Keysym>{0xFE03, 0xFFEC}},
      {"ctrl+a", std::string("“ctrl+a” isn't a modifier (use shift, ctrl, alt or super)")},
      {"ctrl+nope", std::string("unknown key “nope”")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("(absent)"));
    EXPECT_EQ(parse_modifier_keys(c.text), c.expected);
  }
}

// Several names can share a keysym, so the reverse lookup needs a fixed choice. A plain letter has
// no name here and gives nothing.
TEST(KeyCombination, NamesAKeysymByItsFirstRow) {
  EXPECT_EQ(key_name_of(0xFF0D), "return");
  EXPECT_EQ(key_name_of(0xFFEB), "super");
  EXPECT_EQ(key_name_of(0x61), std::nullopt);
}

TEST(ActionInputs, ReadPointsAndFormatSummaries) {
  struct Case {
    const char* input;
    std::optional<Point64> point;
    std::string suffix;
  };
  // Halves round away from zero, so 10.5 becomes 11 and -2.5 becomes -3. Values beyond 64 bits
  // stop at the limits. Extra elements are ignored, while a short array, a string element or input
  // that isn't an object gives no point and an empty suffix.
  const Case cases[] = {
      {R"({"coordinate":[10.5,-3]})", Point64{11, -3}, " at (11, -3)"},
      {R"({"coordinate":[-2.5,7,9]})", Point64{-3, 7}, " at (-3, 7)"},
      {R"({"coordinate":[1e300,-1e300]})",
       Point64{std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()},
       " at (9223372036854775807, -9223372036854775808)"},
      {R"({"coordinate":[1]})", std::nullopt, ""},
      {R"({"coordinate":["1",2]})", std::nullopt, ""},
      {R"("1,2")", std::nullopt, ""},
      {R"({})", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const json input = json::parse(c.input);
    EXPECT_EQ(read_point(input, "coordinate"), c.point);
    EXPECT_EQ(point_suffix(input), c.suffix);
  }
  EXPECT_EQ(format_point(std::nullopt), std::nullopt);
  EXPECT_EQ(or_question_mark(std::nullopt), "?");
  EXPECT_EQ(or_question_mark("x"), "x");
  EXPECT_EQ(reason_or_default(std::nullopt), "Runs with your permissions.");
  EXPECT_EQ(reason_or_default("Lists files."), "Lists files.");
}

TEST(ActionInputs, ShortenForDisplayCountsCharacters) {
  const std::string eighty(80, 'x');
  struct Case {
    std::string text;
    std::size_t max;
    std::string expected;
  };
  // The limit counts characters, not bytes: "ééé" takes six bytes and is cut after two letters.
  // The ellipsis comes on top of the limit, and text of exactly the limit is left alone. A line
  // feed becomes a visible sign, but a carriage return stays.
  const Case cases[] = {
      {"a\nb", 80, "a⏎b"}, {"a\r\nb", 80, "a\r⏎b"}, {eighty, 80, eighty}, {eighty + "y", 80, eighty + "…"},
      {"ééé", 2, "éé…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(shorten_for_display(c.text, c.max), c.expected);
  }
  // The quoted text is cut at 200 characters, with the prefix not counted.
  EXPECT_EQ(claude_says(std::string(201, 'z')), "Claude says: " + std::string(200, 'z') + "…");
  EXPECT_EQ(claude_says(std::nullopt), std::nullopt);
}

TEST(ActionInputs, MarksConsequentialCommands) {
  // Matching ignores case and finds a command after a separator or a tab, not just at the start.
  // The "rm" inside "firm" doesn't count, but "git pushd" does, so the end of that match needn't
  // be the end of a word.
  const std::pair<const char*, bool> cases[] = {
      {"Sudo apt update", true},
      {"ls -la", false},
      {"echo hi; rm x", true},
      {"\trm x", true},
      {"rm x", true},
      {"chmod 755 file", false},
      {"git pushd", true},
      {"sudo\tls", true},
      {"ÉCHO | BASH", true},
      {"echo firm", false},
      {"cat /etc/hosts", false},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(is_consequential_command(text), expected);
  }
}

TEST(ActionInputs, ActionPointMapsScreenshotPixelsToTheScreen) {
  ComputerContext context;
  // Screenshot pixels per screen pixel, so points are divided by it; the sizes below agree with
  // it, 2560 × 0.5 = 1280.
  context.scale = 0.5;
  context.screen_width = 2560;
  context.screen_height = 1600;
  context.shot_width = 1280;
  context.shot_height = 800;
  struct Case {
    const char* input;
    // Three outcomes: a screen point, an error sentence, or an empty state when no coordinate was
    // given.
    PointOrError expected;
  };
  // Bounds are checked in screenshot pixels, with 1280 already outside. 10 / 0.5 gives 20, and
  // 1279.9 gives 2559.8, which must stay at 2559, the last column. Unlike read_point, this wants
  // exactly two elements and names the axis that isn't a number. A null or absent coordinate is no
  // error.
  const Case cases[] = {
      {R"({"coordinate":[10,20]})", Point32{20, 40}},
      {R"({"coordinate":[1279.7,0]})", Point32{2559, 0}},
      {R"({"coordinate":[1279.9,799.9]})", Point32{2559, 1599}},
      {R"({"coordinate":[1280,0]})", std::string("(1280, 0) is outside the 1280×800 screen")},
      {R"({"coordinate":[1280.0,10]})", std::string("(1280, 10) is outside the 1280×800 screen")},
      {R"({"coordinate":[12.5,-0.5]})", std::string("(12.5, -0.5) is outside the 1280×800 screen")},
      {R"({"coordinate":[5]})", std::string("`coordinate` must be [x, y]")},
      {R"({"coordinate":[1,2,3]})", std::string("`coordinate` must be [x, y]")},
      {R"({"coordinate":"5,1"})", std::string("`coordinate` must be [x, y]")},
      {R"({"coordinate":["5",1]})", std::string("x must be a number")},
      {R"({"coordinate":[5,null]})", std::string("y must be a number")},
      {R"({"coordinate":null})", std::monostate{}},
      {R"({})", std::monostate{}},
      {R"([1,2])", std::monostate{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(action_point(context, json::parse(c.input), "coordinate"), c.expected);
  }
}

}  // namespace
}  // namespace quib::test
