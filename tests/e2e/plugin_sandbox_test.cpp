// Plugin pages in the real window: a plugin installed from its folder and
// opened from the launcher runs in a sandboxed frame served by the plugin
// file server, gets the theme and its launch context, shows a notification
// as a toast, and reaches nothing of another plugin nor of the desktop
// outside its grants, whatever its messages claim.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "desktop_run.hpp"
#include "temp_dir.hpp"

namespace quib::test {
namespace {

using nlohmann::json;

// Builds the whole refusal text, so the report checks below compare it exactly and a changed word
// fails them. For "Ask Claude" and "claude" it gives "permission not granted: Ask Claude (claude).
// You can allow it in Settings › Plugins."
std::string permission_sentence(const std::string& title, const std::string& id) {
  return "permission not granted: " + title + " (" + id + "). You can allow it in Settings \u203a Plugins.";
}

// A loopback server that counts what reaches it.
class Loopback {
 public:
  // The port is bound here, before the thread starts, so port() is already settled when the
  // constructor returns. A failed bind gives no positive port, which the test checks first.
  Loopback() {
    server_.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
      // httplib runs handlers on its own threads while the test reads the list.
      std::lock_guard lock(mutex_);
      hits_.push_back(request.path);
      response.set_content("hit", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  // stop() has to come before join(): listen_after_bind() returns only once the server is stopped,
  // so joining first would wait forever.
  ~Loopback() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  // Returns a copy made under the lock, so the caller can compare it while requests still arrive.
  std::vector<std::string> hits() {
    std::lock_guard lock(mutex_);
    return hits_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  std::mutex mutex_;
  // Paths in order of arrival, from construction on and never cleared; guarded by mutex_.
  std::vector<std::string> hits_;
  int port_ = 0;
};

TEST(PluginSandbox, AnInstalledPanelIsThemedNotifiesAndReachesNothingUngranted) {
  QUIB_REQUIRE_E2E_TOOLS();
  Loopback loopback;
  ASSERT_GT(loopback.port(), 0);
  auto run = DesktopRun::start(/*window_manager=*/false);
  ASSERT_NE(run, nullptr);
  ASSERT_FALSE(run->open_error().has_value()) << *run->open_error();
  WebDriver& d = run->driver();
  ASSERT_TRUE(
      d.wait_for("return document.querySelector('.desktop .dock') !== null", true, std::chrono::seconds(90)));

  // Runs a command from the test's side and unwraps its "ok" value. A refusal is recorded without
  // ending the test and comes back as null, so a caller that needs the value asserts on it.
  const auto ok = [&](const std::string& name, const json& args) {
    const json reply = run->invoke(name, args);
    EXPECT_TRUE(reply.contains("ok")) << name << ": " << reply.dump();
    return reply.value("ok", json());
  };
  // Victim may use its storage and read the files given to it; hostile
  // asks for Claude too but is not given it, and never asks for system.
  for (const auto& [id, granted] :
       {std::pair<std::string, json>{"victim", {"storage", "files.read"}},
        std::pair<std::string, json>{"hostile",
                                     {"storage", "notifications", "files.read", "files.folder"}}}) {
    const json installed = run->install_plugin(id, granted);
    ASSERT_TRUE(installed.contains("ok")) << id << ": " << installed.dump();
    ASSERT_EQ(installed["ok"]["status"], "enabled") << installed.dump();
  }
  // Two targets for the hostile page: a file that only victim is given by token, and a note in
  // victim's own folder, which hostile later tries to reach as "../victim/a.txt".
  write_file(run->root() / "files" / "a.txt", "victim's file");
  write_file(run->root() / "files" / "Plugins" / "victim" / "a.txt", "victim's note");
  const json granted =
      ok("plugin_grant_files",
         {{"id", "victim"}, {"action", "open"}, {"paths", {(run->root() / "files" / "a.txt").string()}}});
  ASSERT_TRUE(granted.is_array() && granted.size() == 1) << granted.dump();
  // Issued for victim but handed to the hostile page below, to show that knowing a token is not
  // enough to read its file.
  const std::string token = granted[0]["token"];
  // Each plugin stores under a different key, so a leak shows in the report: 42 or "secret" could
  // only come from victim's storage, "mine" only from hostile's.
  ok("plugin_call",
     {{"id", "victim"}, {"method", "storage.set"}, {"params", {{"key", "secret"}, {"value", 42}}}});
  ok("plugin_call",
     {{"id", "hostile"}, {"method", "storage.set"}, {"params", {{"key", "mine"}, {"value", 1}}}});
  ok("settings_set", {{"key", "notifications.toasts"}, {"value", true}});
  // The desktop reads the plugin list as it starts.
  d.execute("window.beforeReload = true; location.reload()");
  ASSERT_TRUE(d.wait_for("return !window.beforeReload && document.querySelector('.desktop .dock') !== null",
                         true, std::chrono::seconds(90)));
  // Ctrl+Space opens the launcher (pressed again until the desktop takes it).
  const std::string tile =
      "[...document.querySelectorAll('.launcher-tile')].find((t) => t.textContent === 'Hostile')";
  // The wait runs this on each poll, about every 50 ms, so the key is sent only while no launcher
  // is in the document.
  const std::string open_launcher =
      "if (!document.querySelector('.launcher')) document.body.dispatchEvent(new KeyboardEvent('keydown', "
      "{code: 'Space', key: ' ', ctrlKey: true, bubbles: true}));";
  ASSERT_TRUE(d.wait_for(open_launcher + "return " + tile + " !== undefined", true, std::chrono::seconds(60)))
      << d.execute("return document.querySelector('.launcher')?.innerText").dump();
  d.execute(tile + ".click()");

  const std::string frame_css = ".wf[data-window-key=\"plugin.hostile.main\"] iframe";
  ASSERT_TRUE(d.wait_for("return document.querySelector('" + frame_css + "') !== null", true));
  // "allow-scripts" without "allow-same-origin" gives the page an opaque origin, which is why
  // reading a property of its parent ends in a SecurityError further down.
  EXPECT_EQ(d.execute("const f = document.querySelector('" + frame_css +
                      "'); return [f.getAttribute('sandbox'), f.getAttribute('referrerpolicy'), "
                      "f.getAttribute('allow'), f.getAttribute('src')];"),
            json({"allow-scripts", "no-referrer",
                  "camera 'none'; microphone 'none'; geolocation 'none'; clipboard-read 'none'; "
                  "clipboard-write 'none'; display-capture 'none'; fullscreen 'none'; payment 'none'; usb "
                  "'none'; serial 'none'; hid 'none'; bluetooth 'none'",
                  "quibos://localhost/plugin/hostile/page.html"}));

  // The reference is kept and used for each later switch into the frame, up to the lookup after
  // the last navigation.
  const json frame = d.call("POST", "/element", {{"using", "css selector"}, {"value", frame_css}});
  ASSERT_TRUE(frame.contains(kElementKey)) << frame.dump();
  // From here scripts run inside the plugin's page, until a switch to a null frame returns to the
  // desktop's document.
  d.call("POST", "/frame", {{"id", frame}});
  // Theme and launch context must both be there first: the report reads theme().vars directly, and
  // an exception there would leave done() uncalled until the script times out.
  ASSERT_TRUE(
      d.wait_for("return !!window.quibos && window.quibos.ui.theme() !== null && "
                 "window.quibos.launch() !== null",
                 true, std::chrono::seconds(30)))
      << d.execute(
              "return [typeof window.quibos, window.quibos && window.quibos.ui.theme(), window.quibos && "
              "window.quibos.launch(), location.href, self.origin]")
             .dump();
  // The driver appends its callback as the third argument. settle() turns each promise into {ok}
  // or {error}, so one refusal does not cut the report short. forge() bypasses the page's API and
  // posts raw calls; its id and pluginId come after the spread, so they override whatever the
  // caller passed, and it takes only a reply from the parent with its own call id.
  const json report = d.execute_async(R"(
    const [token, port, done] = arguments;
    const base = 'http://127.0.0.1:' + port;
    const q = window.quibos;
    const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ error: e.message }));
    // Calls posted by hand that name the other plugin: they are still this frame's.
    const forge = (id, method, params) => new Promise((resolve) => {
      window.addEventListener('message', (e) => {
        if (e.source === parent && e.data && e.data.kind === 'reply' && e.data.id === id) resolve(e.data.result);
      });
      parent.postMessage({ quibos: 1, kind: 'call', id, method,
                           params: { ...params, id: 'victim', pluginId: 'victim' } }, '*');
    });
    const forged = forge(9998, 'storage.get', { key: 'secret' });
    const forgedKeys = forge(9999, 'storage.keys', {});
    (async () => {
      done({
        vars: Object.keys(q.ui.theme().vars).length,
        launch: q.launch(),
        secret: await settle(q.storage.get('secret')),
        keys: await settle(q.storage.keys()),
        forged: await forged,
        forgedKeys: await forgedKeys,
        claude: await settle(q.claude.ask('hi')),
        system: await settle(q.system.info()),
        panel: await settle(q.ui.openPanel('vmain')),
        token: await settle(q.files.read(token)),
        folder: await settle(q.folder.read('../victim/a.txt')),
        fetch: await fetch(base + '/fetch').then(() => 'fetched', (e) => e.name),
        image: await new Promise((resolve) => {
          const image = new Image();
          image.onload = () => resolve('loaded');
          image.onerror = () => resolve('blocked');
          image.src = base + '/image.png';
        }),
        notify: await settle(q.notify('Hello from a plugin', 'body')),
        title: await settle(q.ui.setTitle('<img src=x id=pwn>')),
        bridge: typeof window.__quibos,
      });
    })();)",
                                      {token, loopback.port()});
  // The toast and the title bar belong to the desktop's document, not to the frame.
  d.call("POST", "/frame", {{"id", nullptr}});
  EXPECT_EQ(report["vars"], 10) << report.dump();
  EXPECT_EQ(report["launch"], json({{"panel", "main"}}));
  // A key this plugin never stored reads as null, not as an error; 42 here would be victim's
  // value.
  EXPECT_EQ(report["secret"], json({{"ok", nullptr}}));
  EXPECT_EQ(report["keys"], json({{"ok", {"mine"}}}));
  EXPECT_EQ(report["forged"], nullptr);
  // The null above could also come from a call that gave no value. This list shows that the forged
  // calls were carried out, and on hostile's own storage: victim's would have given "secret".
  EXPECT_EQ(report["forgedKeys"], json({"mine"}));
  // Claude was requested but not granted and system was never requested; both get the same form of
  // refusal.
  EXPECT_EQ(report["claude"], json({{"error", permission_sentence("Ask Claude", "claude")}}));
  EXPECT_EQ(report["system"], json({{"error", permission_sentence("Read system information", "system")}}));
  EXPECT_EQ(report["panel"], json({{"error", "This plugin has no panel \u201cvmain\u201d."}}));
  EXPECT_EQ(report["notify"], json({{"ok", nullptr}}));
  EXPECT_EQ(report["bridge"], "undefined");
  // Hostile holds files.read and files.folder, so this refusal and the next are about the token
  // and the file name, not about a missing permission.
  EXPECT_EQ(report["token"], json({{"error", "this plugin wasn't given that file"}}));
  EXPECT_EQ(report["folder"],
            json({{"error", "file names can't contain / \\ : * ? \" < > | or start with a dot"}}));
  // These two show only what the page sees. A cross-origin reply without CORS headers would also
  // reject the fetch, and a text reply would also fail as an image, so the server's empty hit list
  // below is what proves that nothing got out.
  EXPECT_EQ(report["fetch"], "TypeError");
  EXPECT_EQ(report["image"], "blocked");

