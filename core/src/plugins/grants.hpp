// Files the user hands a plugin for one of its file actions, as read tokens
// kept for the rest of the session; and the random tokens of the plugin code.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "plugins/context.hpp"

namespace quib {

class Db;
class FilesService;

// 12 bytes of the system's secure random source as 24 lower-case hex digits.
std::string random_token();

// One granted file as the page receives it.
struct GrantedFile {
  std::string token;
  std::string name;
  std::uint64_t size = 0;
  std::optional<std::string> mime;
};
nlohmann::ordered_json serialize_granted_file(const GrantedFile& file);

// Gives the plugin one new token per path, for its file action `action`.
Result<std::vector<GrantedFile>> grant_plugin_files(PluginsService& plugins, const FilesService& files,
                                                    Db& db, std::string_view id, std::string_view action,
                                                    const std::vector<std::string>& paths);

// The grant of a token, if the session has one.
std::optional<FileGrant> find_file_grant(const PluginsService& plugins, std::string_view token);
// Removes every grant of the plugin.
void revoke_plugin_file_grants(PluginsService& plugins, std::string_view id);
// Removes every grant.
void clear_file_grants(PluginsService& plugins);

}  // namespace quib
