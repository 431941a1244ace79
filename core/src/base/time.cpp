#include "base/time.hpp"

#include <fmt/format.h>

namespace quib {
namespace {

// Integer division rounded toward minus infinity (b > 0).
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if (a % b != 0 && a < 0) --q;
  return q;
}

}  // namespace

std::string format_utc_timestamp(std::int64_t seconds) {
  // Whole days since 1970-01-01 and the second of that day. No step can
  // overflow: |days| stays below 2^47 and the year below 2^39. The second of
  // the day comes from the remainder, not from days * 86400, which is below
  // the 64-bit range for the earliest day.
  const std::int64_t days = floor_div(seconds, 86400);
  const std::int64_t rest = seconds % 86400;
  const std::int64_t secs = rest < 0 ? rest + 86400 : rest;

  // Civil date from the day count, in 400-year eras that start on 1 March,
  // so the leap day falls at the end of each counted year.
  const std::int64_t z = days + 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

  // fmt counts the sign in the width and pads with zeros after it: -1 gives "-001".
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", year, month, day, secs / 3600, secs % 3600 / 60,
                     secs % 60);
}

}  // namespace quib

namespace quib {
namespace {

std::string utf8_of(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  return out;
}

}  // namespace

std::string replace_chars(std::string_view text, char32_t a, char32_t b, char32_t replacement) {
  // UTF-8 is self-synchronising: the encoding of a whole character only ever
  // matches at a character boundary of valid text.
  const std::string first = utf8_of(a), second = utf8_of(b), with = utf8_of(replacement);
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    if (text.substr(at).starts_with(first)) {
      out += with;
      at += first.size();
    } else if (text.substr(at).starts_with(second)) {
      out += with;
      at += second.size();
    } else {
      out.push_back(text[at++]);
    }
  }
  return out;
}

}  // namespace quib
