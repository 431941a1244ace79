#include <gtest/gtest.h>

#include "http/event_stream.hpp"

namespace quib::claude {

void PrintTo(const SseEvent& e, std::ostream* out) {
  *out << "{event=" << e.event.value_or("(none)") << ", data=\"" << e.data << "\"}";
}

namespace {

std::vector<SseEvent> decode(const std::vector<std::string>& chunks, std::size_t* pending = nullptr) {
  SseDecoder decoder;
  std::vector<SseEvent> events;
  for (const auto& chunk : chunks) EXPECT_TRUE(decoder.feed(chunk, events));
  if (pending) *pending = decoder.pending();
  return events;
}

TEST(SseDecoder, DecodesBlocksIntoEvents) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<SseEvent> events;
  };
  const Case cases[] = {
      {"one event", {"event: ping\ndata: {\"type\":\"ping\"}\n\n"}, {{"ping", "{\"type\":\"ping\"}"}}},
      {"split inside a UTF-8 character",
       {"data: {\"t\":\"gr\xC3", "\xBC\xC3\x9F\"}\n\n"},
       {{std::nullopt, "{\"t\":\"gr\xC3\xBC\xC3\x9F\"}"}}},
      {"split between the two line feeds",
       {"data: a\n", "\ndata: b\n\n"},
       {{std::nullopt, "a"}, {std::nullopt, "b"}}},
      {"CR LF line ends", {"event: x\r\ndata: 1\r\n\r\n"}, {{"x", "1"}}},
      {"CR LF split across chunks", {"data: 1\r", "\n\r", "\n"}, {{std::nullopt, "1"}}},
      {"a lone CR ends a line", {"event: x\rdata: 1\r\r"}, {{"x", "1"}}},
      {"a CR inside a line ends it", {"data: a\rb: c\rdata: d\n\n"}, {{std::nullopt, "a\nd"}}},
      {"CR CR LF is two line ends", {"data: 1\r\r\n"}, {{std::nullopt, "1"}}},
      {"LF CR is two line ends", {"data: 1\n\rdata: 2\n\n"}, {{std::nullopt, "1"}, {std::nullopt, "2"}}},
      {"a CR ends its chunk and the next begins with a CR",
       {"data: 1\r", "\rdata: 2\r", "\r"},
       {{std::nullopt, "1"}, {std::nullopt, "2"}}},
      {"an empty chunk between CR and LF", {"data: 1\r", "", "\n", "\n"}, {{std::nullopt, "1"}}},
      {"CR, LF and CR LF in one stream",
       {"data: 1\r\ndata: 2\r\rdata: 3\n\r\n"},
       {{std::nullopt, "1\n2"}, {std::nullopt, "3"}}},
      {"two data lines are joined by a line feed", {"data: a\ndata: b\n\n"}, {{std::nullopt, "a\nb"}}},
      {"a comment changes nothing", {": keep-alive\ndata: a\n: more\n\n"}, {{std::nullopt, "a"}}},
      {"a block of comments only yields nothing", {": hello\n\n"}, {}},
      {"an event line alone yields empty data", {"event: message_stop\n\n"}, {{"message_stop", ""}}},
      {"the last event name wins", {"event: a\nevent: b\ndata: x\n\n"}, {{"b", "x"}}},
      {"only one leading space is removed", {"data:x\ndata:  y\n\n"}, {{std::nullopt, "x\n y"}}},
      {"a line without a colon is a field with no value", {"data\ndata\n\n"}, {{std::nullopt, "\n"}}},
      {"other fields are ignored", {"id: 7\nretry: 10\ndata: a\n\n"}, {{std::nullopt, "a"}}},
      {"several events in one chunk",
       {"data: 1\n\ndata: 2\n\ndata: 3\n\n"},
       {{std::nullopt, "1"}, {std::nullopt, "2"}, {std::nullopt, "3"}}},
      {"invalid UTF-8 becomes U+FFFD",
       {"data: a\xFF"
        "b\n\n"},
       {{std::nullopt,
         "a\xEF\xBF\xBD"
         "b"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode(c.chunks), c.events);
  }
}

TEST(SseDecoder, HoldsBackAnUnfinishedBlock) {
  SseDecoder decoder;
  std::vector<SseEvent> events;
  EXPECT_TRUE(decoder.feed("data: 1\n\ndata: 2\n", events));
  EXPECT_EQ(events, (std::vector<SseEvent>{{std::nullopt, "1"}}));
  EXPECT_EQ(decoder.pending(), 8u);
  // An event that arrives one byte at a time is decoded once, whole.
  events.clear();
  for (char c : std::string("data: {\"a\":\"\xE2\x82\xAC\"}\n\n"))
    EXPECT_TRUE(decoder.feed(std::string_view(&c, 1), events));
  EXPECT_EQ(events, (std::vector<SseEvent>{{std::nullopt, "2\n{\"a\":\"\xE2\x82\xAC\"}"}}));
  EXPECT_EQ(decoder.pending(), 0u);
}

TEST(SseDecoder, RefusesAnEventLargerThanTheLimit) {
  constexpr std::size_t kLimit = SseDecoder::kMaxEventBytes;
  static_assert(kLimit == 16u << 20);
  const std::string at_limit = "data: " + std::string(kLimit - 6, 'x');
  // Half the limit in lines of 8 bytes.
  std::string lines;
  while (lines.size() < kLimit / 2) lines += "data: a\n";
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<SseEvent> events;  // given before the refusal, or in all when it fits
    bool fits;
  };
  const Case cases[] = {
      {"an event of exactly the limit, in pieces",
       {at_limit.substr(0, 1000), at_limit.substr(1000), "\n\n"},
       {{std::nullopt, at_limit.substr(6)}},
       true},
      {"an event of exactly the limit whose blank line comes later",
       {at_limit + "\n", "\n"},
       {{std::nullopt, at_limit.substr(6)}},
       true},
      {"one byte more, still unfinished", {"data: 0\n\n", at_limit + "y"}, {{std::nullopt, "0"}}, false},
      {"one byte more, complete in one chunk",
       {"data: 0\n\n" + at_limit + "y\n\ndata: 2\n\n"},
       {{std::nullopt, "0"}},
       false},
      {"short lines without a blank line", {lines, lines, "data: a\n"}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SseDecoder decoder;
    std::vector<SseEvent> events;
    bool fits = true;
    for (const auto& chunk : c.chunks) fits = fits && decoder.feed(chunk, events);
    EXPECT_EQ(fits, c.fits);
    EXPECT_EQ(events, c.events);
    if (c.fits) continue;
    // Nothing more is taken, and nothing is held.
    events.clear();
    EXPECT_FALSE(decoder.feed("data: 3\n\n", events));
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(decoder.pending(), 0u);
  }
}

}  // namespace
}  // namespace quib::claude
