// The tools running plugins offer Claude in a chat turn: those of every
// plugin that is turned on, has a background page to answer them and was
// granted "ai.tools", in the plugin list's order.
#pragma once

#include <vector>

#include "chat/turn_tool_options.hpp"

namespace quib {

class Db;
class PluginsService;

inline constexpr std::string_view kPluginToolsLogTarget = "quib_core::plugins";

// Never fails: a plugin list that cannot be read gives no tools. Of two tools
// with one API name (the API refuses a repeated name) the first is kept and
// the later one left out with a warning line. No folder is measured.
std::vector<PluginTool> plugin_turn_tools(const PluginsService& plugins, Db& db);

}  // namespace quib
