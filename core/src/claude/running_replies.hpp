// The registry of running Claude replies: at most one chat turn or computer
// task runs in a conversation, and a running one is stopped through the
// cancel signal its claim holds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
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
// cancel signal the task observes. The claim is released once, when it is
// destroyed (also when an unfinished turn is dropped), and its release
// removes the conversation's entry only while that entry is this claim's
// own, so a late release never frees a newer claim.
class ReplyClaim {
 public:
  ReplyClaim(ReplyClaim&& other) noexcept;
  ReplyClaim& operator=(ReplyClaim&&) = delete;
  ReplyClaim(const ReplyClaim&) = delete;
  ReplyClaim& operator=(const ReplyClaim&) = delete;
  ~ReplyClaim();

  // Gives the conversation back now; later calls and the destructor do
  // nothing.
  void release();

  const std::string& conversation_id() const { return conversation_id_; }
  // The receiving side of the cancel signal; copies see the same signal.
  CancelReceiver& cancel() { return cancel_; }

 private:
  friend class RunningReplies;
  ReplyClaim(RunningReplies& replies, std::string conversation_id, std::uint64_t serial,
             CancelReceiver cancel)
      : replies_(&replies),
        conversation_id_(std::move(conversation_id)),
        serial_(serial),
        cancel_(std::move(cancel)) {}

  RunningReplies* replies_;  // null once released or moved from
  std::string conversation_id_;
  std::uint64_t serial_;  // which claim of the conversation this is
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
  // Waits until no claim is held or the deadline has passed; true when none
  // is held.
  bool wait_idle(std::chrono::steady_clock::time_point deadline) const;

 private:
  friend class ReplyClaim;
  struct Entry {
    std::uint64_t serial;
    CancelSender sender;
  };
  void remove(const std::string& conversation_id, std::uint64_t serial);

  mutable std::mutex mutex_;
  mutable std::condition_variable idle_;
  std::uint64_t next_serial_ = 0;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace quib::claude