  EXPECT_TRUE(
      d.wait_for("return [...document.querySelectorAll('.toasts .toast')].some((t) => "
                 "t.textContent.includes('Hello from a plugin'))",
                 true))
      << d.execute("return document.querySelector('.toasts')?.outerHTML").dump();
  // The markup must come back as literal text. Had it been parsed as HTML, textContent would lack
  // the tag and the lookup of "pwn" below would find an element.
  EXPECT_TRUE(
      d.wait_for("return document.querySelector('.wf[data-window-key=\"plugin.hostile.main\"] "
                 ".wf-titlebar__title').textContent",
                 "<img src=x id=pwn>"));
  EXPECT_EQ(d.execute("return document.getElementById('pwn') === null"), true);

  // The page calls the bridge's message handler itself, in the bridge's own
  // format with guessed secrets: every call is refused and none reaches the
  // command handler (only the desktop's own timed calls come meanwhile).
  const std::vector<std::string> calls_before = run->calls();
  d.call("POST", "/frame", {{"id", frame}});
  // Four commands with three guesses each make 12 calls, counted by outcome text. One answered
  // call would add a second entry, and a missing handler would leave the counts empty, so both
  // fail the comparison.
  const json bridge = d.execute_async(R"(
    const done = arguments[0];
    const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.bridge;
    (async () => {
      const outcomes = {};
      if (handler) {
        for (const name of ['plugins_list', 'plugin_call', 'settings_set', 'notification_add']) {
          for (const secret of ['', '0'.repeat(64), 'f'.repeat(64)]) {
            let outcome;
            try {
              await handler.postMessage('c' + secret + JSON.stringify(name) + '{"id":"victim"}');
              outcome = 'answered';
            } catch (e) {
              outcome = e.message;
            }
            outcomes[outcome] = (outcomes[outcome] || 0) + 1;
          }
        }
      }
      let parentBridge;
      try { parentBridge = typeof parent.__quibos; } catch (e) { parentBridge = e.name; }
      done({ outcomes, parentBridge });
    })();)");
  d.call("POST", "/frame", {{"id", nullptr}});
  EXPECT_EQ(bridge, json({{"outcomes", {{"This page may not call the program", 12}}},
                          {"parentBridge", "SecurityError"}}));
  // Leaves time for a call that got through late to appear in the log.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::set<std::string> desktop_timers = {"live_stats", "drive_status", "busy_status",
                                                "backup_auto_check", "notifications_list"};
  const std::vector<std::string> calls_after = run->calls();
  // Fatal, because the loop below starts at the old length and would begin past the end of a
  // shorter log.
  ASSERT_GE(calls_after.size(), calls_before.size());
  std::vector<std::string> reached;
  for (auto it = calls_after.begin() + static_cast<std::ptrdiff_t>(calls_before.size());
       it != calls_after.end(); ++it)
    if (!desktop_timers.contains(*it)) reached.push_back(*it);
  // Comparing with an empty list makes a failure print the names of the commands that got through.
  EXPECT_EQ(reached, std::vector<std::string>{}) << "a call from the frame reached the command handler";

