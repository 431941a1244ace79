/*
 * Turns a staged plugin folder into an installed one. plugin_install takes the folder that belongs
 * to a token, and install_staged checks its manifest, then swaps it into place and writes the
 * database row under one hold of the plugins-folder lock. Whatever that returns, the staged folder
 * is removed next; only a success goes on to clear remembered approvals and write the log entry.
 */
#include "plugins/install.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>

#include "chat/tool_requests.hpp"
#include "files/context.hpp"
#include "plugins/context.hpp"
#include "plugins/grants.hpp"
#include "plugins/manifest.hpp"
#include "plugins/packages.hpp"
#include "plugins/permissions.hpp"
#include "plugins/storage.hpp"
#include "store/activity.hpp"

namespace quib {

namespace fs = std::filesystem;

namespace {

// Passed to folder_size for the size reported after the install; it has no part in whether the
// install succeeds.
constexpr std::uint64_t kSizeEntryLimit = 5000;

// Errors go into ec and are dropped. A path that is already gone is no error, as with the staged
// folder after a successful rename.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// stat follows symbolic links, so a link whose target is gone counts as absent, as does any path
// stat can't reach.
bool exists_followed(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Puts the staged folder in the target's place, the earlier version set
// aside first and removed once the new one is in place. Runs under the
// plugins-folder lock.
Result<void> replace_plugin_folder(const PluginsService& plugins, const fs::path& staged,
                                   const fs::path& target, std::string_view id) {
  std::error_code ec;
  fs::create_directories(plugins.plugins_dir(), ec);
  if (ec) return fail(CoreError::io_errno(ec.value()));
  // Beside the target, so setting aside is a plain rename; the leading dot can't occur in a valid
  // plugin id.
  const fs::path aside = plugins.plugins_dir() / (".old-" + std::string(id) + "-" + random_token());
  const bool had_earlier = exists_followed(target);
  if (had_earlier && ::rename(target.c_str(), aside.c_str()) != 0) return fail(CoreError::io_errno(errno));
  if (::rename(staged.c_str(), target.c_str()) != 0) {
    // Across file systems the staged folder is copied instead.
    if (auto copied = copy_plugin_folder(staged, target); !copied) {
      // A half-made copy must go first, or the earlier version couldn't be renamed back into its
      // place.
      remove_quietly(target);
      if (had_earlier) (void)::rename(aside.c_str(), target.c_str());
      return fail(copied.error());
    }
  }
  if (had_earlier) remove_quietly(aside);
  return {};
}

Result<PluginInfo> install_staged(PluginsService& plugins, Db& db, const fs::path& staged,
                                  const std::vector<std::string>& granted) {
  const PluginManifest manifest = TRY(load_plugin_manifest(staged));
  std::vector<std::string> declared;
  for (const std::size_t row : manifest.permissions) declared.emplace_back(kPluginPermissions[row].id);
  // Only declared permissions are kept: with "files.read" declared, a grant of "files.read" and
  // "terminal" stores just "files.read".
  std::vector<std::string> kept;
  for (const std::string& entry : granted)
    if (std::ranges::find(declared, entry) != declared.end()) kept.push_back(entry);
  const fs::path target = TRY(plugin_folder(plugins.plugins_dir(), manifest.id));
  {
    const auto folder_lock = plugins.lock_plugins_folder();
    TRY(replace_plugin_folder(plugins, staged, target, manifest.id));
    plugins.manifests().forget(manifest.id);
    const std::int64_t now = unix_now();
    // Read before the upsert, so that an upgrade keeps its first installed_at.
    const std::optional<PluginRow> old = TRY(get_plugin_row(db, manifest.id));
    TRY(upsert_plugin_row(db, PluginRow{manifest.id, manifest.version, true, std::move(kept),
                                        std::move(declared), old ? old->installed_at : now, now}));
  }
  const std::uint64_t size = folder_size(target, kSizeEntryLimit).bytes;
  const std::optional<PluginRow> fresh = TRY(get_plugin_row(db, manifest.id));
  // A failed usage lookup counts as 0 instead of failing a finished install.
  const std::int64_t storage = plugin_storage_usage(db, manifest.id).value_or(0);
  return build_plugin_info(manifest, fresh, size, storage);
}

}  // namespace

Result<PluginInfo> plugin_install(PluginsService& plugins, Db& db, ToolRequests& approvals,
                                  const std::string& token, const std::vector<std::string>& granted) {
  const std::optional<fs::path> staged = plugins.take_staged(token);
  if (!staged) return fail(CoreError::plain(std::string(install_text::kExpired)));
  Result<PluginInfo> installed = install_staged(plugins, db, *staged, granted);
  remove_quietly(*staged);
  if (!installed) return installed;

  approvals.forget_remembered_approvals("plugin:" + installed->id);
  std::string allowed;
  for (const PluginPermissionInfo& permission : installed->permissions) {
    if (!permission.granted) continue;
    if (!allowed.empty()) allowed += ", ";
    allowed += permission.id;
  }
  // Reads like "Notes 1.2.0 (allowed: files.read, terminal)", or "(allowed: nothing)" when no
  // permission was granted.
  const std::string detail = installed->name + " " + installed->version +
                             " (allowed: " + (allowed.empty() ? std::string("nothing") : allowed) + ")";
  (void)log_action(db, "user", "plugin.install", detail, "ok");
  return installed;
}

}  // namespace quib
