/*
 * Reads and writes the plugins table and joins a plugin's row with its manifest into the record
 * the pages get. Rows are read through read_row, which checks column types and decodes the two
 * permission lists. build_plugin_info works out the status from the manifest's permissions and the
 * row, and serialize_plugin_info turns the record into JSON. list_plugins reads all rows under one
 * lock, then walks the plugins folder and matches folders to rows by name.
 * get_plugin_row_and_value pairs a stored value with the plugin's row, taken from the cache where
 * it can be.
 */
#include "plugins/registry.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/utf8.hpp"
#include "files/context.hpp"
#include "files/paths.hpp"
#include "plugins/context.hpp"
#include "plugins/permissions.hpp"
#include "plugins/storage.hpp"
#include "store/db.hpp"

namespace quib {

namespace {

constexpr std::array<std::string_view, 4> kBundledIds = {"quick-notes", "text-tools", "focus-timer",
                                                         "linux-toolbox"};
constexpr std::uint64_t kSizeEntryLimit = 5000;
// read_row takes the columns by position, so a change of order here must be made there too.
#define QUIB_PLUGIN_ROW_COLUMNS "id, version, enabled, granted, reviewed, installed_at, updated_at"
constexpr const char* kRowColumns = "SELECT " QUIB_PLUGIN_ROW_COLUMNS " FROM plugins";
// The stored value of key ?2 of plugin ?1.
constexpr const char* kStoredValue = "SELECT value FROM plugin_storage WHERE plugin_id = ?1 AND key = ?2";
#undef QUIB_PLUGIN_ROW_COLUMNS

// Collects the strings of one array from the parser's events, building no
// JSON value (a row is read on every plugin call); anything else in the
// text stops the parse.
class StringListReader {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  bool null() { return false; }
  bool boolean(bool) { return false; }
  bool number_integer(number_integer_t) { return false; }
  bool number_unsigned(number_unsigned_t) { return false; }
  bool number_float(number_float_t, const string_t&) { return false; }
  // A string outside an array, such as a text that is just "a", stops the parse.
  bool string(string_t& v) {
    if (!in_array_) return false;
    items_.push_back(std::move(v));
    return true;
  }
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) { return false; }
  bool key(string_t&) { return false; }
  bool end_object() { return false; }
  // The exchange marks the array as open and tells whether one was open already, so the inner
  // array of [["a"]] is refused; ended_ refuses a second array after the first.
  bool start_array(std::size_t) { return !std::exchange(in_array_, true) && !ended_; }
  bool end_array() {
    ended_ = true;
    in_array_ = false;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  std::vector<std::string> take() { return std::move(items_); }

 private:
  bool in_array_ = false, ended_ = false;
  std::vector<std::string> items_;
};

// The list as write_list writes permission ids: `["a","b"]`, no white
// space, each string printable ASCII without `"` or `\`. Such a text means
// just its bytes, so it is split without a parser; none for any other text.
std::optional<std::vector<std::string>> read_plain_list(std::string_view text) {
  // The length test comes first because a lone bracket, or an empty text, has no two ends to cut
  // off. The text [] passes and gives an empty list.
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return std::nullopt;
  std::vector<std::string> items;
  std::string_view rest = text.substr(1, text.size() - 2);
  while (!rest.empty()) {
    if (rest.front() != '"') return std::nullopt;
    const std::size_t close = rest.find('"', 1);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view item = rest.substr(1, close - 1);
    // Where char is signed, bytes from 0x80 up are negative and fail the first comparison; where
    // it is unsigned they fail the second. Non-ASCII text therefore goes to the parser. Refusing
    // the backslash also covers an escaped quote, at which the search above would have stopped too
    // early.
    if (!std::ranges::all_of(item, [](char c) { return c >= 0x20 && c < 0x7F && c != '\\'; }))
      return std::nullopt;
    items.emplace_back(item);
    rest.remove_prefix(close + 1);
    if (rest.empty()) break;
    // After an item there must be a comma with something behind it: ["a",] leaves just "," here
    // and is turned down, as is ["a""b"], which has no comma.
    if (rest.front() != ',' || rest.size() == 1) return std::nullopt;
    rest.remove_prefix(1);
  }
  return items;
}

// A stored list: a JSON array of strings, anything else reads as empty.
std::vector<std::string> read_list(const std::string& text) {
  if (auto plain = read_plain_list(text)) return std::move(*plain);
  StringListReader reader;
  bool ok = false;
  try {
    // The last argument makes the parser refuse text after the array.
    ok = nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception&) {
    ok = false;
  }
  // The strings gathered before a failure are dropped: ["a",1] reads as empty, not as "a". An
  // unreadable granted list thus grants nothing, and an unreadable reviewed list makes each
  // permission the manifest declares count as new.
  return ok ? reader.take() : std::vector<std::string>();
}

std::string write_list(const std::vector<std::string>& list) {
  // Compact output without ASCII escaping is what lets read_plain_list split ordinary ids. The
  // replace handler puts a replacement character for invalid UTF-8, where the default one would
  // throw.
  return nlohmann::json(list).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A JSON string the way a value's compact text writes most texts: `"` at
// both ends and no `"`, `\` or control character between them. Such a text
// is one JSON text whatever else it holds (its UTF-8 is checked apart), so it
// needs no parser.
bool is_plain_json_string(std::string_view text) {
  // The length test keeps a single quote character from counting as both the opening and the
  // closing one.
  return text.size() >= 2 && text.front() == '"' && text.back() == '"' &&
         std::ranges::none_of(text.substr(1, text.size() - 2), [](char c) {
           // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed and
           // be taken for control characters.
           return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
         });
}

// Whether a stored text is one JSON text, by the engine's own reader unless
// it is a plain string.
Result<bool> is_json_text(const DbGuard& guard, std::string_view text) {
  if (is_plain_json_string(text)) return true;
  Statement check = TRY(guard.prepare("SELECT json_valid(?1)"));
  check.bind(1, text);
  return TRY(check.step()) && check.column_int64(0) == 1;
}

// SQLite lets a column hold values of other types and converts them silently on reading, so a
// wrong type, NULL included, is turned into an error before the value is read.
Result<void> expect_type(const Statement& stmt, int column, int type) {
  if (stmt.column_type(column) != type)
    return fail(CoreError::database("invalid column type at index " + std::to_string(column) + ", name " +
                                    stmt.column_name(column)));
  return {};
}

Result<PluginRow> read_row(const Statement& stmt) {
  constexpr int kInteger = 1;  // SQLITE_INTEGER
  constexpr int kText = 3;     // SQLITE_TEXT
  // These are id, version, granted and reviewed; the integers below are enabled, installed_at and
  // updated_at.
  for (const int column : {0, 1, 3, 4}) TRY(expect_type(stmt, column, kText));
  for (const int column : {2, 5, 6}) TRY(expect_type(stmt, column, kInteger));
  PluginRow row;
  row.id = stmt.column_utf8(0);
  row.version = stmt.column_utf8(1);
  row.enabled = stmt.column_int64(2) != 0;
  row.granted = read_list(stmt.column_text(3));
  row.reviewed = read_list(stmt.column_text(4));
  row.installed_at = stmt.column_int64(5);
  row.updated_at = stmt.column_int64(6);
  return row;
}

nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

// Describes a folder whose manifest can't be loaded. The folder's name serves as both id and name,
// and what would come from the manifest stays empty; enabled stays false even if the row says
// otherwise.
PluginInfo invalid_info(const std::string& name, const CoreError& error, std::uint64_t size,
                        const std::optional<PluginRow>& row) {
  PluginInfo info;
  info.id = name;
  info.name = name;
  info.status = "invalid";
  info.error = error.display();
  info.size_bytes = size;
  if (row) info.installed_at = row->installed_at;
  return info;
}

}  // namespace

bool is_bundled_plugin_id(std::string_view id) {
  return std::ranges::find(kBundledIds, id) != kBundledIds.end();
}

Result<std::optional<PluginRow>> get_plugin_row(Db& db, std::string_view id) {
  const DbGuard guard = TRY(db.lock());
  return get_plugin_row(guard, id);
}

Result<std::optional<PluginRow>> get_plugin_row(const DbGuard& guard, std::string_view id) {
  Statement stmt = TRY(guard.prepare(std::string(kRowColumns) + " WHERE id = ?1"));
  stmt.bind(1, id);
  // A plugin without a row is a success with an empty optional; an error means that the read
  // itself failed.
  if (!TRY(stmt.step())) return std::optional<PluginRow>();
  return std::optional<PluginRow>(TRY(read_row(stmt)));
}

Result<PluginRowAndValue> get_plugin_row_and_value(const PluginsService& plugins, const DbGuard& guard,
                                                   std::string_view id, std::string_view key) {
  // This statement must stay alive and not be reset until the row has been read: its open read
  // transaction is what makes the value and the row belong to the same content.
  Statement stmt = TRY(guard.prepare(kStoredValue));
  stmt.bind(1, id).bind(2, key);
  // Having given a row, the statement holds the read transaction open until
  // it is reset. Without one the transaction has ended; the stamp is still
  // that of the content it read.
  const bool found = TRY(stmt.step());
  PluginRowAndValue out;
  // Only a text can be JSON text (a newer engine would also pass a BLOB of
  // its binary JSON to its JSON functions).
  constexpr int kText = 3;  // SQLITE_TEXT
  if (found && stmt.column_type(0) == kText) {
    std::string text = stmt.column_text(0);
    // Text that isn't valid JSON leaves the value empty, and the row is still looked up.
    if (TRY(is_json_text(guard, text))) out.value = std::move(text);
  }
  // Taken after the step, so that it names the content the value was read from. Without a stamp
  // the cache is neither asked nor filled, and the row comes from the table.
  const std::optional<std::uint64_t> stamp = guard.content_stamp();
  if (stamp) out.row = plugins.rows().find(*stamp, id);
  if (!out.row) {
    std::optional<PluginRow> row = TRY(get_plugin_row(guard, id));
    // The missing row is not cached, and a value found above is still returned beside the null
    // row.
    if (!row) return out;
    out.row = std::make_shared<const PluginRow>(std::move(*row));
    // Read in the value's own transaction, the row is of the stamped
    // content; read after it ended, it may be of newer content and is not
    // kept.
    if (stamp && found) plugins.rows().keep(*stamp, id, out.row);
  }
  return out;
}

Result<void> upsert_plugin_row(Db& db, const PluginRow& row) {
  const DbGuard guard = TRY(db.lock());
  // installed_at is bound for a new row but left out of the update: a row stored with 100 and
  // written again with 200 keeps 100. updated_at takes the new value.
  Statement stmt = TRY(guard.prepare(
      "INSERT INTO plugins(id, version, enabled, granted, reviewed, installed_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(id) DO UPDATE SET version = excluded.version, "
      "enabled = excluded.enabled, granted = excluded.granted, reviewed = excluded.reviewed, "
      "updated_at = excluded.updated_at"));
  stmt.bind(1, row.id)
      .bind(2, row.version)
      .bind(3, row.enabled ? 1 : 0)
      .bind(4, write_list(row.granted))
      .bind(5, write_list(row.reviewed))
      .bind(6, row.installed_at)
      .bind(7, row.updated_at);
  return stmt.run();
}

// Joins the manifest with the user's decisions. Only permissions the manifest declares are listed,
// so a granted id that it no longer declares doesn't show. If it declares storage and claude and
// the row has reviewed only storage, claude is marked new and the status is "review", whether or
// not the plugin is turned on.
PluginInfo build_plugin_info(const PluginManifest& manifest, const std::optional<PluginRow>& row,
                             std::uint64_t size_bytes, std::int64_t storage_bytes) {
  std::unordered_set<std::string> granted, reviewed;
  if (row) {
    granted.insert(row->granted.begin(), row->granted.end());
    reviewed.insert(row->reviewed.begin(), row->reviewed.end());
  }
  PluginInfo info;
  // A plugin without a row needs a review as a whole, so its permissions are not marked new one by
  // one.
  bool needs_review = !row;
  for (const std::size_t index : manifest.permissions) {
    // The index is not checked here; the manifest must hold only row numbers of the table.
    const PluginPermission& permission = kPluginPermissions[index];
    const std::string id(permission.id);
    PluginPermissionInfo entry{id,
                               std::string(permission.title),
                               std::string(permission.description),
                               std::string(permission.risk),
                               granted.contains(id),
                               row && !reviewed.contains(id)};
    needs_review = needs_review || entry.is_new;
    info.permissions.push_back(std::move(entry));
  }
  // The row may be dereferenced here because needs_review starts out true when there is none.
  info.status = needs_review ? "review" : row->enabled ? "enabled" : "disabled";
  // Follows the status and not the row, so a plugin turned on but waiting for a review shows as
  // not enabled.
  info.enabled = info.status == "enabled";
  info.id = manifest.id;
  info.name = manifest.name;
  info.version = manifest.version;
  info.description = manifest.description;
  info.author = manifest.author;
  info.homepage = manifest.homepage;
  info.icon = manifest.icon;
  info.background = manifest.background;
  info.panels = manifest.panels;
  info.tools = manifest.tools;
  info.file_actions = manifest.file_actions;
  info.terminal_snippets = manifest.terminal_snippets;
  info.bundled = is_bundled_plugin_id(manifest.id);
  info.size_bytes = size_bytes;
  info.storage_bytes = storage_bytes;
  if (row) info.installed_at = row->installed_at;
  return info;
}

nlohmann::ordered_json serialize_plugin_info(const PluginInfo& info) {
  using J = nlohmann::ordered_json;
  // Starting from an explicit array makes an empty list come out as [] and not as null; the same
  // goes for the lists below.
  J permissions = J::array();
  for (const PluginPermissionInfo& p : info.permissions)
    permissions.push_back(J{{"id", p.id},
                            {"title", p.title},
                            {"description", p.description},
                            {"risk", p.risk},
                            {"granted", p.granted},
                            {"new", p.is_new}});
  J panels = J::array();
  for (const PluginPanel& p : info.panels)
    panels.push_back(J{{"id", p.id},
                       {"title", p.title},
                       {"entry", p.entry},
                       {"width", p.width ? J(*p.width) : J(nullptr)},
                       {"height", p.height ? J(*p.height) : J(nullptr)}});
  J tools = J::array();
  for (const RawTool& t : info.tools)
    tools.push_back(J{{"name", t.name}, {"description", t.description}, {"inputSchema", t.input_schema}});
  J actions = J::array();
  for (const PluginFileAction& a : info.file_actions)
    actions.push_back(J{{"id", a.id},
                        {"title", a.title},
                        {"panel", a.panel},
                        {"extensions", a.extensions},
                        {"mimeTypes", a.mime_types},
                        {"multiple", a.multiple}});
  J snippets = J::array();
  for (const PluginSnippet& s : info.terminal_snippets)
    snippets.push_back(J{{"title", s.title}, {"command", s.command}, {"description", s.description}});

  // ordered_json keeps the order of insertion, so the order of these assignments is the order of
  // the members. Absent optional values are written as null, so the set of members doesn't vary
  // from plugin to plugin.
  J out = J::object();
  out["id"] = info.id;
  out["name"] = info.name;
  out["version"] = info.version;
  out["description"] = info.description;
  out["author"] = info.author;
  out["homepage"] = optional_text(info.homepage);
  out["icon"] = optional_text(info.icon);
  out["status"] = info.status;
  out["error"] = optional_text(info.error);
  out["enabled"] = info.enabled;
  out["permissions"] = std::move(permissions);
  out["panels"] = std::move(panels);
  out["tools"] = std::move(tools);
  out["hasBackground"] = info.background.has_value();
  out["background"] = optional_text(info.background);
  out["fileActions"] = std::move(actions);
  out["terminalSnippets"] = std::move(snippets);
  out["bundled"] = info.bundled;
  out["sizeBytes"] = info.size_bytes;
  out["storageBytes"] = info.storage_bytes;
  out["installedAt"] = info.installed_at ? J(*info.installed_at) : J(nullptr);
  return out;
}

Result<std::vector<PluginInfo>> list_plugins(const PluginsService& plugins, Db& db, PluginSizes sizes) {
  const bool measured = sizes == PluginSizes::Measured;
  std::unordered_map<std::string, PluginRow> rows;
  {
    // The lock is held for this block only and is released before the folder walk and the storage
    // measuring, which is handed the database itself. A row that can't be read fails the whole
    // listing.
    const DbGuard guard = TRY(db.lock());
    Statement stmt = TRY(guard.prepare(std::string(kRowColumns) + " ORDER BY id"));
    while (TRY(stmt.step())) {
      PluginRow row = TRY(read_row(stmt));
      rows.insert_or_assign(row.id, std::move(row));
    }
  }

  // Keeps the lower-cased name beside the record, so that sorting doesn't work it out again for
  // each comparison.
  struct Listed {
    std::string key;
    PluginInfo info;
  };
  std::vector<Listed> listed;
  std::error_code ec;
  // A plugins folder that can't be opened gives an empty list, and an error on the way ends the
  // walk with what was found so far; neither fails the call. Rows without a folder are not listed.
  for (auto it = std::filesystem::directory_iterator(plugins.plugins_dir(), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = lossy_utf8(it->path().filename().native());
    std::error_code type_ec;
    // An entry whose type can't be read counts as no folder and is skipped.
    if (name.starts_with('.') || !std::filesystem::is_directory(it->path(), type_ec)) continue;
    const std::uint64_t size = measured ? folder_size(it->path(), kSizeEntryLimit).bytes : 0;
    const auto row_it = rows.find(name);
    const std::optional<PluginRow> row =
        row_it == rows.end() ? std::nullopt : std::optional<PluginRow>(row_it->second);
    // A bad manifest costs only its own plugin: the error goes into an "invalid" entry and the
    // walk goes on.
    auto manifest = load_installed_manifest(plugins.plugins_dir(), name);
    PluginInfo info;
    if (manifest) {
      // A failure to measure the stored data shows as 0 and doesn't drop the plugin.
      const std::int64_t storage = measured ? plugin_storage_usage(db, manifest->id).value_or(0) : 0;
      info = build_plugin_info(*manifest, row, size, storage);
    } else {
      info = invalid_info(name, manifest.error(), size, row);
    }
    // Braced initializers are evaluated from left to right, so the key is made before the record,
    // and the name with it, is moved away.
    listed.push_back({lower_case(info.name), std::move(info)});
  }
  // Plugins whose names differ only in case keep the order in which the folder walk gave them,
  // which the file system decides.
  std::ranges::stable_sort(listed, [](const Listed& a, const Listed& b) { return a.key < b.key; });
  std::vector<PluginInfo> out;
  out.reserve(listed.size());
  for (Listed& entry : listed) out.push_back(std::move(entry.info));
  return out;
}

}  // namespace quib
