/*
 * Writes, lists and clears the rows of the action_log table. log_action and log_claude_action pass
 * their texts through cut_text and hand them to insert_entry, which adds the time and stores the
 * row. action_log reads rows back as ActionLogEntry values, which to_json turns into objects for
 * the pages. Each database operation takes the Db lock for itself, so callers must not already
 * hold it.
 */
#include "store/activity.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/utf8.hpp"

namespace quib {

namespace {

// The texts of this module.
constexpr const char* kClearedDetail = "Activity history cleared";
constexpr const char* kClearedAction = "log.clear";
constexpr const char* kUser = "user";
constexpr const char* kClaude = "claude";
constexpr const char* kOk = "ok";
constexpr const char* kAndMore = "{} and {} more";

// These byte limits apply to Claude's entries; log_action leaves its action and outcome uncut. The
// id limit also covers the thumb.
constexpr std::size_t kMaxActionBytes = 128;
constexpr std::size_t kMaxOutcomeBytes = 64;
constexpr std::size_t kMaxIdBytes = 64;

constexpr const char* kInsert =
    "INSERT INTO action_log (ts, actor, action, detail, outcome, conversation_id, thumb) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

Result<void> insert_entry(Db& db, std::string_view actor, const std::string& action,
                          const std::string& detail, const std::string& outcome,
                          const std::optional<std::string>& conversation_id,
                          const std::optional<std::string>& thumb) {
  auto guard = TRY(db.lock());
  // Taken after the lock, so entries that waited for it are stamped in the order they are written,
  // unless the clock is set back.
  const std::int64_t now = unix_now();
  auto st = TRY(guard.prepare(kInsert));
  // The binds need no checks of their own: the statement keeps the first bind error and run
  // returns it. The indexes follow the column order in kInsert.
  st.bind(1, now).bind(2, actor).bind(3, action).bind(4, detail).bind(5, outcome);
  st.bind(6, conversation_id).bind(7, thumb);
  return st.run();
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const ActionLogEntry& entry) {
  j = nlohmann::ordered_json::object();
  j["id"] = entry.id;
  j["ts"] = entry.ts;
  j["actor"] = entry.actor;
  j["action"] = entry.action;
  j["detail"] = entry.detail;
  j["outcome"] = entry.outcome;
  // A missing value is sent as null, so the key is present in every entry.
  j["conversationId"] = entry.conversation_id ? nlohmann::ordered_json(*entry.conversation_id) : nullptr;
  j["thumb"] = entry.thumb ? nlohmann::ordered_json(*entry.thumb) : nullptr;
}

std::string cut_text(std::string_view text, std::size_t limit) {
  std::string valid = lossy_utf8(text);
  if (valid.size() <= limit) return valid;
  // With "aé" (bytes 61 C3 A9) and a limit of 2, end starts on A9, a continuation byte, and moves
  // back to C3, leaving "a". Reading valid[end] stays in range because the text is longer than the
  // limit here.
  std::size_t end = limit;
  // Back up to the first byte of the character that straddles the limit.
  while (end > 0 && (static_cast<unsigned char>(valid[end]) & 0xC0) == 0x80) --end;
  valid.resize(end);
  return valid;
}

Result<void> log_action(Db& db, std::string_view actor, std::string_view action, std::string_view detail,
                        std::string_view outcome) {
  // Texts that are not UTF-8 are made so; only the detail has a length limit.
  const auto no_limit = std::string_view::npos;
  return insert_entry(db, cut_text(actor, no_limit), cut_text(action, no_limit),
                      cut_text(detail, kMaxDetailBytes), cut_text(outcome, no_limit), std::nullopt,
                      std::nullopt);
}

Result<void> log_claude_action(Db& db, std::string_view conversation_id, std::string_view action,
                               std::string_view detail, std::string_view outcome,
                               std::optional<std::string_view> thumb) {
  std::optional<std::string> stored_thumb;
  // Without a thumb the column stays NULL instead of holding an empty text.
  if (thumb) stored_thumb = cut_text(*thumb, kMaxIdBytes);
  return insert_entry(db, kClaude, cut_text(action, kMaxActionBytes), cut_text(detail, kMaxDetailBytes),
                      cut_text(outcome, kMaxOutcomeBytes), cut_text(conversation_id, kMaxIdBytes),
                      stored_thumb);
}

std::string and_n_more(const std::vector<std::string>& items) {
  if (items.empty()) return {};
  if (items.size() == 1) return items.front();
  // The count leaves out the name already shown: three items starting with "a" give "a and 2
  // more".
  return fmt::format(kAndMore, items.front(), items.size() - 1);
}

Result<std::vector<ActionLogEntry>> action_log(Db& db, std::uint32_t limit) {
  // A larger request is lowered without an error, and 0 gives an empty list. Sorting by id instead
  // of ts keeps the order of writing even if the clock was changed.
  const std::uint32_t count = std::min(limit, kMaxActionLogList);
  auto guard = TRY(db.lock());
  auto st = TRY(
      guard.prepare("SELECT id, ts, actor, action, detail, outcome, conversation_id, thumb FROM action_log "
                    "ORDER BY id DESC LIMIT ?1"));
  st.bind(1, count);
  std::vector<ActionLogEntry> entries;
  // An error partway returns at once, so the caller gets the full list or an error, not part of
  // it.
  while (TRY(st.step())) {
    entries.push_back(ActionLogEntry{
        .id = st.column_int64(0),
        .ts = st.column_int64(1),
        .actor = st.column_utf8(2),
        .action = st.column_utf8(3),
        .detail = st.column_utf8(4),
        .outcome = st.column_utf8(5),
        .conversation_id = st.column_optional_utf8(6),
        .thumb = st.column_optional_utf8(7),
    });
  }
  return entries;
}

Result<nlohmann::json> action_log_clear(Db& db) {
  {
    // The inner block releases the statement and the lock before log_action takes the lock again.
    auto guard = TRY(db.lock());
    auto st = TRY(guard.prepare("DELETE FROM action_log"));
    TRY(st.run());
  }
  // The rows are already gone at this point, so an error here is returned with the log emptied.
  // AUTOINCREMENT does not reuse ids, so this entry's id is above those of the deleted ones.
  TRY(log_action(db, kUser, kClearedAction, kClearedDetail, kOk));
  return nlohmann::json(nullptr);
}

}  // namespace quib
