// The settings store: one row per key in the settings table, the value kept
// as compact JSON text with object members in byte order. The store has no
// defaults; each reader supplies its own.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "store/db.hpp"

namespace quib {

inline constexpr std::size_t kMaxSettingKeyBytes = 128;
inline constexpr std::size_t kMaxSettingValueBytes = 262144;

// The stored value of a key; absent when there is no row or its text is not
// valid JSON.
Result<std::optional<nlohmann::json>> get_setting(Db& db, std::string_view key);
// The value when it is a JSON string that is not blank; returned untrimmed.
// Every failure counts as absent.
std::optional<std::string> get_string_setting(Db& db, std::string_view key);
// The value when it is a JSON flag, otherwise the default (also on any failure).
bool get_bool_setting(Db& db, std::string_view key, bool fallback);
// Inserts or replaces a key's value, with updated_at set to now.
Result<void> set_setting(Db& db, std::string_view key, const nlohmann::json& value);

// Command bodies.
// Every readable setting as one object, members in byte order of their keys.
Result<nlohmann::json> settings_get_all(Db& db);
// set_setting; the reply is null.
Result<nlohmann::json> settings_set(Db& db, std::string_view key, const nlohmann::json& value);

}  // namespace quib
