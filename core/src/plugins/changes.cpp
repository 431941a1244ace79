/*
 * Applies the user's changes to an installed plugin across the places that hold its state: the
 * database row, the session's file grants, the remembered approvals and the folders on disk. Both
 * permission changes and on/off switches go through save_plugin_grants, which checks against the
 * installed manifest and writes the row. The callers then forget approvals and log, in that order,
 * once the save has succeeded. Uninstalling works from the plugin folder outwards, and a failed
 * step returns at once, leaving the later ones undone.
 */
#include "plugins/changes.hpp"

#include <algorithm>

#include "chat/tool_requests.hpp"
#include "files/context.hpp"
#include "plugins/context.hpp"
#include "plugins/grants.hpp"
#include "plugins/permissions.hpp"
#include "plugins/storage.hpp"
#include "store/activity.hpp"
#include "store/db.hpp"

namespace quib {

namespace {

constexpr std::uint64_t kSizeEntryLimit = 5000;

// The key under which this plugin's remembered approvals are forgotten; all three public changes
// must build it the same way.
std::string approval_scope(std::string_view id) {
  return "plugin:" + std::string(id);
}

// Removes whatever is at the path, itself included; a link is removed as a
// link and nothing it points to is touched.
Result<void> remove_tree(const std::filesystem::path& path) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a link whose target is gone still counts as
  // present and is removed. A missing path is a success, as for a plugin without a folder in My
  // files.
  const auto status = std::filesystem::symlink_status(path, ec);
  if (ec || !std::filesystem::exists(status)) return {};
  std::filesystem::remove_all(path, ec);
  if (ec) return fail(CoreError::io(IoError::from_errno(ec.value())));
  return {};
}

}  // namespace

std::filesystem::path plugin_my_files_folder(const PluginsService& plugins, std::string_view id) {
  return plugins.my_files() / "Plugins" / std::string(id);
}

Result<PluginInfo> save_plugin_grants(PluginsService& plugins, Db& db, std::string_view id,
                                      const std::vector<std::string>& granted, bool enabled) {
  // Read before anything is written, so a manifest that cannot be loaded leaves the row as it was.
  const PluginManifest manifest = TRY(load_installed_manifest(plugins.plugins_dir(), id));
  std::vector<std::string> declared;
  for (const std::size_t row : manifest.permissions) declared.emplace_back(kPluginPermissions[row].id);
  std::vector<std::string> kept;
  // Ids the manifest does not declare are dropped silently: with "a" and "b" declared, a request
  // for "b", "x", "a" keeps "b", "a".
  for (const std::string& entry : granted)
    if (std::ranges::find(declared, entry) != declared.end()) kept.push_back(entry);

  const std::int64_t now = unix_now();
  const std::optional<PluginRow> old = TRY(get_plugin_row(db, id));
  PluginRow row{std::string(id),
                manifest.version,
                enabled,
                std::move(kept),
                declared,
                old ? old->installed_at : now,
                now};
  TRY(upsert_plugin_row(db, row));
  // Revoked only after the row is stored as off, so a failed write leaves the session's file
  // grants alone.
  if (!enabled) revoke_plugin_file_grants(plugins, id);

  const std::filesystem::path folder = TRY(plugin_folder(plugins.plugins_dir(), id));
  const std::uint64_t size = folder_size(folder, kSizeEntryLimit).bytes;
  // Read back so that the returned info shows what the database holds. A storage usage that cannot
  // be read counts as 0 and does not fail the save.
  const std::optional<PluginRow> fresh = TRY(get_plugin_row(db, id));
  const std::int64_t storage = plugin_storage_usage(db, id).value_or(0);
  return build_plugin_info(manifest, fresh, size, storage);
}

Result<PluginInfo> set_plugin_permissions(PluginsService& plugins, Db& db, ToolRequests& approvals,
                                          std::string_view id, const std::vector<std::string>& granted,
                                          bool enabled) {
  PluginInfo info = TRY(save_plugin_grants(plugins, db, id, granted, enabled));
  // Approvals remembered under the earlier permissions must not carry over to the new ones, so the
  // user is asked again.
  approvals.forget_remembered_approvals(approval_scope(id));
  std::string allowed;
  for (const PluginPermissionInfo& permission : info.permissions) {
    if (!permission.granted) continue;
    if (!allowed.empty()) allowed += ", ";
    allowed += permission.id;
  }
  // Gives text such as "Notes: on; allowed: a, b", or "allowed: nothing" when no permission is
  // granted.
  const std::string detail =
      info.name + ": " + (enabled ? "on" : "off") + "; allowed: " + (allowed.empty() ? "nothing" : allowed);
  (void)log_action(db, "user", "plugin.permissions", detail, "ok");
  return info;
}

Result<PluginInfo> set_plugin_enabled(PluginsService& plugins, Db& db, ToolRequests& approvals,
                                      std::string_view id, bool enabled) {
  const std::optional<PluginRow> row = TRY(get_plugin_row(db, id));
  // Without a row there are no stored grants to carry over, so switching needs an earlier
  // permission save.
  if (!row) return fail(CoreError::plain("review this plugin's permissions first"));
  // The stored grants pass through the manifest filter again, so a permission the installed
  // version no longer declares falls away here.
  PluginInfo info = TRY(save_plugin_grants(plugins, db, id, row->granted, enabled));
  approvals.forget_remembered_approvals(approval_scope(id));
  (void)log_action(db, "user", enabled ? "plugin.enable" : "plugin.disable", info.name, "ok");
  return info;
}

Result<void> uninstall_plugin(PluginsService& plugins, Db& db, ToolRequests& approvals, std::string_view id,
                              bool remove_data) {
  const std::filesystem::path folder = TRY(plugin_folder(plugins.plugins_dir(), id));
  {
    // Removing the folder and forgetting its cached manifest happen under one lock, so an install
    // of the same id cannot put a new folder in between. The lock is released before the database
    // is locked.
    const auto folder_lock = plugins.lock_plugins_folder();
    TRY(remove_tree(folder));
    plugins.manifests().forget(id);
  }
  {
    // One guard spans both deletes and ends with this block, before the remaining steps and the
    // log entry.
    const DbGuard guard = TRY(db.lock());
    Statement rows = TRY(guard.prepare("DELETE FROM plugins WHERE id = ?1"));
    rows.bind(1, id);
    TRY(rows.run());
    if (remove_data) {
      Statement data = TRY(guard.prepare("DELETE FROM plugin_storage WHERE plugin_id = ?1"));
      data.bind(1, id);
      TRY(data.run());
    }
  }
  revoke_plugin_file_grants(plugins, id);
  if (remove_data) TRY(remove_tree(plugin_my_files_folder(plugins, id)));
  approvals.forget_remembered_approvals(approval_scope(id));
  (void)log_action(db, "user", "plugin.uninstall", std::string(id) + (remove_data ? " (and its data)" : ""),
                   "ok");
  return {};
}

}  // namespace quib
