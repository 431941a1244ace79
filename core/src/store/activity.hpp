// The activity log: one entry per action of the user, the session, a plugin or
// Claude, kept in the action_log table. Writers treat it as a record, not as
// part of their work, and drop a failed write.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "store/db.hpp"

namespace quib {

inline constexpr std::size_t kMaxDetailBytes = 4096;
inline constexpr std::uint32_t kMaxActionLogList = 2000;

// An entry as the pages receive it.
struct ActionLogEntry {
  std::int64_t id = 0;
  std::int64_t ts = 0;
  std::string actor;
  std::string action;
  std::string detail;
  std::string outcome;
  std::optional<std::string> conversation_id;
  std::optional<std::string> thumb;
};

// {"id", "ts", "actor", "action", "detail", "outcome", "conversationId", "thumb"}.
void to_json(nlohmann::ordered_json& j, const ActionLogEntry& entry);

// The longest beginning of a text of at most limit bytes that ends at a
// character boundary. The text is made valid by the lossy UTF-8 rule first,
// so what is stored can always be sent to the pages.
std::string cut_text(std::string_view text, std::size_t limit);

// Writes one entry with no conversation and no picture.
Result<void> log_action(Db& db, std::string_view actor, std::string_view action, std::string_view detail,
                        std::string_view outcome);
// Writes one entry of Claude's, with actor "claude".
Result<void> log_claude_action(Db& db, std::string_view conversation_id, std::string_view action,
                               std::string_view detail, std::string_view outcome,
                               std::optional<std::string_view> thumb);

// The short form of a list of names: "", the one name, or "{first} and {n} more".
std::string and_n_more(const std::vector<std::string>& items);

// Command bodies.
// The newest entries first, at most kMaxActionLogList.
Result<std::vector<ActionLogEntry>> action_log(Db& db, std::uint32_t limit);
// Empties the log and records that it was cleared; the reply is null.
Result<nlohmann::json> action_log_clear(Db& db);

}  // namespace quib
