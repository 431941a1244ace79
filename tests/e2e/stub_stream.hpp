// The pieces of a streamed Claude reply that the window suites script on
// the API stand-in: the start and the end of a message, and a whole reply
// of one text block.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "claude_stub.hpp"

namespace quib::test {

inline std::string message_start() {
  return sse(nlohmann::json{
      {"type", "message_start"},
      {"message", {{"id", "m"}, {"model", "claude-e2e-model"}, {"content", nlohmann::json::array()}}}});
}

inline std::string message_end(const std::string& stop_reason) {
  return sse(nlohmann::json{{"type", "message_delta"},
                            {"delta", {{"stop_reason", stop_reason}}},
                            {"usage", {{"input_tokens", 10}, {"output_tokens", 20}}}}) +
         sse(nlohmann::json{{"type", "message_stop"}});
}

inline StubReply text_reply(const std::string& text) {
  return StubReply::events({message_start() +
                            sse(nlohmann::json{{"type", "content_block_start"},
                                               {"index", 0},
                                               {"content_block", {{"type", "text"}, {"text", ""}}}}) +
                            sse(nlohmann::json{{"type", "content_block_delta"},
                                               {"index", 0},
                                               {"delta", {{"type", "text_delta"}, {"text", text}}}}) +
                            sse(nlohmann::json{{"type", "content_block_stop"}, {"index", 0}}) +
                            message_end("end_turn")});
}

}  // namespace quib::test
