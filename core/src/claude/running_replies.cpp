/*
 * Keeps one entry per conversation while a reply runs there, and hands its owner a claim that
 * removes the entry when released or destroyed. Claim and entry share a serial number and the two
 * ends of a cancel signal: cancelling sends through the entry, and the task listens through its
 * claim. Claims point back to the registry, so it must outlive them.
 */
#include "claude/running_replies.hpp"

#include <utility>

namespace quib::claude {

// Nulling the other claim's pointer leaves it nothing to release, so the entry is removed once.
ReplyClaim::ReplyClaim(ReplyClaim&& other) noexcept
    : replies_(std::exchange(other.replies_, nullptr)),
      conversation_id_(std::move(other.conversation_id_)),
      serial_(other.serial_),
      cancel_(std::move(other.cancel_)) {}

ReplyClaim::~ReplyClaim() {
  release();
}

void ReplyClaim::release() {
  if (RunningReplies* replies = std::exchange(replies_, nullptr)) replies->remove(conversation_id_, serial_);
}

Result<ReplyClaim> RunningReplies::claim(std::string_view conversation_id) {
  auto [sender, receiver] = cancel_watch();
  std::string id(conversation_id);
  std::uint64_t serial = 0;
  {
    std::lock_guard lock(mutex_);
    if (entries_.contains(id)) return fail(CoreError::plain(std::string(kAlreadyWorking)));
    // Taken under the lock, so no two claims share a serial.
    serial = ++next_serial_;
    entries_.emplace(id, Entry{serial, std::move(sender)});
  }
  return ReplyClaim(*this, std::move(id), serial, std::move(receiver));
}

bool RunningReplies::is_running(std::string_view conversation_id) const {
  std::lock_guard lock(mutex_);
  return entries_.contains(std::string(conversation_id));
}

bool RunningReplies::cancel(std::string_view conversation_id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(std::string(conversation_id));
  if (it == entries_.end()) return false;
  it->second.sender.send(true);
  // False here means that the entry exists but its task has dropped its receivers.
  return it->second.sender.has_receivers();
}

std::size_t RunningReplies::cancel_all() {
  std::lock_guard lock(mutex_);
  std::size_t listening = 0;
  for (auto& [id, entry] : entries_) {
    entry.sender.send(true);
    if (entry.sender.has_receivers()) ++listening;
  }
  return listening;
}

bool RunningReplies::wait_idle(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mutex_);
  // The predicate covers a registry already empty as well as spurious wake-ups.
  return idle_.wait_until(lock, deadline, [this] { return entries_.empty(); });
}

void RunningReplies::remove(const std::string& conversation_id, std::uint64_t serial) {
  // The sender leaves the map under the lock and is dropped after it, so
  // waking its receivers never happens with the registry locked. An entry of
  // a newer claim of the same conversation stays.
  std::unique_lock lock(mutex_);
  auto it = entries_.find(conversation_id);
  if (it == entries_.end() || it->second.serial != serial) return;
  auto node = entries_.extract(it);
  const bool idle = entries_.empty();
  lock.unlock();
  if (idle) idle_.notify_all();
}

}  // namespace quib::claude
