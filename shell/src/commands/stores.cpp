/*
 * Answers commands on the session's stores: each handler passes its arguments to one quib
 * function, on the session's database or, for logs_tail, its logs folder, and turns the result
 * into JSON text. Most results go through records or value, which hand a failed result's error on
 * before touching its contents. The table at the end ties each handler to its command name, run
 * mode and argument fields.
 */
#include "commands/stores.hpp"

#include <nlohmann/json.hpp>

#include "base/logging.hpp"
#include "session/runtime.hpp"
#include "store/activity.hpp"
#include "store/notifications.hpp"
#include "store/settings.hpp"

namespace quibos {

namespace {

using quib::Result;

// Starts from an explicit array, so an empty list answers [] and not null. The ordered type keeps
// each item's fields in the order its conversion adds them.
template <class T>
Result<JsonText> records(Result<std::vector<T>> list) {
  if (!list) return quib::fail(std::move(list).error());
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const auto& item : *list) j.push_back(item);
  return json_text(j);
}

// Plain nlohmann::json keeps object keys sorted, so these answers come out in alphabetical key
// order, unlike those of records.
Result<JsonText> value(Result<nlohmann::json> result) {
  if (!result) return quib::fail(std::move(result).error());
  return json_text(*result);
}

Result<JsonText> settings_get_all(Session& session, NoArgs&) {
  return value(quib::settings_get_all(session->db()));
}

// The value stays parsed JSON, so this layer ties no setting to a type.
struct SettingsSetArgs {
  std::string key;
  nlohmann::json value;
};

Result<JsonText> settings_set(Session& session, SettingsSetArgs& args) {
  return value(quib::settings_set(session->db(), args.key, args.value));
}

// Shared by both list commands. The limit is passed on unchanged, so zero gets no special handling
// here.
struct LimitArgs {
  std::uint32_t limit = 0;
};

Result<JsonText> action_log(Session& session, LimitArgs& args) {
  return records(quib::action_log(session->db(), args.limit));
}

Result<JsonText> action_log_clear(Session& session, NoArgs&) {
  return value(quib::action_log_clear(session->db()));
}

struct NotificationAddArgs {
  std::string title;
  std::string body;
  std::string level;
  std::string source;
};

Result<JsonText> notification_add(Session& session, NotificationAddArgs& args) {
  auto added = quib::notification_add(session->db(), args.title, args.body, args.level, args.source);
  if (!added) return quib::fail(std::move(added).error());
  // A single record, so neither helper fits; the ordered type keeps its fields in the order
  // records gives them.
  nlohmann::ordered_json j = *added;
  return json_text(j);
}

Result<JsonText> notifications_list(Session& session, LimitArgs& args) {
  return records(quib::notifications_list(session->db(), args.limit));
}

struct MarkReadArgs {
  std::optional<std::int64_t> id;  // absent marks every unread one
};

Result<JsonText> notifications_mark_read(Session& session, MarkReadArgs& args) {
  // Passing the optional itself keeps an absent id distinct from id 0.
  return value(quib::notifications_mark_read(session->db(), args.id));
}

Result<JsonText> notifications_clear(Session& session, NoArgs&) {
  return value(quib::notifications_clear(session->db()));
}

struct LogsTailArgs {
  std::uint64_t lines = 0;
};

Result<JsonText> logs_tail(Session& session, LogsTailArgs& args) {
  // Keep the parentheses: with braces, nlohmann::json could wrap the list in a second array.
  return json_text(nlohmann::json(quib::logs_tail(session->layout().logs(), args.lines)));
}

}  // namespace

CommandTable store_commands() {
  static const Command rows[] = {
      command("settings_get_all", RunMode::TaskWithPool, settings_get_all),
      command("settings_set", RunMode::TaskWithPool, settings_set, arg("key", &SettingsSetArgs::key),
              arg("value", &SettingsSetArgs::value)),
      command("action_log", RunMode::TaskWithPool, action_log, arg("limit", &LimitArgs::limit)),
      command("action_log_clear", RunMode::TaskWithPool, action_log_clear),
      command("notification_add", RunMode::TaskWithPool, notification_add,
              arg("title", &NotificationAddArgs::title), arg("body", &NotificationAddArgs::body),
              arg("level", &NotificationAddArgs::level), arg("source", &NotificationAddArgs::source)),
      command("notifications_list", RunMode::TaskWithPool, notifications_list,
              arg("limit", &LimitArgs::limit)),
      command("notifications_mark_read", RunMode::TaskWithPool, notifications_mark_read,
              arg("id", &MarkReadArgs::id)),
      command("notifications_clear", RunMode::TaskWithPool, notifications_clear),
      command("logs_tail", RunMode::TaskWithPool, logs_tail, arg("lines", &LogsTailArgs::lines)),
  };
  return rows;
}

}  // namespace quibos
