#include "commands/stores.hpp"

#include <nlohmann/json.hpp>

#include "base/logging.hpp"
#include "session/portable.hpp"
#include "session/runtime.hpp"
#include "store/activity.hpp"
#include "store/notifications.hpp"
#include "store/settings.hpp"

namespace quibos {

namespace {

using quib::Result;

quib::Db& db_of(Invocation& call) {
  return call.runtime->db();
}

template <class T>
Result<JsonText> records(Result<std::vector<T>> list) {
  if (!list) return quib::fail(std::move(list).error());
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const auto& item : *list) j.push_back(item);
  return json_text(j);
}

Result<JsonText> value(Result<nlohmann::json> result) {
  if (!result) return quib::fail(std::move(result).error());
  return json_text(*result);
}

Result<JsonText> settings_get_all(Invocation& call) {
  return value(quib::settings_get_all(db_of(call)));
}

Result<JsonText> settings_set(Invocation& call) {
  return value(quib::settings_set(db_of(call), call.args.get<std::string>("key"), call.args.json("value")));
}

Result<JsonText> action_log(Invocation& call) {
  const auto limit = static_cast<std::uint32_t>(call.args.get<std::uint64_t>("limit"));
  return records(quib::action_log(db_of(call), limit));
}

Result<JsonText> action_log_clear(Invocation& call) {
  return value(quib::action_log_clear(db_of(call)));
}

Result<JsonText> notification_add(Invocation& call) {
  auto added = quib::notification_add(db_of(call), call.args.get<std::string>("title"),
                                      call.args.get<std::string>("body"), call.args.get<std::string>("level"),
                                      call.args.get<std::string>("source"));
  if (!added) return quib::fail(std::move(added).error());
  nlohmann::ordered_json j = *added;
  return json_text(j);
}

Result<JsonText> notifications_list(Invocation& call) {
  const auto limit = static_cast<std::uint32_t>(call.args.get<std::uint64_t>("limit"));
  return records(quib::notifications_list(db_of(call), limit));
}

Result<JsonText> notifications_mark_read(Invocation& call) {
  return value(quib::notifications_mark_read(db_of(call), call.args.optional<std::int64_t>("id")));
}

Result<JsonText> notifications_clear(Invocation& call) {
  return value(quib::notifications_clear(db_of(call)));
}

Result<JsonText> logs_tail(Invocation& call) {
  const auto lines = quib::logs_tail(call.runtime->layout().logs(), call.args.get<std::uint64_t>("lines"));
  return json_text(nlohmann::json(lines));
}

}  // namespace

void add_store_commands(HandlerTable& table) {
  table.set("settings_get_all", ResultBody(settings_get_all));
  table.set("settings_set", ResultBody(settings_set));
  table.set("action_log", ResultBody(action_log));
  table.set("action_log_clear", ResultBody(action_log_clear));
  table.set("notification_add", ResultBody(notification_add));
  table.set("notifications_list", ResultBody(notifications_list));
  table.set("notifications_mark_read", ResultBody(notifications_mark_read));
  table.set("notifications_clear", ResultBody(notifications_clear));
  table.set("logs_tail", ResultBody(logs_tail));
}

}  // namespace quibos
