/*
 * Lets the page list, review, install, change and remove plugins, and carries a plugin's own calls
 * to the host. The management handlers pass the session's plugin state and database to a quib
 * function and serialize what comes back, or reply null when there is nothing to show. plugin_call
 * is the exception: it answers through a Responder, because claude.ask finishes on a separate task
 * after the handler has returned. Both of its paths meet in run_host_call, which gathers the parts
 * of the runtime that a host method may use.
 */
#include "commands/plugins.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "command.hpp"
#include "host/system_info.hpp"
#include "plugins/changes.hpp"
#include "plugins/examples.hpp"
#include "plugins/grants.hpp"
#include "plugins/host_api.hpp"
#include "plugins/install.hpp"
#include "plugins/packages.hpp"
#include "plugins/registry.hpp"
#include "session/runtime.hpp"

namespace quibos {

namespace {

// On the blocking pool: reads every plugin folder and its sizes.
quib::Result<JsonText> plugins_list(Session& session, NoArgs&) {
  const std::vector<quib::PluginInfo> plugins = TRY(quib::list_plugins(session->plugins(), session->db()));
  // Starting from array() makes an empty list come out as [], where a default-constructed JSON
  // value would come out as null. The other handlers that build a list do the same.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const quib::PluginInfo& info : plugins) out.push_back(quib::serialize_plugin_info(info));
  return json_text(out);
}

struct SetPermissionsArgs {
  std::string id;
  std::vector<std::string> granted;
  bool enabled = false;
};

// Sends the granted list and the on/off state in one call, so the page needs no second command to
// enable the plugin. The reply is the info returned by the change itself.
quib::Result<JsonText> plugin_set_permissions(Session& session, SetPermissionsArgs& args) {
  const quib::PluginInfo info = TRY(quib::set_plugin_permissions(
      session->plugins(), session->db(), session->tool_requests(), args.id, args.granted, args.enabled));
  return json_text(quib::serialize_plugin_info(info));
}

struct SetEnabledArgs {
  std::string id;
  bool enabled = false;
};

quib::Result<JsonText> plugin_set_enabled(Session& session, SetEnabledArgs& args) {
  const quib::PluginInfo info = TRY(quib::set_plugin_enabled(
      session->plugins(), session->db(), session->tool_requests(), args.id, args.enabled));
  return json_text(quib::serialize_plugin_info(info));
}

struct UninstallArgs {
  std::string id;
  bool remove_data = false;
};

quib::Result<JsonText> plugin_uninstall(Session& session, UninstallArgs& args) {
  TRY(quib::uninstall_plugin(session->plugins(), session->db(), session->tool_requests(), args.id,
                             args.remove_data));
  return json_null();
}

// The row reads action with plain arg and not with choice, so its text reaches grant_plugin_files
// as the page sent it.
struct GrantFilesArgs {
  std::string id;
  std::string action;
  std::vector<std::string> paths;
};

quib::Result<JsonText> plugin_grant_files(Session& session, GrantFilesArgs& args) {
  const std::vector<quib::GrantedFile> files = TRY(quib::grant_plugin_files(
      session->plugins(), session->files(), session->db(), args.id, args.action, args.paths));
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const quib::GrantedFile& file : files) out.push_back(quib::serialize_granted_file(file));
  return json_text(out);
}

struct CallArgs {
  std::string id;
  std::string method;
  // Kept as raw JSON because its shape depends on method; plugin_host_call receives it unparsed.
  nlohmann::json params;
};

// A plugin's call of a host method, in the name of the plugin id the
// front-end's plugin host attached to it.
quib::Result<JsonText> run_host_call(quib::Runtime& runtime, const CallArgs& args,
                                     const quib::claude::CancelReceiver& abandon) {
  // Designated initializers must follow the order in which PluginHostServices declares its
  // members. live_stats captures runtime by reference, so the runtime has to outlive this struct;
  // plugin_call ensures that through the session it was given or through the shared pointer its
  // task holds.
  quib::PluginHostServices services{
      .plugins = runtime.plugins(),
      .files = runtime.files(),
      .db = runtime.db(),
      .keys = runtime.keys(),
      .claude = runtime.claude(),
      .system_info = [] { return quib::collect_system_info(); },
      .live_stats = [&runtime] { return runtime.live_stats(); },
      .root = runtime.layout().root(),
  };
  return JsonText{TRY(quib::plugin_host_call(services, args.id, args.method, args.params, abandon))};
}

// The row runs on the blocking pool, where every method but claude.ask is
// carried out at once. claude.ask waits on the network, so it moves to a task
// of its own and holds no pool thread while Claude answers.
void plugin_call(Session& session, CallArgs& args, Responder respond) {
  // The comparison is exact, so only the text claude.ask leaves the pool thread; a different
  // spelling such as Claude.Ask is run right here like any other method. It must also come before
  // args is moved into the task below.
  if (args.method != "claude.ask") {
    // The sender stays with this call, so the request is never given up here.
    const auto [sender, receiver] = quib::claude::cancel_watch();
    return respond.result(run_host_call(*session, args, receiver));
  }
  // Both callbacks given to spawn need the Responder, one for the result and one for the error, so
  // they share it. respond itself has been moved from and must not be used after this.
  auto shared = std::make_shared<Responder>(std::move(respond));
  session.tasks().spawn(
      [runtime = session.share(), args = std::move(args), shared]() {
        // The names keep both ends of the pair alive until run_host_call has returned, and nothing
        // in the task signals the sender.
        const auto [sender, receiver] = quib::claude::cancel_watch();
        shared->result(run_host_call(*runtime, args, receiver));
      },
      [shared](std::string reason) { shared->error(std::move(reason)); });
}

quib::Result<JsonText> plugins_available(Session& session, NoArgs&) {
  const std::vector<quib::PluginReview> reviews =
      TRY(quib::plugins_available(session->plugins(), session->db()));
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const quib::PluginReview& review : reviews) out.push_back(quib::serialize_plugin_review(review));
  return json_text(out);
}

