#include "key/secret.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

namespace quib {
namespace {

TEST(Secret, GrowsMovesAndComparesAsItsText) {
  // Growing past the inline buffer and then the first heap block.
  Secret line("x-api-key");
  line.append(": ");
  line.append(std::string(100, 'k'));
  line.append(std::string(1000, 'z'));
  const std::string expected = "x-api-key: " + std::string(100, 'k') + std::string(1000, 'z');
  EXPECT_EQ(line.view(), expected);
  EXPECT_EQ(std::strlen(line.c_str()), expected.size());

  Secret moved = std::move(line);
  EXPECT_EQ(moved.view(), expected);
  EXPECT_TRUE(line.empty());  // a moved-from secret is wiped

  struct Case {
    const char* name;
    std::string a;
    std::string b;
    bool equal;
  };
  const Case cases[] = {
      {"same text", "sk-ant-1", "sk-ant-1", true},
      {"both empty", "", "", true},
      {"last byte differs", "sk-ant-1", "sk-ant-2", false},
      {"one is a prefix", "sk-ant", "sk-ant-1", false},
      {"same length, first byte differs", "ak", "sk", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Secret(c.a) == Secret(c.b), c.equal);
  }
}

}  // namespace
}  // namespace quib
