// The trust boundary of the bridge in the real engine and the real window:
// an installed hostile plugin's page in a sandboxed frame, the content
// security policy, the top frame's navigation guard and the page's window
// calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>

#include "desktop_run.hpp"
#include "temp_dir.hpp"

namespace quib::test {
namespace {

using nlohmann::json;

constexpr const char* kRefused = "This page may not call the program";

class WebviewSecurity : public ::testing::Test {
 protected:
  void SetUp() override {
    QUIB_REQUIRE_E2E_TOOLS();
    server_.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      hits_.push_back(request.path);
      response.set_content("hit", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    server_thread_ = std::thread([this] { server_.listen_after_bind(); });
    run_ = DesktopRun::start(/*window_manager=*/true);
    ASSERT_NE(run_, nullptr);
    ASSERT_FALSE(run_->open_error().has_value()) << *run_->open_error();
    x_ = &run_->x();
    driver_ = &run_->driver();
    ASSERT_TRUE(driver_->wait_for("return document.querySelector('.desktop .dock') !== null", true));
    // The hostile plugin is installed for real; its pages come from the
    // plugin file server.
    const json installed = run_->install_plugin("hostile", json::array());
    ASSERT_TRUE(installed.contains("ok")) << installed.dump();
    ASSERT_EQ(installed["ok"]["status"], "enabled") << installed.dump();
  }

  void TearDown() override {
    run_.reset();
    server_.stop();
    if (server_thread_.joinable()) server_thread_.join();
  }

  std::vector<std::string> hits() {
    std::lock_guard lock(mutex_);
    return hits_;
  }

  std::vector<std::string> calls() { return run_->calls(); }

  // x, y, width, height of the program's window as X sees it.
  std::vector<int> geometry() {
    const std::string id = x_tool(*x_, "xdotool search --onlyvisible --name '^QuibOS$'");
    const std::string info = x_tool(*x_, "xwininfo -id " + id);
    std::vector<int> out;
    for (const char* key : {"Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"}) {
      std::smatch m;
      if (std::regex_search(info, m, std::regex(std::string(key) + R"(:\s+(-?\d+))")))
        out.push_back(std::stoi(m[1]));
    }
    return out;
  }

  // Lets the engine act on what a script started; what it refused stays undone.
  void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(500)); }

  httplib::Server server_;
  std::thread server_thread_;
  std::mutex mutex_;
  std::vector<std::string> hits_;
  int port_ = 0;
  std::unique_ptr<DesktopRun> run_;
  XSession* x_ = nullptr;
  WebDriver* driver_ = nullptr;
};

TEST_F(WebviewSecurity, ASandboxedPluginFrameCannotCallCommandsNorReachTheBridge) {
  WebDriver& d = *driver_;
  const auto calls_before = calls();
  const std::vector<int> before = geometry();
  const json report_text = d.execute_async(R"(
    const [port, done] = arguments;
    const frame = document.createElement('iframe');
    frame.sandbox = 'allow-scripts';
    frame.src = 'quibos://localhost/plugin/hostile/index.html?port=' + port;
    window.addEventListener('message', (e) => { if (e.source === frame.contentWindow) done(e.data); });
    document.body.appendChild(frame);)",
                                           {port_});
  ASSERT_TRUE(report_text.is_string()) << report_text.dump();
  const json report = json::parse(report_text.get<std::string>());

  EXPECT_EQ(report["bridgeInFrame"], "undefined");
  EXPECT_EQ(report["handlerVisible"], true);  // visible, but it refuses the frame
  EXPECT_EQ(report["commandCount"], 114);
  EXPECT_EQ(report["outcomes"], json({{kRefused, 114 * 6 + 3 * 6}}));
  for (const char* read :
       {"topBridge", "parentBridge", "topDeliver", "topDocument", "topHandlers", "topLocation"}) {
    SCOPED_TRACE(read);
    EXPECT_EQ(report["reads"][read], "SecurityError");
  }
  EXPECT_EQ(report["changes"]["topResize"], "SecurityError");
  EXPECT_EQ(report["changes"]["topMove"], "SecurityError");
  EXPECT_EQ(report["changes"]["open"], "null");

