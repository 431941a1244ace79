/*
 * Turns files the user picked into random tokens, so that a plugin names a file by token and not
 * by path. The grants live in one locked map in PluginsService, from token to plugin id and path;
 * granting adds to it, lookups copy out of it, and revoking removes by plugin or altogether.
 * Nothing here writes them to disk.
 */
#include "plugins/grants.hpp"

#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/utf8.hpp"
#include "files/context.hpp"
#include "files/paths.hpp"
#include "mime/database.hpp"
#include "plugins/permissions.hpp"
#include "store/activity.hpp"

namespace quib {

namespace {
constexpr std::size_t kMaxGrantedPaths = 50;
}  // namespace

std::string random_token() {
  // The library must be initialised before its first use; a static does this once, even when
  // threads call at the same time.
  [[maybe_unused]] static const bool ready = sodium_init() >= 0;
  unsigned char bytes[12];
  randombytes_buf(bytes, sizeof bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  token.reserve(2 * sizeof bytes);
  // Each byte gives two digits, high half first: 0xA7 becomes "a7".
  for (const unsigned char b : bytes) {
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 0x0F]);
  }
  return token;
}

nlohmann::ordered_json serialize_granted_file(const GrantedFile& file) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["token"] = file.token;
  out["name"] = file.name;
  out["size"] = file.size;
  out["mime"] = file.mime ? nlohmann::ordered_json(*file.mime) : nlohmann::ordered_json(nullptr);
  return out;
}

Result<std::vector<GrantedFile>> grant_plugin_files(PluginsService& plugins, const FilesService& files,
                                                    Db& db, std::string_view id, std::string_view action,
                                                    const std::vector<std::string>& paths) {
  const auto manifest = TRY(check_plugin_permission(plugins, db, id, "files.read"));
  const auto found = std::ranges::find_if(
      manifest->file_actions, [&](const PluginFileAction& candidate) { return candidate.id == action; });
  if (found == manifest->file_actions.end()) return fail(CoreError::plain("unknown file action"));
  // Refused are an empty list, more than 50 paths, and a second path for an action that doesn't
  // take several files.
  if (paths.empty() || paths.size() > kMaxGrantedPaths || (paths.size() > 1 && !found->multiple))
    return fail(CoreError::plain("choose one file for this action"));

  std::vector<GrantedFile> granted;
  {
    // Held while the paths are checked, so the map takes all of them or none.
    auto map = plugins.file_grants().lock();
    // New grants are collected here and enter the map only after the loop. A bad third path
    // therefore returns with the first two not granted either.
    std::vector<std::pair<std::string, std::filesystem::path>> entries;
    for (const std::string& text : paths) {
      const std::filesystem::path path = TRY(resolve_user_path(text));
      struct stat st {};
      // stat follows links, so a link to a regular file is accepted and its size is that of the
      // target.
      if (::stat(path.c_str(), &st) != 0) return fail(CoreError::io_errno(errno));
      if (!S_ISREG(st.st_mode)) return fail(CoreError::plain("plugins can only be given files, not folders"));
      GrantedFile file;
      do file.token = random_token();
      while (map->contains(file.token));
      // The name is for display and may be altered to make valid UTF-8; the grant keeps the exact
      // path.
      file.name = lossy_utf8(path.filename().native());
      file.size = static_cast<std::uint64_t>(st.st_size);
      if (const auto mime = guess_mime_for_path(files.mime(), path)) file.mime = std::string(*mime);
      entries.emplace_back(file.token, path);
      granted.push_back(std::move(file));
    }
    for (auto& [token, path] : entries)
      map->insert_or_assign(token, FileGrant{std::string(id), std::move(path)});
  }

  std::string detail = std::string(id) + ": ";
  // The separator goes before every name but the first, as in "id: a.txt, b.txt".
  for (std::size_t i = 0; i < granted.size(); ++i) detail += (i ? ", " : "") + granted[i].name;
  (void)log_action(db, "user", "plugin.open_files", detail, "ok");
  return granted;
}

std::optional<FileGrant> find_file_grant(const PluginsService& plugins, std::string_view token) {
  const auto map = plugins.file_grants().lock();
  const auto it = map->find(std::string(token));
  if (it == map->end()) return std::nullopt;
  // The grant is copied out, so the caller can read the file after the lock is released and a
  // later revoke cannot pull it away.
  return it->second;
}

void revoke_plugin_file_grants(PluginsService& plugins, std::string_view id) {
  auto map = plugins.file_grants().lock();
  std::erase_if(*map, [&](const auto& entry) { return entry.second.plugin_id == id; });
}

void clear_file_grants(PluginsService& plugins) {
  plugins.file_grants().lock()->clear();
}

}  // namespace quib
