#include "files/text_sample.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quib::test {
namespace {

TEST(TextSample, TextIsValidUtf8WithoutNulOrCutOnlyAtItsEnd) {
  struct Case {
    std::string sample;
    bool text;
  };
  const Case cases[] = {
      {"", true},
      {"plain words\n", true},
      {"caf\xC3\xA9", true},
      {std::string("a\0b", 3), false},
      {"caf\xC3", true},       // é cut after its first byte
      {"\xE2\x82", true},      // € cut after two of three
      {"\xF0\x9F\x98", true},  // an emoji cut after three of four
      {"\xE2\x82x", false},    // a cut character not at the end
      {"\xC3\xC3", false},     // a lead byte where a continuation belongs
      {"\xFF", false},         // a byte that begins nothing
      {"\xC0", false},         // the start of an overlong form
      {"\xE0\x80", false},     // an overlong three-byte form
      {"\xED\xA0", false},     // a surrogate
      {"\xF4\x90", false},     // beyond U+10FFFF
      {"\x80", false},         // a lone continuation
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.sample));
    EXPECT_EQ(looks_like_text(c.sample), c.text);
  }
}

}  // namespace
}  // namespace quib::test
