/*
 * Runs the text cleaners and the character helpers over fixed inputs and compares whole results.
 * Limits and counts are in Unicode characters, not bytes, and a dropped control takes nothing from
 * the limit.
 */
#include "base/clean_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quib {
namespace {

TEST(CleanText, DropsControlsAndKeepsAtMostTheLimitOfCharacters) {
  const struct {
    // A std::string rather than a char pointer, so that the NUL case can give its length of 12 and
    // keep the bytes after the NUL.
    std::string text;
    std::size_t limit;
    std::string plain;     // clean_text
    std::string newlines;  // clean_text_keeping_newlines
  } cases[] = {
      {"plain text", 100, "plain text", "plain text"},
      {"  spaced\t out  ", 100, "  spaced out  ", "  spaced out  "},
      {"a\r\nb\nc", 100, "abc", "a\nb\nc"},
      {std::string("nul\0and\x7f del", 12), 100, "nuland del", "nuland del"},
      {"c1 \u0085\u009f\u00a0kept", 100, "c1 \u00a0kept", "c1 \u00a0kept"},
      {"\u20ac\u20ac\u20ac\u20ac", 3, "\u20ac\u20ac\u20ac", "\u20ac\u20ac\u20ac"},
      {"\n\n\nabc", 2, "ab", "\n\n"},
      {"anything", 0, "", ""},
      {"bad \xff byte", 100, "bad \uFFFD byte", "bad \uFFFD byte"},
      {"emoji \U0001F600!", 7, "emoji \U0001F600", "emoji \U0001F600"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(clean_text(c.text, c.limit), c.plain);
    EXPECT_EQ(clean_text_keeping_newlines(c.text, c.limit), c.newlines);
  }
}

TEST(CleanText, CountsAndCutsByCharacters) {
  EXPECT_EQ(character_count(""), 0u);
  // The characters take 1, 2, 3 and 4 bytes, so ten bytes count as 4 and keeping three cuts after
  // byte 6.
  EXPECT_EQ(character_count("a\u00e9\u20ac\U0001F600"), 4u);
  EXPECT_EQ(first_characters("a\u00e9\u20ac\U0001F600", 3), "a\u00e9\u20ac");
  EXPECT_EQ(first_characters("ab", 5), "ab");
  EXPECT_EQ(first_characters("ab", 0), "");
}

}  // namespace
}  // namespace quib
