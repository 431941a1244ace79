// The control bar in the real program under openbox, on the loopback Claude
// stand-in with the drive's key in this computer's keyring: a task started
// from the main window's page through the bridge shows the bar (its title,
// above the others, off the taskbar, on every desktop, undecorated, never
// focused, 620 × 60 at the top centre) and minimises the main window; the
// bar grows to 620 × 360 while an approval waits and shrinks after it; at
// the end the bar is hidden and the main window back and active. The next
// task reuses the bar; with computer.hideWindow false the main window
// stays; a blank task text opens and closes the bar and logs "started",
// then "failed".
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <regex>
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

constexpr const char* kApiKey = "sk-ant-api03-e2e-control-bar-0000-4410";
constexpr const char* kPassphrase = "control bar passphrase 8";
constexpr const char* kBarTitle = "Claude is using your computer — QuibOS";

bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return true;
}

// The one mapped top-level window whose name matches `pattern`.
std::string window_named(const XSession& x, const std::string& pattern) {
  std::string id;
  eventually([&] {
    id = x_tool(x, "xdotool search --onlyvisible --name '" + pattern + "'");
    return !id.empty() && id.find('\n') == std::string::npos;
  });
  return id.find('\n') == std::string::npos ? id : std::string();
}

struct Geometry {
  int x = -1, y = -1, width = 0, height = 0;
  std::string map_state;
  bool operator==(const Geometry&) const = default;
};

Geometry geometry(const XSession& x, const std::string& id) {
  const std::string info = x_tool(x, "xwininfo -id " + id);
  Geometry g;
  std::smatch m;
  if (std::regex_search(info, m, std::regex(R"(Absolute upper-left X:\s+(-?\d+))"))) g.x = std::stoi(m[1]);
  if (std::regex_search(info, m, std::regex(R"(Absolute upper-left Y:\s+(-?\d+))"))) g.y = std::stoi(m[1]);
  if (std::regex_search(info, m, std::regex(R"(Width: (\d+))"))) g.width = std::stoi(m[1]);
  if (std::regex_search(info, m, std::regex(R"(Height: (\d+))"))) g.height = std::stoi(m[1]);
  if (std::regex_search(info, m, std::regex(R"(Map State: (\w+))"))) g.map_state = m[1];
  return g;
}

bool iconic(const XSession& x, const std::string& id) {
  return x_tool(x, "xprop -id " + id + " WM_STATE").find("window state: Iconic") != std::string::npos;
}

// A reply that starts and then holds its stream: the task stays at work.
StubReply held_reply() {
  return StubReply::events(
             {sse(json{
                 {"type", "message_start"},
                 {"message", {{"id", "m"}, {"model", "claude-e2e-model"}, {"content", json::array()}}}})})
      .then(StubPiece::stall());
}

// A click, which asks the user first.
StubReply click_reply() {
  return StubReply::events(
      {message_start() +
       sse(json{{"type", "content_block_start"},
                {"index", 0},
                {"content_block",
                 {{"type", "tool_use"},
                  {"id", "toolu_e2e_click"},
                  {"name", "left_click"},
                  {"input", json::object()}}}}) +
       sse(json{{"type", "content_block_delta"},
                {"index", 0},
                {"delta", {{"type", "input_json_delta"}, {"partial_json", R"({"coordinate":[40,40]})"}}}}) +
       sse(json{{"type", "content_block_stop"}, {"index", 0}}) + message_end("tool_use")});
}

// A text that ends the turn, held before its end until release().
StubReply held_text_reply(const std::string& text) {
  return StubReply::events({message_start() +
                            sse(json{{"type", "content_block_start"},
                                     {"index", 0},
                                     {"content_block", {{"type", "text"}, {"text", ""}}}}) +
                            sse(json{{"type", "content_block_delta"},
                                     {"index", 0},
                                     {"delta", {{"type", "text_delta"}, {"text", text}}}})})
      .then(StubPiece::stall())
      .then(
          StubPiece::data(sse(json{{"type", "content_block_stop"}, {"index", 0}}) + message_end("end_turn")));
}

class ControlBarRun {
 public:
  explicit ControlBarRun(ClaudeStub& stub) {
    bus_ = std::make_unique<SessionBus>(SessionBus::Secrets::GnomeKeyring);
    EXPECT_EQ(bus_->problem(), "");
    const Layout layout(home_.path() / "QuibOS");
    std::filesystem::create_directories(layout.vault_file().parent_path());
    {
      KeyVault vault(layout.vault_file());
      const auto set_up = setup_key(vault, kApiKey, kPassphrase, /*remember_here=*/true);
      EXPECT_TRUE(set_up) << (set_up ? "" : set_up.error().display());
    }
    run_ = DesktopRun::start(
        /*window_manager=*/true, layout.root().string(),
        {{"QUIBOS_CLAUDE_BASE_URL", stub.base_url()}, {"DBUS_SESSION_BUS_ADDRESS", bus_->address()}});
  }

