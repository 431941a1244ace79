// The per-turn choices of a chat or computer turn, and their reading from a
// command argument given as an object or as an array of its two fields.
#pragma once

#include <optional>
#include <string>

#include "json/decode.hpp"

namespace quib {

struct TurnOverrides {
  std::optional<std::string> model;
  std::optional<std::string> effort;

  friend bool operator==(const TurnOverrides&, const TurnOverrides&) = default;
};

// {"model": …, "effort": …} or [model, effort]; each a text or null. A field
// given twice, too few or too many array elements, or any other JSON type
// fails with the reason the pages see.
json::Decoded<TurnOverrides> read_turn_overrides(const json::Value& value);

}  // namespace quib
