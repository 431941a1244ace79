/*
 * Tracks the open terminals by id, encodes their events as JSON and paces their output to what the
 * page has drawn. Opening first reserves a slot, which insert later turns into a session or the
 * slot's destructor gives back. Lookups return shared pointers, so a session found by one thread
 * outlives its removal by another. Acknowledgements lower the count of undrawn bytes and adapt the
 * marks at which output pauses and resumes. Closing removes the session first, then wakes its
 * waiters, closes its writer and signals its child.
 */
#include "terminal/registry.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <signal.h>

#include "base/logging.hpp"
#include "terminal/session.hpp"

namespace quib {

TerminalEvent TerminalEvent::output(std::string text) {
  TerminalEvent event;
  // Taken before the move below, which leaves text unspecified.
  event.bytes = text.size();
  event.data = std::move(text);
  return event;
}

TerminalEvent TerminalEvent::exit(std::optional<int> code, std::optional<std::string> signal) {
  TerminalEvent event;
  event.kind = Kind::Exit;
  event.code = code;
  event.signal = std::move(signal);
  return event;
}

nlohmann::ordered_json to_json(const TerminalEvent& event) {
  nlohmann::ordered_json out;
  if (event.kind == TerminalEvent::Kind::Data) {
    out["type"] = "data";
    out["data"] = event.data;
    out["bytes"] = event.bytes;
  } else {
    out["type"] = "exit";
    out["code"] = event.code ? nlohmann::ordered_json(*event.code) : nlohmann::ordered_json(nullptr);
    out["signal"] = event.signal ? nlohmann::ordered_json(*event.signal) : nlohmann::ordered_json(nullptr);
  }
  return out;
}

// Data events are written by hand in the member order of to_json, without building a JSON tree;
// exit events go through to_json.
std::string terminal_event_text(const TerminalEvent& event) {
  if (event.kind != TerminalEvent::Kind::Data) return to_json(event).dump();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Room for the text, an eighth more for escapes and 48 bytes for the members around it; a text
  // with more escapes only makes the string grow.
  out.reserve(event.data.size() + event.data.size() / 8 + 48);
  out.append(R"({"type":"data","data":")");
  const char* run = event.data.data();
  const char* const end = run + event.data.size();
  for (const char* p = run; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    // Bytes from 0x80 up count as plain, so UTF-8 sequences are copied whole.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Plain stretches are copied in one piece: for a"b this appends a, the switch appends the
    // escaped quote, and the append after the loop adds b.
    out.append(run, p);
    run = p + 1;
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(run, end);
  out.append(R"(","bytes":)");
  out.append(std::to_string(event.bytes));
  out.push_back('}');
  return out;
}

TerminalRegistry::Slot::~Slot() {
  // Null once insert has used the slot; otherwise the reservation is given back here.
  if (!registry_) return;
  std::lock_guard lock(registry_->mutex_);
  --registry_->reserved_;
}

std::optional<TerminalRegistry::Slot> TerminalRegistry::reserve() {
  std::lock_guard lock(mutex_);
  // Open and reserved terminals count together under one lock, so simultaneous openings can't pass
  // kMaxTerminals.
  if (sessions_.size() + reserved_ >= kMaxTerminals) return std::nullopt;
  ++reserved_;
  return Slot(this);
}

std::uint32_t TerminalRegistry::next_id() {
  return next_id_.fetch_add(1) + 1;
}

void TerminalRegistry::insert(Slot slot, std::shared_ptr<OpenTerminal> session) {
  std::lock_guard lock(mutex_);
  // The slot's destructor runs after this function's lock is released; without the null it would
  // lower reserved_ a second time.
  slot.registry_ = nullptr;
  --reserved_;
  // std::move is only a cast here: the id is read before the assignment empties session.
  sessions_[session->id] = std::move(session);
}

std::shared_ptr<OpenTerminal> TerminalRegistry::find(std::uint32_t id) const {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

// Finding and erasing under one lock means that of two simultaneous closes only one gets the
// session.
std::shared_ptr<OpenTerminal> TerminalRegistry::take(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return nullptr;
  std::shared_ptr<OpenTerminal> session = std::move(it->second);
  sessions_.erase(it);
  return session;
}

std::vector<std::uint32_t> TerminalRegistry::ids() const {
  std::lock_guard lock(mutex_);
  std::vector<std::uint32_t> out;
  out.reserve(sessions_.size());
  for (const auto& [id, session] : sessions_) out.push_back(id);
  return out;
}

std::size_t TerminalRegistry::size() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

void acknowledge_terminal_output(TerminalRegistry& terminals, std::uint32_t id, std::uint64_t bytes) {
  auto session = terminals.find(id);
  // An acknowledgement for an unknown id, such as one arriving after the close, is dropped.
  if (!session) return;
  OutputFlow& flow = *session->flow;
  std::lock_guard lock(flow.mutex);
  if (flow.acknowledge(bytes, OutputFlow::Clock::now())) flow.wake.notify_all();
}

// The caller holds the flow's mutex. The result tells whether output may resume, judged by the
// marks as updated here.
bool OutputFlow::acknowledge(std::uint64_t bytes, Clock::time_point now) {
  // Read before unacked drops, since the catch-up case below needs the state from before this
  // call.
  const bool paused = must_pause();
  // Capped so that too large a count can't wrap the unsigned unacked below zero.
  const std::uint64_t drawn = std::min(bytes, unacked);
  unacked -= drawn;
  if (behind_since) {
    drawn_since += drawn;
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - *behind_since).count();
    // A measurement needs enough bytes to mean something, and a positive time because it is the
    // divisor below.
    if (drawn_since >= kFlowSampleBytes && elapsed > 0) {
      // The page drew all of it without waiting for output, so this is its
      // speed; it may stay this much of its drawing time behind.
      const auto ahead_ns = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(kFlowDrawingAhead).count());
      // Bytes drawn per nanosecond times the allowed lag. 1,000,000 bytes in 500 ms with an
      // allowance of, say, 100 ms would give 200,000 before the clamp.
      pause_bytes = std::clamp(drawn_since * ahead_ns / static_cast<std::uint64_t>(elapsed),
                               kFlowMinPauseBytes, kFlowPauseBytes);
      // Resuming at about three quarters of the pause mark keeps the reader from switching at
      // every acknowledgement: 200,000 gives 150,000.
      resume_bytes = pause_bytes / 4 * 3;
      behind_since.reset();
    }
  }
  if (unacked == 0) {
    behind_since.reset();  // it caught up: the time until more comes is not drawing
    if (paused && pause_bytes < kFlowPauseBytes) {
      // It drew everything while the reader waited for it: the mark held it
      // back, so it grows until a measurement sets it again.
      pause_bytes = std::min(pause_bytes * 2, kFlowPauseBytes);
      resume_bytes = pause_bytes / 4 * 3;
    }
  } else if (!behind_since) {
    // A new measurement starts now, also right after one has ended above; the bytes of this call
    // are not counted in it.
    behind_since = now;
    drawn_since = 0;
  }
  return may_resume();
}

Result<std::shared_ptr<OpenTerminal>> get_terminal(const TerminalRegistry& terminals, std::uint32_t id) {
  auto session = terminals.find(id);
  if (!session) return fail(CoreError::not_found(fmt::format(terminal_text::kUnknown, id)));
  return session;
}

Result<void> close_terminal(TerminalRegistry& terminals, std::uint32_t id) {
  std::shared_ptr<OpenTerminal> session = terminals.take(id);
  if (!session) return fail(CoreError::not_found(fmt::format(terminal_text::kUnknown, id)));
  {
    std::lock_guard lock(session->flow->mutex);
    // Set under the flow's mutex, so a waiter that checks closed under it can't miss the wake that
    // follows.
    session->flow->closed.store(true);
  }
  session->flow->wake.notify_all();
  if (session->writer) session->writer->close();
  if (session->child) {
    std::lock_guard lock(session->child->mutex);
    // Test and signal share one hold of the mutex, because after the exit the pid may belong to
    // another process. A pid of 0 or below would make kill address a whole group.
    if (!session->child->exited && session->child->pid > 0) (void)::kill(session->child->pid, SIGHUP);
  }
  if (session->on_close) session->on_close();
  log::info(kTerminalLogTarget, terminal_text::kClosed, id, session->title);
  return {};
}

std::size_t close_all_terminals(TerminalRegistry& terminals) {
  // A copy of the ids, since each close takes the registry's lock itself. The count returned
  // includes any terminal closed by someone else in between.
  const std::vector<std::uint32_t> ids = terminals.ids();
  for (std::uint32_t id : ids) (void)close_terminal(terminals, id);
  return ids.size();
}

}  // namespace quib
