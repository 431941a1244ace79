/*
 * Fills a TurnOverrides by giving json::visit_record a callback that is told which field each
 * member belongs to; an error from a member or from the record itself becomes the result.
 */
#include "chat/turn_overrides.hpp"

#include <nlohmann/json.hpp>

namespace quib {

json::Decoded<TurnOverrides> read_turn_overrides(const json::Value& value) {
  static constexpr std::string_view kFields[] = {"model", "effort"};
  TurnOverrides overrides;
  auto visited = json::visit_record(value, "TurnOverrides", kFields,
                                    [&](std::size_t field, const json::Value& member) -> json::Decoded<void> {
                                      auto text = json::read_optional(member, json::read_text);
                                      if (!text) return std::unexpected(std::move(text).error());
                                      (field == 0 ? overrides.model : overrides.effort) = std::move(*text);
                                      return {};
                                    });
  if (!visited) return std::unexpected(std::move(visited).error());
  return overrides;
}

}  // namespace quib
