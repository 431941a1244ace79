// The Claude window in the real program: a message typed into the composer
// reaches the loopback Claude stand-in, the streamed part of the reply
// shows while the stream is held, and Stop ends it with "Stopped." and the
// partial reply stored as incomplete.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "base/layout.hpp"
#include "claude_stub.hpp"
#include "desktop_run.hpp"

namespace quib::test {
namespace {

using nlohmann::json;

constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";
constexpr const char* kMessage = "Hello from the composer";

std::string find_element(WebDriver& d, const std::string& css) {
  const json found = d.call("POST", "/element", {{"using", "css selector"}, {"value", css}});
  return found.contains(kElementKey) ? found[kElementKey].get<std::string>() : std::string();
}

void click(WebDriver& d, const std::string& css) {
  const std::string element = find_element(d, css);
  ASSERT_FALSE(element.empty()) << css;
  d.call("POST", "/element/" + element + "/click");
}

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

TEST(ClaudeChat, ATypedMessageStreamsFromTheStandInAndStopKeepsThePartialReply) {
  QUIB_REQUIRE_E2E_TOOLS();
  ClaudeStub stub;
  stub.set_models_fallback(StubReply::error(
      200, json{{"data",
                 {{{"id", "claude-e2e-model"}, {"display_name", "E2E Model"}, {"max_input_tokens", 200000}}}},
                {"has_more", false}}
               .dump()));
  stub.push(held_reply());
  auto run = DesktopRun::start(/*window_manager=*/false, std::nullopt,
                               {{"QUIBOS_CLAUDE_BASE_URL", stub.base_url()}});
  ASSERT_NE(run, nullptr) << "the X display or WebKitWebDriver did not start";
  ASSERT_FALSE(run->open_error().has_value()) << *run->open_error();
  WebDriver& d = run->driver();
  ASSERT_TRUE(d.wait_for("return document.querySelector('.dock [data-dock-key=\"claude\"]') !== null", true,
                         std::chrono::seconds(90)))
      << run->stderr_text();
  // The key, set up through the page's bridge, is unlocked for the session.
  const json setup = run->invoke("key_setup", {{"apiKey", "sk-ant-api03-e2e-chat-key-0000-7781"},
                                               {"passphrase", "chat passphrase 31"},
                                               {"rememberHere", false}});
  ASSERT_TRUE(setup.contains("ok")) << setup.dump();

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
  EXPECT_EQ(assistant_complete_flags(Layout(run->root()).database_file()), std::vector<int>{0});
  stub.release();
}

}  // namespace
}  // namespace quib::test
