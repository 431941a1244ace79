// The Files window in the real program, on a real portable root and a home
// folder of its own: My files lists what is staged there, a double-click on
// a staged folder lists its file, Alt+← comes back, Ctrl+H stores the
// hidden-files setting; then a new folder named in place, a copy pasted
// into it, a duplicate beside its original, and a file moved to the Trash,
// each checked on disk. A second run shows one item in depth: the details
// pane's preview, the editor's saves (line breaks kept), "Open with…" with a
// staged application, and the Trash view restoring and emptying what
// `gio trash` put there.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app_fixture.hpp"
#include "base/layout.hpp"
#include "desktop_run.hpp"

namespace quib::test {
namespace {

using nlohmann::json;

constexpr const char* kControl = "\xEE\x80\x89";  // U+E009
constexpr const char* kAlt = "\xEE\x80\x8A";      // U+E00A
constexpr const char* kLeft = "\xEE\x80\x92";     // U+E012, the left arrow
constexpr const char* kEnter = "\xEE\x80\x87";    // U+E007
constexpr const char* kDelete = "\xEE\x80\x97";   // U+E017
constexpr const char* kEnd = "\xEE\x80\x90";      // U+E010
constexpr const char* kEscape = "\xEE\x80\x8C";   // U+E00C

std::string present(const std::string& css) {
  return "return document.querySelector(" + json(css).dump() + ") !== null";
}

// The names the list shows, in order.
json row_names(WebDriver& d) {
  return d.execute(
      "return [...document.querySelectorAll('.wf[data-window-key=\"files\"] .files-row .files-name')]"
      ".map((e) => e.textContent);");
}

void press(WebDriver& d, const char* modifier, const char* key) {
  const json actions = json::array({{{"type", "keyDown"}, {"value", modifier}},
                                    {{"type", "keyDown"}, {"value", key}},
                                    {{"type", "keyUp"}, {"value", key}},
                                    {{"type", "keyUp"}, {"value", modifier}}});
  d.call("POST", "/actions",
         {{"actions", json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", actions}}})}});
  d.call("DELETE", "/actions");
}

void type_keys(WebDriver& d, const std::string& text) {
  json actions = json::array();
  for (char c : text) {
    actions.push_back({{"type", "keyDown"}, {"value", std::string(1, c)}});
    actions.push_back({{"type", "keyUp"}, {"value", std::string(1, c)}});
  }
  d.call("POST", "/actions",
         {{"actions", json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", actions}}})}});
  d.call("DELETE", "/actions");
}

// One key down and up, for keys that WebDriver names by a private-use character.
void key(WebDriver& d, const char* value) {
  const json actions =
      json::array({{{"type", "keyDown"}, {"value", value}}, {{"type", "keyUp"}, {"value", value}}});
  d.call("POST", "/actions",
         {{"actions", json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", actions}}})}});
  d.call("DELETE", "/actions");
}

void right_click(WebDriver& d, const std::string& css) {
  d.execute(
      "const el = document.querySelector(arguments[0]); const r = el.getBoundingClientRect();"
      "el.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true, button: 2,"
      " clientX: r.left + r.width / 2, clientY: r.top + r.height / 2}));",
      json::array({css}));
}

std::string bytes_of(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Waits for a path to exist on disk.
bool appears(const std::filesystem::path& path) {
  for (int i = 0; i < 300; ++i) {
    if (std::filesystem::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// WebDriver's pointer actions give neither a double-click nor a context
// menu event in this engine: the page gets the events the engine would send.
void double_click(WebDriver& d, const std::string& css) {
  d.execute(
      "const el = document.querySelector(arguments[0]);"
      "el.click();"
      "el.dispatchEvent(new MouseEvent('dblclick', {bubbles: true, cancelable: true, detail: 2}));",
      json::array({css}));
}

TEST(FilesWindow, BrowsesStagedFilesThenCreatesCopiesDuplicatesAndTrashes) {
  QUIB_REQUIRE_E2E_TOOLS();
  TempDir home("quib-files-home");
  auto run = DesktopRun::start(
      /*window_manager=*/false, std::nullopt,
      {{"HOME", home.path().string()}, {"XDG_DATA_HOME", (home.path() / ".local" / "share").string()}});
  ASSERT_NE(run, nullptr) << "the X display or WebKitWebDriver did not start";
  ASSERT_FALSE(run->open_error().has_value()) << *run->open_error();
  WebDriver& d = run->driver();
  ASSERT_TRUE(d.wait_for(present(".dock [data-dock-key=\"files\"]"), true, std::chrono::seconds(90)))
      << run->stderr_text();

  const std::filesystem::path files = Layout(run->root()).files();
  write_file(files / "Stuff" / "plan.txt", "plan\n");
  write_file(files / "notes.txt", "notes\n");
  const std::string bytes = "some bytes\n\x01\x02 and a tail";
  write_file(files / "a.txt", bytes);
  write_file(files / ".quiet", "hidden\n");

  d.call("POST", "/element/" + find_element(d, ".dock [data-dock-key=\"files\"]") + "/click");
  ASSERT_TRUE(
      d.wait_for("const names = [...document.querySelectorAll('.wf[data-window-key=\"files\"] "
                 ".files-row .files-name')].map((e) => e.textContent);"
                 "return names.includes('notes.txt');",
                 true, std::chrono::seconds(60)))
      << d.execute("return document.body.innerText").dump() << run->stderr_text();
  const json names = row_names(d);
  EXPECT_NE(std::find(names.begin(), names.end(), "Stuff"), names.end()) << names.dump();
  EXPECT_EQ(std::find(names.begin(), names.end(), ".quiet"), names.end()) << names.dump();

  double_click(d, ".files-row[data-path$=\"/Stuff\"]");
  ASSERT_TRUE(
      d.wait_for("return JSON.stringify([...document.querySelectorAll('.wf[data-window-key=\"files\"] "
                 ".files-row .files-name')].map((e) => e.textContent));",
                 "[\"plan.txt\"]", std::chrono::seconds(30)))
      << row_names(d).dump();

  press(d, kAlt, kLeft);
  ASSERT_TRUE(d.wait_for(present(".files-row[data-path$=\"/notes.txt\"]"), true, std::chrono::seconds(30)))
      << row_names(d).dump();

  press(d, kControl, "h");
  ASSERT_TRUE(d.wait_for(present(".files-row[data-path$=\"/.quiet\"]"), true, std::chrono::seconds(30)))
      << row_names(d).dump();
  // The window shows the change at once and stores it on its way.
  json stored;
  for (int i = 0; i < 300; ++i) {
    stored = run->invoke("settings_get_all");
    if (stored.contains("ok") && stored["ok"].value("files.showHidden", json()) == true) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(stored["ok"].value("files.showHidden", json()), true) << stored.dump();

  // "New folder", named "Projects" in place.
  click(d, ".wf[data-window-key=\"files\"] [data-tool=\"new-folder\"]");
  ASSERT_TRUE(d.wait_for("return document.activeElement?.classList.contains('files-rename') === true", true,
                         std::chrono::seconds(30)));
  type_keys(d, "Projects");
  key(d, kEnter);
  ASSERT_TRUE(appears(files / "Projects"));
  EXPECT_TRUE(std::filesystem::is_directory(files / "Projects"));
  EXPECT_FALSE(std::filesystem::exists(files / "New folder"));

  // a.txt copied, then pasted into Projects.
  ASSERT_TRUE(d.wait_for(present(".files-row[data-path$=\"/Projects\"]"), true, std::chrono::seconds(30)));
  click(d, ".files-row[data-path$=\"/a.txt\"]");
  press(d, kControl, "c");
  double_click(d, ".files-row[data-path$=\"/Projects\"]");
  ASSERT_TRUE(d.wait_for(present(".files-app[data-folder$=\"/Projects\"]:not([data-loading])"), true,
                         std::chrono::seconds(30)));
  press(d, kControl, "v");
  ASSERT_TRUE(appears(files / "Projects" / "a.txt")) << [&] {
    std::string made;
    for (const auto& line : run->calls()) made += line + "\n";
    return made;
  }();
  ASSERT_TRUE(
      d.wait_for(present(".files-row[data-path$=\"/Projects/a.txt\"]"), true, std::chrono::seconds(30)));
  EXPECT_EQ(bytes_of(files / "Projects" / "a.txt"), bytes);

  // "Duplicate" beside the original: "a (2).txt", no question asked.
  right_click(d, ".files-row[data-path$=\"/Projects/a.txt\"]");
  ASSERT_TRUE(d.wait_for(present(".files-menu"), true, std::chrono::seconds(10)));
  d.execute(
      "[...document.querySelectorAll('.files-menu__item')].find((b) => b.textContent === "
      "'Duplicate').click();");
  ASSERT_TRUE(appears(files / "Projects" / "a (2).txt"));
  EXPECT_EQ(bytes_of(files / "Projects" / "a (2).txt"), bytes);
  EXPECT_EQ(d.execute("return document.querySelector('.q-modal') === null"), true);

  // Delete, then "Move to Trash": the item leaves a .trashinfo behind.
  ASSERT_TRUE(d.wait_for(present(".files-row[data-path$=\"/a (2).txt\"]"), true, std::chrono::seconds(30)));
  click(d, ".files-row[data-path$=\"/a (2).txt\"]");
  key(d, kDelete);
  ASSERT_TRUE(d.wait_for(present(".q-modal"), true, std::chrono::seconds(10)));
  d.execute(
      "[...document.querySelectorAll('.q-modal button')].find((b) => b.textContent === 'Move to "
      "Trash').click();");
  ASSERT_TRUE(d.wait_for(present(".files-row[data-path$=\"/a (2).txt\"]"), false, std::chrono::seconds(30)));
  EXPECT_FALSE(std::filesystem::exists(files / "Projects" / "a (2).txt"));
  EXPECT_TRUE(std::filesystem::exists(home.path() / ".local/share/Trash/info/a (2).txt.trashinfo"))
      << run->stderr_text();
}

// Presses the button of the Files window whose text is `label` (within `scope`).
void press_button(WebDriver& d, const std::string& scope, const std::string& label) {
  d.execute(
      "[...document.querySelectorAll(arguments[0] + ' button')].find((b) => b.textContent === "
      "arguments[1]).click();",
      json::array({scope, label}));
}

// Waits until a file holds exactly `bytes`.
bool holds(const std::filesystem::path& path, const std::string& bytes) {
  for (int i = 0; i < 300; ++i) {
    if (bytes_of(path) == bytes) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// The names in a folder.
std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& item : std::filesystem::directory_iterator(folder, ec))
    names.push_back(item.path().filename());
  return names;
}

// Waits until a folder is empty.
bool empties(const std::filesystem::path& folder) {
  for (int i = 0; i < 300; ++i) {
    if (names_in(folder).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// `gio trash` of a path, in the staged home.
int gio_trash(const AppFixture& host, const std::filesystem::path& path) {
  const std::string command = "HOME='" + host.home().string() + "' XDG_DATA_HOME='" + host.data().string() +
                              "' gio trash '" + path.string() + "'";
  return std::system(command.c_str());
}

// Opens the entry selected in the list with Enter and waits for the editor's text area to have the focus.
void edit_selected(WebDriver& d) {
  key(d, kEnter);
  ASSERT_TRUE(d.wait_for("return document.activeElement?.classList.contains('files-editor__text') === true",
                         true, std::chrono::seconds(30)))
      << d.execute("return document.body.innerText").dump();
}

TEST(FilesWindow, PreviewsEditsOpensWithAndRestoresFromTheTrash) {
  QUIB_REQUIRE_E2E_TOOLS();
  if (std::system("command -v gio >/dev/null 2>&1") != 0) GTEST_SKIP() << "gio is not installed";
  AppFixture host;
  host.recorder("opener");
  host.entry("org.example.QuibOpen.desktop",
             "Name=Quib Opener\nComment=Records the file it opens\nExec=" + (host.bin() / "opener").string() +
                 " %f\nMimeType=text/plain;\n");
  auto run = DesktopRun::start(/*window_manager=*/false, std::nullopt,
                               {{"HOME", host.home().string()}, {"XDG_DATA_HOME", host.data().string()}});
  ASSERT_NE(run, nullptr) << "the X display or WebKitWebDriver did not start";
  ASSERT_FALSE(run->open_error().has_value()) << *run->open_error();
  WebDriver& d = run->driver();
  ASSERT_TRUE(d.wait_for(present(".dock [data-dock-key=\"files\"]"), true, std::chrono::seconds(90)))
      << run->stderr_text();

  const std::filesystem::path files = Layout(run->root()).files();
  write_file(files / "notes.txt", "first line of the notes\nsecond line\n");
  write_file(files / "windows.txt", "one\r\ntwo\r\n");
  write_file(files / "gone.txt", "to the Trash\n");
  write_file(files / "also gone.txt", "to the Trash too\n");

  click(d, ".dock [data-dock-key=\"files\"]");
  ASSERT_TRUE(d.wait_for(present(".files-row[data-path$=\"/notes.txt\"]"), true, std::chrono::seconds(60)))
      << d.execute("return document.body.innerText").dump() << run->stderr_text();

  // The pane shows the selected file's first line.
  click(d, ".files-row[data-path$=\"/notes.txt\"]");
  ASSERT_TRUE(
      d.wait_for("return document.querySelector('.files-pane__text')?.textContent.split('\\n')[0] ?? null",
                 "first line of the notes", std::chrono::seconds(30)))
      << d.execute("return document.querySelector('.files-pane')?.innerText").dump();

  // Enter opens it in the editor; typing and Ctrl+S write it.
  edit_selected(d);
  press(d, kControl, kEnd);
  type_keys(d, "added");
  press(d, kControl, "s");
  EXPECT_TRUE(holds(files / "notes.txt", "first line of the notes\nsecond line\nadded"))
      << bytes_of(files / "notes.txt");
  ASSERT_TRUE(d.wait_for(present(".files-editor__unsaved"), false, std::chrono::seconds(30)));
  key(d, kEscape);
  ASSERT_TRUE(d.wait_for(present(".files-editor"), false, std::chrono::seconds(30)));

  // A file whose lines end in CRLF keeps them.
  click(d, ".files-row[data-path$=\"/windows.txt\"]");
  edit_selected(d);
  press(d, kControl, kEnd);
  type_keys(d, "three");
  press(d, kControl, "s");
  EXPECT_TRUE(holds(files / "windows.txt", "one\r\ntwo\r\nthree"))
      << json(bytes_of(files / "windows.txt")).dump();
  ASSERT_TRUE(d.wait_for(present(".files-editor__unsaved"), false, std::chrono::seconds(30)));
  key(d, kEscape);
  ASSERT_TRUE(d.wait_for(present(".files-editor"), false, std::chrono::seconds(30)));

  // "Open with…" starts the staged application with the file.
  click(d, ".files-row[data-path$=\"/notes.txt\"]");
  ASSERT_TRUE(d.wait_for(present(".files-pane [data-pane=\"entry\"]"), true, std::chrono::seconds(30)));
  press_button(d, ".files-pane", "Open with…");
  const std::string app_row = ".files-app-row[data-app-id=\"org.example.QuibOpen.desktop\"]";
  ASSERT_TRUE(d.wait_for(present(app_row), true, std::chrono::seconds(30)))
      << d.execute("return document.querySelector('.q-modal')?.innerText").dump();
  click(d, app_row);
  const auto record = host.record("opener", std::chrono::seconds(30));
  ASSERT_TRUE(record) << run->stderr_text();
  EXPECT_EQ(record->args, std::vector<std::string>{(files / "notes.txt").string()});

  // A file trashed by `gio trash` shows in the Trash; "Restore" puts it back.
  const std::filesystem::path trash = host.data() / "Trash";
  ASSERT_EQ(gio_trash(host, files / "gone.txt"), 0);
  ASSERT_FALSE(std::filesystem::exists(files / "gone.txt"));
  click(d, ".files-place[data-place=\"trash\"]");
  ASSERT_TRUE(
      d.wait_for("return [...document.querySelectorAll('.files-trash__name')].map((e) => e.textContent)"
                 ".includes('gone.txt')",
                 true, std::chrono::seconds(30)))
      << d.execute("return document.querySelector('.files-trash')?.innerText").dump();
  d.execute(
      "[...document.querySelectorAll('.files-trash__row')].find((r) => r.querySelector('.files-trash__name')"
      ".textContent === 'gone.txt').click();");
  press_button(d, ".files-trash__head", "Restore");
  EXPECT_TRUE(appears(files / "gone.txt"));
  EXPECT_TRUE(holds(files / "gone.txt", "to the Trash\n"));
  EXPECT_TRUE(empties(trash / "info")) << json(names_in(trash / "info")).dump();

  // "Empty Trash" leaves nothing in the Trash's info and files.
  ASSERT_EQ(gio_trash(host, files / "gone.txt"), 0);
  ASSERT_EQ(gio_trash(host, files / "also gone.txt"), 0);
  click(d, ".files-place[data-place=\"trash\"]");
  ASSERT_TRUE(
      d.wait_for("return document.querySelectorAll('.files-trash__row').length", 2, std::chrono::seconds(30)))
      << d.execute("return document.querySelector('.files-trash')?.innerText").dump();
  press_button(d, ".files-trash__head", "Empty Trash");
  ASSERT_TRUE(d.wait_for(present(".q-modal"), true, std::chrono::seconds(10)));
  press_button(d, ".q-modal", "Empty Trash");
  EXPECT_TRUE(empties(trash / "info")) << json(names_in(trash / "info")).dump();
  EXPECT_TRUE(empties(trash / "files")) << json(names_in(trash / "files")).dump();
  EXPECT_TRUE(d.wait_for(present(".files-trash__empty"), true, std::chrono::seconds(30)));
}

}  // namespace
}  // namespace quib::test
