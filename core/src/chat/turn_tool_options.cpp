/*
 * Collects the switches, folder and plugin tools of a turn from the settings, the plugins and the
 * layout, and builds the name a plugin tool has in the API.
 */
#include "chat/turn_tool_options.hpp"

#include "plugins/tools.hpp"
#include "store/settings.hpp"

namespace quib {

std::string plugin_tool_api_name(std::string_view plugin_id, std::string_view tool_name) {
  std::string name(plugin_id);
  // Runs before the tool name is appended, so a "-" there stays: "a-b" and "c-d" give "a_b__c-d".
  for (char& c : name)
    if (c == '-') c = '_';
  name += "__";
  name += tool_name;
  return name;
}

TurnToolOptions load_turn_tool_options(Db& db, const PluginsService& plugins, const Layout& layout) {
  TurnToolOptions options;
  if (get_bool_setting(db, "claude.tools.plugins", true))
    options.plugin_tools = plugin_turn_tools(plugins, db);
  options.web_search = get_bool_setting(db, "claude.tools.webSearch", true);
  options.web_fetch = get_bool_setting(db, "claude.tools.webFetch", true);
  options.read_files = get_bool_setting(db, "claude.tools.readFiles", true);
  options.save_files = get_bool_setting(db, "claude.tools.saveFiles", true);
  options.ask_files = get_bool_setting(db, "claude.tools.askFiles", true);
  options.my_files = layout.files();
  return options;
}

}  // namespace quib
