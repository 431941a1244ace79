// The tool calls of one Claude reply: each "tool_use" block is described,
// checked (tools switched off, Computer-mode tools, vanished plugin tools,
// garbled or invalid input), put to the user where approval is needed, run
// (My-files tools on the blocking pool, plugin tools through the page) and
// answered with exactly one tool_result block, in block order. Every step is
// reported to the page as chat events and every call that ran or was
// declined is written to the activity log.
//
// The chat turn calls execute_tool_calls from its task once a reply stops
// for tool use; it blocks that task until the whole batch is done.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/tasks.hpp"
#include "base/waiting.hpp"
#include "chat/events.hpp"
#include "chat/tool_requests.hpp"
#include "chat/turn_tool_options.hpp"
#include "claude/running_replies.hpp"
#include "store/db.hpp"

namespace quib {

namespace tool_text {
inline constexpr std::string_view kStopped = "Stopped by the user before this ran.";
inline constexpr std::string_view kEarlierFailed =
    "Not executed: an earlier tool call in this batch failed or was declined.";
inline constexpr std::string_view kInvalidJson =
    "INVALID_JSON: this tool call's input wasn't a valid JSON object, so nothing was done. Send it again.";
inline constexpr std::string_view kGarbledStep = "Claude's request was garbled; nothing was done.";
inline constexpr std::string_view kTurnedOff = "The user has turned this off in Settings › Claude › Tools.";
inline constexpr std::string_view kComputerOnly =
    "This tool only works in Computer mode. Ask the user to switch to Computer mode if it's needed.";
inline constexpr std::string_view kVanished =
    "This tool isn't available any more (its plugin was turned off or removed).";
inline constexpr std::string_view kInvalidInput =
    "INVALID_INPUT: {}. Nothing was done; send the call again with valid input.";
inline constexpr std::string_view kDeclined =
    "The user declined this{}. Don't retry it; ask what they'd like instead.";
inline constexpr std::string_view kTheySaid = " (they said: {})";
inline constexpr std::string_view kCrashed = "the tool crashed: {}";
inline constexpr std::string_view kPluginSilent = "the {} plugin didn't answer within {} seconds";
inline constexpr std::string_view kPluginError = "the plugin reported an error";
inline constexpr std::string_view kPluginDone = "Done.";
inline constexpr std::string_view kPluginCut = "\n[The plugin's answer was cut off at 100 KB.]";
}  // namespace tool_text

// The longest an approval question and a plugin call wait for the page.
inline constexpr std::chrono::seconds kApprovalTimeLimit{86'400};
inline constexpr std::chrono::seconds kPluginTimeLimit{60};

// Takes each event by reference: an event may carry a whole stored reply.
using ToolEventSink = std::function<void(const ChatEvent&)>;

// The session's parts that tool execution works with; in a command's task:
// {runtime.tool_requests(), runtime.running_replies(), runtime.db(),
// session.tasks(), runtime.claude().clock()}.
struct ToolServices {
  ToolRequests& requests;
  // The "stop" decision stops the whole turn through the conversation's claim.
  claude::RunningReplies& replies;
  Db& db;
  // My-files calls run on its blocking pool.
  TaskRuntime& tasks;
  // The clock of the approval and plugin time limits.
  claude::Clock& clock;
};

struct ToolBatchResult {
  // One tool_result block per "tool_use" block, in block order.
  std::vector<nlohmann::json> results;
  // A call was stopped, or the turn's cancel was set by the end of the batch:
  // the turn stores the results and ends.
  bool stopped = false;
};

// Runs the tool calls among the content blocks of one stored reply, one at a
// time. `invalid_tool_inputs` are the ids of calls whose streamed input was
// not a JSON object. Never fails: every problem becomes a tool_result.
ToolBatchResult execute_tool_calls(const ToolServices& services, std::string_view conversation_id,
                                   const std::vector<nlohmann::json>& content,
                                   const std::vector<std::string>& invalid_tool_inputs,
                                   const ToolEventSink& sink, const TurnToolOptions& options,
                                   const claude::CancelReceiver& cancel);

// Checks a plugin tool's input against its input schema: an object input,
// the required members, the declared types of members and, with
// "additionalProperties" false, no undeclared member. None when it passes,
// else the text that says why.
std::optional<std::string> validate_tool_input(const nlohmann::json& schema, const nlohmann::json& input);

}  // namespace quib
