// A plugin's own folder in My files, Plugins/<id>: flat text files of at most
// 4 MiB that the plugin lists, reads, writes and deletes, and that the user
// sees in Files. Every step goes from the My files folder down by descriptor,
// each level opened without following a link, so a link put at Plugins or
// Plugins/<id> leads nowhere outside.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "base/error.hpp"

namespace quib {

class Db;
class PluginsService;

inline constexpr std::size_t kPluginFolderFileLimit = 4194304;
inline constexpr std::size_t kPluginFolderNameLimit = 120;

namespace plugin_folder_text {
inline constexpr std::string_view kBadName =
    "file names can't contain / \\ : * ? \" < > | or start with a dot";
inline constexpr std::string_view kMissingOrTooLarge = "that file is missing or too large (4 MB max)";
inline constexpr std::string_view kNotText = "that file isn't text";
inline constexpr std::string_view kTooMuchText = "that's too much text for one file (4 MB max)";
inline constexpr std::string_view kFolderOrLink = "there's a folder or link with that name";
inline constexpr std::string_view kNotAFile = "that isn't a file";
}  // namespace plugin_folder_text

// The name rule (1 to 120 characters, no leading ".", no control character,
// none of / \ : * ? " < > |) applied, the name joined to the plugin's folder.
Result<std::filesystem::path> plugin_folder_file(const PluginsService& plugins, std::string_view id,
                                                 std::string_view name);

// Each regular file of the folder as {name, size, modified}, in the order
// the folder gives them; an empty array while the folder cannot be opened.
Result<nlohmann::ordered_json> plugin_folder_list(const PluginsService& plugins, Db& db, std::string_view id);
// The file's text.
Result<nlohmann::ordered_json> plugin_folder_read(const PluginsService& plugins, Db& db, std::string_view id,
                                                  std::string_view name);
// Replaces the file in one step (a temporary file, synced, renamed, then the
// folder synced) and answers its full path; the folder is made on the first
// write. Logs nothing: the host API logs a successful write.
Result<nlohmann::ordered_json> plugin_folder_write(const PluginsService& plugins, Db& db, std::string_view id,
                                                   std::string_view name, std::string_view content);
// Removes the file, and logs it, also when nothing was there; answers true.
Result<nlohmann::ordered_json> plugin_folder_delete(const PluginsService& plugins, Db& db,
                                                    std::string_view id, std::string_view name);

}  // namespace quib
