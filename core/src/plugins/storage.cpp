/*
 * Reads and writes plugin values as JSON text in the plugin_storage table, with the plugin id in
 * each statement so that one plugin's call never touches another's rows. The forms that take a Db
 * lock it and pass the guard to the DbGuard forms, where the SQL is; the usage total alone does
 * both itself. A write goes through its checks in turn (key, JSON text, size of that text, plugin
 * total), and a failure at any of them returns before the table is changed.
 */
#include "plugins/storage.hpp"

#include "base/utf8.hpp"
#include "store/db.hpp"

namespace quib {

namespace {

// 1 to 200 bytes without a control character (U+0000-U+001F, U+007F-U+009F).
bool valid_key(std::string_view key) {
  if (key.empty() || key.size() > kPluginStorageMaxKeyBytes) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    // Plain char may be signed: without the cast, a byte such as C3, the start of many accented
    // letters, would be negative and be refused by the <= 0x1F test.
    const auto b = static_cast<unsigned char>(key[i]);
    if (b <= 0x1F || b == 0x7F) return false;
    // U+0080..U+009F are written C2 80..C2 9F.
    if (b == 0xC2 && i + 1 < key.size()) {
      // C2 85 (U+0085) is refused here, while C2 A0 (U+00A0) passes.
      const auto next = static_cast<unsigned char>(key[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

}  // namespace

Result<std::optional<nlohmann::json>> plugin_storage_get(Db& db, std::string_view plugin_id,
                                                         std::string_view key) {
  const DbGuard guard = TRY(db.lock());
  return plugin_storage_get(guard, plugin_id, key);
}

Result<std::optional<nlohmann::json>> plugin_storage_get(const DbGuard& guard, std::string_view plugin_id,
                                                         std::string_view key) {
  Statement stmt = TRY(guard.prepare("SELECT value FROM plugin_storage WHERE plugin_id = ?1 AND key = ?2"));
  stmt.bind(1, plugin_id).bind(2, key);
  if (!TRY(stmt.step())) return std::optional<nlohmann::json>();
  // The false turns parse exceptions off: bad text comes back as a discarded value, tested next.
  nlohmann::json value = nlohmann::json::parse(stmt.column_text(0), nullptr, false);
  if (value.is_discarded()) return std::optional<nlohmann::json>();
  // A stored JSON null arrives here as a present optional holding null, distinct from the empty
  // optional of a key without a row.
  return std::optional<nlohmann::json>(std::move(value));
}

Result<void> plugin_storage_set(Db& db, std::string_view plugin_id, std::string_view key,
                                const nlohmann::json& value) {
  const DbGuard guard = TRY(db.lock());
  return plugin_storage_set(guard, plugin_id, key, value);
}

Result<void> plugin_storage_set(const DbGuard& guard, std::string_view plugin_id, std::string_view key,
                                const nlohmann::json& value) {
  if (!valid_key(key)) return fail(CoreError::plain("storage keys are 1–200 printable characters"));
  std::string text;
  // dump() throws on a string that is not valid UTF-8; the catch makes that an error result like
  // the others.
  try {
    text = value.dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(CoreError::invalid_data(e.what()));
  }
  if (text.size() > kPluginStorageMaxValueBytes)
    return fail(CoreError::plain("that value is too large (1 MB per key)"));

  // The lock is held from the sum to the write, so two writes cannot both
  // pass the limit on the same old total.
  Statement sum = TRY(guard.prepare(
      "SELECT COALESCE(SUM(LENGTH(value)), 0) FROM plugin_storage WHERE plugin_id = ?1 AND key <> ?2"));
  sum.bind(1, plugin_id).bind(2, key);
  // An aggregate without GROUP BY always gives one row, and COALESCE makes it 0 for a plugin with
  // no other keys, so only a failed step matters.
  TRY(sum.step());
  const std::int64_t others = sum.column_int64(0);
  // The key being written is left out of the sum, since its old value is about to be replaced.
  // With others at 16000000, a text of 777216 bytes reaches exactly 16777216 and is stored; one
  // more byte is refused.
  if (others + static_cast<std::int64_t>(text.size()) > kPluginStorageMaxTotal)
    return fail(CoreError::plain("plugin storage is full (16 MB)"));
  Statement upsert = TRY(guard.prepare(
      "INSERT INTO plugin_storage(plugin_id, key, value, updated_at) VALUES (?1, ?2, ?3, ?4) "
      "ON CONFLICT(plugin_id, key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at"));
  upsert.bind(1, plugin_id).bind(2, key).bind(3, text).bind(4, unix_now());
  return upsert.run();
}

Result<std::vector<std::string>> plugin_storage_keys(Db& db, std::string_view plugin_id) {
  const DbGuard guard = TRY(db.lock());
  return plugin_storage_keys(guard, plugin_id);
}

Result<std::vector<std::string>> plugin_storage_keys(const DbGuard& guard, std::string_view plugin_id) {
  // The literal limit repeats kPluginStorageMaxKeys, so the two must change together; keys past it
  // are cut off without an error.
  Statement stmt =
      TRY(guard.prepare("SELECT key FROM plugin_storage WHERE plugin_id = ?1 ORDER BY key LIMIT 10000"));
  stmt.bind(1, plugin_id);
  std::vector<std::string> keys;
  while (TRY(stmt.step())) keys.push_back(stmt.column_utf8(0));
  return keys;
}

Result<void> plugin_storage_delete(Db& db, std::string_view plugin_id, std::string_view key) {
  const DbGuard guard = TRY(db.lock());
  return plugin_storage_delete(guard, plugin_id, key);
}

Result<void> plugin_storage_delete(const DbGuard& guard, std::string_view plugin_id, std::string_view key) {
  Statement stmt = TRY(guard.prepare("DELETE FROM plugin_storage WHERE plugin_id = ?1 AND key = ?2"));
  stmt.bind(1, plugin_id).bind(2, key);
  return stmt.run();
}

Result<std::int64_t> plugin_storage_usage(Db& db, std::string_view plugin_id) {
  const DbGuard guard = TRY(db.lock());
  Statement stmt =
      TRY(guard.prepare("SELECT COALESCE(SUM(LENGTH(value)), 0) FROM plugin_storage WHERE plugin_id = ?1"));
  stmt.bind(1, plugin_id);
  TRY(stmt.step());
  return stmt.column_int64(0);
}

}  // namespace quib
