// What the user changes about an installed plugin: its granted permissions,
// on or off, and its removal with or without its data.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "plugins/registry.hpp"

namespace quib {

class Db;
class PluginsService;
class ToolRequests;

// The plugin's own folder in My files: Plugins/<id>. The id must have passed
// the id rule already; nothing is created.
std::filesystem::path plugin_my_files_folder(const PluginsService& plugins, std::string_view id);

// Writes the plugin's row: the granted ids it declares (in the order given),
// every declared id reviewed, on or off. Turning it off revokes its file
// grants. Gives the fresh PluginInfo.
Result<PluginInfo> save_plugin_grants(PluginsService& plugins, Db& db, std::string_view id,
                                      const std::vector<std::string>& granted, bool enabled);

// The three changes with their approvals forgotten and their log entries.
Result<PluginInfo> set_plugin_permissions(PluginsService& plugins, Db& db, ToolRequests& approvals,
                                          std::string_view id, const std::vector<std::string>& granted,
                                          bool enabled);
Result<PluginInfo> set_plugin_enabled(PluginsService& plugins, Db& db, ToolRequests& approvals,
                                      std::string_view id, bool enabled);
// Removes the plugin's folder and row, and with remove_data its stored data
// and its folder in My files. Links inside are removed, never followed.
Result<void> uninstall_plugin(PluginsService& plugins, Db& db, ToolRequests& approvals, std::string_view id,
                              bool remove_data);

}  // namespace quib
