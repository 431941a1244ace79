/*
 * Delivers events as JSON text to a sink, tagged with the channel's id. Both send overloads
 * serialize first and then go through send_text, which takes the lock and reports failure as
 * false, never as an exception from the sink.
 */
#include "channel.hpp"

#include <mutex>
#include <nlohmann/json.hpp>

namespace quibos {

namespace {

// {expected} of a value that does not name a channel.
constexpr std::string_view kExpectedChannel = "a channel";

}  // namespace

// Shared by the copies of a channel, so they also share the lock and their events cannot overlap.
struct Channel::State {
  std::uint32_t id;
  std::shared_ptr<const ChannelSink> sink;
  std::mutex order;  // one delivery at a time keeps the events in order
};

Channel::Channel(std::uint32_t id, std::shared_ptr<const ChannelSink> sink)
    : state_(std::make_shared<State>(id, std::move(sink))) {}

std::uint32_t Channel::id() const {
  return state_ ? state_->id : 0;
}

bool Channel::send_text(std::string_view event_json) const {
  if (!state_) return false;
  // Held while the sink runs, so a sink must not send on the same channel from inside the call.
  std::lock_guard lock(state_->order);
  if (!state_->sink || !*state_->sink) return false;
  try {
    return (*state_->sink)(state_->id, event_json);
  } catch (...) {
    return false;
  }
}

bool Channel::send(const nlohmann::json& event) const {
  std::string text;
  try {
    text = event.dump();
  } catch (const std::exception&) {
    return false;  // a text that is not UTF-8 cannot be written
  }
  return send_text(text);
}

bool Channel::send(const nlohmann::ordered_json& event) const {
  std::string text;
  try {
    text = event.dump();
  } catch (const std::exception&) {
    return false;
  }
  return send_text(text);
}

quib::json::Decoded<Channel> read_channel(const quib::json::Value& value,
                                          std::shared_ptr<const ChannelSink> sink) {
  namespace w = quib::json::wording;
  const quib::json::Value* id = quib::json::last_member(value, kChannelMember);
  // An object with further members beside the id is refused too. This failure describes the whole
  // value, the one below only the id.
  if (!id || value.size() != 1) return std::unexpected(w::invalid_type(w::found(value), kExpectedChannel));
  auto number = quib::json::read_u32(*id);
  if (!number) return std::unexpected(w::invalid_value(w::found(*id), kExpectedChannel));
  return Channel(*number, std::move(sink));
}

}  // namespace quibos
