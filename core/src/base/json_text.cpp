#include "base/json_text.hpp"

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"

namespace quib {
namespace {

template <class Json>
bool all_valid(const Json& value) {
  if (value.is_string()) return is_valid_utf8(value.template get_ref<const std::string&>());
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (!is_valid_utf8(key) || !all_valid(member)) return false;
    }
  } else if (value.is_array()) {
    for (const auto& element : value) {
      if (!all_valid(element)) return false;
    }
  }
  return true;
}

template <class Json>
Json made_valid(const Json& value) {
  if (value.is_string()) return lossy_utf8(value.template get_ref<const std::string&>());
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, member] : value.items()) out[lossy_utf8(key)] = made_valid(member);
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& element : value) out.push_back(made_valid(element));
    return out;
  }
  return value;
}

template <class Json>
std::string dump(const Json& value, int indent) {
  if (all_valid(value)) return value.dump(indent, ' ', false, Json::error_handler_t::strict);
  return made_valid(value).dump(indent, ' ', false, Json::error_handler_t::strict);
}

}  // namespace

std::string dump_json(const nlohmann::json& value, int indent) {
  return dump(value, indent);
}

std::string dump_json(const nlohmann::ordered_json& value, int indent) {
  return dump(value, indent);
}

}  // namespace quib
