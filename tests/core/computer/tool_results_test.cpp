/*
 * Checks three conversions between the model's messages and this program's own data: building a
 * tool result, picking tool calls out of message content, and turning stream events into chat
 * events. The first and last run a table of cases and compare the complete output, so an extra or
 * lost key fails just like a wrong value. The only state carried between calls is the read
 * position that the caller hands to next_tool_use.
 */
#include "computer/tool_results.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quib::test {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

TEST(ToolResults, FailuresCarryTheirTextAndTheToolsetNameIsCopiedOnlyWhenGiven) {
  struct Case {
    const char* name;
    // Absent and JSON null are different inputs: std::nullopt must leave toolset_name out of the
    // result, while json(nullptr) must come back as a toolset_name that is null.
    std::optional<json> toolset;
    json content;
    bool is_error;
    json expected;
  };
  const Case cases[] = {
      {"success",
       std::nullopt,
       json::array({{{"type", "text"}, {"text", "OK"}}}),
       false,
       {{"type", "tool_result"}, {"tool_use_id", "t1"}, {"content", {{{"type", "text"}, {"text", "OK"}}}}}},
      {"failure",
       std::nullopt,
       json("`text` is required"),
       true,
       {{"type", "tool_result"},
        {"tool_use_id", "t1"},
        {"content", "`text` is required"},
        {"is_error", true}}},
      {"null toolset",
       json(nullptr),
       json::array(),
       false,
       {{"type", "tool_result"},
        {"tool_use_id", "t1"},
        {"content", json::array()},
        {"toolset_name", nullptr}}},
      {"named toolset",
       json("computer"),
       json::array(),
       false,
       {{"type", "tool_result"},
        {"tool_use_id", "t1"},
        {"content", json::array()},
        {"toolset_name", "computer"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build_tool_result("t1", c.toolset, c.content, c.is_error), c.expected);
  }
}

TEST(ToolResults, OnlyObjectsOfTypeToolUseAreTaken) {
  // Near misses surround the two real calls: a trailing space, a capital letter, a longer type
  // name and a bare string must be passed over, which leaves "a" and "c".
  const json blocks = json::parse(R"([
    {"type": "text", "text": "hi"}, {"type": "thinking"}, {"type": "server_tool_use", "id": "s"},
    {"type": "tool_use ", "id": "spaced"}, "tool_use", {"type": "tool_use", "id": "a"},
    {"type": "Tool_use", "id": "b"}, {"type": "tool_use", "id": "c"}])");
  std::vector<std::string> ids;
  // The call advances this position, so the same variable has to go into each call; once the
  // blocks are used up, a further call still gives nothing.
  std::size_t position = 0;
  while (auto block = next_tool_use(blocks, position)) ids.push_back((*block)["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(next_tool_use(blocks, position), std::nullopt);
  // An object in place of the array counts as holding no blocks.
  std::size_t none = 0;
  EXPECT_EQ(next_tool_use(json::object(), none), std::nullopt);
}

TEST(ToolResults, StreamEventsBecomeTheTasksChatEvents) {
  using claude::StreamEvent;
  struct Case {
    const char* name;
    StreamEvent event;
    // One JSON text per event sent, in order: a fallback block sends two, the fallback itself and
    // then its blockStart, while a block stop sends none.
    std::vector<std::string> sent;
  };
  const Case cases[] = {
      {"fallback without to",
       {StreamEvent::BlockStart{"fallback", json::parse(R"({"from":{"model":"big"},"to":{}})"), 2}},
       {R"({"type":"chat","event":{"type":"fallback","from":"big","to":null}})",
        R"({"type":"chat","event":{"type":"blockStart","index":2,"kind":"fallback"}})"}},
      {"fallback model not a text",
       {StreamEvent::BlockStart{"fallback", json::parse(R"({"from":{"model":5},"to":{"model":"small"}})"),
                                0}},
       {R"({"type":"chat","event":{"type":"fallback","from":null,"to":"small"}})",
        R"({"type":"chat","event":{"type":"blockStart","index":0,"kind":"fallback"}})"}},
      {"text block",
       {StreamEvent::BlockStart{"text", json::object(), 1}},
       {R"({"type":"chat","event":{"type":"blockStart","index":1,"kind":"text"}})"}},
      {"text",
       {StreamEvent::TextDelta{"Hel", 1}},
       {R"({"type":"chat","event":{"type":"text","index":1,"text":"Hel"}})"}},
      {"thinking",
       {StreamEvent::ThinkingDelta{"hm", 0}},
       {R"({"type":"chat","event":{"type":"thinking","index":0,"text":"hm"}})"}},
      {"started", {StreamEvent::Started{"m"}}, {R"({"type":"chat","event":{"type":"started","model":"m"}})"}},
      {"retrying",
       {StreamEvent::Retrying{"overloaded", 1500, 2}},
       {R"({"type":"chat","event":{"type":"retrying","attempt":2,"delayMs":1500,"reason":"overloaded"}})"}},
      {"block stop", {StreamEvent::BlockStop{1}}, {}},
      {"message delta", {StreamEvent::MessageDelta{"tool_use"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> sent;
    // ordered_json keeps the order of insertion, so comparing the dumped text also pins the order
    // of the keys.
    forward_stream_event([&](ComputerEvent event) { sent.push_back(ordered_json(event).dump()); }, c.event);
    EXPECT_EQ(sent, c.sent);
  }
}

}  // namespace
}  // namespace quib::test
