// Everything about a Claude request that does not depend on its messages:
// model, effort, output limit, thinking and compaction, the tools Claude is
// offered, whether it may call them, and the system prompt with the notes
// that explain the tools. The history is read only to keep it valid: a tool
// Claude used earlier stays declared even when it is switched off now.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "chat/store.hpp"
#include "chat/turn_overrides.hpp"
#include "chat/turn_tool_options.hpp"
#include "claude/request_body.hpp"
#include "store/db.hpp"

namespace quib {

namespace turn_text {
inline constexpr std::string_view kInvalidModelId = "invalid model id";
inline constexpr std::string_view kMyFilesNote =
    "The user's personal files live in \u201cMy files\u201d on their QuibOS USB drive. Paths you give the "
    "file tools are relative to that folder.";
inline constexpr std::string_view kWebNote = "Web search is turned off in this chat; don't try to use it.";
// Begins with its own space.
inline constexpr std::string_view kComputerNote =
    " Computer-control tools from earlier Computer-mode turns can't be used in Chat mode.";
inline constexpr std::string_view kGoneToolDescription =
    "This tool is no longer available (its plugin was turned off or removed).";
}  // namespace turn_text

inline constexpr std::uint64_t kTurnMaxTokens = 64000;

enum class TurnMode : std::uint8_t { Chat, Computer };

// What the stored replies of a conversation used, read block by block.
struct HistoryFacts {
  bool computer_calls = false;         // a tool_use of the computer toolset
  std::set<std::string> custom_tools;  // names of the other tool_use blocks
  std::set<std::string> server_tools;  // names of server_tool_use blocks
  friend bool operator==(const HistoryFacts&, const HistoryFacts&) = default;
};

// Over the assistant messages only; a name that is not a text counts as "".
HistoryFacts read_history_facts(std::span<const ChatMessage> messages);

// Whether the model gets the newer web tools: its id up to the first "@" is
// one of the models of that table, or one of them followed by "-" and
// nothing but digits.
bool supports_new_server_tools(std::string_view model);

// {"name", "description", "input_schema", "eager_input_streaming": true}.
nlohmann::json chat_custom_tool(std::string_view name, std::string_view description,
                                nlohmann::json input_schema);

// The chat tool list: web search, web fetch, the four My-files tools, the
// plugin tools, then placeholders for vanished tools the history used, in
// byte order of their names.
std::vector<nlohmann::json> chat_tool_definitions(const TurnToolOptions& options, std::string_view model,
                                                  const std::set<std::string>& custom_tools_used,
                                                  const std::set<std::string>& server_tools_used);

// Appends each extra item whose key (its "name", else its "type"; "" when
// that is not a text) the list did not hold before the call.
void merge_tool_definitions(std::vector<nlohmann::json>& tools, const std::vector<nlohmann::json>& extra);

// The request of a turn, its messages apart. Reads the conversation's
// messages and the settings claude.effort, claude.showThinking and
// claude.compaction; fails with "invalid model id" or the database's error.
Result<claude::MessageRequest> prepare_turn(Db& db, const Conversation& conversation,
                                            const TurnOverrides& overrides, const TurnToolOptions& options,
                                            TurnMode mode);

}  // namespace quib
