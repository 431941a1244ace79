#include "commands/apps.hpp"

#include <nlohmann/json.hpp>

#include "apps/desktop_entries.hpp"
#include "apps/icons.hpp"
#include "apps/launch.hpp"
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

struct IdArgs {
  std::string id;
};

Result<JsonText> app_icon(Session& session, IdArgs& args) {
  const std::optional<std::string> icon = TRY(quib::app_icon(session->apps(), args.id));
  if (!icon) return json_null();
  // The data address is written out directly: built into a JSON value and
  // dumped, or checked byte by byte, it cost more than finding and reading
  // the icon. It holds only "data:", its media type, ";base64," and Base64
  // characters, none of which JSON escapes.
  JsonText out;
  out.text.reserve(icon->size() + 2);
  out.text += '"';
  out.text += *icon;
  out.text += '"';
  return out;
}

Result<JsonText> app_launch(Session& session, IdArgs& args) {
  const quib::AppInfo app = TRY(quib::find_app(session->apps(), args.id));
  const std::uint32_t pid = TRY(quib::launch_app(session->apps(), session->db(), app,
                                                 quib::desktop_command_line(app, {}), app.name, "user"));
  return json_text(nlohmann::json(pid));
}

Result<JsonText> apps_running(Session& session, NoArgs&) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const quib::RunningApp& app : quib::running_apps(session->apps())) out.push_back(quib::to_json(app));
  return json_text(out);
}

}  // namespace

CommandTable apps_commands() {
  static const Command rows[] = {
      command("apps_list", RunMode::TaskWithPool, apps_list, arg("refresh", &ListArgs::refresh)),
      command("app_icon", RunMode::TaskWithPool, app_icon, arg("id", &IdArgs::id)),
      command("app_launch", RunMode::TaskWithPool, app_launch, arg("id", &IdArgs::id)),
      command("apps_running", RunMode::TaskWithPool, apps_running),
  };
  return rows;
}

}  // namespace quibos
