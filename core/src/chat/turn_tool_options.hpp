// What a chat turn may use of the tools: the plugin tools on offer, the My
// files folder and the switches of Settings › Claude › Tools.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace quib {

struct PluginTool {
  std::string plugin_id;
  std::string plugin_name;
  std::string tool_name;
  // The plugin id with each "-" made "_", then "__", then the tool name;
  // unique within a turn's list.
  std::string api_name;
  std::string description;
  nlohmann::json input_schema;
};

struct TurnToolOptions {
  std::vector<PluginTool> plugin_tools;
  std::filesystem::path my_files;
  bool web_search = true;
  bool web_fetch = true;
  bool read_files = true;
  bool save_files = true;
  bool ask_files = true;  // ask before listing, reading or searching My files
};

}  // namespace quib
