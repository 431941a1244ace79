/*
 * Finds a permission's row in the table and decides whether a plugin may go on with an operation.
 * The three overloads differ only in where the plugin's row comes from: read through the database,
 * read under the caller's lock, or handed in. Each loads the installed manifest first, so a
 * manifest failure is returned before the row is looked at. The shared decision then gives back
 * that manifest or a refusal.
 */
#include "plugins/permissions.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "plugins/context.hpp"
#include "plugins/registry.hpp"

namespace quib {

std::optional<std::size_t> plugin_permission_row(std::string_view id) {
  for (std::size_t row = 0; row < kPluginPermissions.size(); ++row)
    if (kPluginPermissions[row].id == id) return row;
  return std::nullopt;
}

namespace {

// The gate's decision on the manifest and the plugin's row.
Result<std::shared_ptr<const PluginManifest>> decide(std::shared_ptr<const PluginManifest> manifest,
                                                     const PluginRow* row,
                                                     std::optional<std::string_view> permission) {
  if (!row) return fail(CoreError::plain("this plugin hasn't been reviewed"));
  if (!row->enabled) return fail(CoreError::plain("this plugin is turned off"));
  if (!permission) return manifest;

  // The manifest lists permissions by row number, the plugin's row by id, so both forms are
  // needed: "files.read" passes when the manifest holds 2 and the granted list holds "files.read".
  // An id outside the table has no number and is refused even if it was granted.
  const std::optional<std::size_t> wanted = plugin_permission_row(*permission);
  const bool declared =
      wanted && std::ranges::find(manifest->permissions, *wanted) != manifest->permissions.end();
  const bool granted = std::ranges::find(row->granted, *permission) != row->granted.end();
  if (declared && granted) return manifest;
  // An unknown id stands in for its own title in the message.
  const PluginPermission* info = wanted ? &kPluginPermissions[*wanted] : nullptr;
  const std::string title = info ? std::string(info->title) : std::string(*permission);
  return fail(CoreError::plain("permission not granted: " + title + " (" + std::string(*permission) +
                               "). You can allow it in Settings › Plugins."));
}

}  // namespace

Result<std::shared_ptr<const PluginManifest>> check_plugin_permission(
    const PluginsService& plugins, Db& db, std::string_view id, std::optional<std::string_view> permission) {
  auto manifest = TRY(plugins.manifests().installed(plugins.plugins_dir(), id));
  const std::optional<PluginRow> row = TRY(get_plugin_row(db, id));
  return decide(std::move(manifest), row ? &*row : nullptr, permission);
}

Result<std::shared_ptr<const PluginManifest>> check_plugin_permission(
    const PluginsService& plugins, const DbGuard& guard, std::string_view id,
    std::optional<std::string_view> permission) {
  auto manifest = TRY(plugins.manifests().installed(plugins.plugins_dir(), id));
  const std::optional<PluginRow> row = TRY(get_plugin_row(guard, id));
  return decide(std::move(manifest), row ? &*row : nullptr, permission);
}

Result<std::shared_ptr<const PluginManifest>> check_plugin_permission(
    const PluginsService& plugins, std::string_view id, const PluginRow* row,
    std::optional<std::string_view> permission) {
  return decide(TRY(plugins.manifests().installed(plugins.plugins_dir(), id)), row, permission);
}

}  // namespace quib
