// Each plugin's small key-value store in the database, with the limits that
// keep one plugin from filling the drive.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace quib {

class Db;
class DbGuard;

inline constexpr std::size_t kPluginStorageMaxKeyBytes = 200;
inline constexpr std::size_t kPluginStorageMaxValueBytes = 1048576;
inline constexpr std::int64_t kPluginStorageMaxTotal = 16777216;
inline constexpr std::int64_t kPluginStorageMaxKeys = 10000;

// Each operation comes in two forms: on the database, taking its lock, and
// under a lock already held (where the caller may have begun a transaction
// that the operation then joins).

// The stored value; none for no row or a stored text that is not JSON.
Result<std::optional<nlohmann::json>> plugin_storage_get(Db& db, std::string_view plugin_id,
                                                         std::string_view key);
Result<std::optional<nlohmann::json>> plugin_storage_get(const DbGuard& guard, std::string_view plugin_id,
                                                         std::string_view key);
// Stores the value as compact JSON, within the key, value and total limits.
Result<void> plugin_storage_set(Db& db, std::string_view plugin_id, std::string_view key,
                                const nlohmann::json& value);
Result<void> plugin_storage_set(const DbGuard& guard, std::string_view plugin_id, std::string_view key,
                                const nlohmann::json& value);
// The plugin's keys in byte order, at most kPluginStorageMaxKeys.
Result<std::vector<std::string>> plugin_storage_keys(Db& db, std::string_view plugin_id);
Result<std::vector<std::string>> plugin_storage_keys(const DbGuard& guard, std::string_view plugin_id);
// Removes a key; a key that is not there is no error.
Result<void> plugin_storage_delete(Db& db, std::string_view plugin_id, std::string_view key);
Result<void> plugin_storage_delete(const DbGuard& guard, std::string_view plugin_id, std::string_view key);
// The database's LENGTH of every stored value of the plugin, added up.
Result<std::int64_t> plugin_storage_usage(Db& db, std::string_view plugin_id);

}  // namespace quib