struct ReviewArgs {
  std::string path;
};

quib::Result<JsonText> plugin_review(Session& session, ReviewArgs& args) {
  const quib::PluginReview review = TRY(quib::plugin_review(session->plugins(), session->db(), args.path));
  return json_text(quib::serialize_plugin_review(review));
}

struct ReviewBundledArgs {
  std::string id;
};

// Takes the id of a bundled plugin where plugin_review takes a path. Both reply through
// serialize_plugin_review, so the page handles one form of review.
quib::Result<JsonText> plugin_review_bundled(Session& session, ReviewBundledArgs& args) {
  const quib::PluginReview review =
      TRY(quib::stage_bundled_plugin(session->plugins(), session->db(), args.id));
  return json_text(quib::serialize_plugin_review(review));
}

// Names the plugin by token, not by path or id, and carries the permissions granted along with it.
struct InstallArgs {
  std::string token;
  std::vector<std::string> granted;
};

quib::Result<JsonText> plugin_install(Session& session, InstallArgs& args) {
  const quib::PluginInfo info = TRY(quib::plugin_install(session->plugins(), session->db(),
                                                         session->tool_requests(), args.token, args.granted));
  return json_text(quib::serialize_plugin_info(info));
}

struct DiscardArgs {
  std::string token;
};

quib::Result<JsonText> plugin_discard(Session& session, DiscardArgs& args) {
  // There is no result to check, so the reply is null for whatever token is given.
  quib::plugin_discard(session->plugins(), args.token);
  return json_null();
}

}  // namespace

// plugin_call is the one row whose handler returns void and takes a Responder; the others return
// their Result directly. The rows are built on the first call and live until the program ends.
CommandTable plugins_commands() {
  static const Command rows[] = {
      command("plugins_list", RunMode::TaskWithPool, plugins_list),
      command("plugin_set_permissions", RunMode::TaskWithPool, plugin_set_permissions,
              arg("id", &SetPermissionsArgs::id), arg("granted", &SetPermissionsArgs::granted),
              arg("enabled", &SetPermissionsArgs::enabled)),
      command("plugin_set_enabled", RunMode::TaskWithPool, plugin_set_enabled, arg("id", &SetEnabledArgs::id),
              arg("enabled", &SetEnabledArgs::enabled)),
      command("plugin_uninstall", RunMode::TaskWithPool, plugin_uninstall, arg("id", &UninstallArgs::id),
              arg("removeData", &UninstallArgs::remove_data)),
      command("plugin_grant_files", RunMode::TaskWithPool, plugin_grant_files, arg("id", &GrantFilesArgs::id),
              arg("action", &GrantFilesArgs::action), arg("paths", &GrantFilesArgs::paths)),
      command("plugin_call", RunMode::TaskWithPool, plugin_call, arg("id", &CallArgs::id),
              arg("method", &CallArgs::method), arg("params", &CallArgs::params)),
      command("plugins_available", RunMode::TaskWithPool, plugins_available),
      command("plugin_review", RunMode::TaskWithPool, plugin_review, arg("path", &ReviewArgs::path)),
      command("plugin_review_bundled", RunMode::TaskWithPool, plugin_review_bundled,
              arg("id", &ReviewBundledArgs::id)),
      command("plugin_install", RunMode::TaskWithPool, plugin_install, arg("token", &InstallArgs::token),
              arg("granted", &InstallArgs::granted)),
      command("plugin_discard", RunMode::TaskWithPool, plugin_discard, arg("token", &DiscardArgs::token)),
  };
  return rows;
}

}  // namespace quibos
