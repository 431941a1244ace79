/*
 * Turns the records of a running task into JSON, and enum values into the words used there. An
 * event enters through its to_json, which starts an empty object and visits the variant with
 * Writer; a pending approval or a status has a to_json of its own that Writer or the status code
 * reaches through the JSON library. The ordered JSON type keeps insertion order, so the order of
 * the assignments is the order of the output. The word tables are indexed by the enum's numeric
 * value, which ties their order to the enum declarations.
 */
#include "computer/events.hpp"

#include <array>

#include "base/json_text.hpp"

namespace quib {

namespace {

using ojson = nlohmann::ordered_json;

// Must keep the order of StepStatus: Denied has the value 4 and so reads "denied". The lookup is
// not bounds-checked, so a new enumerator needs its word here at the same position.
constexpr std::array<std::string_view, 6> kStepStatusWords = {"waiting", "running", "done",
                                                              "failed",  "denied",  "skipped"};
constexpr std::array<std::string_view, 3> kRiskWords = {"observe", "interact", "consequential"};
constexpr std::array<std::string_view, 8> kStateWords = {"idle",    "starting", "running", "paused",
                                                         "waiting", "finished", "stopped", "failed"};
// Read in both directions: by index to write a decision and by search to parse one.
constexpr std::array<std::string_view, 4> kDecisionWords = {"allow", "allowTask", "deny", "stop"};

// The visitor behind the event's to_json, with one overload per variant alternative; an
// alternative without an overload fails to compile.
struct Writer {
  ojson& out;

  void type(const char* name) { out["type"] = name; }

  void operator()(const ComputerEvent::Chat& e) {
    type("chat");
    out["event"] = e.event;
  }
  void operator()(const ComputerEvent::Message& e) {
    type("message");
    out["message"] = e.message;
  }
  void operator()(const ComputerEvent::Step& e) {
    type("step");
    out["id"] = e.id;
    out["tool"] = e.tool;
    out["summary"] = e.summary;
    out["category"] = risk_category_word(e.category);
    out["status"] = step_status_word(e.status);
    out["detail"] = optional_json(e.detail);
    out["thumb"] = optional_json(e.thumb);
  }
  void operator()(const ComputerEvent::Approval& e) {
    type("approval");
    out["approval"] = e.approval;
  }
  void operator()(const ComputerEvent::ApprovalDone& e) {
    type("approvalDone");
    out["requestId"] = e.request_id;
  }
  void operator()(const ComputerEvent::State& e) {
    type("state");
    out["state"] = task_state_word(e.state);
    out["step"] = e.step;
    out["note"] = optional_json(e.note);
  }
};

}  // namespace

std::string_view step_status_word(StepStatus status) {
  return kStepStatusWords[static_cast<std::size_t>(status)];
}

std::string_view risk_category_word(RiskCategory category) {
  return kRiskWords[static_cast<std::size_t>(category)];
}

std::string_view task_state_word(ComputerTaskState state) {
  return kStateWords[static_cast<std::size_t>(state)];
}

std::string_view approval_decision_word(ApprovalDecision decision) {
  return kDecisionWords[static_cast<std::size_t>(decision)];
}

// The position of the matching word is cast back to the enum. The comparison is case-sensitive, so
// "allowtask" gives none.
std::optional<ApprovalDecision> approval_decision_from_word(std::string_view word) {
  for (std::size_t i = 0; i < kDecisionWords.size(); ++i)
    if (kDecisionWords[i] == word) return static_cast<ApprovalDecision>(i);
  return std::nullopt;
}

void to_json(ojson& out, const PendingApproval& a) {
  out = ojson::object();
  out["requestId"] = a.request_id;
  out["stepId"] = a.step_id;
  out["tool"] = a.tool;
  out["summary"] = a.summary;
  out["category"] = risk_category_word(a.category);
  out["warning"] = optional_json(a.warning);
  out["thumb"] = optional_json(a.thumb);
  out["canTrustTask"] = a.can_trust_task;
}

void to_json(ojson& out, const ComputerStatus& s) {
  out = ojson::object();
  out["active"] = s.active;
  out["conversationId"] = optional_json(s.conversation);
  out["state"] = task_state_word(s.state);
  out["step"] = s.step;
  out["current"] = optional_json(s.current);
  // Both branches are spelled as ojson to give the conditional a single type; the first goes
  // through the PendingApproval overload above.
  out["approval"] = s.approval ? ojson(*s.approval) : ojson(nullptr);
  out["backend"] = optional_json(s.backend);
  out["note"] = optional_json(s.note);
}

ComputerEvent task_state_event(const ComputerAgent& computer) {
  const ComputerStatus status = computer.status();
  return ComputerEvent{ComputerEvent::State{status.state, status.step, status.note}};
}

void to_json(ojson& out, const ComputerEvent& event) {
  out = ojson::object();
  std::visit(Writer{out}, event.value);
}

}  // namespace quib
