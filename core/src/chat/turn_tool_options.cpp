#include "chat/turn_tool_options.hpp"

#include "store/settings.hpp"

namespace quib {

namespace {

// The tools of every enabled plugin with a background page that was granted
// "ai.tools", in the plugin list's order. Installed plugins are not listed
// by the core yet, so none can offer tools, as when the list cannot be read.
std::vector<PluginTool> enabled_plugin_tools(Db&) {
  return {};
}

}  // namespace

std::string plugin_tool_api_name(std::string_view plugin_id, std::string_view tool_name) {
  std::string name(plugin_id);
  for (char& c : name)
    if (c == '-') c = '_';
  name += "__";
  name += tool_name;
  return name;
}

TurnToolOptions load_turn_tool_options(Db& db, const Layout& layout) {
  TurnToolOptions options;
  if (get_bool_setting(db, "claude.tools.plugins", true)) options.plugin_tools = enabled_plugin_tools(db);
  options.web_search = get_bool_setting(db, "claude.tools.webSearch", true);
  options.web_fetch = get_bool_setting(db, "claude.tools.webFetch", true);
  options.read_files = get_bool_setting(db, "claude.tools.readFiles", true);
  options.save_files = get_bool_setting(db, "claude.tools.saveFiles", true);
  options.ask_files = get_bool_setting(db, "claude.tools.askFiles", true);
  options.my_files = layout.files();
  return options;
}

}  // namespace quib
