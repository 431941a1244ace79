#include "terminal/registry.hpp"

namespace quib {

std::uint32_t TerminalRegistry::next_id() {
  std::lock_guard guard(mutex_);
  return next_id_++;
}

void TerminalRegistry::insert(std::shared_ptr<TerminalSession> session) {
  std::lock_guard guard(mutex_);
  sessions_[session->id] = std::move(session);
}

std::shared_ptr<TerminalSession> TerminalRegistry::find(std::uint32_t id) const {
  std::lock_guard guard(mutex_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

bool TerminalRegistry::close(std::uint32_t id) {
  std::shared_ptr<TerminalSession> session;
  {
    std::lock_guard guard(mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return false;
    session = std::move(it->second);
    sessions_.erase(it);
  }
  if (session->close) session->close();
  return true;
}

std::vector<std::uint32_t> TerminalRegistry::ids() const {
  std::lock_guard guard(mutex_);
  std::vector<std::uint32_t> out;
  for (const auto& [id, session] : sessions_) out.push_back(id);
  return out;
}

std::size_t TerminalRegistry::size() const {
  std::lock_guard guard(mutex_);
  return sessions_.size();
}

void acknowledge_terminal_output(TerminalRegistry& terminals, std::uint32_t id, std::uint64_t bytes) {
  auto session = terminals.find(id);
  if (!session) return;
  std::lock_guard guard(session->flow_mutex);
  session->unacked_bytes = bytes > session->unacked_bytes ? 0 : session->unacked_bytes - bytes;
  if (session->unacked_bytes <= kTerminalUnackedLimit) session->flow_wake.notify_all();
}

std::size_t close_all_terminals(TerminalRegistry& terminals) {
  std::size_t closed = 0;
  for (auto id : terminals.ids()) closed += terminals.close(id) ? 1 : 0;
  return closed;
}

}  // namespace quib