  DesktopRun* run() { return run_.get(); }
  std::string keyring_log() const { return bus_->keyring_log(); }

  // Starts computer_run from the main window's page; its events and its
  // answer are kept on the page.
  void start_task(const std::string& conversation, const std::string& text) {
    run_->driver().execute(
        "const [conversation, text] = arguments;"
        "window.__task = null;"
        "const q = window.__quibos;"
        "q.invoke('computer_run', {conversationId: conversation, text, overrides: {model: null, effort: "
        "null},"
        "  onEvent: q.channel(() => {})})"
        ".then((v) => { window.__task = {ok: v}; }, (e) => { window.__task = {error: e.message}; });",
        {conversation, text});
  }

  json task_answer() {
    json answer;
    eventually(
        [&] {
          answer = run_->driver().execute("return window.__task");
          return !answer.is_null();
        },
        std::chrono::seconds(60));
    return answer;
  }

 private:
  TempDir home_{"quib-control-bar-e2e"};
  std::unique_ptr<SessionBus> bus_;
  std::unique_ptr<DesktopRun> run_;
};

TEST(ControlBarWindow, ShowsTheTaskAboveEverythingAndPutsTheWindowsBack) {
  QUIB_REQUIRE_E2E_TOOLS();
  ClaudeStub stub;
  stub.set_models_fallback(StubReply::error(
      200, json{{"data",
                 {{{"id", "claude-e2e-model"}, {"display_name", "E2E Model"}, {"max_input_tokens", 200000}}}},
                {"has_more", false}}
               .dump()));
  stub.push(held_reply());
  ControlBarRun bar_run(stub);
  DesktopRun* run = bar_run.run();
  ASSERT_NE(run, nullptr) << "the X display or WebKitWebDriver did not start";
  ASSERT_FALSE(run->open_error().has_value()) << *run->open_error();
  WebDriver& d = run->driver();
  ASSERT_TRUE(d.wait_for("return document.querySelector('.dock') !== null", true, std::chrono::seconds(90)))
      << run->stderr_text() << bar_run.keyring_log();
  const XSession& x = run->x();
  const std::string main = window_named(x, "^QuibOS$");
  ASSERT_FALSE(main.empty());
  const json made = run->invoke("conversation_new");
  ASSERT_TRUE(made.contains("ok")) << made.dump();
  const std::string conversation = made["ok"]["id"].get<std::string>();

  // The first task builds the bar and steps the main window aside.
  bar_run.start_task(conversation, "Open the Files window");
  const std::string bar = window_named(x, "^Claude is using your computer");
  ASSERT_FALSE(bar.empty()) << d.execute("return window.__task").dump() << run->stderr_text();
  EXPECT_TRUE(eventually([&] {
    return geometry(x, bar) == Geometry{650, 8, 620, 60, "IsViewable"};
  })) << x_tool(x, "xwininfo -id " + bar);
  EXPECT_EQ(x_tool(x, "xdotool getwindowname " + bar), kBarTitle);
  const std::string properties =
      x_tool(x, "xprop -id " + bar + " _NET_WM_STATE _NET_WM_DESKTOP WM_HINTS _MOTIF_WM_HINTS");
  EXPECT_NE(properties.find("_NET_WM_STATE_ABOVE"), std::string::npos) << properties;
  EXPECT_NE(properties.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << properties;
  EXPECT_NE(properties.find("_NET_WM_DESKTOP(CARDINAL) = 4294967295"), std::string::npos) << properties;
  EXPECT_NE(properties.find("Client accepts input or input focus: False"), std::string::npos) << properties;
  EXPECT_NE(properties.find("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0, 0x0"), std::string::npos)
      << properties;
  EXPECT_TRUE(eventually([&] { return iconic(x, main); }));
  EXPECT_NE(x_tool(x, "xdotool getactivewindow"), bar);

  ASSERT_TRUE(stub.wait_for_stalls(1));

  const json stopped = run->invoke("computer_stop");
  EXPECT_EQ(stopped, json({{"ok", true}})) << stopped.dump();
  const json answer = bar_run.task_answer();
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(answer["ok"]["stopped"], true) << answer.dump();
  stub.release();
  EXPECT_TRUE(eventually([&] { return geometry(x, bar).map_state == "IsUnMapped"; }));
  EXPECT_TRUE(eventually([&] {
    return !iconic(x, main) && geometry(x, main).map_state == "IsViewable" &&
           x_tool(x, "xdotool getactivewindow") == main;
  })) << x_tool(x, "xprop -id " + main + " WM_STATE _NET_WM_STATE");

  // The next task reuses the bar; it grows while the click waits for the
  // user and shrinks once allowed.
  stub.push(click_reply());
  stub.push(held_text_reply("Clicked it."));
  bar_run.start_task(conversation, "Click the corner");
  std::string request;
  ASSERT_TRUE(eventually([&] {
    const json state = run->invoke("computer_state");
    if (state.contains("ok") && state["ok"]["approval"].is_object())
      request = state["ok"]["approval"]["requestId"].get<std::string>();
    return !request.empty();
  })) << run->stderr_text();
  EXPECT_EQ(window_named(x, "^Claude is using your computer"), bar);
  EXPECT_TRUE(eventually([&] {
    return geometry(x, bar) == Geometry{650, 8, 620, 360, "IsViewable"};
  })) << x_tool(x, "xwininfo -id " + bar);
  EXPECT_TRUE(iconic(x, main));
  // A picture of the bar with its panel, for people to look at (once the
  // grown view has painted again).
  std::filesystem::create_directories(std::string(QUIB_BUILD_DIR) + "/e2e");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  x_tool(x, "import -window " + bar + " " + std::string(QUIB_BUILD_DIR) + "/e2e/control-bar-approval.png");
  const json allowed =
      run->invoke("computer_decide", {{"requestId", request}, {"decision", "allow"}, {"reason", nullptr}});
  EXPECT_EQ(allowed, json({{"ok", true}})) << allowed.dump();
  // The click is made and Claude answers (held there): the strip again.
  ASSERT_TRUE(stub.wait_for_stalls(2)) << run->stderr_text();
  EXPECT_TRUE(eventually([&] {
    return geometry(x, bar) == Geometry{650, 8, 620, 60, "IsViewable"};
  })) << x_tool(x, "xwininfo -id " + bar);
  stub.release();
  const json finished = bar_run.task_answer();
  ASSERT_TRUE(finished.contains("ok")) << finished.dump();
  // The loop's first screenshot and the click.
  EXPECT_EQ(finished["ok"]["steps"], 2) << finished.dump();
  EXPECT_TRUE(eventually([&] { return geometry(x, bar).map_state == "IsUnMapped"; }));
  EXPECT_TRUE(eventually([&] { return !iconic(x, main) && x_tool(x, "xdotool getactivewindow") == main; }));

  // "Show QuibOS" on a main window already shown and focused changes nothing.
  EXPECT_EQ(run->invoke("computer_show_main"), json({{"ok", nullptr}}));
  EXPECT_EQ(x_tool(x, "xdotool getactivewindow"), main);

  // With the main window to stay, a task shows the bar and leaves the main
  // window alone.
  ASSERT_EQ(run->invoke("settings_set", {{"key", "computer.hideWindow"}, {"value", false}}).count("ok"), 1u);
  stub.push(held_reply());
  bar_run.start_task(conversation, "Look around");
  ASSERT_TRUE(stub.wait_for_stalls(3)) << run->stderr_text();
  EXPECT_TRUE(eventually([&] { return geometry(x, bar).map_state == "IsViewable"; }));
  EXPECT_FALSE(iconic(x, main));
  EXPECT_EQ(run->invoke("computer_stop"), json({{"ok", true}}));
  EXPECT_TRUE(bar_run.task_answer().contains("ok"));
  stub.release();
  EXPECT_TRUE(eventually([&] { return geometry(x, bar).map_state == "IsUnMapped"; }));
  EXPECT_FALSE(iconic(x, main));

  // Then a blank text: the same bar comes and goes, the main window is
  // never minimised, and the activity log has the start and the failure.
  bar_run.start_task(conversation, "   ");
  bool ever_iconic = false;
  json blank;
  eventually([&] {
    ever_iconic |= iconic(x, main);
    blank = d.execute("return window.__task");
    return !blank.is_null();
  });
  EXPECT_EQ(blank, json({{"error", "Tell Claude what to do."}})) << blank.dump();
  EXPECT_FALSE(ever_iconic);
  // Still the one bar window of the session.
  EXPECT_EQ(x_tool(x, "xdotool search --name '^Claude is using your computer'"), bar);
  EXPECT_TRUE(eventually([&] { return geometry(x, bar).map_state == "IsUnMapped"; }));
  const json log = run->invoke("action_log", {{"limit", 20}});
  ASSERT_TRUE(log.contains("ok")) << log.dump();
  std::vector<std::string> outcomes;
  for (const json& entry : log["ok"])
    if (entry["action"] == "computer.task") outcomes.push_back(entry["outcome"].get<std::string>());
  // Newest first, two entries per task.
  EXPECT_EQ(outcomes, (std::vector<std::string>{"failed", "started", "stopped", "started",
                                                "finished (2 steps)", "started", "stopped", "started"}))
      << log.dump();
}

}  // namespace
}  // namespace quib::test
