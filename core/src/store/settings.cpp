/*
 * Keeps JSON values as text in the settings table and turns them back into values on reading. A
 * write checks the key, serialises the value and checks its size before it takes the database
 * lock, so refused input never reaches the table. Reads share one parser that treats malformed
 * text as absent. The string and flag readers build on get_setting and also fold database errors
 * into absent or the fallback, while the other public functions hand those errors to the caller.
 */
#include "store/settings.hpp"

#include <fmt/format.h>
#include <glib.h>

#include <nlohmann/json.hpp>

namespace quib {

namespace {

// The texts of this module.
constexpr const char* kBadKey = "invalid setting key \"{}\"";
constexpr const char* kTooLarge = "setting \"{}\" is too large";

// Applied on writing only; a read with a key outside this set goes to the query as it is.
bool valid_key(std::string_view key) {
  if (key.empty() || key.size() > kMaxSettingKeyBytes) return false;
  for (char c : key) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The characters with the Unicode White_Space property.
bool is_white_space(gunichar c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Whether a text has something other than white space in it. Texts of JSON
// values are valid UTF-8.
bool is_blank(const std::string& text) {
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const gunichar c = g_utf8_get_char_validated(p, end - p);
    // GLib gives -1 for an invalid and -2 for an incomplete sequence. Both count as content, so
    // g_utf8_next_char below steps only over characters already checked.
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) return false;
    if (!is_white_space(c)) return false;
    p = g_utf8_next_char(p);
  }
  return true;
}

std::optional<nlohmann::json> parse_value(const std::string& text) {
  auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace

// An error, an empty optional and a stored JSON null are three different results: the null is a
// present value.
Result<std::optional<nlohmann::json>> get_setting(Db& db, std::string_view key) {
  auto guard = TRY(db.lock());
  auto st = TRY(guard.prepare("SELECT value FROM settings WHERE key = ?1"));
  st.bind(1, key);
  if (!TRY(st.step())) return std::optional<nlohmann::json>();
  return parse_value(st.column_text(0));
}

std::optional<std::string> get_string_setting(Db& db, std::string_view key) {
  auto value = get_setting(db, key);
  if (!value || !*value || !(*value)->is_string()) return std::nullopt;
  // This refers into value, so the return has to copy the string out before value is destroyed.
  const auto& text = (*value)->get_ref<const std::string&>();
  if (is_blank(text)) return std::nullopt;
  return text;
}

bool get_bool_setting(Db& db, std::string_view key, bool fallback) {
  auto value = get_setting(db, key);
  // No conversion is tried: a stored 1 or "true" gives the fallback.
  if (!value || !*value || !(*value)->is_boolean()) return fallback;
  return (*value)->get<bool>();
}

Result<void> set_setting(Db& db, std::string_view key, const nlohmann::json& value) {
  if (!valid_key(key)) return fail(CoreError::plain(fmt::format(kBadKey, key)));
  std::string text;
  try {
    text = value.dump();
  } catch (const nlohmann::json::exception& e) {
    // Only a text that is not UTF-8 can fail here; values read from the pages
    // never are.
    return fail(CoreError::invalid_data(e.what()));
  }
  // The limit counts the serialised text, quotes and escapes included: a string of 262142 plain
  // ASCII letters makes 262144 bytes and fits, one letter more is refused.
  if (text.size() > kMaxSettingValueBytes) return fail(CoreError::plain(fmt::format(kTooLarge, key)));

  auto guard = TRY(db.lock());
  const std::int64_t now = unix_now();
  auto st = TRY(guard.prepare(
      "INSERT INTO settings (key, value, updated_at) VALUES (?1, ?2, ?3) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at"));
  st.bind(1, key).bind(2, text).bind(3, now);
  return st.run();
}

Result<nlohmann::json> settings_get_all(Db& db) {
  auto guard = TRY(db.lock());
  auto st = TRY(guard.prepare("SELECT key, value FROM settings"));
  nlohmann::json all = nlohmann::json::object();
  while (TRY(st.step())) {
    auto value = parse_value(st.column_text(1));
    // A row that does not parse is left out, so one bad value does not fail the whole listing.
    if (value) all[st.column_utf8(0)] = std::move(*value);
  }
  return all;
}

Result<nlohmann::json> settings_set(Db& db, std::string_view key, const nlohmann::json& value) {
  TRY(set_setting(db, key, value));
  return nlohmann::json(nullptr);
}

}  // namespace quib
