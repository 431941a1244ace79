// The computer agent loop: one task the user typed in Computer mode, carried
// out round by round. Claude sees the desktop through screenshots and acts
// on it through the computer tools until it answers without asking for an
// action, the user stops it, the step limit is reached or something fails.
// The task is stored in its conversation like a chat turn: the task text as
// a user message, each reply as an assistant message, each round's results
// as one user message of tool_result blocks.
//
// Blocking work: the whole task runs on the caller's thread, waiting there
// on the Claude call, the desktop and the user's answers.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "chat/store.hpp"
#include "claude/client.hpp"
#include "claude/errors.hpp"
#include "claude/models_list.hpp"
#include "claude/request_body.hpp"
#include "claude/running_replies.hpp"
#include "computer/agent.hpp"
#include "computer/session.hpp"
#include "computer/tool_results.hpp"
#include "computer/tools.hpp"
#include "key/secret.hpp"
#include "store/db.hpp"

namespace quib {

namespace computer_text {
inline constexpr std::string_view kEmptyTask = "Tell Claude what to do.";
inline constexpr std::string_view kBusy =
    "Claude is already using the computer in another conversation. Stop that task first.";
inline constexpr std::string_view kNoControl = "Couldn't take control of the desktop: {}";
inline constexpr std::string_view kNoScreen = "Couldn't see the screen: {}";
inline constexpr std::string_view kStepLimit =
    "Paused after {} steps. Say \u201c"
    "continue\u201d to let Claude keep going.";
inline constexpr std::string_view kCallStopped = "Stopped.";
inline constexpr std::string_view kTaskStopped = "Stopped. Nothing else will happen until you ask.";
inline constexpr std::string_view kDefaultTitle = "Computer task";
}  // namespace computer_text

struct DesktopConnection;

// What a computer task is handed; the references outlive the task.
struct ComputerTaskArgs {
  ComputerAgent& agent;
  Db& db;
  claude::RunningReplies& replies;
  const claude::ClaudeClient& client;
  const Secret& api_key;
  std::string conversation_id;
  std::string text;
  // The prepared turn in Computer mode; the computer tools and the
  // computer-mode lines are added to it.
  claude::MessageRequest request;
  claude::ModelInfo model;
  ComputerSettings settings;
  ComputerEventSink events;
  // The desktop-session slot: the kept connection, else a new one.
  std::function<Result<std::shared_ptr<DesktopConnection>>()> connect;
  // Whether the accessibility bus answers (asked only when reading the
  // interface is allowed).
  std::function<bool()> accessibility;
  DesktopSession session;
  std::function<Result<std::string>(std::string_view)> launcher;
  ActionSleep sleep = real_sleep;
};

// {conversation, error, costUsd, stopped, steps}.
struct ComputerRunResult {
  Conversation conversation;
  std::optional<claude::ErrorInfo> error;
  std::optional<double> cost_usd;  // present only above 0
  bool stopped = false;
  std::uint32_t steps = 0;
};
void to_json(nlohmann::ordered_json& out, const ComputerRunResult& result);

// The computer-mode lines appended to the system prompt.
std::string computer_mode_prompt(std::string_view session_label, std::uint32_t width, std::uint32_t height,
                                 bool windows);

// The title a first computer task gives its conversation: the first line
// that is not blank, trimmed, cut to 60 characters; "Computer task" when
// every line is blank.
std::string computer_task_title(std::string_view text);

// Sets the end state and note, sends the "state" event, touches the
// conversation and builds the result.
Result<ComputerRunResult> finish_computer_task(ComputerAgent& agent, const ComputerEventSink& events, Db& db,
                                               std::string_view conversation_id, ComputerTaskState state,
                                               std::optional<std::string> note,
                                               std::optional<claude::ErrorInfo> error, bool stopped,
                                               std::uint32_t steps, double cost);

// Runs the task to its end. An error only for the start checks (blank
// text, missing conversation, a task already active, a conversation
// already claimed) and for database failures while storing; every other
// ending is a result. The conversation is given back and the live state
// cleared on every path after the claim.
Result<ComputerRunResult> run_computer_task(ComputerTaskArgs args);

}  // namespace quib
