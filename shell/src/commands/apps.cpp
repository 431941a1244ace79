#include "commands/apps.hpp"

#include <nlohmann/json.hpp>

#include "apps/desktop_entries.hpp"
#include "session/runtime.hpp"

namespace quibos {

namespace {

using quib::Result;

struct ListArgs {
  bool refresh = false;
};

Result<JsonText> apps_list(Session& session, ListArgs& args) {
  const quib::AppsService::Catalogue apps = quib::installed_apps(session->apps(), args.refresh);
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const quib::AppInfo& app : *apps) out.push_back(quib::to_json(app));
  return json_text(out);
}

}  // namespace

CommandTable apps_commands() {
  static const Command rows[] = {
      command("apps_list", RunMode::TaskWithPool, apps_list, arg("refresh", &ListArgs::refresh)),
  };
  return rows;
}

}  // namespace quibos
