// A page channel: the one-way road from a running command to the handler the
// calling page attached to it, for the events the command streams while it
// works (chat turns, computer tasks, terminal output, transfers, backups).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "json/decode.hpp"

namespace quibos {

// Carries one event (its JSON text) of channel `id` to the calling page;
// false when it cannot (the page is gone). Called by one thread at a time
// per channel.
using ChannelSink = std::function<bool(std::uint32_t id, std::string_view event_json)>;

// A page names a channel in its arguments as {"__channel__": <id>}, the id an
// unsigned 32-bit integer the page chose for this call.
inline constexpr std::string_view kChannelMember = "__channel__";

class Channel {
 public:
  // A channel that reaches no page: every send fails.
  Channel() = default;
  Channel(std::uint32_t id, std::shared_ptr<const ChannelSink> sink);

  std::uint32_t id() const;

  // Writes the event as one JSON text and delivers it. Events of one channel
  // reach the page in the order they were sent, from any thread. False when
  // the event cannot be written or the page is gone; the work ignores that
  // and goes on.
  bool send(const nlohmann::json& event) const;
  bool send(const nlohmann::ordered_json& event) const;
  bool send_text(std::string_view event_json) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Reads a channel reference from a call's argument value.
quib::json::Decoded<Channel> read_channel(const quib::json::Value& value,
                                          std::shared_ptr<const ChannelSink> sink);

}  // namespace quibos
