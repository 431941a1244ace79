// A plugin's manifest.json: read through the strict JSON reader, checked rule
// by rule in a fixed order, and turned into the validated PluginManifest the
// rest of the plugin code works with. Reading has no side effects; nothing is
// cached, so every use reads the folder again.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace quib {

// A window the plugin can open.
struct PluginPanel {
  std::string id;
  std::string title;
  std::string entry;  // the page's path inside the plugin folder
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
};

// A tool the plugin offers Claude; the schema is kept as written.
struct RawTool {
  std::string name;
  std::string description;
  nlohmann::ordered_json input_schema;
};

// An entry the plugin adds to Files' menu for matching files.
struct PluginFileAction {
  std::string id;
  std::string title;
  std::string panel;
  std::vector<std::string> extensions;
  std::vector<std::string> mime_types;
  bool multiple = true;
};

// A command suggested in the Terminal's Snippets menu.
struct PluginSnippet {
  std::string title;
  std::string command;
  std::string description;
};

struct PluginManifest {
  std::string id;
  std::string name;  // trimmed
  std::string version;
  std::string description;  // trimmed
  std::string author;       // trimmed
  // Row numbers of the permission table, each once, in the order of first mention.
  std::vector<std::size_t> permissions;
  std::vector<PluginPanel> panels;
  std::vector<RawTool> tools;
  std::vector<PluginFileAction> file_actions;
  std::vector<PluginSnippet> terminal_snippets;
  std::optional<std::string> homepage;
  std::optional<std::string> icon;
  std::optional<std::string> background;
};

// 3 to 24 bytes of lower-case ASCII letters, digits and "-", beginning with a
// letter and not ending with "-".
bool is_valid_plugin_id(std::string_view id);
// A relative path a plugin may name: 1 to 200 bytes, not beginning with "/",
// without "\", ":" or control characters, no part empty or beginning with ".".
bool is_safe_plugin_path(std::string_view path);
// The path inside the folder is a regular file; a link counts as missing.
bool is_plugin_file(const std::filesystem::path& folder, std::string_view path);
// The text has min..max characters and no control character but line feed.
bool text_within_limits(std::string_view text, std::size_t min, std::size_t max);

// The folder of an id inside the plugins folder; "invalid plugin id" for an
// id that breaks the id rule.
Result<std::filesystem::path> plugin_folder(const std::filesystem::path& plugins_dir, std::string_view id);

// Reads and checks the folder's manifest.json.
Result<PluginManifest> load_plugin_manifest(const std::filesystem::path& folder);
// The manifest of an installed plugin: its folder must exist and its manifest
// must carry the folder's name as id.
Result<PluginManifest> load_installed_manifest(const std::filesystem::path& plugins_dir, std::string_view id);

}  // namespace quib
