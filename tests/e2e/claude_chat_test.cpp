// The Claude window in the real program, on the loopback Claude stand-in,
// with the drive's key remembered in this computer's keyring (gnome-keyring
// on a private session bus): the key is unlocked at start; a message typed
// into the composer reaches the stand-in, the streamed part of the reply
// shows while the stream is held, and Stop ends it with "Stopped." and the
// partial reply stored as incomplete; once locked, the window's unlock form
// takes the passphrase; a streamed save to My files asks first, and "Allow
// once" writes the file and sends its result back; the chat menu exports the
// conversation as Markdown.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "base/layout.hpp"
#include "claude_stub.hpp"
#include "desktop_run.hpp"
#include "key/key_state.hpp"
#include "session_bus.hpp"
#include "stub_stream.hpp"

namespace quib::test {
namespace {

using nlohmann::json;

constexpr const char* kApiKey = "sk-ant-api03-e2e-chat-key-0000-7781";
constexpr const char* kMessage = "Hello from the composer";
constexpr const char* kPassphrase = "chat passphrase 31";
constexpr const char* kSaveMessage = "Please save a note";
constexpr const char* kSavedText = "Saved through the window, line one\nand line two\n";

// A reply that streams the start of its text, then holds the stream.
StubReply held_reply() {
  return StubReply::events(
             {sse(json{
                  {"type", "message_start"},
                  {"message", {{"id", "m"}, {"model", "claude-e2e-model"}, {"content", json::array()}}}}) +
              sse(json{{"type", "content_block_start"},
                       {"index", 0},
                       {"content_block", {{"type", "text"}, {"text", ""}}}}) +
              sse(json{{"type", "content_block_delta"},
                       {"index", 0},
                       {"delta", {{"type", "text_delta"}, {"text", "Partial answer, still"}}}})})
      .then(StubPiece::stall());
}

// A reply that calls save_to_my_files, its input streamed in pieces.
StubReply save_reply() {
  const std::string input = json{{"name", "e2e.txt"}, {"content", kSavedText}}.dump();  // no folder: "Claude"
  std::string events = message_start() + sse(json{{"type", "content_block_start"},
                                                  {"index", 0},
                                                  {"content_block",
                                                   {{"type", "tool_use"},
                                                    {"id", "toolu_e2e_save"},
                                                    {"name", "save_to_my_files"},
                                                    {"input", json::object()}}}});
  for (std::size_t at = 0; at < input.size(); at += 9)
    events += sse(json{{"type", "content_block_delta"},
                       {"index", 0},
                       {"delta", {{"type", "input_json_delta"}, {"partial_json", input.substr(at, 9)}}}});
  events += sse(json{{"type", "content_block_stop"}, {"index", 0}}) + message_end("tool_use");
  return StubReply::events({events});
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The `complete` flags of the stored assistant messages, in order.
std::vector<int> assistant_complete_flags(const std::filesystem::path& database) {
  std::vector<int> flags;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT complete FROM messages WHERE role = 'assistant' ORDER BY id", -1,
                           &statement, nullptr) == SQLITE_OK) {
      while (sqlite3_step(statement) == SQLITE_ROW) flags.push_back(sqlite3_column_int(statement, 0));
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return flags;
}

TEST(ClaudeChat, UnlocksStreamsStopsAsksBeforeASaveAndExports) {
  QUIB_REQUIRE_E2E_TOOLS();
  ClaudeStub stub;
  stub.set_models_fallback(StubReply::error(
      200, json{{"data",
                 {{{"id", "claude-e2e-model"}, {"display_name", "E2E Model"}, {"max_input_tokens", 200000}}}},
                {"has_more", false}}
               .dump()));
  stub.push(held_reply());
  // The drive's key is set up and remembered in the keyring before the
  // program starts, as an earlier session on this computer left it.
  SessionBus bus(SessionBus::Secrets::GnomeKeyring);
  ASSERT_EQ(bus.problem(), "");
  const TempDir home("quib-chat-e2e");
  const Layout layout(home.path() / "QuibOS");
  std::filesystem::create_directories(layout.vault_file().parent_path());
  {
    KeyVault vault(layout.vault_file());
    const auto set_up = setup_key(vault, kApiKey, kPassphrase, /*remember_here=*/true);
    ASSERT_TRUE(set_up) << set_up.error().display();
  }
  auto run = DesktopRun::start(
      /*window_manager=*/false, layout.root().string(),
      {{"QUIBOS_CLAUDE_BASE_URL", stub.base_url()}, {"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
  ASSERT_NE(run, nullptr) << "the X display or WebKitWebDriver did not start";
  ASSERT_FALSE(run->open_error().has_value()) << *run->open_error();
  WebDriver& d = run->driver();
  ASSERT_TRUE(d.wait_for("return document.querySelector('.dock [data-dock-key=\"claude\"]') !== null", true,
                         std::chrono::seconds(90)))
      << run->stderr_text() << bus.keyring_log();
  const json status = run->invoke("claude_status");
  ASSERT_TRUE(status.contains("ok")) << status.dump();
  EXPECT_EQ(status["ok"]["key"]["unlocked"], true) << status.dump();
  EXPECT_EQ(status["ok"]["key"]["source"], "keyring") << status.dump();

  // Unlocked, the window opens on the composer.
  click(d, ".dock [data-dock-key=\"claude\"]");
  ASSERT_TRUE(d.wait_for("return document.querySelector('.cl-composer__field') !== null", true,
                         std::chrono::seconds(60)))
      << d.execute("return document.body.innerText").dump();
  const std::string field = find_element(d, ".cl-composer__field");
  ASSERT_FALSE(field.empty());
  d.call("POST", "/element/" + field + "/value", {{"text", kMessage}});
  click(d, "button[aria-label=\"Send\"]");

  ASSERT_TRUE(stub.wait_for_stalls(1)) << d.execute("return document.body.innerText").dump();
  bool sent = false;
  for (const StubRequest& request : stub.requests())
    sent |= request.path == "/v1/messages" && request.body.find(kMessage) != std::string::npos;
  EXPECT_TRUE(sent);
  EXPECT_TRUE(
      d.wait_for("return document.querySelector('.cl-live')?.textContent.includes('Partial answer, still') "
                 "?? false",
                 true, std::chrono::seconds(60)))
      << d.execute("return document.body.innerText").dump();

  click(d, "button[aria-label=\"Stop\"]");
  EXPECT_TRUE(
      d.wait_for("return document.querySelector('.cl-error')?.textContent.includes('Stopped.') ?? false",
                 true, std::chrono::seconds(60)))
      << d.execute("return document.body.innerText").dump();
  EXPECT_TRUE(
      d.wait_for("return document.querySelector('.cl-live') === null && "
                 "document.querySelector('button[aria-label=\"Send\"]') !== null",
                 true, std::chrono::seconds(30)));
  EXPECT_EQ(assistant_complete_flags(layout.database_file()), std::vector<int>{0});
  stub.release();

  // Locked from the sidebar, the window shows the unlock form, which takes
  // the passphrase.
  click(d, "button[aria-label=\"Lock: clear the key from memory\"]");
  ASSERT_TRUE(d.wait_for("return document.querySelector('form[aria-label=\"Unlock the API key\"]') !== null",
                         true, std::chrono::seconds(60)))
      << d.execute("return document.body.innerText").dump();
  const std::string passphrase =
      find_element(d, "form[aria-label=\"Unlock the API key\"] input[name=\"passphrase\"]");
  ASSERT_FALSE(passphrase.empty());
  d.call("POST", "/element/" + passphrase + "/value", {{"text", kPassphrase}});
  click(d, "form[aria-label=\"Unlock the API key\"] button[type=\"submit\"]");
  ASSERT_TRUE(d.wait_for("return document.querySelector('.cl-composer__field') !== null", true,
                         std::chrono::seconds(60)))
      << d.execute("return document.body.innerText").dump();

  // A save to My files, streamed, waits for the card's "Allow once".
  stub.push(save_reply());
  stub.push(text_reply("Saved it."));
  const std::size_t before_save = stub.request_count();
  const std::string field_again = find_element(d, ".cl-composer__field");
  ASSERT_FALSE(field_again.empty());
  d.call("POST", "/element/" + field_again + "/value", {{"text", kSaveMessage}});
  click(d, "button[aria-label=\"Send\"]");
  ASSERT_TRUE(
      d.wait_for("return document.querySelector('.cl-approval') !== null", true, std::chrono::seconds(60)))
      << d.execute("return document.body.innerText").dump();
  const std::filesystem::path saved = layout.files() / "Claude" / "e2e.txt";
  EXPECT_FALSE(std::filesystem::exists(saved));
  ASSERT_TRUE(
      d.wait_for("return document.querySelector('.cl-approval .q-button--primary')?.disabled === false", true,
                 std::chrono::seconds(30)));
  click(d, ".cl-approval .q-button--primary");
  EXPECT_TRUE(
      d.wait_for("return document.querySelector('.cl-approval') === null && "
                 "document.body.innerText.includes('Saved it.')",
                 true, std::chrono::seconds(60)))
      << d.execute("return document.body.innerText").dump();
  EXPECT_EQ(read_text(saved), kSavedText);
  // The request after the call carries its result.
  const std::vector<StubRequest> requests = stub.requests();
  std::vector<json> sent_after;
  for (std::size_t i = before_save; i < requests.size(); ++i)
    if (requests[i].path == "/v1/messages") sent_after.push_back(json::parse(requests[i].body));
  ASSERT_EQ(sent_after.size(), 2u);
  bool carries_result = false;
  for (const json& block : sent_after[1]["messages"].back()["content"])
    carries_result |=
        block.value("type", "") == "tool_result" && block.value("tool_use_id", "") == "toolu_e2e_save";
  EXPECT_TRUE(carries_result) << sent_after[1]["messages"].back().dump();

  // The chat menu exports the conversation into "Claude exports".
  click(d, "button[aria-label=\"Chat menu\"]");
  const json item = d.call(
      "POST", "/element",
      {{"using", "xpath"}, {"value", "//button[@role='menuitem'][contains(., 'Export as Markdown')]"}});
  ASSERT_TRUE(item.contains(kElementKey)) << item.dump();
  d.call("POST", "/element/" + item[kElementKey].get<std::string>() + "/click");
  EXPECT_TRUE(d.wait_for("return document.body.innerText.includes('Conversation exported')", true,
                         std::chrono::seconds(30)))
      << d.execute("return document.body.innerText").dump();
  std::vector<std::filesystem::path> exports;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(layout.files() / "Claude exports", ec))
    exports.push_back(entry.path());
  ASSERT_EQ(exports.size(), 1u);
  EXPECT_EQ(exports[0].extension(), ".md");
  EXPECT_NE(read_text(exports[0]).find(kSaveMessage), std::string::npos);
}

}  // namespace
}  // namespace quib::test
