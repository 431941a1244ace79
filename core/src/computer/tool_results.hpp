// What lies between a computer task's Claude call and its actions: the
// tool_result block that answers one tool call, the walk over a reply's
// tool_use blocks, and the sink that turns the call's stream events into
// the task's chat events.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "claude/client.hpp"
#include "computer/events.hpp"

namespace quib {

using ComputerEventSink = std::function<void(ComputerEvent)>;

// {"type": "tool_result", "tool_use_id", "content"}, then "is_error": true
// for a failed call only and "toolset_name" only when the tool_use block
// had one (any value, null included, copied).
nlohmann::json build_tool_result(std::string_view tool_use_id,
                                 const std::optional<nlohmann::json>& toolset_name, nlohmann::json content,
                                 bool is_error);

// The next block from `position` on that is an object whose "type" is
// exactly "tool_use", a copy; `position` moves past it (and past every block
// skipped). None once the blocks are exhausted.
std::optional<nlohmann::json> next_tool_use(const nlohmann::json& blocks, std::size_t& position);

// The text at "/{side}/model" of a fallback block, none when absent or not
// a text.
std::optional<std::string> fallback_model(const nlohmann::json& block, std::string_view side);

// Sends the chat events of one stream event: a fallback block start first
// sends "fallback", every block start "blockStart"; deltas, the start and
// retries one event each; the other kinds nothing.
void forward_stream_event(const ComputerEventSink& sink, const claude::StreamEvent& event);

}  // namespace quib
