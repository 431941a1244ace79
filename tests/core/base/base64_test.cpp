/*
 * Checks Base64 encoding against fixed pairs, then checks that text built piece by piece equals
 * the text of one call. The pairs cover both padding lengths and the characters + and /, and also
 * test the predicted length.
 */
#include "base/base64.hpp"

#include <gtest/gtest.h>

#include <random>

#include "key/vault.hpp"

namespace quib::test {
namespace {

TEST(Base64, EncodesAsRfc4648) {
  struct Case {
    const char* bytes;
    const char* text;
  };
  const Case cases[] = {{"", ""},
                        {"f", "Zg=="},
                        {"fo", "Zm8="},
                        {"foo", "Zm9v"},
                        {"foob", "Zm9vYg=="},
                        {"fooba", "Zm9vYmE="},
                        {"foobar", "Zm9vYmFy"},
                        {"\xff\xfe\xfd", "//79"},
                        {"\xfb\xff", "+/8="}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    // Starts non-empty to show that the text is appended and nothing already there is lost.
    std::string out = "x";
    append_base64(out, c.bytes);
    EXPECT_EQ(out, std::string("x") + c.text);
    EXPECT_EQ(base64_length(std::string_view(c.bytes).size()), std::string_view(c.text).size());
  }
}

// Pieces of every size around the group boundary give the text of the whole.
TEST(Base64, PiecesGiveTheSameTextAsTheWhole) {
  std::mt19937 random(7);
  std::string bytes(5000, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  for (std::size_t size : {0u, 1u, 2u, 3u, 4u, 299u, 300u, 4999u, 5000u}) {
    SCOPED_TRACE(size);
    const std::string_view all(bytes.data(), size);
    std::string pieces;
    Base64Appender out(pieces);
    std::size_t at = 0;
    // Pieces of 30 bytes are ten full groups of three, so no padding falls mid-text. For 300
    // bytes, nine go through here and last() gets 30.
    for (; all.size() - at > 30; at += 30) out.whole(all.substr(at, 30));
    out.last(all.substr(at));
    EXPECT_EQ(pieces, base64_encode(all));
  }
}

}  // namespace
}  // namespace quib::test
