// The eight plugin permissions and the gate every plugin-initiated operation
// passes first.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "plugins/manifest.hpp"
#include "plugins/registry.hpp"

namespace quib {

class Db;
class DbGuard;
class PluginsService;

struct PluginPermission {
  std::string_view id;
  std::string_view title;
  std::string_view description;
  std::string_view risk;
};

// The row order is the numbering of PluginManifest::permissions.
inline constexpr std::array<PluginPermission, 8> kPluginPermissions = {{
    {"storage", "Keep its own data",
     "Saves its settings and data in QuibOS's database on your drive. It can't see other plugins' data.",
     "low"},
    {"notifications", "Show notifications", "Can show notifications on your desktop (at most 10 a minute).",
     "low"},
    {"files.read", "Read files you give it",
     "When you choose one of its actions on a file in Files, it can read that file. It can't browse your "
     "files or "
     "see anything else.",
     "medium"},
    {"files.folder", "Its own folder in My files",
     "Can create, read and delete files in My files › Plugins › its own folder on your drive. Nowhere else.",
     "medium"},
    {"claude", "Ask Claude",
     "Can send text to Claude with your API key, which costs money (at most 10 requests every 10 minutes). "
     "Each "
     "request is listed in Activity.",
     "high"},
    {"system", "Read system information",
     "Can see the Linux version, desktop, processor, memory and free space on your drive. Not your name, "
     "files or "
     "network.",
     "low"},
    {"terminal", "Suggest terminal commands",
     "Adds ready-made commands to the Terminal's Snippets menu. A command only goes into your terminal when "
     "you "
     "click it, and never runs until you press Enter.",
     "low"},
    {"ai.tools", "Give Claude tools",
     "Claude can use this plugin's tools in Chat mode. QuibOS asks you the first time Claude uses them in "
     "each "
     "conversation.",
     "medium"},
}};

// The row of a permission id (exact, case-sensitive), if it is one.
std::optional<std::size_t> plugin_permission_row(std::string_view id);

// The gate: the plugin is installed with a valid manifest, has its row, is
// turned on and, when a permission is named, declares it and was granted it.
// Gives the manifest for the rest of the operation.
Result<std::shared_ptr<const PluginManifest>> check_plugin_permission(
    const PluginsService& plugins, Db& db, std::string_view id, std::optional<std::string_view> permission);
// The same gate under a database lock already held, so that the check and
// the operation it lets through can share one transaction.
Result<std::shared_ptr<const PluginManifest>> check_plugin_permission(
    const PluginsService& plugins, const DbGuard& guard, std::string_view id,
    std::optional<std::string_view> permission);
// The same gate on the plugin's row as the caller read it (null when the
// plugin has none).
Result<std::shared_ptr<const PluginManifest>> check_plugin_permission(
    const PluginsService& plugins, std::string_view id, const PluginRow* row,
    std::optional<std::string_view> permission);

}  // namespace quib
