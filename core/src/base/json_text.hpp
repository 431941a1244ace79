// JSON text of the program's values. nlohmann's writer refuses text that is
// not UTF-8; here every string (object keys too) is first made valid by the
// one lossy UTF-8 rule (base/utf8.hpp), so writing never fails and the
// replacement is the same wherever the text comes from.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace quib {

// Compact (indent -1) or indented JSON text; characters outside ASCII are
// written as they are. Keys that become equal once made valid keep the value
// of the last one.
std::string dump_json(const nlohmann::json& value, int indent = -1);
std::string dump_json(const nlohmann::ordered_json& value, int indent = -1);

}  // namespace quib
