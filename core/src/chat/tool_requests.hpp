// The questions a chat turn puts to its page and the approvals it keeps:
// pending requests (an approval or a plugin call waiting for the page's
// answer through chat_tool_answer), the conversation-wide "allow for this
// chat" approvals, and the counter that numbers request ids. Held by the
// session for its whole life; each part has its own lock, held only for one
// lookup or change, never across a wait and never together.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "base/guarded.hpp"
#include "base/waiting.hpp"

namespace quib {

namespace detail {
struct AnswerState;
}

// The waiting side of one question: a one-shot slot that the page's answer
// fills. When the question's entry is dropped without an answer, the slot is
// closed; when this side is gone, a late answer is dropped.
class AnswerSlot {
 public:
  AnswerSlot(AnswerSlot&& other) noexcept = default;
  AnswerSlot& operator=(AnswerSlot&&) = delete;
  AnswerSlot(const AnswerSlot&) = delete;
  AnswerSlot& operator=(const AnswerSlot&) = delete;
  ~AnswerSlot();

 private:
  friend class ToolRequests;
  explicit AnswerSlot(std::shared_ptr<detail::AnswerState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::AnswerState> state_;
};

// What a wait for an answer ended with.
struct AwaitOutcome {
  struct Answer {
    nlohmann::json value;
  };
  struct Stopped {};  // the turn's cancel, or the slot closed without a value
  struct TimedOut {};
  std::variant<Answer, Stopped, TimedOut> value;
};

class ToolRequests {
 public:
  ToolRequests() = default;
  ToolRequests(const ToolRequests&) = delete;
  ToolRequests& operator=(const ToolRequests&) = delete;

  // "{prefix}-{n}-{16 hex digits}": n from the counter, which starts at 1,
  // and 8 bytes from the system's secure random source.
  std::string new_request_id(std::string_view prefix);

  // A new slot for the id, also kept as the id's pending entry (an entry
  // already kept under the id is dropped, closing its slot).
  AnswerSlot register_pending_request(const std::string& request_id);

  // Waits for the first of: the slot filled, the cancel watch set, the time
  // limit on `clock`. Then the id's entry is removed, answered or not.
  AwaitOutcome await_answer(const std::string& request_id, AnswerSlot& slot,
                            const claude::CancelReceiver& cancel, std::chrono::seconds limit,
                            claude::Clock& clock);

  // The page's answer: removes the id's entry and fills its slot. True only
  // when there was an entry and its waiting side was still there to take
  // the value. Never waits.
  bool chat_tool_answer(const std::string& request_id, nlohmann::json value);

  // Whether "{conversation}|{scope}" is remembered.
  bool is_approval_remembered(std::string_view conversation_id, std::string_view scope) const;
  // Remembers "{conversation}|{scope}" until the program ends or it is forgotten.
  void remember_approval(std::string_view conversation_id, std::string_view scope);
  // Forgets every remembered approval whose part after its first "|" begins
  // with the prefix; the empty prefix forgets them all.
  void forget_remembered_approvals(std::string_view prefix);

  // The number of questions waiting now.
  std::size_t pending_count() const;

 private:
  // The map's side of a slot: dropping it unfilled closes the slot.
  struct Sender {
    explicit Sender(std::shared_ptr<detail::AnswerState> shared) : state(std::move(shared)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) noexcept;
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender();
    void close();
    std::shared_ptr<detail::AnswerState> state;
  };

  Guarded<std::unordered_map<std::string, Sender>> pending_;
  Guarded<std::unordered_set<std::string>> remembered_;
  std::atomic<std::uint64_t> counter_{1};
};

}  // namespace quib
