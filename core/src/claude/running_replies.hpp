// The registry of running Claude replies: at most one chat turn or computer
// task runs in a conversation, and a running one is stopped through the
// cancel signal its claim holds.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.hpp"
#include "base/waiting.hpp"

namespace quib::claude {

inline constexpr std::string_view kAlreadyWorking = "Claude is already working in this conversation.";

class RunningReplies;

// A conversation claimed by a running chat turn or computer task, with the
// cancel signal the task observes. Releasing the claim, or dropping it
// unreleased, removes the conversation's entry.
class ReplyClaim {
 public:
  ReplyClaim(ReplyClaim&& other) noexcept;
  ReplyClaim& operator=(ReplyClaim&&) = delete;
  ReplyClaim(const ReplyClaim&) = delete;
  ReplyClaim& operator=(const ReplyClaim&) = delete;
  ~ReplyClaim();

  const std::string& conversation_id() const { return conversation_id_; }
  // The receiving side of the cancel signal; copies see the same signal.
  CancelReceiver& cancel() { return cancel_; }

 private:
  friend class RunningReplies;
  ReplyClaim(RunningReplies& replies, std::string conversation_id, CancelReceiver cancel)
      : replies_(&replies), conversation_id_(std::move(conversation_id)), cancel_(std::move(cancel)) {}

  RunningReplies* replies_;  // null once released or moved from
  std::string conversation_id_;
  CancelReceiver cancel_;
};

// Conversation id to the sending side of its running task's cancel signal,
// under a mutex held for one lookup, insertion or removal at a time.
class RunningReplies {
 public:
  RunningReplies() = default;
  RunningReplies(const RunningReplies&) = delete;
  RunningReplies& operator=(const RunningReplies&) = delete;

  // A fresh claim, or "Claude is already working in this conversation." with
  // the entry there left as it is.
  Result<ReplyClaim> claim(std::string_view conversation_id);
  bool is_running(std::string_view conversation_id) const;
  // Sends true to the conversation's task; true when there was an entry and
  // its task still listens. The entry stays until its claim is released.
  bool cancel(std::string_view conversation_id);
  // Sends true to every running task; the number that still listened.
  std::size_t cancel_all();

 private:
  friend class ReplyClaim;
  void remove(const std::string& conversation_id);

  mutable std::mutex mutex_;
  std::unordered_map<std::string, CancelSender> entries_;
};

}  // namespace quib::claude