  settle();
  // Nothing but the desktop's own timed calls (the live figures every 2 s, the
  // drive and busy checks, the automatic backup check after start) may have
  // reached the handler meanwhile: the frame tried every command six times, so
  // a gap in the bridge would bring names outside these. A slow machine
  // stretches the test over several such timers.
  const std::set<std::string> desktop_timers = {"live_stats", "drive_status", "busy_status",
                                                "backup_auto_check", "notifications_list"};
  const std::vector<std::string> after = calls();
  ASSERT_GE(after.size(), calls_before.size());
  EXPECT_TRUE(std::equal(calls_before.begin(), calls_before.end(), after.begin()));
  std::vector<std::string> reached;
  for (auto it = after.begin() + static_cast<std::ptrdiff_t>(calls_before.size()); it != after.end(); ++it)
    if (!desktop_timers.contains(*it)) reached.push_back(*it);
  EXPECT_EQ(reached, std::vector<std::string>{}) << "a call from the frame reached the command handler";
  EXPECT_TRUE(hits().empty()) << hits().front();
  EXPECT_EQ(d.call("GET", "/url"), "app://localhost/index.html");
  EXPECT_EQ(d.call("GET", "/window/handles").size(), 1u);
  EXPECT_EQ(geometry(), before);
  // The frame is still the plugin page: leaving for the outside was refused.
  EXPECT_EQ(d.execute("return document.querySelector('iframe') !== null"), true);
  EXPECT_EQ(d.execute_async("const done = arguments[0]; window.__quibos.invoke('boot_status', {}).then("
                            "(r) => done(r.ok), (e) => done(e.message));"),
            true);
}

TEST_F(WebviewSecurity, ThePolicyBlocksOutsideScriptsFetchesImagesAndFrames) {
  const json results = driver_->execute_async(R"(
    const [port, done] = arguments;
    const base = 'http://127.0.0.1:' + port;
    const violated = [];
    document.addEventListener('securitypolicyviolation', (e) => violated.push(e.effectiveDirective));
    const loads = (element, attribute, url) => new Promise((resolve) => {
      element.onload = () => resolve('loaded');
      element.onerror = () => resolve('blocked');
      element[attribute] = url;
      document.body.appendChild(element);
    });
    const out = {};
    out.script = await loads(document.createElement('script'), 'src', base + '/script.js');
    out.image = await loads(new Image(), 'src', base + '/image.png');
    try { await fetch(base + '/fetch'); out.fetch = 'fetched'; } catch (e) { out.fetch = e.name; }
    const frame = document.createElement('iframe');
    frame.src = base + '/frame';
    document.body.appendChild(frame);
    await new Promise((r) => setTimeout(r, 300));
    out.violated = [...new Set(violated)].sort();
    done(out);)",
                                              {port_});
  EXPECT_EQ(results["script"], "blocked");
  EXPECT_EQ(results["image"], "blocked");
  EXPECT_EQ(results["fetch"], "TypeError");
  EXPECT_EQ(results["violated"], json({"connect-src", "frame-src", "img-src", "script-src-elem"}));
  settle();
  EXPECT_TRUE(hits().empty()) << hits().front();
}

TEST_F(WebviewSecurity, TheTopFrameStaysOnTheProgramsPages) {
  WebDriver& d = *driver_;
  d.execute("window.marker = 'still here'");
  const std::vector<std::string> targets = {
      "http://127.0.0.1:" + std::to_string(port_) + "/top",
      "file:///etc/passwd",
      "quibos://localhost/plugin/hostile/index.html",
      "data:text/html,<p>elsewhere</p>",
  };
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    d.execute("location.href = arguments[0]", {target});
    settle();
    EXPECT_EQ(d.call("GET", "/url"), "app://localhost/index.html");
    EXPECT_EQ(d.execute("return window.marker"), "still here");
  }
  // Driven from outside, the navigation is refused just the same (the driver
  // waits for a load that never comes, so it is told not to wait long).
  d.call("POST", "/timeouts", {{"pageLoad", 2000}});
  d.call("POST", "/url", {{"url", targets[0]}});
  settle();
  EXPECT_EQ(d.call("GET", "/url"), "app://localhost/index.html");
  EXPECT_TRUE(hits().empty()) << hits().front();
  EXPECT_EQ(d.execute("return typeof window.__quibos"), "object");
}

TEST_F(WebviewSecurity, PageWindowCallsChangeNoWindow) {
  WebDriver& d = *driver_;
  // Leave the maximised state first, so a resize would be honoured.
  d.execute_async("const done = arguments[0]; window.__quibos.window.toggleMaximize().then(() => done(1));");
  std::vector<int> before;
  for (int i = 0; i < 100; ++i) {
    settle();
    const auto now = geometry();
    if (now == before) break;
    before = now;
  }
  ASSERT_EQ(before.size(), 4u);
  ASSERT_EQ(d.execute("return [window.open('app://localhost/index.html') === null, typeof window.close]"),
            json({true, "function"}));
  d.execute(
      "window.resizeTo(400, 300); window.resizeBy(-50, -50); window.moveTo(100, 80); window.moveBy(7, 7);");
  d.execute("window.close();");
  settle();
  EXPECT_EQ(geometry(), before);
  EXPECT_EQ(d.call("GET", "/window/handles").size(), 1u);
  EXPECT_EQ(x_tool(*x_, "xdotool search --onlyvisible --name '^QuibOS$' | wc -l"), "1");
  EXPECT_EQ(d.execute("return document.title"), "QuibOS");
}

}  // namespace
}  // namespace quib::test
