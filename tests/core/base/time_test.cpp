#include "base/time.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace quib {
namespace {

TEST(UtcTime, FormatsSecondsAsUtcText) {
  struct Case {
    std::int64_t seconds;
    std::string text;
  };
  const Case cases[] = {
      {0, "1970-01-01 00:00:00"},
      {86399, "1970-01-01 23:59:59"},
      {86400, "1970-01-02 00:00:00"},
      {-1, "1969-12-31 23:59:59"},
      {1767277385, "2026-01-01 14:23:05"},
      // Leap rules: 2000 is a leap year (divisible by 400), 2100 is not, 2024 is.
      {951782400, "2000-02-29 00:00:00"},
      {4107542400, "2100-03-01 00:00:00"},
      {1709164800, "2024-02-29 00:00:00"},
      {1740700800, "2025-02-28 00:00:00"},
      // Before the Gregorian reform the calendar is carried backwards unchanged.
      {-12219292800, "1582-10-15 00:00:00"},
      {-62135596800, "0001-01-01 00:00:00"},
      {-62167219200, "0000-01-01 00:00:00"},
      // Negative years keep four characters with the sign.
      {-62167219201, "-001-12-31 23:59:59"},
      {-62198755200, "-001-01-01 00:00:00"},
      {-62198755201, "-002-12-31 23:59:59"},
      // A fifth year digit is written, not cut.
      {253402300800, "10000-01-01 00:00:00"},
      // The whole 64-bit range without overflow.
      {std::numeric_limits<std::int64_t>::max(), "292277026596-12-04 15:30:07"},
      {std::numeric_limits<std::int64_t>::min(), "-292277022657-01-27 08:29:52"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(format_utc_timestamp(c.seconds), c.text);
  }
}

TEST(UtcTime, ReplacesWholeCharactersOnly) {
  struct Case {
    std::string text;
    char32_t a, b, with;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"2026-01-01 14:23:05", U' ', U':', U'-', "2026-01-01-14-23-05"},
      {"config/secrets.vault", U'/', U'\\', U'_', "config_secrets.vault"},
      {"a\\b/c", U'/', U'\\', U'_', "a_b_c"},
      {"nothing here", U'/', U':', U'_', "nothing here"},
      // U+00E9 is C3 A9 and U+00C3 is C3 83: a byte of one never matches the other.
      {"caf\u00e9", U'\u00c3', U'x', U'-', "caf\u00e9"},
      {"caf\u00e9!", U'\u00e9', U'!', U'\u2014', "caf\u2014\u2014"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(replace_chars(c.text, c.a, c.b, c.with), c.expected);
  }
}

}  // namespace
}  // namespace quib
