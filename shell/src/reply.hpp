// The one answer of a command call: a JSON value or an error text, sent
// exactly once through a Responder.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace quibos {

// A reply value, already written as JSON text.
struct JsonText {
  std::string text;
};
JsonText json_null();
// Writes a value (records in declared order, free values with sorted keys);
// text that is not UTF-8 is written with U+FFFD in its place.
JsonText json_text(const nlohmann::json& value);
JsonText json_text(const nlohmann::ordered_json& value);

struct Reply {
  bool ok = false;
  std::string text;  // the JSON text of the value, or the error text

  static Reply value(std::string json) { return {true, std::move(json)}; }
  static Reply error(std::string text) { return {false, std::move(text)}; }
  friend bool operator==(const Reply&, const Reply&) = default;
};

// Delivers the reply to the calling page; may be called from any thread.
using ReplyFn = std::move_only_function<void(Reply)>;

// Sends a call's reply exactly once. A responder dropped without replying
// (a body that forgot, or one that threw) answers with the internal-fault
// text, so that no call stays unanswered.
class Responder {
 public:
  Responder() = default;
  Responder(std::string_view command, ReplyFn reply) : command_(command), reply_(std::move(reply)) {}
  Responder(Responder&& other) noexcept { *this = std::move(other); }
  Responder& operator=(Responder&& other) noexcept;
  ~Responder();

  void send(Reply reply);
  void value(JsonText value) { send(Reply::value(std::move(value.text))); }
  void error(std::string text) { send(Reply::error(std::move(text))); }
  // A success becomes the value, a CoreError its display text.
  void result(quib::Result<JsonText> result);
  // True while the reply is still owed.
  bool pending() const { return static_cast<bool>(reply_); }

 private:
  std::string_view command_;
  ReplyFn reply_;
};

}  // namespace quibos
