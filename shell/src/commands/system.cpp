/*
 * Answers two commands about the host computer as JSON text: system_info uses a free function and
 * ignores the session, while live_stats asks the session's runtime, so only the latter depends on
 * session state.
 */
#include "commands/system.hpp"

#include <nlohmann/json.hpp>

#include "host/system_info.hpp"
#include "session/runtime.hpp"

namespace quibos {

namespace {

quib::Result<JsonText> system_info(Session&, NoArgs&) {
  return json_text(quib::to_json(quib::collect_system_info()));
}

quib::Result<JsonText> live_stats(Session& session, NoArgs&) {
  return json_text(quib::to_json(session->live_stats()));
}

}  // namespace

CommandTable system_commands() {
  static const Command rows[] = {
      command("system_info", RunMode::TaskWithPool, system_info),
      command("live_stats", RunMode::TaskWithPool, live_stats),
  };
  return rows;
}

}  // namespace quibos
