#include "claude/running_replies.hpp"

#include <utility>

namespace quib::claude {

ReplyClaim::ReplyClaim(ReplyClaim&& other) noexcept
    : replies_(std::exchange(other.replies_, nullptr)),
      conversation_id_(std::move(other.conversation_id_)),
      cancel_(std::move(other.cancel_)) {}

ReplyClaim::~ReplyClaim() {
  if (replies_) replies_->remove(conversation_id_);
}

Result<ReplyClaim> RunningReplies::claim(std::string_view conversation_id) {
  auto [sender, receiver] = cancel_watch();
  std::string id(conversation_id);
  {
    std::lock_guard lock(mutex_);
    if (entries_.contains(id)) return fail(CoreError::plain(std::string(kAlreadyWorking)));
    entries_.emplace(id, std::move(sender));
  }
  return ReplyClaim(*this, std::move(id), std::move(receiver));
}

bool RunningReplies::is_running(std::string_view conversation_id) const {
  std::lock_guard lock(mutex_);
  return entries_.contains(std::string(conversation_id));
}

bool RunningReplies::cancel(std::string_view conversation_id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(std::string(conversation_id));
  if (it == entries_.end()) return false;
  it->second.send(true);
  return it->second.has_receivers();
}

std::size_t RunningReplies::cancel_all() {
  std::lock_guard lock(mutex_);
  std::size_t listening = 0;
  for (auto& [id, sender] : entries_) {
    sender.send(true);
    if (sender.has_receivers()) ++listening;
  }
  return listening;
}

void RunningReplies::remove(const std::string& conversation_id) {
  // The sender leaves the map under the lock and is dropped after it, so
  // waking its receivers never happens with the registry locked.
  std::unique_lock lock(mutex_);
  auto node = entries_.extract(conversation_id);
  lock.unlock();
}

}  // namespace quib::claude
