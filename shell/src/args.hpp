// The argument object of one command call and the reading of its members by
// key, with the wording every argument failure is given in.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "json/decode.hpp"

namespace quibos {

namespace args_text {
// "command {name} missing required key {key}"
std::string missing_key(std::string_view command, std::string_view key);
// "command {name} expected a value for key {key} but the IPC call used a bytes payload"
std::string bytes_payload(std::string_view command, std::string_view key);
// "invalid args `{key}` for command `{name}`: {reason}"
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);
}  // namespace args_text

// The argument object of one command call, as it arrived: a JSON text or a
// byte body. Cheap to copy.
class ArgPayload {
 public:
  // Text that is not valid JSON, or a JSON value that is not an object, has
  // no members.
  static ArgPayload from_json_text(std::string_view text);
  // The same from a text already parsed.
  static ArgPayload from_parsed(std::shared_ptr<const quib::json::Value> root);
  static ArgPayload from_bytes();

  bool is_bytes() const { return bytes_; }
  // The member with this exact key (last occurrence), or null.
  const quib::json::Value* member(std::string_view key) const;

 private:
  std::shared_ptr<const quib::json::Value> root_;
  bool bytes_ = false;
};

// Looks up one command's arguments by key. Every failure is the whole reply
// text: "invalid args `{key}` for command `{name}`: {reason}".
class ArgReader {
 public:
  ArgReader(std::string_view command, const ArgPayload& payload) : command_(command), payload_(payload) {}

  // The value of a required key (`null` included), or the missing-key or
  // bytes-payload failure.
  std::expected<const quib::json::Value*, std::string> required(std::string_view key) const;
  // The value of an optional key; null when missing or JSON `null`.
  std::expected<const quib::json::Value*, std::string> optional(std::string_view key) const;
  // A required or optional key read by `read`.
  template <class T>
  std::expected<T, std::string> required(std::string_view key,
                                         quib::json::Decoded<T> (*read)(const quib::json::Value&)) const {
    auto value = required(key);
    if (!value) return std::unexpected(std::move(value).error());
    return wrap(key, read(**value));
  }
  template <class T>
  std::expected<std::optional<T>, std::string> optional(
      std::string_view key, quib::json::Decoded<T> (*read)(const quib::json::Value&)) const {
    auto value = optional(key);
    if (!value) return std::unexpected(std::move(value).error());
    if (*value == nullptr) return std::optional<T>();
    auto decoded = wrap(key, read(**value));
    if (!decoded) return std::unexpected(std::move(decoded).error());
    return std::optional<T>(std::move(*decoded));
  }

  // Wraps a reason of `key` into the whole reply text.
  std::string fail(std::string_view key, std::string_view reason) const;
  template <class T>
  std::expected<T, std::string> wrap(std::string_view key, quib::json::Decoded<T> decoded) const {
    if (!decoded) return std::unexpected(fail(key, decoded.error()));
    return std::move(*decoded);
  }

 private:
  std::string_view command_;
  const ArgPayload& payload_;
};

}  // namespace quibos
