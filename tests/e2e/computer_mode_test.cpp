// Computer mode in the real program, on a private X display with openbox,
// the loopback Claude stand-in and an `xev` window as the app Claude uses:
// a task typed into the Claude window in Computer mode asks before its
// first click, "Allow" on the card lets the click through to the xev
// window (one ButtonPress), and the step's row shows "Click at ({x}, {y})"
// done with its picture; Stop while the next reply is held closes the
// panel, the task ends stopped and Claude is asked nothing more.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "claude_stub.hpp"
#include "computer/capture.hpp"
#include "desktop_run.hpp"
#include "stub_stream.hpp"

namespace quib::test {
namespace {

using nlohmann::json;

constexpr const char* kApiKey = "sk-ant-api03-e2e-computer-key-0000-4412";
constexpr const char* kPassphrase = "computer passphrase 58";
constexpr const char* kTask = "Click in the event window";
// Where the xev window is put, in screen pixels, away from the control bar.
constexpr int kXevX = 900;
constexpr int kXevY = 500;
constexpr int kXevSize = 300;
constexpr int kScreenWidth = 1920;
constexpr int kScreenHeight = 1080;

// A reply that asks for one left click of the computer toolset at `x`, `y`
// (screenshot pixels).
StubReply click_reply(int x, int y) {
  return StubReply::events({message_start() +
                            sse(json{{"type", "content_block_start"},
                                     {"index", 0},
                                     {"content_block",
                                      {{"type", "tool_use"},
                                       {"id", "toolu_e2e_click"},
                                       {"name", "left_click"},
                                       {"input", {{"coordinate", {x, y}}}},
                                       {"toolset_name", "computer"}}}}) +
                            sse(json{{"type", "content_block_stop"}, {"index", 0}}) +
                            sse(json{{"type", "message_delta"},
                                     {"delta", {{"stop_reason", "tool_use"}}},
                                     {"usage", {{"input_tokens", 10}, {"output_tokens", 20}}}}) +
                            sse(json{{"type", "message_stop"}})});
}

// A reply that starts and then holds its stream.
StubReply held_reply() {
  return StubReply::events({message_start() + sse(json{{"type", "content_block_start"},
                                                       {"index", 0},
                                                       {"content_block", {{"type", "text"}, {"text", ""}}}})})
      .then(StubPiece::stall());
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::size_t count_of(const std::string& text, const std::string& word) {
  std::size_t count = 0;
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + word.size()))
    ++count;
  return count;
}

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

TEST(ComputerMode, AllowsAClickIntoAnXevWindowAndStopsDuringTheNextReply) {
  QUIB_REQUIRE_E2E_TOOLS();
  if (!find_program("xev") || !find_program("openbox")) GTEST_SKIP() << "xev or openbox is not installed";
  ClaudeStub stub;
  stub.set_models_fallback(StubReply::error(
      200, json{{"data", {{{"id", "claude-e2e-model"}, {"display_name", "E2E Model"}}}}, {"has_more", false}}
               .dump()));
  const ShotGeometry shot = screenshot_geometry(kScreenWidth, kScreenHeight);
  const int shot_x = screen_to_shot(kXevX + kXevSize / 2.0, shot.scale);
  const int shot_y = screen_to_shot(kXevY + kXevSize / 2.0, shot.scale);
  stub.push(click_reply(shot_x, shot_y));
  stub.push(held_reply());

  auto run =
      DesktopRun::start(/*window_manager=*/true, std::nullopt, {{"QUIBOS_CLAUDE_BASE_URL", stub.base_url()}});
  ASSERT_NE(run, nullptr) << "the X display or WebKitWebDriver did not start";
  ASSERT_FALSE(run->open_error().has_value()) << *run->open_error();
  WebDriver& d = run->driver();
  ASSERT_TRUE(d.wait_for("return document.querySelector('.dock [data-dock-key=\"claude\"]') !== null", true,
                         std::chrono::seconds(90)))
      << run->stderr_text();
  const json key =
      run->invoke("key_setup", {{"apiKey", kApiKey}, {"passphrase", kPassphrase}, {"rememberHere", false}});
  ASSERT_TRUE(key.contains("ok")) << key.dump();
  const json kept = run->invoke("settings_set", {{"key", "computer.hideWindow"}, {"value", false}});
  ASSERT_TRUE(kept.contains("ok")) << kept.dump();

  // The app Claude will use, on top of the desktop, writing what it gets.
  const std::filesystem::path events = run->dir() / "xev.txt";
  auto xev =
      Child::start({"sh", "-c",
                    "exec xev -geometry " + std::to_string(kXevSize) + "x" + std::to_string(kXevSize) + "+" +
                        std::to_string(kXevX) + "+" + std::to_string(kXevY) + " -event button > \"$0\"",
                    events.string()},
                   run->x().env());
  ASSERT_NE(xev, nullptr);
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(events); }, std::chrono::seconds(20)));
  // Mapped and placed by the window manager.
  std::this_thread::sleep_for(std::chrono::seconds(1));

  click(d, ".dock [data-dock-key=\"claude\"]");
  ASSERT_TRUE(d.wait_for("return document.querySelector('.cl-composer__field') !== null", true,
                         std::chrono::seconds(60)))
      << d.execute("return document.body.innerText").dump();
  d.execute(
      "[...document.querySelectorAll('.cl-mode')].find((b) => b.textContent === 'Computer').click(); return "
      "1;");
  ASSERT_TRUE(d.wait_for("return document.querySelector('.cl-capability--ok') !== null", true,
                         std::chrono::seconds(60)))
      << d.execute("return document.body.innerText").dump();
  const std::string field = find_element(d, ".cl-composer__field");
  ASSERT_FALSE(field.empty());
  d.call("POST", "/element/" + field + "/value", {{"text", kTask}});
  click(d, "button[aria-label=\"Send\"]");

  // The first click of the task asks on the card; "Allow" lets it through.
  ASSERT_TRUE(d.wait_for("return document.querySelector('.cl-step-approval') !== null", true,
                         std::chrono::seconds(60)))
      << d.execute("return document.body.innerText").dump() << run->stderr_text();
  EXPECT_EQ(count_of(read_text(events), "ButtonPress"), 0u);
  ASSERT_TRUE(
      d.wait_for("return document.querySelector('.cl-step-approval .q-button--primary')?.disabled === false",
                 true, std::chrono::seconds(30)));
  click(d, ".cl-step-approval .q-button--primary");
  ASSERT_TRUE(
      wait_until([&] { return count_of(read_text(events), "ButtonPress") >= 1; }, std::chrono::seconds(30)))
      << read_text(events);

  // The step's row: its label, done, and the picture of where it acted.
  const std::string label = "Click at (" + std::to_string(shot_x) + ", " + std::to_string(shot_y) + ")";
  EXPECT_TRUE(
      d.wait_for("const row = document.querySelector('.cl-step');"
                 "return row !== null && row.querySelector('.cl-tool__title')?.textContent === '" +
                     label +
                     "' && row.classList.contains('cl-tool--done') && "
                     "(row.querySelector('.cl-shot img')?.naturalWidth ?? 0) > 0",
                 true, std::chrono::seconds(60)))
      << d.execute("return document.querySelector('.cl-messages')?.innerHTML ?? document.body.innerText")
             .dump();

  // Stop while the next reply is held: the panel closes, the task ends
  // stopped, and nothing more is asked of Claude.
  ASSERT_TRUE(stub.wait_for_stalls(1)) << d.execute("return document.body.innerText").dump();
  const std::size_t asked = stub.request_count();
  d.execute(
      "[...document.querySelectorAll('.cl-task button')].find((b) => b.textContent.includes('Stop')).click();"
      "return 1;");
  EXPECT_TRUE(
      d.wait_for("return document.querySelector('.cl-task') === null", true, std::chrono::seconds(60)))
      << d.execute("return document.body.innerText").dump();
  const json state = run->invoke("computer_state");
  ASSERT_TRUE(state.contains("ok")) << state.dump();
  EXPECT_EQ(state["ok"]["state"], "stopped") << state.dump();
  EXPECT_EQ(state["ok"]["active"], false) << state.dump();
  stub.release();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(stub.request_count(), asked);
  EXPECT_EQ(count_of(read_text(events), "ButtonPress"), 1u) << read_text(events);
}

}  // namespace
}  // namespace quib::test
