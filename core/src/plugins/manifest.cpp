/*
 * Reads a plugin's manifest.json into a PluginManifest, or gives a sentence saying what is wrong.
 * load_plugin_manifest checks the file's kind and size, parses it strictly into a tree, has Reader
 * and the read functions turn the tree into a RawManifest, and hands that to check_rules, which
 * tests the values and the files they name. Reader points at the node being read, and after a type
 * error TextWalk finds that node again in the text to give its line and column. Tree and text must
 * therefore stay alive and unchanged until that message is built.
 */
#include "plugins/manifest.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <unordered_set>

#include "base/utf8.hpp"
#include "json/decode.hpp"
#include "json/strict.hpp"
#include "plugins/permissions.hpp"

namespace quib {

namespace {

using json::Decoded;
using json::Value;

// Compared with the file's size before it is read; exactly 262144 bytes still passes.
constexpr std::uintmax_t kMaxManifestBytes = 262144;
// Measured on the schema written out compactly, not on its length in the file.
constexpr std::size_t kMaxSchemaBytes = 16384;

// The characters of a text as scalar values; a byte that begins no valid
// sequence counts as one character of its own.
std::vector<char32_t> scalars(std::string_view text) {
  std::vector<char32_t> out;
  // A character takes at least one byte, so the byte count is enough room for all of them.
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    // The top bits of the first byte give the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3
    // and 11110xxx is 4. A stray continuation byte such as A9 gives 0.
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    // A sequence cut off by the end of the text is caught before it is examined. Only one byte is
    // skipped on failure, so the next byte gets its own try as a start: C3 41 gives U+FFFD and
    // then "A".
    if (len == 0 || i + len > text.size() || valid_utf8_prefix(text.substr(i, len)) != len) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    // Keeps the value bits of the first byte, then appends six bits from each further byte. C3 A9
    // starts as 3 and becomes 3 * 64 + 41 = 233, which is U+00E9.
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out.push_back(c);
    i += len;
  }
  return out;
}

// Covers 0 to 1F, DEL and 80 to 9F. Newline and tab are among them, so a caller that allows
// newlines must except them itself.
bool is_control(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// Looks at decoded characters because the bytes 80 to 9F also occur inside ordinary UTF-8
// sequences, where they are no control characters.
bool has_control(std::string_view text) {
  for (const char32_t c : scalars(text))
    if (is_control(c)) return true;
  return false;
}

// Plain ASCII ranges, so the answer doesn't depend on the locale and a negative char value is no
// problem, as it would be for std::isalnum.
bool is_lower_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}
bool is_ascii_alnum(char c) {
  return is_lower_alnum(c) || (c >= 'A' && c <= 'Z');
}

// Only the text is lowered, so the suffix must be given in lower case: "Logo.PNG" matches ".png",
// but no text matches ".PNG".
bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  const std::string_view tail = text.substr(text.size() - suffix.size());
  for (std::size_t i = 0; i < tail.size(); ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

std::string curly(std::string_view text) {
  return "“" + std::string(text) + "”";
}

CoreError sentence(std::string text) {
  return CoreError::plain(std::move(text));
}

// --- Reading the RawManifest shape -------------------------------------------
//
// The tree comes from the strict reader (no repeated member, no syntax error);
// the typed reading below remembers the node it was reading when it failed,
// so the failure can be placed in the text.

struct Reader {
  // Points into the tree and owns nothing. After a failure it is the innermost node that was being
  // read; it is later matched by address, so a copy of the tree would not do.
  const Value* failed = nullptr;

  template <class T>
  Decoded<T> at(const Value& value, Decoded<T> (*read)(const Value&)) {
    // Set before the read, so the pointer is already on this value if the read fails.
    failed = &value;
    return read(value);
  }

  template <class T>
  Decoded<std::optional<T>> optional_at(const Value& value, Decoded<T> (*read)(const Value&)) {
    failed = &value;
    return json::read_optional(value, read);
  }

  // Stops at the first item that can't be read and returns that item's error. read_item has to
  // move the failure pointer itself, which leaves it on the bad item and not on the list.
  template <class T, class F>
  Decoded<std::vector<T>> list_at(const Value& value, F&& read_item) {
    failed = &value;
    if (!value.is_array())
      return std::unexpected(
          json::wording::invalid_type(json::wording::found(value), json::wording::kSequence));
    std::vector<T> out;
    out.reserve(value.size());
    for (const Value& item : value) {
      auto decoded = read_item(item);
      if (!decoded) return std::unexpected(std::move(decoded).error());
      out.push_back(std::move(*decoded));
    }
    failed = &value;
    return out;
  }

  // Visits a record; a missing required member is placed at the record.
  Decoded<void> record(const Value& value, std::string_view name, std::span<const std::string_view> fields,
                       std::span<const bool> required,
                       const std::function<Decoded<void>(std::size_t, const Value&)>& visit) {
    // Covers a failure before any member is visited, such as a value that is no record at all.
    failed = &value;
    auto given = json::visit_record(value, name, fields, [&](std::size_t field, const Value& member) {
      auto done = visit(field, member);
      // After a good member the pointer returns to the record, so an error raised by visit_record
      // itself isn't placed at the member read last. After a bad member it stays on the deeper
      // node.
      if (done) failed = &value;
      return done;
    });
    if (!given) return std::unexpected(std::move(given).error());
    failed = &value;
    // Runs once all members have been seen and reports the first missing one in the order of
    // fields. fields and required are matched by index, so they must have the same length.
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (required[i] && !(*given)[i]) return std::unexpected(json::wording::missing_field(fields[i]));
    return {};
  }
};

Decoded<std::string> read_string(const Value& value) {
  return json::read_text(value);
}

// Lets a switch case read and assign in one expression. On failure the error is passed on and the
// destination keeps its old value.
template <class T>
Decoded<void> store(Decoded<T> decoded, T& into) {
  if (!decoded) return std::unexpected(std::move(decoded).error());
  into = std::move(*decoded);
  return {};
}

// The values have the right types here but are otherwise unchecked. Optional members that were
// absent keep these empty defaults.
struct RawManifest {
  std::uint32_t manifest_version = 0;
  std::string id, name, version, description, author;
  std::optional<std::string> homepage, icon, background;
  std::vector<std::string> permissions;
  std::vector<PluginPanel> panels;
  std::vector<RawTool> tools;
  std::vector<PluginFileAction> file_actions;
  std::vector<PluginSnippet> snippets;
};

// Each item goes through at, so a number among the strings is reported at that item.
Decoded<std::vector<std::string>> read_strings(Reader& r, const Value& value) {
  return r.list_at<std::string>(value, [&](const Value& item) { return r.at(item, read_string); });
}

// The visitor gets an index into fields, so the case numbers and the required flags must follow
// the order of the names. A new field means changing all three together; the other record readers
// work the same way.
Decoded<PluginPanel> read_panel(Reader& r, const Value& value) {
  static constexpr std::array<std::string_view, 5> fields = {"id", "title", "entry", "width", "height"};
  static constexpr std::array<bool, 5> required = {true, true, true, false, false};
  PluginPanel panel;
  auto done = r.record(value, "Panel", fields, required,
                       [&](std::size_t field, const Value& member) -> Decoded<void> {
                         switch (field) {
                           case 0:
                             return store(r.at(member, read_string), panel.id);
                           case 1:
                             return store(r.at(member, read_string), panel.title);
                           case 2:
                             return store(r.at(member, read_string), panel.entry);
                           // An absent width or height stays unset, and check_rules then skips its
                           // range test.
                           case 3:
                             return store(r.optional_at(member, json::read_u32), panel.width);
                           default:
                             return store(r.optional_at(member, json::read_u32), panel.height);
                         }
                       });
  if (!done) return std::unexpected(std::move(done).error());
  return panel;
}

Decoded<RawTool> read_tool(Reader& r, const Value& value) {
  static constexpr std::array<std::string_view, 3> fields = {"name", "description", "inputSchema"};
  static constexpr std::array<bool, 3> required = {true, true, true};
  RawTool tool;
  auto done = r.record(value, "RawTool", fields, required,
                       [&](std::size_t field, const Value& member) -> Decoded<void> {
                         switch (field) {
                           case 0:
                             return store(r.at(member, read_string), tool.name);
                           case 1:
                             return store(r.at(member, read_string), tool.description);
                           // The schema is copied as it stands, whatever its JSON type;
                           // check_rules later insists on an object. Copying gives no decoding
                           // error, so the failure pointer isn't moved.
                           default:
                             tool.input_schema = member;
                             return {};
                         }
                       });
  if (!done) return std::unexpected(std::move(done).error());
  return tool;
}

// Neither extensions nor mimeTypes is required by itself; check_rules later refuses an action
// where both are empty.
Decoded<PluginFileAction> read_file_action(Reader& r, const Value& value) {
  static constexpr std::array<std::string_view, 6> fields = {"id",         "title",     "panel",
                                                             "extensions", "mimeTypes", "multiple"};
  static constexpr std::array<bool, 6> required = {true, true, true, false, false, false};
  PluginFileAction action;
  auto done = r.record(value, "FileAction", fields, required,
                       [&](std::size_t field, const Value& member) -> Decoded<void> {
                         switch (field) {
                           case 0:
                             return store(r.at(member, read_string), action.id);
                           case 1:
                             return store(r.at(member, read_string), action.title);
                           case 2:
                             return store(r.at(member, read_string), action.panel);
                           case 3:
                             return store(read_strings(r, member), action.extensions);
                           case 4:
                             return store(read_strings(r, member), action.mime_types);
                           default:
                             return store(r.at(member, json::read_flag), action.multiple);
                         }
                       });
  if (!done) return std::unexpected(std::move(done).error());
  return action;
}

// A snippet without a description keeps an empty one, which check_rules accepts.
Decoded<PluginSnippet> read_snippet(Reader& r, const Value& value) {
  static constexpr std::array<std::string_view, 3> fields = {"title", "command", "description"};
  static constexpr std::array<bool, 3> required = {true, true, false};
  PluginSnippet snippet;
  auto done = r.record(value, "Snippet", fields, required,
                       [&](std::size_t field, const Value& member) -> Decoded<void> {
                         switch (field) {
                           case 0:
                             return store(r.at(member, read_string), snippet.title);
                           case 1:
                             return store(r.at(member, read_string), snippet.command);
                           default:
                             return store(r.at(member, read_string), snippet.description);
                         }
                       });
  if (!done) return std::unexpected(std::move(done).error());
  return snippet;
}

// Only the first four names are required. The nested lists share this one Reader, so a wrong type
// in a panel's width is placed at that width and not at "panels".
Decoded<RawManifest> read_raw_manifest(Reader& r, const Value& value) {
  static constexpr std::array<std::string_view, 14> fields = {
      "manifestVersion", "id",         "name",        "version",         "description",
      "author",          "homepage",   "icon",        "permissions",     "panels",
      "tools",           "background", "fileActions", "terminalSnippets"};
  static constexpr std::array<bool, 14> required = {true,  true,  true,  true,  false, false, false,
                                                    false, false, false, false, false, false, false};
  RawManifest raw;
  auto done = r.record(
      value, "RawManifest", fields, required, [&](std::size_t field, const Value& member) -> Decoded<void> {
        switch (field) {
          case 0:
            return store(r.at(member, json::read_u32), raw.manifest_version);
          case 1:
            return store(r.at(member, read_string), raw.id);
          case 2:
            return store(r.at(member, read_string), raw.name);
          case 3:
            return store(r.at(member, read_string), raw.version);
          case 4:
            return store(r.at(member, read_string), raw.description);
          case 5:
            return store(r.at(member, read_string), raw.author);
          case 6:
            return store(r.optional_at(member, read_string), raw.homepage);
          case 7:
            return store(r.optional_at(member, read_string), raw.icon);
          case 8:
            return store(read_strings(r, member), raw.permissions);
          case 9:
            return store(r.list_at<PluginPanel>(member, [&](const Value& v) { return read_panel(r, v); }),
                         raw.panels);
          case 10:
            return store(r.list_at<RawTool>(member, [&](const Value& v) { return read_tool(r, v); }),
                         raw.tools);
          case 11:
            return store(r.optional_at(member, read_string), raw.background);
          case 12:
            return store(
                r.list_at<PluginFileAction>(member, [&](const Value& v) { return read_file_action(r, v); }),
                raw.file_actions);
          default:
            return store(r.list_at<PluginSnippet>(member, [&](const Value& v) { return read_snippet(r, v); }),
                         raw.snippets);
        }
      });
  if (!done) return std::unexpected(std::move(done).error());
  return raw;
}

// --- Placing a failure in the text ---------------------------------------------
//
// Walks the text alongside the tree it was read into (the same values in the
// same order) and gives the byte offset just past the target's value.

struct TextWalk {
  std::string_view text;
  std::size_t pos = 0;
  const Value* target;
  std::optional<std::size_t> found;

  void skip_space() {
    while (pos < text.size() &&
           (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r'))
      ++pos;
  }
  void skip_string() {
    ++pos;  // the opening quote
    while (pos < text.size() && text[pos] != '"') pos += text[pos] == '\\' ? 2 : 1;
    ++pos;
  }
  // Numbers, true, false and null contain no delimiter, so the first comma, closing bracket or
  // white space ends them.
  void skip_scalar() {
    while (pos < text.size() && text[pos] != ',' && text[pos] != ']' && text[pos] != '}' &&
           text[pos] != ' ' && text[pos] != '\t' && text[pos] != '\n' && text[pos] != '\r')
      ++pos;
  }
  // The tree tells which kind of value comes next, and the text only gives its length. This works
  // because the strict reader lets no repeated member through: each member in the text has exactly
  // one node.
  void value(const Value& node) {
    skip_space();
    if (pos >= text.size()) return;
    if (node.is_object()) {
      ++pos;
      // Once the target is found the loops end early. The position may still move on the way out,
      // but found is already set and isn't overwritten.
      for (auto it = node.begin(); it != node.end() && !found; ++it) {
        skip_space();
        skip_string();
        skip_space();
        ++pos;  // ':'
        value(it.value());
        skip_space();
        if (pos < text.size() && text[pos] == ',') ++pos;
      }
      skip_space();
      ++pos;  // '}'
    } else if (node.is_array()) {
      ++pos;
      for (auto it = node.begin(); it != node.end() && !found; ++it) {
        value(*it);
        skip_space();
        if (pos < text.size() && text[pos] == ',') ++pos;
      }
      skip_space();
      ++pos;  // ']'
    } else if (node.is_string()) {
      skip_string();
    } else {
      skip_scalar();
    }
    // Recorded after the value has been passed, so for an object or array it lies behind the
    // closing bracket. Addresses are compared because equal values can occur in several places.
    if (!found && &node == target) found = pos;
  }
};

std::string placed(std::string_view text, const Value& root, const Value* target, std::string reason) {
  TextWalk walk{text, 0, target, std::nullopt};
  walk.value(root);
  // A target that is never met falls back to the end of the text, and the position is capped there
  // because the walk can step beyond it.
  const std::size_t end = std::min(walk.found.value_or(text.size()), text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < end; ++i)
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  return reason + " at line " + std::to_string(line) + " column " + std::to_string(end - line_start);
}

// --- The rules -------------------------------------------------------------------

bool valid_version(std::string_view version) {
  // Tests length and characters only and parses no numbers: "1.2.3" and "2.0-beta+7" pass, "1 2"
  // doesn't.
  if (version.empty() || version.size() > 32) return false;
  for (const char c : version)
    if (!is_ascii_alnum(c) && c != '.' && c != '+' && c != '-') return false;
  return true;
}

// The length is in bytes, but the text is decoded for the loop because both tests take whole
// characters.
bool valid_homepage(std::string_view homepage) {
  if (homepage.size() < 8 || homepage.size() > 200 || !homepage.starts_with("https://")) return false;
  for (const char32_t c : scalars(homepage))
    if (is_white_space(c) || is_control(c)) return false;
  return true;
}

// Looser than a plugin id: a single character is enough, and a digit or dash may come first or
// last.
bool valid_panel_id(std::string_view id) {
  if (id.empty() || id.size() > 32) return false;
  for (const char c : id)
    if (!is_lower_alnum(c) && c != '-') return false;
  return true;
}

bool valid_tool_name(std::string_view name) {
  if (name.empty() || name.size() > 38) return false;
  for (const char c : name)
    if (!is_ascii_alnum(c) && c != '_' && c != '-') return false;
  return true;
}

// Given without the dot and in lower case: "md" passes, ".md" and "MD" don't.
bool valid_extension(std::string_view ext) {
  if (ext.empty() || ext.size() > 10) return false;
  for (const char c : ext)
    if (!is_lower_alnum(c)) return false;
  return true;
}

bool valid_mime_type(std::string_view type) {
  if (type.size() > 80) return false;
  const std::size_t slash = type.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == type.size()) return false;
  for (const char c : type)
    if (!is_ascii_alnum(c) && c != '/' && c != '*' && c != '.' && c != '+' && c != '-') return false;
  return true;
}

bool is_html_page(std::string_view path) {
  return path.size() >= 5 && path.ends_with(".html");
}

// permissions holds row numbers of kPluginPermissions, so the id is compared through the table.
bool declares(const std::vector<std::size_t>& permissions, std::string_view id) {
  for (const std::size_t row : permissions)
    if (kPluginPermissions[row].id == id) return true;
  return false;
}

// The first broken rule ends the check, so the order decides which message is given. Permissions
// must be resolved before the tools, file actions and snippets ask declares, and the panel ids
// collected before the file actions name them.
Result<PluginManifest> check_rules(const std::filesystem::path& folder, RawManifest raw) {
  // Tested ahead of the other rules, so a manifest of another version gets this message and not a
  // complaint about some later value.
  if (raw.manifest_version != 1)
    return fail(sentence("this plugin needs a newer QuibOS (manifest version " +
                         std::to_string(raw.manifest_version) + ")"));
  if (!is_valid_plugin_id(raw.id))
    return fail(
        sentence("the plugin id must be 3–24 lowercase letters, digits or dashes, starting with a letter"));
  // text_within_limits lets newlines through, so a name, which must be one line, needs its own
  // test.
  if (!text_within_limits(raw.name, 1, 60) || raw.name.find('\n') != std::string::npos)
    return fail(sentence("the plugin name must be 1–60 characters"));
  if (!valid_version(raw.version)) return fail(sentence("the version must look like 1.2.3"));
  if (!text_within_limits(raw.description, 0, 500) || !text_within_limits(raw.author, 0, 80))
    return fail(sentence("the description (500) or author (80 characters) is too long"));
  if (raw.homepage && !valid_homepage(*raw.homepage))
    return fail(sentence("the homepage must be an https:// link"));
  if (raw.icon) {
    const std::string& icon = *raw.icon;
    // Goes by the ending of the name alone; the image itself isn't opened.
    const bool image = ends_with_ignoring_case(icon, ".svg") || ends_with_ignoring_case(icon, ".png") ||
                       ends_with_ignoring_case(icon, ".jpg") || ends_with_ignoring_case(icon, ".jpeg") ||
                       ends_with_ignoring_case(icon, ".webp");
    if (!image || !is_safe_plugin_path(icon) || !is_plugin_file(folder, icon))
      return fail(
          sentence("the icon " + curly(icon) + " is missing or isn't an SVG, PNG, JPEG or WebP image"));
  }

  std::vector<std::size_t> permissions;
  for (const std::string& entry : raw.permissions) {
    const std::optional<std::size_t> row = plugin_permission_row(entry);
    if (!row) return fail(sentence("unknown permission " + curly(entry)));
    // A permission listed twice is kept once, at its first position, whereas an unknown one fails
    // the whole manifest.
    if (std::find(permissions.begin(), permissions.end(), *row) == permissions.end())
      permissions.push_back(*row);
  }

  if (raw.panels.size() > 8) return fail(sentence("a plugin can have at most 8 panels"));
  std::unordered_set<std::string> panel_ids;
  for (const PluginPanel& panel : raw.panels) {
    // insert gives false in second for an id already in the set, so this one call both records the
    // id and finds duplicates.
    if (!valid_panel_id(panel.id) || !panel_ids.insert(panel.id).second)
      return fail(sentence("panel id " + curly(panel.id) + " is invalid or used twice"));
    if (!text_within_limits(panel.title, 1, 60))
      return fail(sentence("panel " + curly(panel.id) + " needs a title of 1–60 characters"));
    if (!is_safe_plugin_path(panel.entry) || !is_html_page(panel.entry) ||
        !is_plugin_file(folder, panel.entry))
      return fail(sentence("panel " + curly(panel.id) + ": its page " + curly(panel.entry) + " is missing"));
    // The bounds are inclusive: a width of 240 or 2000 passes and 239 fails. A size left out isn't
    // tested.
    if ((panel.width && (*panel.width < 240 || *panel.width > 2000)) ||
        (panel.height && (*panel.height < 160 || *panel.height > 1400)))
      return fail(sentence("panel " + curly(panel.id) + ": width must be 240–2000 and height 160–1400"));
  }

  if (raw.tools.size() > 16) return fail(sentence("a plugin can give Claude at most 16 tools"));
  if (!raw.tools.empty()) {
    if (!declares(permissions, "ai.tools"))
      return fail(sentence("plugins with tools must ask for the “ai.tools” permission"));
    if (!raw.background)
      return fail(sentence("plugins with tools need a “background” page that handles them"));
  }
  // Stands outside the block for tools because a plugin may have a background page without any
  // tools, and its page must then exist as well.
  if (raw.background) {
    const std::string& page = *raw.background;
    if (!is_safe_plugin_path(page) || !page.ends_with(".html") || !is_plugin_file(folder, page))
      return fail(sentence("the background page " + curly(page) + " is missing"));
  }
  std::unordered_set<std::string> tool_names;
  for (const RawTool& tool : raw.tools) {
    if (!valid_tool_name(tool.name) || !tool_names.insert(tool.name).second)
      return fail(sentence("tool name " + curly(tool.name) +
                           " is invalid or used twice (letters, digits, _ and -, up to 38)"));
    if (!text_within_limits(tool.description, 1, 1024))
      return fail(sentence("tool " + curly(tool.name) + " needs a description (up to 1024 characters)"));
    const auto& schema = tool.input_schema;
    // contains has to come before the indexing: on a const JSON object, operator[] with a missing
    // key is undefined behavior.
    const bool object_schema = schema.is_object() && schema.contains("type") && schema["type"] == "object";
    // An indent of -1 writes the schema without spaces or line breaks, so {"type": "object"}
    // counts as 17 bytes however it is laid out in the file. The replace handler puts U+FFFD for
    // invalid UTF-8, where the default one would throw. A size of exactly 16384 passes.
    if (!object_schema ||
        schema.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace).size() >
            kMaxSchemaBytes)
      return fail(
          sentence("tool " + curly(tool.name) + ": inputSchema must be a JSON Schema object under 16 KB"));
  }

  if (raw.file_actions.size() > 8) return fail(sentence("a plugin can add at most 8 file actions"));
  if (!raw.file_actions.empty() && !declares(permissions, "files.read"))
    return fail(sentence("plugins with file actions must ask for the “files.read” permission"));
  for (const PluginFileAction& action : raw.file_actions) {
    if (!panel_ids.contains(action.panel))
      return fail(sentence("file action " + curly(action.id) + " opens panel " + curly(action.panel) +
                           ", which doesn't exist"));
    if (action.id.empty() || action.id.size() > 32 || !text_within_limits(action.title, 1, 60))
      return fail(
          sentence("file action " + curly(action.id) + " needs an id and a title of 1–60 characters"));
    // False from the start when both lists are empty, and a single bad entry makes it false for
    // good.
    bool listed = !action.extensions.empty() || !action.mime_types.empty();
    for (const std::string& ext : action.extensions) listed = listed && valid_extension(ext);
    for (const std::string& type : action.mime_types) listed = listed && valid_mime_type(type);
    if (!listed)
      return fail(sentence("file action " + curly(action.id) +
                           ": list lowercase extensions (\"md\") or types (\"text/*\")"));
  }

  if (raw.snippets.size() > 40) return fail(sentence("a plugin can add at most 40 terminal snippets"));
  if (!raw.snippets.empty() && !declares(permissions, "terminal"))
    return fail(sentence("plugins with terminal snippets must ask for the “terminal” permission"));
  for (const PluginSnippet& snippet : raw.snippets) {
    // Trimming here only detects a blank command; the command is stored untrimmed. Its limit
    // counts bytes, while those for title and description count characters.
    const bool command_ok = !trim_white_space(snippet.command).empty() && snippet.command.size() <= 2000 &&
                            snippet.command.find('\0') == std::string::npos;
    if (!text_within_limits(snippet.title, 1, 60) || !command_ok ||
        !text_within_limits(snippet.description, 0, 200))
      return fail(sentence("snippet " + curly(snippet.title) +
                           " is invalid (title 1–60, command up to 2000 characters)"));
  }

  // The raw values are moved out only now, because the rules above still read them and quote them
  // in messages.
  PluginManifest manifest;
  manifest.id = std::move(raw.id);
  manifest.name = std::string(trim_white_space(raw.name));
  manifest.version = std::move(raw.version);
  manifest.description = std::string(trim_white_space(raw.description));
  manifest.author = std::string(trim_white_space(raw.author));
  manifest.permissions = std::move(permissions);
  manifest.panels = std::move(raw.panels);
  manifest.tools = std::move(raw.tools);
  manifest.file_actions = std::move(raw.file_actions);
  manifest.terminal_snippets = std::move(raw.snippets);
  manifest.homepage = std::move(raw.homepage);
  manifest.icon = std::move(raw.icon);
  manifest.background = std::move(raw.background);
  return manifest;
}

}  // namespace

// The length test comes first, so front and back have characters to look at. "my-plugin" passes;
// "ab", "1ab" and "ab-" don't. With no slash or dot allowed, an id is always a single folder name.
bool is_valid_plugin_id(std::string_view id) {
  if (id.size() < 3 || id.size() > 24) return false;
  if (id.front() < 'a' || id.front() > 'z' || id.back() == '-') return false;
  for (const char c : id)
    if (!is_lower_alnum(c) && c != '-') return false;
  return true;
}

bool is_safe_plugin_path(std::string_view path) {
  // A leading slash is refused because std::filesystem drops the left side when an absolute path
  // is joined to it, which would lead out of the plugin's folder.
  if (path.empty() || path.size() > 200 || path.front() == '/') return false;
  if (path.find('\\') != std::string_view::npos || path.find(':') != std::string_view::npos) return false;
  if (has_control(path)) return false;
  // The empty test must come first, since front on an empty view is undefined. The dot test
  // refuses "..", "." and hidden names alike, as in "ui/../page.html" or ".git/config".
  for (const std::string_view part : split(path, '/'))
    if (part.empty() || part.front() == '.') return false;
  return true;
}

// lstat doesn't follow a link at the end of the path, so a symbolic link fails here just as a
// directory does. The path's form isn't tested; check_rules calls is_safe_plugin_path first.
bool is_plugin_file(const std::filesystem::path& folder, std::string_view path) {
  struct stat st {};
  const std::filesystem::path full = folder / std::filesystem::path(std::string(path));
  return ::lstat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Counts characters, not bytes: "é" is one although it takes two bytes, and so is an invalid byte.
// Newlines are allowed, tabs and other control characters aren't, and a min of 0 accepts empty
// text.
bool text_within_limits(std::string_view text, std::size_t min, std::size_t max) {
  const std::vector<char32_t> chars = scalars(text);
  if (chars.size() < min || chars.size() > max) return false;
  for (const char32_t c : chars)
    if (c != U'\n' && is_control(c)) return false;
  return true;
}

// The id is tested before it is joined, so the result lies directly inside plugins_dir. Whether
// the folder exists isn't looked at.
Result<std::filesystem::path> plugin_folder(const std::filesystem::path& plugins_dir, std::string_view id) {
  if (!is_valid_plugin_id(id)) return fail(CoreError::plain("invalid plugin id"));
  return plugins_dir / std::string(id);
}

Result<PluginManifest> load_plugin_manifest(const std::filesystem::path& folder) {
  const std::filesystem::path file = folder / "manifest.json";
  struct stat st {};
  // With lstat a symbolic link called manifest.json isn't followed; it gets as far as the next
  // test and is refused there as no regular file.
  if (::lstat(file.c_str(), &st) != 0) return fail(sentence("there's no manifest.json in that folder"));
  if (!S_ISREG(st.st_mode) || static_cast<std::uintmax_t>(st.st_size) > kMaxManifestBytes)
    return fail(sentence("manifest.json must be a normal file under 256 KB"));

  std::ifstream in(file, std::ios::binary);
  // A stream isn't bound to set errno when it fails, so EIO is used where it is still 0.
  if (!in) return fail(CoreError::io_errno(errno != 0 ? errno : EIO));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail(CoreError::io_errno(errno != 0 ? errno : EIO));

  // The members keep their order from the text, which TextWalk relies on to find a node again.
  auto tree = json::parse_strict_ordered(text);
  if (!tree) return fail(sentence("manifest.json isn't valid: " + tree.error().text()));
  Reader reader;
  auto raw = read_raw_manifest(reader, *tree);
  if (!raw)
    return fail(
        sentence("manifest.json isn't valid: " + placed(text, *tree, reader.failed, std::move(raw).error())));
  return check_rules(folder, std::move(*raw));
}

Result<PluginManifest> load_installed_manifest(const std::filesystem::path& plugins_dir,
                                               std::string_view id) {
  const std::filesystem::path folder = TRY(plugin_folder(plugins_dir, id));
  std::error_code ec;
  // The overload with ec doesn't throw, and an error reads as false, so a folder that can't be
  // examined is reported as not found too.
  if (!std::filesystem::is_directory(folder, ec))
    return fail(CoreError::not_found("plugin " + std::string(id)));
  PluginManifest manifest = TRY(load_plugin_manifest(folder));
  // A manifest may state any valid id, so one in the folder "notes" that says "tasks" is refused.
  // A caller can count on the returned id being the one it asked for.
  if (manifest.id != id)
    return fail(
        sentence("the folder is called " + curly(id) + " but the manifest says " + curly(manifest.id)));
  return manifest;
}

}  // namespace quib
