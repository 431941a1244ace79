/*
 * Runs the manifest loader on real folders in temporary directories and compares its exact error
 * sentences, so wording, line and column numbers and the order of the checks are all fixed here.
 * Small builders put the JSON text together, and PluginDir writes it to disk with the page and
 * icon files it names. Tables of cases then go through load_plugin_manifest, or through
 * load_installed_manifest where the folder's name matters too. The last test calls the path and
 * text checks directly, without a folder.
 */
#include "plugins/manifest.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace quib::test {
namespace {

namespace fs = std::filesystem;

// The four required members, then `extra` (members beginning with ", ").
std::string manifest(const std::string& extra = "", const std::string& id = "notes") {
  // The spacing matters, because the expected errors name columns. The text before extra is 73
  // bytes long; with a panels member whose width is "wide", the closing quote of that value falls
  // on column 156, the one the error reports.
  return R"({"manifestVersion": 1, "id": ")" + id + R"(", "name": "Notes", "version": "1.0.0")" + extra + "}";
}

// The value is inserted as raw JSON, so a string must bring its own quotes. The leading comma lets
// members be chained and passed to manifest as extra.
std::string member(const std::string& name, const std::string& json) {
  return ", \"" + name + "\": " + json;
}

// Adds quotes but escapes nothing, so it suits only text without quotes, backslashes or control
// characters.
std::string quoted_text(const std::string& text) {
  return "\"" + text + "\"";
}

// A plugin folder in a temporary folder, with its manifest and page files.
struct PluginDir {
  // Declared before folder, whose initial value is made from it; swapping the two would read a
  // TempDir that isn't constructed yet.
  TempDir tmp{"quib-plugin"};
  // Has the name of the default id, though load_plugin_manifest also accepts a manifest with
  // another id here, as the 24-byte id case shows.
  fs::path folder = tmp / "notes";

  // The listed files all hold a single x. An icon or page with that content still loads, so the
  // loader goes by a file's name and kind and not by what is in it.
  explicit PluginDir(const std::string& text, const std::vector<std::string>& files = {}) {
    fs::create_directories(folder);
    write_file(folder / "manifest.json", text);
    for (const std::string& file : files) write_file(folder / file, "x");
  }
};

TEST(PluginManifest, RulesFailWithTheirSentence) {
  const std::string panel = R"({"id": "main", "title": "Main", "entry": "index.html"})";
  const std::string tool_schema = R"({"type": "object"})";
  // Builds a tool that is valid except perhaps for its name, so a case using it can fail only on
  // the name or on what the manifest around it lacks.
  const auto tool = [&](const std::string& name) {
    return R"({"name": ")" + name + R"(", "description": "Does it", "inputSchema": )" + tool_schema + "}";
  };
  // Both things that tools depend on. With them in place, a tool case gets past the permission and
  // background checks and reaches the rule it is about; such cases must also list bg.html among
  // their files.
  const std::string tools_ok = member("permissions", R"(["ai.tools"])") + member("background", "\"bg.html\"");
  const auto action = [](const std::string& body) { return member("fileActions", "[" + body + "]"); };
  // What file actions depend on: a panel to open, here main, and the files.read permission. Cases
  // using it must supply index.html, or the panel's missing page would be reported first.
  const std::string with_panel =
      member("panels", "[" + panel + "]") + member("permissions", R"(["files.read"])");
  const std::string terminal = member("permissions", R"(["terminal"])");
  // Adds the terminal permission that snippets need, so that the snippet's own title and command
  // are what gets judged.
  const auto snippet = [&](const std::string& body) {
    return terminal + member("terminalSnippets", "[" + body + "]");
  };
  // One character over the limit of 60 for the plugin's name.
  const std::string big_name = std::string(61, 'n');
  // Sixty characters of two bytes each, 120 bytes in all. The name is accepted, so its limit
  // counts characters and not bytes.
  const std::string wide_name = [] {
    std::string s;
    for (int i = 0; i < 60; ++i) s += "é";
    return s;
  }();
  // These panels also share one id, have empty titles and name pages that don't exist. The
  // expected error is the one about the number of panels, so the count has to be checked before
  // any single panel.
  const std::string nine_panels = [&] {
    std::string s = "[";
    // The comma goes before each element except the first, which keeps the array valid JSON.
    for (int i = 0; i < 9; ++i) s += std::string(i ? "," : "") + R"({"id": "p", "title": "", "entry": "x"})";
    return s + "]";
  }();
  // A schema whose compact text is exactly `bytes` long: {"type":"object","d":"…"}.
  const auto schema_of = [](std::size_t bytes) {
    // The compact text without the filler is 24 bytes, so a request for 16384 adds 16360 x's. The
    // text written to the manifest has three more spaces, 16387 bytes, and is still accepted: the
    // limit applies to the compact form, not to the text as written.
    const std::string head = R"({"type": "object", "d": ")";
    return head + std::string(bytes - std::string(R"({"type":"object","d":""})").size(), 'x') + "\"}";
  };

