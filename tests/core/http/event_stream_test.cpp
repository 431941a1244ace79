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
  for (const auto& chunk : chunks) decoder.feed(chunk, events);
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
  decoder.feed("data: 1\n\ndata: 2\n", events);
  EXPECT_EQ(events, (std::vector<SseEvent>{{std::nullopt, "1"}}));
  EXPECT_EQ(decoder.pending(), 8u);
  // An event that arrives one byte at a time is decoded once, whole.
  events.clear();
  for (char c : std::string("data: {\"a\":\"\xE2\x82\xAC\"}\n\n"))
    decoder.feed(std::string_view(&c, 1), events);
  EXPECT_EQ(events, (std::vector<SseEvent>{{std::nullopt, "2\n{\"a\":\"\xE2\x82\xAC\"}"}}));
  EXPECT_EQ(decoder.pending(), 0u);
}

}  // namespace
}  // namespace quib::claude
