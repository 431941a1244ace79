/*
 * Builds the tool_result blocks sent back to Claude, picks tool_use blocks out of a reply and
 * translates stream events into chat events. The functions keep no state of their own; the walk's
 * progress lives in the caller's `position`.
 */
#include "computer/tool_results.hpp"

#include <type_traits>

namespace quib {

using nlohmann::json;

json build_tool_result(std::string_view tool_use_id, const std::optional<json>& toolset_name, json content,
                       bool is_error) {
  json out{{"type", "tool_result"}, {"tool_use_id", tool_use_id}, {"content", std::move(content)}};
  if (is_error) out["is_error"] = true;
  if (toolset_name) out["toolset_name"] = *toolset_name;
  return out;
}

// Call it repeatedly with the same `position`, starting at 0. For text, tool_use, tool_use, the
// first call returns the block at index 1 and leaves `position` at 2.
std::optional<json> next_tool_use(const json& blocks, std::size_t& position) {
  if (!blocks.is_array()) return std::nullopt;
  while (position < blocks.size()) {
    const json& block = blocks[position++];
    if (!block.is_object()) continue;
    const auto type = block.find("type");
    if (type != block.end() && type->is_string() && type->get_ref<const std::string&>() == "tool_use")
      return block;
  }
  return std::nullopt;
}

std::optional<std::string> fallback_model(const json& block, std::string_view side) {
  // For "from" the pointer is "/from/model". The contains check comes first because at() throws on
  // a missing path.
  const json::json_pointer pointer("/" + std::string(side) + "/model");
  if (!block.contains(pointer)) return std::nullopt;
  const json& model = block.at(pointer);
  if (!model.is_string()) return std::nullopt;
  return model.get<std::string>();
}

void forward_stream_event(const ComputerEventSink& sink, const claude::StreamEvent& event) {
  const auto send = [&](ChatEvent::Value value) {
    sink(ComputerEvent{ComputerEvent::Chat{ChatEvent{std::move(value)}}});
  };
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        // Types without a branch here compile to nothing, so a new kind of stream event is dropped
        // silently until one is added.
        if constexpr (std::is_same_v<E, claude::StreamEvent::BlockStart>) {
          if (e.kind == "fallback")
            send(ChatEvent::Fallback{fallback_model(e.block, "from"), fallback_model(e.block, "to")});
          send(ChatEvent::BlockStart{e.index, e.kind});
        } else if constexpr (std::is_same_v<E, claude::StreamEvent::TextDelta>) {
          send(ChatEvent::Text{e.index, e.text});
        } else if constexpr (std::is_same_v<E, claude::StreamEvent::ThinkingDelta>) {
          send(ChatEvent::Thinking{e.index, e.text});
        } else if constexpr (std::is_same_v<E, claude::StreamEvent::Started>) {
          send(ChatEvent::Started{e.model});
        } else if constexpr (std::is_same_v<E, claude::StreamEvent::Retrying>) {
          send(ChatEvent::Retrying{e.attempt, e.delay_ms, e.reason});
        }
      },
      event.value);
}

}  // namespace quib
