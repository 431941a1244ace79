// The example plugins in the real program, on a fresh root and the loopback
// Claude stand-in: Quick Notes installed from Settings › Plugins through its
// review dialog opens from the launcher with no notes; a chat reply that
// calls its add_note tool saves the note, which the open window then lists;
// Files' "Text statistics" on a Markdown file opens Text Tools with its
// word count; and Linux Toolbox's "Memory" snippet types "free -h" at the
// prompt without running it.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "base/layout.hpp"
#include "claude_stub.hpp"
#include "desktop_run.hpp"
#include "key/key_state.hpp"
#include "session_bus.hpp"
#include "stub_stream.hpp"

namespace quib::test {
namespace {

using nlohmann::json;

constexpr const char* kApiKey = "sk-ant-api03-e2e-plugins-key-0000-4410";
constexpr const char* kPassphrase = "plugin pages passphrase 8";

// Clicks from the page's script: the windows that open on a fresh root may cover the element.
void click_in_page(WebDriver& d, const std::string& css) {
  EXPECT_EQ(
      d.execute(
          "const el = document.querySelector(arguments[0]); if (!el) return false; el.click(); return true;",
          {css}),
      true)
      << css;
}

std::string present(const std::string& css) {
  return "return document.querySelector(" + json(css).dump() + ") !== null";
}

// Clicks the first element matching `css` whose text holds `text`, from the page's script.
json click_text(WebDriver& d, const std::string& css, const std::string& text) {
  return d.execute(
      "const el = [...document.querySelectorAll(arguments[0])].find((e) => "
      "e.textContent.includes(arguments[1]));"
      "if (!el) return false; el.click(); return true;",
      {css, text});
}

void right_click(WebDriver& d, const std::string& css) {
  d.execute(
      "const el = document.querySelector(arguments[0]); const r = el.getBoundingClientRect();"
      "el.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true, button: 2,"
      " clientX: r.left + r.width / 2, clientY: r.top + r.height / 2}));",
      json::array({css}));
}

std::string body_text(WebDriver& d) {
  return d.execute("return document.body.innerText").dump();
}

// Runs `script` inside the plugin window's frame and comes back to the desktop page.
json in_frame(WebDriver& d, const std::string& window_key, const std::string& script) {
  const json frame =
      d.call("POST", "/element",
             {{"using", "css selector"}, {"value", ".wf[data-window-key=\"" + window_key + "\"] iframe"}});
  if (!frame.contains(kElementKey)) return json{{"error", "no frame"}};
  d.call("POST", "/frame", {{"id", frame}});
  const json value = d.execute(script);
  d.call("POST", "/frame", {{"id", nullptr}});
  return value;
}

// Polls `script` in the plugin window's frame until it answers `expected`.
bool frame_shows(WebDriver& d, const std::string& window_key, const std::string& script, const json& expected,
                 std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (in_frame(d, window_key, script) == expected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

// A reply that calls Quick Notes' add_note tool.
StubReply add_note_reply() {
  const std::string input = json{{"title", "Groceries"}, {"text", "Milk, eggs"}}.dump();
  return StubReply::events({message_start() +
                            sse(json{{"type", "content_block_start"},
                                     {"index", 0},
                                     {"content_block",
                                      {{"type", "tool_use"},
                                       {"id", "toolu_e2e_note"},
                                       {"name", "quick_notes__add_note"},
                                       {"input", json::object()}}}}) +
                            sse(json{{"type", "content_block_delta"},
                                     {"index", 0},
                                     {"delta", {{"type", "input_json_delta"}, {"partial_json", input}}}}) +
                            sse(json{{"type", "content_block_stop"}, {"index", 0}}) +
                            message_end("tool_use")});
}

constexpr const char* kTerminalRows =
    "const rows = document.querySelector('.wf[data-window-key=\"terminal\"] .term-pane.is-active "
    ".xterm-rows');"
    "return rows ? [...rows.children].map((row) => row.textContent.trimEnd()).join('\\n') : '';";

TEST(PluginPages, TheExamplesInstallRunAndMeetClaudeFilesAndTheTerminal) {
  QUIB_REQUIRE_E2E_TOOLS();
  ClaudeStub stub;
  stub.set_models_fallback(StubReply::error(
      200, json{{"data",
                 {{{"id", "claude-e2e-model"}, {"display_name", "E2E Model"}, {"max_input_tokens", 200000}}}},
                {"has_more", false}}
               .dump()));
  SessionBus bus(SessionBus::Secrets::GnomeKeyring);
  ASSERT_EQ(bus.problem(), "");
  const TempDir home("quib-plugin-pages-e2e");
  const Layout layout(home.path() / "QuibOS");
  std::filesystem::create_directories(layout.vault_file().parent_path());
  {
    KeyVault vault(layout.vault_file());
    const auto set_up = setup_key(vault, kApiKey, kPassphrase, /*remember_here=*/true);
    ASSERT_TRUE(set_up) << set_up.error().display();
  }
  write_file(layout.files() / "Essay.md", "# Essay\n\nOne two three four five.\n");
  auto run = DesktopRun::start(/*window_manager=*/false, layout.root().string(),
                               {{"QUIBOS_CLAUDE_BASE_URL", stub.base_url()},
                                {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                                {"SHELL", "/bin/bash"}});
  ASSERT_NE(run, nullptr) << "the X display or WebKitWebDriver did not start";
  ASSERT_FALSE(run->open_error().has_value()) << *run->open_error();
  WebDriver& d = run->driver();
  ASSERT_TRUE(d.wait_for(present(".dock [data-dock-key=\"settings\"]"), true, std::chrono::seconds(90)))
      << run->stderr_text();

  // Text Tools and Linux Toolbox go in through the commands, Quick Notes through the page.
  for (const char* id : {"text-tools", "linux-toolbox"}) {
    const json review = run->invoke("plugin_review_bundled", {{"id", id}});
    ASSERT_TRUE(review.contains("ok")) << review.dump();
    json granted = json::array();
    for (const json& p : review["ok"]["plugin"]["permissions"]) granted.push_back(p["id"]);
    const json installed =
        run->invoke("plugin_install", {{"token", review["ok"]["token"]}, {"granted", granted}});
    ASSERT_TRUE(installed.contains("ok")) << installed.dump();
  }
  d.execute("window.__beforeReload = true; location.reload()");
  ASSERT_TRUE(
      d.wait_for("return !window.__beforeReload && document.querySelector('.dock "
                 "[data-dock-key=\"settings\"]') !== null",
                 true, std::chrono::seconds(90)));

  // Settings › Plugins › "Review & install" › "Install".
  click_in_page(d, ".dock [data-dock-key=\"settings\"]");
  ASSERT_TRUE(
      d.wait_for(present(".settings-nav__item[data-section=\"plugins\"]"), true, std::chrono::seconds(30)));
  click_in_page(d, ".settings-nav__item[data-section=\"plugins\"]");
  const std::string review_button = "[data-example-id=\"quick-notes\"] .q-button";
  ASSERT_TRUE(d.wait_for(present(review_button), true, std::chrono::seconds(60))) << body_text(d);
  click_in_page(d, review_button);
  ASSERT_TRUE(d.wait_for("return document.querySelector('.q-modal__title')?.textContent ?? ''",
                         "Install Quick Notes?", std::chrono::seconds(30)))
      << body_text(d);
  click_in_page(d, ".q-modal .q-button--primary");
  ASSERT_TRUE(
      d.wait_for(present(".plugins-card[data-plugin-id=\"quick-notes\"]"), true, std::chrono::seconds(30)))
      << body_text(d);
  EXPECT_TRUE(d.wait_for("return document.body.innerText.includes('Quick Notes installed')", true));
  const json listed = run->invoke("plugins_list");
  ASSERT_TRUE(listed.contains("ok")) << listed.dump();
  bool quick_notes_on = false;
  for (const json& p : listed["ok"]) quick_notes_on |= p["id"] == "quick-notes" && p["status"] == "enabled";
  EXPECT_TRUE(quick_notes_on) << listed.dump();

  // It opens from the launcher, with no notes yet.
  click_in_page(d, ".dock [data-dock-key=\"launcher\"]");
  ASSERT_TRUE(
      d.wait_for("return [...document.querySelectorAll('.launcher [data-result-index]')]"
                 ".some((e) => e.textContent.includes('Quick Notes'))",
                 true, std::chrono::seconds(30)))
      << body_text(d);
  EXPECT_EQ(click_text(d, ".launcher [data-result-index]", "Quick Notes"), true);
  const std::string notes_window = "plugin.quick-notes.main";
  ASSERT_TRUE(d.wait_for(present(".wf[data-window-key=\"" + notes_window + "\"] iframe"), true,
                         std::chrono::seconds(30)))
      << body_text(d);
  EXPECT_TRUE(
      frame_shows(d, notes_window,
                  "const e = document.getElementById('empty'); return !!e && !e.hidden && e.textContent;",
                  "No notes yet. Click New, or ask Claude to \u201cadd a note\u201d in Chat mode."));

  // A chat reply calls quick_notes__add_note; once allowed, the background page saves the note.
  stub.push(add_note_reply());
  stub.push(text_reply("Done, it's in Quick Notes."));
  click_in_page(d, ".dock [data-dock-key=\"claude\"]");
  ASSERT_TRUE(d.wait_for(present(".cl-composer__field"), true, std::chrono::seconds(60))) << body_text(d);
  const std::string field = find_element(d, ".cl-composer__field");
  ASSERT_FALSE(field.empty());
  d.call("POST", "/element/" + field + "/value", {{"text", "Note my groceries"}});
  click_in_page(d, "button[aria-label=\"Send\"]");
  ASSERT_TRUE(d.wait_for(present(".cl-approval"), true, std::chrono::seconds(60))) << body_text(d);
  ASSERT_TRUE(
      d.wait_for("return document.querySelector('.cl-approval .q-button--primary')?.disabled === false", true,
                 std::chrono::seconds(30)));
  click_in_page(d, ".cl-approval .q-button--primary");
  ASSERT_TRUE(d.wait_for("return document.body.innerText.includes(\"Done, it's in Quick Notes.\")", true,
                         std::chrono::seconds(90)))
      << body_text(d);
  bool carries_result = false;
  std::string results;
  for (const StubRequest& request : stub.requests()) {
    if (request.path != "/v1/messages") continue;
    const json body = json::parse(request.body, nullptr, false);
    if (body.is_discarded()) continue;
    for (const json& message : body.value("messages", json::array())) {
      if (!message.contains("content") || !message["content"].is_array()) continue;
      for (const json& block : message["content"]) {
        if (block.value("type", "") == "tool_result") results += block.dump() + "\n";
        carries_result |= block.value("type", "") == "tool_result" &&
                          block.value("tool_use_id", "") == "toolu_e2e_note" &&
                          block.dump().find("Saved the note \u201cGroceries\u201d.") != std::string::npos;
      }
    }
  }
  EXPECT_TRUE(carries_result) << results;
  EXPECT_TRUE(frame_shows(d, notes_window,
                          "return [...document.querySelectorAll('.note-title')].map((e) => e.textContent);",
                          json::array({"Groceries"})));

  // Files' "Text statistics" on a Markdown file opens Text Tools with its word count.
  click_in_page(d, ".dock [data-dock-key=\"files\"]");
  const std::string essay = ".files-row[data-path$=\"/Essay.md\"]";
  ASSERT_TRUE(d.wait_for(present(essay), true, std::chrono::seconds(60))) << body_text(d);
  d.execute("document.querySelector(arguments[0]).click()", {essay});
  right_click(d, essay);
  ASSERT_TRUE(d.wait_for(present(".files-menu"), true, std::chrono::seconds(10)));
  EXPECT_EQ(click_text(d, ".files-menu__item", "Text statistics"), true) << body_text(d);
  const std::string tools_window = "plugin.text-tools.main";
  ASSERT_TRUE(d.wait_for(present(".wf[data-window-key=\"" + tools_window + "\"] iframe"), true,
                         std::chrono::seconds(30)))
      << body_text(d);
  EXPECT_TRUE(frame_shows(d, tools_window, "return document.getElementById('words')?.textContent;", "6"))
      << in_frame(d, tools_window, "return document.body.innerText").dump();
  EXPECT_TRUE(d.wait_for("return document.querySelector('.wf[data-window-key=\"" + tools_window +
                             "\"] .wf-titlebar__title')?.textContent",
                         "Text Tools \u2014 Essay.md"));

  // Linux Toolbox's "Memory" snippet types "free -h" and runs nothing.
  d.execute("document.querySelector('.dock [data-dock-key=\"terminal\"]').click(); return 1;");
  ASSERT_TRUE(d.wait_for(present(".wf[data-window-key=\"terminal\"] .term-tab[data-state=\"running\"]"), true,
                         std::chrono::seconds(60)))
      << body_text(d);
  ASSERT_TRUE(d.wait_for(std::string("return (() => {") + kTerminalRows + "})().trim() !== ''", true,
                         std::chrono::seconds(30)));
  right_click(d, ".wf[data-window-key=\"terminal\"] .term-pane.is-active .term-pane__area");
  ASSERT_TRUE(d.wait_for(present(".term-menu"), true, std::chrono::seconds(10)));
  EXPECT_EQ(
      d.execute("return [...document.querySelectorAll('.term-menu__heading')].map((e) => e.textContent)"),
      json::array({"Linux Toolbox \u00b7 inserted, not run"}));
  EXPECT_EQ(click_text(d, ".term-menu__item", "Memory"), true);
  EXPECT_TRUE(d.wait_for(std::string("return (() => {") + kTerminalRows + "})().includes('free -h')", true,
                         std::chrono::seconds(30)));
  // Nothing ran: no output of free after a moment.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const json rows = d.execute(std::string("return (() => {") + kTerminalRows + "})()");
  EXPECT_EQ(rows.get<std::string>().find("Mem:"), std::string::npos) << rows.dump();
}

}  // namespace
}  // namespace quib::test
