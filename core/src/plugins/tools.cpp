/*
 * Builds the tools of one chat turn from the plugin list: serves_tools picks the plugins, then
 * each of their tools gets its API name and is copied into the result. The list's order matters,
 * because the first tool to enter a name in api_names keeps it.
 */
#include "plugins/tools.hpp"

#include <algorithm>
#include <string>
#include <unordered_set>

#include "base/logging.hpp"
#include "plugins/context.hpp"
#include "plugins/registry.hpp"

namespace quib {

namespace {

bool serves_tools(const PluginInfo& info) {
  if (!info.enabled || !info.background) return false;
  return std::ranges::any_of(info.permissions, [](const PluginPermissionInfo& permission) {
    return permission.id == "ai.tools" && permission.granted;
  });
}

}  // namespace

std::vector<PluginTool> plugin_turn_tools(const PluginsService& plugins, Db& db) {
  auto listed = list_plugins(plugins, db, PluginSizes::Skipped);
  if (!listed) return {};
  std::vector<PluginTool> tools;
  std::unordered_set<std::string> api_names;
  for (const PluginInfo& info : *listed) {
    if (!serves_tools(info)) continue;
    for (const RawTool& tool : info.tools) {
      std::string api_name = plugin_tool_api_name(info.id, tool.name);
      // insert copies the name, so the set still holds it after the string is moved into the
      // PluginTool below.
      if (!api_names.insert(api_name).second) {
        log::warn(kPluginToolsLogTarget, "plugin tool {} of {} left out: another plugin's tool has that name",
                  tool.name, info.id);
        continue;
      }
      tools.push_back(PluginTool{info.id, info.name, tool.name, std::move(api_name), tool.description,
                                 nlohmann::json(tool.input_schema)});
    }
  }
  return tools;
}

}  // namespace quib