  // The page sends its frame to the loopback server: the frame goes nowhere
  // outside the scheme, and the server sees nothing.
  d.call("POST", "/frame", {{"id", frame}});
  d.execute("location.href = arguments[0]", {"http://127.0.0.1:" + std::to_string(loopback.port()) + "/nav"});
  d.call("POST", "/frame", {{"id", nullptr}});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The list was never cleared, so this covers the fetch and the image from the report as well as
  // the navigation.
  EXPECT_EQ(loopback.hits(), std::vector<std::string>{});
  // The driver reports the top-level address, so this shows that the frame did not move the
  // desktop's own page either.
  EXPECT_EQ(d.call("GET", "/url"), "app://localhost/index.html");

  // Nor does it get a program page into its frame: the frame stays on the
  // plugin's page.
  d.call("POST", "/frame", {{"id", frame}});
  d.execute("location.href = 'app://localhost/index.html'");
  d.call("POST", "/frame", {{"id", nullptr}});
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  // Looked up afresh, which also shows that the window still holds its frame after both attempts.
  const json framed = d.call("POST", "/element", {{"using", "css selector"}, {"value", frame_css}});
  ASSERT_TRUE(framed.contains(kElementKey)) << framed.dump();
  d.call("POST", "/frame", {{"id", framed}});
  // The address alone could belong to a dead page; the API object shows that the plugin's page is
  // still loaded with its bridge script.
  EXPECT_EQ(d.execute("return [location.href, typeof window.quibos]"),
            json({"quibos://localhost/plugin/hostile/page.html", "object"}));
  d.call("POST", "/frame", {{"id", nullptr}});
}

}  // namespace
}  // namespace quib::test
