/*
 * Makes sure each command call is answered once. A Responder holds the reply callback until an
 * answer goes out, and a non-null callback means the call is still open. Overwriting or destroying
 * an open Responder answers its call with an internal fault.
 */
#include "reply.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "base/logging.hpp"
#include "base/tasks.hpp"

namespace quibos {

namespace {

constexpr std::string_view kTarget = "quibos_lib::dispatcher";

}  // namespace

JsonText json_null() {
  return JsonText{"null"};
}

JsonText json_text(const nlohmann::json& value) {
  return JsonText{quib::dump_json(value)};
}

JsonText json_text(const nlohmann::ordered_json& value) {
  return JsonText{quib::dump_json(value)};
}

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    // Must run before command_ is replaced, so that the fault names the call being dropped.
    if (reply_) error(quib::internal_fault(fmt::format("{} was answered twice", command_)));
    command_ = other.command_;
    reply_ = std::move(other.reply_);
    other.reply_ = nullptr;
  }
  return *this;
}

Responder::~Responder() {
  if (reply_) {
    quib::log::error(kTarget, "command {} ended without a reply", command_);
    error(quib::internal_fault(fmt::format("{} ended without a reply", command_)));
  }
}

void Responder::send(Reply reply) {
  if (!reply_) return;  // answered already: a second answer goes nowhere
  ReplyFn deliver = std::move(reply_);
  // Cleared before the callback runs, so a further answer made from inside it finds nothing to
  // send.
  reply_ = nullptr;
  // Whatever the callback throws ends here as a log line, and the call still counts as answered.
  try {
    deliver(std::move(reply));
  } catch (...) {
    quib::log::error(kTarget, "the reply of {} could not be delivered", command_);
  }
}

void Responder::result(quib::Result<JsonText> result) {
  if (result)
    value(std::move(*result));
  else
    error(result.error().display());
}

}  // namespace quibos
