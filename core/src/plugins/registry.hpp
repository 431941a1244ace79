// The plugins table's rows, the PluginInfo record in which the pages see a
// plugin, and the listing of the installed plugins.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "plugins/manifest.hpp"

namespace quib {

class Db;
class DbGuard;
class PluginsService;

// What the user decided about a plugin.
struct PluginRow {
  std::string id;
  std::string version;
  bool enabled = true;
  std::vector<std::string> granted;
  std::vector<std::string> reviewed;
  std::int64_t installed_at = 0;
  std::int64_t updated_at = 0;
};

struct PluginPermissionInfo {
  std::string id;
  std::string title;
  std::string description;
  std::string risk;
  bool granted = false;
  bool is_new = false;
};

// A plugin as the pages see it; its JSON members follow this order.
struct PluginInfo {
  std::string id;
  std::string name;
  std::string version;
  std::string description;
  std::string author;
  std::optional<std::string> homepage;
  std::optional<std::string> icon;
  std::string status;  // "review", "enabled", "disabled" or "invalid"
  std::optional<std::string> error;
  bool enabled = false;
  std::vector<PluginPermissionInfo> permissions;
  std::vector<PluginPanel> panels;
  std::vector<RawTool> tools;
  std::optional<std::string> background;
  std::vector<PluginFileAction> file_actions;
  std::vector<PluginSnippet> terminal_snippets;
  bool bundled = false;
  std::uint64_t size_bytes = 0;
  std::int64_t storage_bytes = 0;
  std::optional<std::int64_t> installed_at;
};

// The ids of the example plugins shipped in the program.
bool is_bundled_plugin_id(std::string_view id);

Result<std::optional<PluginRow>> get_plugin_row(Db& db, std::string_view id);
// The same under a lock already held.
Result<std::optional<PluginRow>> get_plugin_row(const DbGuard& guard, std::string_view id);
// The text stored under `key` in the plugin's storage (none without such a
// key, or when what is stored is not one JSON text) and the plugin's row,
// read in the same read transaction when the key is there: a storage read
// needs no transaction of its own to see the two together. The row comes
// from the service's row cache when the database is unchanged since it was
// read; no row means the plugin has none.
struct PluginRowAndValue {
  std::shared_ptr<const PluginRow> row;
  std::optional<std::string> value;
};
Result<PluginRowAndValue> get_plugin_row_and_value(const PluginsService& plugins, const DbGuard& guard,
                                                   std::string_view id, std::string_view key);
// Inserts the row, or replaces everything but installed_at of an existing one.
Result<void> upsert_plugin_row(Db& db, const PluginRow& row);

PluginInfo build_plugin_info(const PluginManifest& manifest, const std::optional<PluginRow>& row,
                             std::uint64_t size_bytes, std::int64_t storage_bytes);
nlohmann::ordered_json serialize_plugin_info(const PluginInfo& info);

// Whether a listing measures each plugin's folder and stored data.
enum class PluginSizes : std::uint8_t { Measured, Skipped };

// Every folder of the plugins folder not beginning with ".", valid or not,
// sorted by lower-cased name (stable). With sizes skipped, sizeBytes and
// storageBytes stay 0.
Result<std::vector<PluginInfo>> list_plugins(const PluginsService& plugins, Db& db,
                                             PluginSizes sizes = PluginSizes::Measured);

}  // namespace quib
