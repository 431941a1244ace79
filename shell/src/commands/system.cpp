#include "commands/system.hpp"

#include <nlohmann/json.hpp>

#include "host/system_info.hpp"
#include "session/runtime.hpp"

namespace quibos {

namespace {

quib::Result<JsonText> system_info(Invocation&) {
  return json_text(quib::to_json(quib::collect_system_info()));
}

quib::Result<JsonText> live_stats(Invocation& call) {
  return json_text(quib::to_json(call.runtime->live_stats()));
}

}  // namespace

void add_system_commands(HandlerTable& table) {
  table.set("system_info", ResultBody(system_info));
  table.set("live_stats", ResultBody(live_stats));
}

}  // namespace quibos
