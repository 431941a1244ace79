// The records of a running computer task as the pages see them: the one
// event record on the task's channel, a step's status and risk class, the
// task's state, an approval that waits for the user and the user's answer.
// Their JSON forms write every member, absent values as null, in the order
// given here, with "type" first in an event.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "chat/events.hpp"
#include "chat/store.hpp"
#include "computer/mod.hpp"

namespace quib {

enum class StepStatus : std::uint8_t { Waiting, Running, Done, Failed, Denied, Skipped };

// "waiting", "running", "done", "failed", "denied", "skipped".
std::string_view step_status_word(StepStatus status);
// "observe", "interact", "consequential".
std::string_view risk_category_word(RiskCategory category);
// "idle", "starting", "running", "paused", "waiting", "finished", "stopped", "failed".
std::string_view task_state_word(ComputerTaskState state);
// "allow", "allowTask", "deny", "stop".
std::string_view approval_decision_word(ApprovalDecision decision);
// The decision a word names, exactly; none for any other text.
std::optional<ApprovalDecision> approval_decision_from_word(std::string_view word);

// {"requestId", "stepId", "tool", "summary", "category", "warning", "thumb", "canTrustTask"}.
void to_json(nlohmann::ordered_json& out, const PendingApproval& approval);

// {"active", "conversationId", "state", "step", "current", "approval",
// "backend", "note"}.
void to_json(nlohmann::ordered_json& out, const ComputerStatus& status);

struct ComputerEvent {
  struct Chat {
    ChatEvent event;
  };
  struct Message {
    ChatMessage message;
  };
  struct Step {
    std::string id;  // the tool call's id
    std::string tool;
    std::string summary;
    RiskCategory category = RiskCategory::Observe;
    StepStatus status = StepStatus::Waiting;
    std::optional<std::string> detail;
    std::optional<std::string> thumb;
  };
  struct Approval {
    PendingApproval approval;
  };
  struct ApprovalDone {
    std::string request_id;
  };
  struct State {
    ComputerTaskState state = ComputerTaskState::Idle;
    std::uint32_t step = 0;
    std::optional<std::string> note;
  };
  // The variant order is fixed.
  using Value = std::variant<Chat, Message, Step, Approval, ApprovalDone, State>;
  Value value;
};

// {"type": "chat" | "message" | "step" | "approval" | "approvalDone" |
// "state", then the variant's members in order}.
void to_json(nlohmann::ordered_json& out, const ComputerEvent& event);

// The "state" event of the task's state, step and note, all read at once.
ComputerEvent task_state_event(const ComputerAgent& computer);

}  // namespace quib
