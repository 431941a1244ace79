/*
 * Turns a call's arguments into a payload and looks up members in it by key. A payload has a JSON
 * object, a bytes mark or neither; ArgReader checks the mark before the members and words each
 * failure with the key and command.
 */
#include "args.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace quibos {

namespace args_text {

std::string missing_key(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string bytes_payload(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command,
                     key);
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

}  // namespace args_text

ArgPayload ArgPayload::from_json_text(std::string_view text) {
  // Duplicates are kept so that member() can choose the last one: {"a":1,"a":2} gives 2 for a. A
  // failed parse becomes a null root, so a required key is then reported as missing.
  auto root = quib::json::parse_keeping_duplicates(text);
  return from_parsed(root ? std::make_shared<const quib::json::Value>(std::move(*root)) : nullptr);
}

ArgPayload ArgPayload::from_parsed(std::shared_ptr<const quib::json::Value> root) {
  ArgPayload payload;
  if (root && root->is_object()) payload.root_ = std::move(root);
  return payload;
}

ArgPayload ArgPayload::from_bytes() {
  ArgPayload payload;
  payload.bytes_ = true;
  return payload;
}

// The pointer leads into the shared tree, so it is valid only while a payload or another owner
// keeps that tree.
const quib::json::Value* ArgPayload::member(std::string_view key) const {
  return root_ ? quib::json::last_member(*root_, key) : nullptr;
}

std::expected<const quib::json::Value*, std::string> ArgReader::required(std::string_view key) const {
  // A bytes payload has no members either, so without this check first it would be reported as a
  // missing key.
  if (payload_.is_bytes()) return std::unexpected(fail(key, args_text::bytes_payload(command_, key)));
  const quib::json::Value* value = payload_.member(key);
  if (!value) return std::unexpected(fail(key, args_text::missing_key(command_, key)));
  return value;
}

std::expected<const quib::json::Value*, std::string> ArgReader::optional(std::string_view key) const {
  if (payload_.is_bytes()) return std::unexpected(fail(key, args_text::bytes_payload(command_, key)));
  const quib::json::Value* value = payload_.member(key);
  // Null here is a success meaning no value, distinct from the error a bytes payload gives.
  if (!value || value->is_null()) return nullptr;
  return value;
}

std::string ArgReader::fail(std::string_view key, std::string_view reason) const {
  return args_text::invalid_args(key, command_, reason);
}

}  // namespace quibos
