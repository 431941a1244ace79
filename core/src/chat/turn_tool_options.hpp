// The optional tools a chat turn may offer Claude, gathered before each
// chat_send and chat_regenerate: the user's tool switches, the My files
// folder, and the tools of the plugins that may serve them.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/layout.hpp"
#include "store/db.hpp"

namespace quib {

class PluginsService;

// One tool of one plugin, as Claude is offered it.
struct PluginTool {
  std::string plugin_id;
  std::string plugin_name;
  std::string tool_name;  // as the manifest declares it
  std::string api_name;   // plugin_tool_api_name of the two above
  std::string description;
  nlohmann::json input_schema;
  friend bool operator==(const PluginTool&, const PluginTool&) = default;
};

// The plugin id with every "-" made "_", then "__", then the tool name:
// "quick-notes" and "add_note" give "quick_notes__add_note".
std::string plugin_tool_api_name(std::string_view plugin_id, std::string_view tool_name);

struct TurnToolOptions {
  std::vector<PluginTool> plugin_tools;
  std::filesystem::path my_files;
  bool web_search = true;
  bool web_fetch = true;
  bool read_files = true;
  bool save_files = true;
  bool ask_files = true;  // ask before reading files
  friend bool operator==(const TurnToolOptions&, const TurnToolOptions&) = default;
};

// Never fails and changes nothing. Each switch is its setting when that is a
// JSON flag, else on (also when the setting cannot be read):
// claude.tools.webSearch, .webFetch, .readFiles, .saveFiles, .askFiles; with
// claude.tools.plugins off no plugin tool is gathered, else those of
// plugin_turn_tools.
TurnToolOptions load_turn_tool_options(Db& db, const PluginsService& plugins, const Layout& layout);

}  // namespace quib
