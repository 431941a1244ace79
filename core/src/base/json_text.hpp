// JSON text of the program's values. nlohmann's writer refuses text that is
// not UTF-8; here every string (object keys too) is first made valid by the
// one lossy UTF-8 rule (base/utf8.hpp), so writing never fails and the
// replacement is the same wherever the text comes from.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace quib {

// Compact (indent -1) or indented JSON text; characters outside ASCII are
// written as they are. Keys that become equal once made valid keep the value
// of the last one.
std::string dump_json(const nlohmann::json& value, int indent = -1);
std::string dump_json(const nlohmann::ordered_json& value, int indent = -1);

// A record member that may be absent: its value, or null.
template <class T>
nlohmann::ordered_json optional_json(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace quib