  // One manifest with the files that stand beside it and the sentence it must fail with.
  struct Case {
    std::string name;
    std::string text;
    // Paths inside the plugin's folder, created before the manifest is loaded. Where a file is
    // listed and the manifest still fails, the name or another rule is at fault and not a missing
    // file.
    std::vector<std::string> files;
    std::string error;  // empty: the manifest loads
  };
  // Several rows break two rules at once to fix the order of the checks. Tools with neither
  // permission nor background report the permission; a file action with an empty id and an unknown
  // panel reports the panel. Other rows mark the edges of a rule: an icon's ending may be in
  // capitals but a page's may not, and a width of 240 or a height of 1400 still passes while a
  // width of 2001 doesn't.
  const std::vector<Case> cases = {
      {"minimal", manifest(), {}, ""},
      {"version 2",
       R"({"manifestVersion": 2, "id": "notes", "name": "N", "version": "1"})",
       {},
       "this plugin needs a newer QuibOS (manifest version 2)"},
      {"version 0",
       R"({"manifestVersion": 0, "id": "notes", "name": "N", "version": "1"})",
       {},
       "this plugin needs a newer QuibOS (manifest version 0)"},
      {"version -1",
       R"({"manifestVersion": -1, "id": "notes", "name": "N", "version": "1"})",
       {},
       "manifest.json isn't valid: invalid value: integer `-1`, expected u32 at line 1 column 22"},
      {"id twice",
       "{\"manifestVersion\": 1,\n  \"id\": \"notes\",\n  \"id\": \"other\", \"name\": \"N\", \"version\": "
       "\"1\"}",
       {},
       "manifest.json isn't valid: duplicate field `id` at line 3 column 6"},
      {"name of the wrong type",
       "{\"manifestVersion\": 1, \"id\": \"notes\",\n\"name\": 5, \"version\": \"1\"}",
       {},
       "manifest.json isn't valid: invalid type: integer `5`, expected a string at line 2 column 9"},
      {"null name",
       R"({"manifestVersion": 1, "id": "notes", "name": null, "version": "1"})",
       {},
       "manifest.json isn't valid: invalid type: null, expected a string at line 1 column 50"},
      {"version missing",
       "{\"manifestVersion\": 1, \"id\": \"notes\", \"name\": \"N\"\n}",
       {},
       "manifest.json isn't valid: missing field `version` at line 2 column 1"},
      {"panel width of the wrong type",
       manifest(
           member("panels", R"([{"id": "main", "title": "Main", "entry": "index.html", "width": "wide"}])")),
       {"index.html"},
       "manifest.json isn't valid: invalid type: string \"wide\", expected u32 at line 1 column 156"},
      {"not json",
       "{\"manifestVersion\": 1,",
       {},
       "manifest.json isn't valid: EOF while parsing an object at line 1 column 22"},
      {"id of 2 bytes",
       manifest("", "ab"),
       {},
       "the plugin id must be 3–24 lowercase letters, digits or dashes, starting with a letter"},
      {"id of 25 bytes",
       manifest("", std::string(25, 'a')),
       {},
       "the plugin id must be 3–24 lowercase letters, digits or dashes, starting with a letter"},
      {"id beginning with a digit",
       manifest("", "1abc"),
       {},
       "the plugin id must be 3–24 lowercase letters, digits or dashes, starting with a letter"},
      {"id ending with a dash",
       manifest("", "abc-"),
       {},
       "the plugin id must be 3–24 lowercase letters, digits or dashes, starting with a letter"},
      {"id of 24 bytes with inner dashes", manifest("", "a-b-c-" + std::string(18, '9')), {}, ""},
      {"name of 61 characters",
       R"({"manifestVersion": 1, "id": "notes", "name": ")" + big_name + R"(", "version": "1"})",
       {},
       "the plugin name must be 1–60 characters"},
      {"name of 60 two-byte characters",
       R"({"manifestVersion": 1, "id": "notes", "name": ")" + wide_name + R"(", "version": "1"})",
       {},
       ""},
      {"name with a line feed",
       R"({"manifestVersion": 1, "id": "notes", "name": "a\nb", "version": "1"})",
       {},
       "the plugin name must be 1–60 characters"},
      {"name of spaces only",
       R"({"manifestVersion": 1, "id": "notes", "name": "   ", "version": "1"})",
       {},
       ""},
      {"version with a space",
       R"({"manifestVersion": 1, "id": "notes", "name": "N", "version": "1 0"})",
       {},
       "the version must look like 1.2.3"},
      {"empty version",
       R"({"manifestVersion": 1, "id": "notes", "name": "N", "version": ""})",
       {},
       "the version must look like 1.2.3"},
      {"version of 33 bytes",
       R"({"manifestVersion": 1, "id": "notes", "name": "N", "version": ")" + std::string(33, '1') + "\"}",
       {},
       "the version must look like 1.2.3"},
      {"version of any structure",
       R"({"manifestVersion": 1, "id": "notes", "name": "N", "version": "+.-a"})",
       {},
       ""},
      {"description of 501 characters",
       manifest(member("description", quoted_text(std::string(501, 'd')))),
       {},
       "the description (500) or author (80 characters) is too long"},
      {"author with a tab",
       manifest(member("author", R"("a\tb")")),
       {},
       "the description (500) or author (80 characters) is too long"},
      {"homepage over http",
       manifest(member("homepage", R"("http://example.org")")),
       {},
       "the homepage must be an https:// link"},
      {"homepage of 201 bytes",
       manifest(member("homepage", quoted_text("https://" + std::string(193, 'a')))),
       {},
       "the homepage must be an https:// link"},
      {"homepage with a space",
       manifest(member("homepage", R"("https://a b")")),
       {},
       "the homepage must be an https:// link"},
      {"homepage with a no-break space",
       manifest(member("homepage", "\"https://a\u00a0b\"")),
       {},
       "the homepage must be an https:// link"},
      {"bare https scheme", manifest(member("homepage", R"("https://")")), {}, ""},
      {"icon in upper case", manifest(member("icon", R"("Icon.PNG")")), {"Icon.PNG"}, ""},
      {"gif icon",
       manifest(member("icon", R"("icon.gif")")),
       {"icon.gif"},
       "the icon “icon.gif” is missing or isn't an SVG, PNG, JPEG or WebP image"},
      {"missing icon",
       manifest(member("icon", R"("icon.svg")")),
       {},
       "the icon “icon.svg” is missing or isn't an SVG, PNG, JPEG or WebP image"},
      {"icon above the folder",
       manifest(member("icon", R"("../icon.png")")),
       {},
       "the icon “../icon.png” is missing or isn't an SVG, PNG, JPEG or WebP image"},
      {"absolute icon",
       manifest(member("icon", R"("/icon.png")")),
       {},
       "the icon “/icon.png” is missing or isn't an SVG, PNG, JPEG or WebP image"},
      {"hidden icon",
       manifest(member("icon", R"(".icon.png")")),
       {".icon.png"},
       "the icon “.icon.png” is missing or isn't an SVG, PNG, JPEG or WebP image"},
      {"icon with a backslash",
       manifest(member("icon", R"("a\\icon.png")")),
       {"a\\icon.png"},
       "the icon “a\\icon.png” is missing or isn't an SVG, PNG, JPEG or WebP image"},
      {"icon in a folder", manifest(member("icon", R"("img/icon.webp")")), {"img/icon.webp"}, ""},
      {"icon with two slashes",
       manifest(member("icon", R"("img//icon.webp")")),
       {"img/icon.webp"},
       "the icon “img//icon.webp” is missing or isn't an SVG, PNG, JPEG or WebP image"},
      {"capital permission",
       manifest(member("permissions", R"(["Storage"])")),
       {},
       "unknown permission “Storage”"},
      {"nine panels before any is looked at",
       manifest(member("panels", nine_panels)),
       {},
       "a plugin can have at most 8 panels"},
      {"panel id twice",
       manifest(member("panels", "[" + panel + "," + panel + "]")),
       {"index.html"},
       "panel id “main” is invalid or used twice"},
      {"panel page in upper-case HTML",
       manifest(member("panels", R"([{"id": "main", "title": "Main", "entry": "index.HTML"}])")),
       {"index.HTML"},
       "panel “main”: its page “index.HTML” is missing"},
      {"panel page ending in htm",
       manifest(member("panels", R"([{"id": "main", "title": "Main", "entry": "a.htm"}])")),
       {"a.htm"},
       "panel “main”: its page “a.htm” is missing"},
      {"panel without title",
       manifest(member("panels", R"([{"id": "main", "title": "", "entry": "index.html"}])")),
       {"index.html"},
       "panel “main” needs a title of 1–60 characters"},
      {"smallest and largest sizes",
       manifest(member(
           "panels",
           R"([{"id": "main", "title": "Main", "entry": "index.html", "width": 240, "height": 1400}])")),
       {"index.html"},
       ""},
      {"width 2001",
       manifest(
           member("panels", R"([{"id": "main", "title": "Main", "entry": "index.html", "width": 2001}])")),
       {"index.html"},
       "panel “main”: width must be 240–2000 and height 160–1400"},
      {"tools without ai.tools or a background",
       manifest(member("tools", "[" + tool("go") + "]")),
       {},
       "plugins with tools must ask for the “ai.tools” permission"},
      {"tools without a background",
       manifest(member("permissions", R"(["ai.tools"])") + member("tools", "[" + tool("go") + "]")),
       {},
       "plugins with tools need a “background” page that handles them"},
      {"missing background without tools",
       manifest(member("background", R"("bg.html")")),
       {},
       "the background page “bg.html” is missing"},
      {"tool name with a space",
       manifest(tools_ok + member("tools", "[" + tool("go on") + "]")),
       {"bg.html"},
       "tool name “go on” is invalid or used twice (letters, digits, _ and -, up to 38)"},
      {"tool name twice",
       manifest(tools_ok + member("tools", "[" + tool("go") + "," + tool("go") + "]")),
       {"bg.html"},
       "tool name “go” is invalid or used twice (letters, digits, _ and -, up to 38)"},
      {"string schema",
       manifest(
           tools_ok +
           member("tools", R"([{"name": "go", "description": "d", "inputSchema": {"type": "string"}}])")),
       {"bg.html"},
       "tool “go”: inputSchema must be a JSON Schema object under 16 KB"},
      {"array schema",
       manifest(tools_ok + member("tools", R"([{"name": "go", "description": "d", "inputSchema": [1]}])")),
       {"bg.html"},
       "tool “go”: inputSchema must be a JSON Schema object under 16 KB"},
      {"schema of 16,384 bytes",
       manifest(tools_ok + member("tools", R"([{"name": "go", "description": "d", "inputSchema": )" +
                                               schema_of(16384) + "}]")),
       {"bg.html"},
       ""},
      {"schema of 16,385 bytes",
       manifest(tools_ok + member("tools", R"([{"name": "go", "description": "d", "inputSchema": )" +
                                               schema_of(16385) + "}]")),
       {"bg.html"},
       "tool “go”: inputSchema must be a JSON Schema object under 16 KB"},
      {"tool without description",
       manifest(tools_ok +
                member("tools", R"([{"name": "go", "description": "", "inputSchema": {"type": "object"}}])")),
       {"bg.html"},
       "tool “go” needs a description (up to 1024 characters)"},
      {"file actions without files.read",
       manifest(member("panels", "[" + panel + "]") +
                action(R"({"id": "open", "title": "Open", "panel": "main", "extensions": ["md"]})")),
       {"index.html"},
       "plugins with file actions must ask for the “files.read” permission"},
      {"file action of a missing panel, before its id",
       manifest(with_panel +
                action(R"({"id": "", "title": "Open", "panel": "other", "extensions": ["md"]})")),
       {"index.html"},
       "file action “” opens panel “other”, which doesn't exist"},
      {"file action without id",
       manifest(with_panel + action(R"({"id": "", "title": "Open", "panel": "main", "extensions": ["md"]})")),
       {"index.html"},
       "file action “” needs an id and a title of 1–60 characters"},
      {"extension with a dot",
       manifest(with_panel +
                action(R"({"id": "open", "title": "Open", "panel": "main", "extensions": [".md"]})")),
       {"index.html"},
       "file action “open”: list lowercase extensions (\"md\") or types (\"text/*\")"},
      {"extension in capitals",
       manifest(with_panel +
                action(R"({"id": "open", "title": "Open", "panel": "main", "extensions": ["MD"]})")),
       {"index.html"},
       "file action “open”: list lowercase extensions (\"md\") or types (\"text/*\")"},
      {"type without a slash",
       manifest(with_panel +
                action(R"({"id": "open", "title": "Open", "panel": "main", "mimeTypes": ["text"]})")),
       {"index.html"},
       "file action “open”: list lowercase extensions (\"md\") or types (\"text/*\")"},
      {"type with nothing after the slash",
       manifest(with_panel +
                action(R"({"id": "open", "title": "Open", "panel": "main", "mimeTypes": ["text/"]})")),
       {"index.html"},
       "file action “open”: list lowercase extensions (\"md\") or types (\"text/*\")"},
      {"type with nothing before the slash",
       manifest(with_panel +
                action(R"({"id": "open", "title": "Open", "panel": "main", "mimeTypes": ["/png"]})")),
       {"index.html"},
       "file action “open”: list lowercase extensions (\"md\") or types (\"text/*\")"},
      {"action with neither list",
       manifest(with_panel + action(R"({"id": "open", "title": "Open", "panel": "main"})")),
       {"index.html"},
       "file action “open”: list lowercase extensions (\"md\") or types (\"text/*\")"},
      {"wildcard type",
       manifest(with_panel +
                action(R"({"id": "open", "title": "Open", "panel": "main", "mimeTypes": ["text/*"]})")),
       {"index.html"},
       ""},
      {"snippets without terminal",
       manifest(member("terminalSnippets", R"([{"title": "List", "command": "ls"}])")),
       {},
       "plugins with terminal snippets must ask for the “terminal” permission"},
      {"command of spaces",
       manifest(snippet(R"({"title": "List", "command": "   "})")),
       {},
       "snippet “List” is invalid (title 1–60, command up to 2000 characters)"},
      {"command of 2000 bytes",
       manifest(snippet(R"({"title": "List", "command": ")" + std::string(2000, 'c') + "\"}")),
       {},
       ""},
      {"command of 2001 bytes",
       manifest(snippet(R"({"title": "List", "command": ")" + std::string(2001, 'c') + "\"}")),
       {},
       "snippet “List” is invalid (title 1–60, command up to 2000 characters)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, removed at the end of the round, so no file of an earlier case
    // can satisfy a later one.
    PluginDir dir(c.text, c.files);
    const auto loaded = load_plugin_manifest(dir.folder);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a manifest that loaded.
      EXPECT_TRUE(loaded) << loaded.error().display();
    } else {
      // Stops the whole test at a case that loads against expectation, since there would be no
      // error to look at below.
      ASSERT_FALSE(loaded);
      // Broken rules are plain errors whose text is the full sentence. The not-found kind is for a
      // missing installed plugin, tested further down.
      EXPECT_EQ(loaded.error().kind(), CoreError::Kind::Plain);
      EXPECT_EQ(loaded.error().display(), c.error);
    }
  }
}

TEST(PluginManifest, TheManifestFileMustBeAPlainSmallFile) {
  struct Case {
    std::string name;
    // Called with the plugin's folder, which already exists but is empty; it puts in whatever the
    // case needs.
    std::function<void(const fs::path&)> make;
    std::string error;
  };
  // The first five cases are about manifest.json itself, the last two about files it names. A link
  // is refused in all three roles, even when it leads to a proper file in the same folder.
  const std::vector<Case> cases = {
      {"missing", [](const fs::path&) {}, "there's no manifest.json in that folder"},
      {"a folder", [](const fs::path& f) { fs::create_directories(f / "manifest.json"); },
       "manifest.json must be a normal file under 256 KB"},
      {"a link to a manifest",
       [](const fs::path& f) {
         // The target is a complete, valid manifest, so the link is the only reason to refuse it.
         // The link's relative target is resolved from the folder that holds the link.
         write_file(f / "real.json", manifest());
         fs::create_symlink("real.json", f / "manifest.json");
       },
       "manifest.json must be a normal file under 256 KB"},
      {"one byte over 256 KiB",
       [](const fs::path& f) {
         const std::string text = manifest();
         // JSON allows white space after the value, so the padded text stays valid and only its
         // size can be wrong. The manifest is 74 bytes and gets 262071 spaces, which makes 256 *
         // 1024 + 1.
         write_file(f / "manifest.json", text + std::string(262145 - text.size(), ' '));
       },
       "manifest.json must be a normal file under 256 KB"},
      {"exactly 256 KiB",
       [](const fs::path& f) {
         const std::string text = manifest();
         // One space fewer than in the case above gives exactly 262144 bytes, the largest size
         // that loads.
         write_file(f / "manifest.json", text + std::string(262144 - text.size(), ' '));
       },
       ""},
      {"a linked icon",
       [](const fs::path& f) {
         write_file(f / "manifest.json", manifest(member("icon", R"("icon.png")")));
         // The icon's name and ending are fine and its target exists, so the sentence about a
         // missing icon comes from the link alone.
         write_file(f / "real.png", "png");
         fs::create_symlink("real.png", f / "icon.png");
       },
       "the icon “icon.png” is missing or isn't an SVG, PNG, JPEG or WebP image"},
      {"a linked panel page",
       [](const fs::path& f) {
         write_file(
             f / "manifest.json",
             manifest(member("panels", R"([{"id": "main", "title": "Main", "entry": "index.html"}])")));
         // The page gets the same treatment: index.html can be opened through the link but counts
         // as missing.
         write_file(f / "real.html", "<p>");
         fs::create_symlink("real.html", f / "index.html");
       },
       "panel “main”: its page “index.html” is missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp{"quib-plugin"};
    fs::create_directories(tmp / "notes");
    c.make(tmp / "notes");
    const auto loaded = load_plugin_manifest(tmp / "notes");
    // One comparison covers both outcomes: a manifest that loads gives an empty string, which is
    // what the accepted case expects.
    EXPECT_EQ(loaded ? std::string() : loaded.error().display(), c.error);
  }
}

TEST(PluginManifest, TheValidatedManifestKeepsTrimmedTextsAndDefaults) {
  // The manifest puts many small points into one load: spaces around texts, a permission named
  // twice, members left out that have defaults, schema keys out of alphabetical order and a member
  // the loader doesn't know, which it ignores.
  PluginDir dir(manifest(member("description", R"("  Takes notes \u00a0")") + member("author", R"(" Ann ")") +
                         member("permissions", R"(["files.read", "storage", "files.read", "ai.tools"])") +
                         member("panels", R"([{"id": "main", "title": "Main", "entry": "index.html"}])") +
                         member("fileActions", R"([{"id": "open", "title": "Open", "panel": "main",
                                                          "extensions": ["md"]}])") +
                         member("tools", R"([{"name": "go", "description": "d",
                                                  "inputSchema": {"type": "object", "z": 1, "a": 2}}])") +
                         member("background", R"("bg.html")") + member("unknown", R"({"any": [1]})")),
                {"index.html", "bg.html"});
  const auto loaded = load_plugin_manifest(dir.folder);
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(loaded->name, "Notes");
  // The description ended in a space and a no-break space. Both are gone, so trimming covers more
  // than ASCII white space.
  EXPECT_EQ(loaded->description, "Takes notes");
  EXPECT_EQ(loaded->author, "Ann");
  // Permissions are kept as index numbers: files.read is 2, storage 0 and ai.tools 7. They stay in
  // the manifest's order, and the second files.read is dropped.
  EXPECT_EQ(loaded->permissions, (std::vector<std::size_t>{2, 0, 7}));
  ASSERT_EQ(loaded->panels.size(), 1u);
  // A size that isn't given stays unset instead of being filled with a default, so code using a
  // panel has to handle its absence.
  EXPECT_FALSE(loaded->panels[0].width);
  EXPECT_FALSE(loaded->panels[0].height);
  ASSERT_EQ(loaded->file_actions.size(), 1u);
  // The manifest says nothing about multiple, so true is its default.
  EXPECT_TRUE(loaded->file_actions[0].multiple);
  ASSERT_EQ(loaded->tools.size(), 1u);
  // The keys keep the order of the manifest, z before a. A JSON type that sorts its keys would
  // fail here.
  EXPECT_EQ(loaded->tools[0].input_schema.dump(), R"({"type":"object","z":1,"a":2})");
  EXPECT_EQ(loaded->background, "bg.html");
  EXPECT_FALSE(loaded->icon);

  // Three spaces pass the rule of 1–60 characters and are then trimmed to nothing. The length is
  // judged before trimming, so a loaded manifest can have an empty name and callers can't count on
  // one.
  PluginDir spaces(R"({"manifestVersion": 1, "id": "notes", "name": "   ", "version": "1"})");
  const auto blank = load_plugin_manifest(spaces.folder);
  ASSERT_TRUE(blank) << blank.error().display();
  EXPECT_EQ(blank->name, "");
}

TEST(PluginManifest, InstalledManifestsAreFoundByAValidIdAndMustCarryIt) {
  TempDir plugins{"quib-plugins"};
  write_file(plugins / "notes" / "manifest.json", manifest());
  // A valid manifest in a folder of another name, for the rule that the folder and the id must
  // agree.
  write_file(plugins / "other" / "manifest.json", manifest("", "notes"));
  // A file where a plugin's folder would be; it is reported as not found, just like an id with
  // nothing there.
  write_file(plugins / "plain", "not a folder");

  EXPECT_TRUE(load_installed_manifest(plugins.path(), "notes"));
  struct Case {
    std::string id;
    CoreError error;
  };
  // The first two ids break the id rule and fail for that, not as missing plugins. This keeps an
  // id such as ../notes from being used as a path that leaves the plugins folder.
  const std::vector<Case> cases = {
      {"Notes", CoreError::plain("invalid plugin id")},
      {"../notes", CoreError::plain("invalid plugin id")},
      {"absent", CoreError::not_found("plugin absent")},
      {"plain", CoreError::not_found("plugin plain")},
      {"other", CoreError::plain("the folder is called “other” but the manifest says “notes”")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const auto loaded = load_installed_manifest(plugins.path(), c.id);
    ASSERT_FALSE(loaded);
    // Compares the error objects rather than their display text, so the expected values are built
    // with the same plain and not_found constructors.
    EXPECT_EQ(loaded.error(), c.error);
  }
}

TEST(PluginManifest, SafePathsAndTextLimits) {
  struct PathCase {
    std::string path;
    bool safe;
  };
  // The length limit is 200 bytes for these ASCII paths. Refused are absolute paths, backslashes,
  // colons, control characters, empty parts and parts that start with a dot, which covers both .
  // and .. at any depth. The bytes C2 85 are U+0085, a control character outside ASCII, while a
  // plain space is allowed.
  const std::vector<PathCase> paths = {
      {"index.html", true},
      {"a/b/c.png", true},
      {std::string(200, 'a'), true},
      {std::string(201, 'a'), false},
      {"", false},
      {"/a.html", false},
      {"a\\b", false},
      {"c:a", false},
      {"a\x01.html", false},
      {"a\xc2\x85.html", false},
      {"a/", false},
      {"a//b", false},
      {".", false},
      {"..", false},
      {"a/../b", false},
      {"a/.hidden", false},
      {"sp ace.html", true},
  };
  for (const PathCase& c : paths) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_safe_plugin_path(c.path), c.safe);
  }
  // A line feed is allowed here and counts as one character, so the text has exactly the three
  // asked for. The manifest's name still refuses a line feed, as the table of rules shows, so this
  // check alone doesn't cover it.
  EXPECT_TRUE(text_within_limits("a\nb", 3, 3));
  // A carriage return is refused even though the length fits, so text with Windows line ends
  // doesn't pass.
  EXPECT_FALSE(text_within_limits("a\rb", 0, 10));
  // C2 9F is U+009F, the last of the control characters above ASCII, so the check has to decode
  // UTF-8 instead of looking at single bytes.
  EXPECT_FALSE(text_within_limits("a\xc2\x9f", 0, 10));
  EXPECT_TRUE(text_within_limits("\xe2\x82\xac\xe2\x82\xac", 2, 2));  // two three-byte characters
  // Empty text has no characters and falls below a minimum of one; a minimum of zero is how a
  // caller makes a text optional.
  EXPECT_FALSE(text_within_limits("", 1, 2));
}

}  // namespace
}  // namespace quib::test
