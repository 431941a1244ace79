// The page bridge in the real engine: commands and replies, channels, window
// events and who may call.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "webview/util.hpp"
#include "webview_fixture.hpp"

namespace quib::test {
namespace {

using nlohmann::json;
using quib::webview::CommandCall;

// Fixture whose command handlers run in the test process while scripts in the page call them.
// Handlers that answer later or stream events put a worker into threads_, and seen_ keeps the
// calls in order of arrival.
class WebviewBridge : public WebviewTest {
 protected:
  struct Seen {
    std::string name, args, window;
  };

  // Destroying a std::thread that can still be joined ends the program, so every worker is joined
  // here. This body also runs before the base class destroys its own members.
  ~WebviewBridge() override {
    for (auto& t : threads_) t.join();
  }

  // Calls `name` with `args` (a script expression) in the page; the result
  // or the rejection as {ok} / {err, isError}.
  json call(quib::webview::Window* w, const std::string& name, const std::string& args = "{}") {
    // The name goes through JSON to become a properly quoted script string, while the arguments
    // are pasted in as they are. That lets a case pass an expression such as undefined, which JSON
    // cannot write.
    auto out = eval(w, "try { return {ok: await window.__quibos.invoke(" + json(name).dump() + ", " + args +
                           ")}; } catch (e) { return {err: e.message, isError: e instanceof Error}; }");
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error());
    // A failed script gives a null value, which matches no expected result, so the test fails by
    // comparison instead of by a parse exception.
    return out ? json::parse(*out) : json();
  }

  // A channel made in the page arrives in the arguments as an object holding its number, such as
  // {"onEvent": {"__channel__": 1}}. A missing key throws, which fails the test.
  static std::uint64_t channel_of(const std::string& args, const char* key = "onEvent") {
    return json::parse(args).at(key).at("__channel__").get<std::uint64_t>();
  }

  std::mutex mutex_;
  std::vector<Seen> seen_;
  std::vector<std::thread> threads_;
};

TEST_F(WebviewBridge, CallsResolveWithTheResultOrRejectWithTheErrorText) {
  app().on_command([this](CommandCall& call) {
    // The call is recorded before any branch, since "later" moves the reply out of it.
    seen_.push_back({call.name, call.args, call.window});
    if (call.name == "echo") {
      call.reply.ok(call.args);
    } else if (call.name == "fail") {
      call.reply.error("The file “a.txt” is gone.");
    } else if (call.name == "later") {
      // The reply is moved into the thread because the handler returns long before the answer is
      // given. The page's promise stays pending until then.
      threads_.emplace_back([reply = std::move(call.reply)]() mutable { reply.ok(R"({"from":"worker"})"); });
    } else if (call.name == "twice") {
      // Only the first answer counts, so the page must see 1 and the second call must have no
      // effect.
      call.reply.ok("1");
      call.reply.ok("2");
    } else if (call.name == "dropped") {
      // Known, but the reply is dropped unanswered.
    } else {
      // Returning false says that the command is unknown, and the page gets the "not found" error.
      // Returning true without answering, as "dropped" does, gives "did not answer" once the reply
      // object is destroyed.
      return false;
    }
    return true;
  });
  auto* w = open("main");
  ASSERT_NE(w, nullptr);

  struct Case {
    std::string name, args;
    json expected;
  };
  // Passing undefined reaches the handler as an empty object. An empty name is handled like any
  // unknown one, which leaves two spaces in its error text.
  const std::vector<Case> cases = {
      {"echo", R"({b: [1, "x"], a: null})", json{{"ok", {{"b", {1, "x"}}, {"a", nullptr}}}}},
      {"echo", "undefined", json{{"ok", json::object()}}},
      {"fail", "{}", json{{"err", "The file “a.txt” is gone."}, {"isError", true}}},
      {"later", "{}", json{{"ok", {{"from", "worker"}}}}},
      {"twice", "{}", json{{"ok", 1}}},
      {"dropped", "{}", json{{"err", "Command dropped did not answer"}, {"isError", true}}},
      {"files_List", "{}", json{{"err", "Command files_List not found"}, {"isError", true}}},
      {"", "{}", json{{"err", "Command  not found"}, {"isError", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args);
    EXPECT_EQ(call(w, c.name, c.args), c.expected);
  }
  // Each case reaches the handler exactly once, including the two that end as "not found", so the
  // index in seen_ equals the index of the case.
  ASSERT_EQ(seen_.size(), cases.size());
  EXPECT_EQ(json::parse(seen_[0].args), json::parse(R"({"b":[1,"x"],"a":null})"));
  EXPECT_EQ(seen_[0].window, "main");
}

TEST_F(WebviewBridge, ChannelEventsArriveInOrderAndBeforeTheReply) {
  app().on_command([this](CommandCall& call) {
    auto channel = call.channels.channel(channel_of(call.args));
    // The channel is copied and the reply is moved into the worker, which answers only after its
    // last event. The page reads its list right after the await, so any event that came behind the
    // reply would be missing from the count.
    threads_.emplace_back([channel, reply = std::move(call.reply)]() mutable {
      for (int i = 0; i < 300; ++i) channel.send(json{{"i", i}}.dump());
      reply.ok("\"done\"");
    });
    return true;
  });
  auto* w = open("main");
  ASSERT_NE(w, nullptr);
  auto out = eval(w, R"(
    const got = [];
    const onEvent = window.__quibos.channel((p) => got.push(p.i));
    const result = await window.__quibos.invoke('stream', {onEvent});
    return {result, count: got.length, got};)");
  ASSERT_TRUE(out) << out.error();
  const json r = json::parse(*out);
  EXPECT_EQ(r["result"], "done");
  ASSERT_EQ(r["count"], 300);
  for (int i = 0; i < 300; ++i) EXPECT_EQ(r["got"][i], i);
}

TEST_F(WebviewBridge, AStreamOfEventsArrivesInAtMostOneDeliveryPerFrame) {
  // Events sent one by one from a worker, as a terminal's reader sends its
  // reads: each delivery script runs as one task of the page, so counting
  // the tasks that received events counts the scripts.
  app().on_command([this](CommandCall& call) {
    auto channel = call.channels.channel(channel_of(call.args));
    threads_.emplace_back([channel]() mutable {
      // Every twentieth event is followed by a pause of at least 1 ms, which makes 100 pauses. The
      // stream therefore lasts 100 ms or more and spans several frames, instead of fitting into
      // one delivery.
      for (int i = 0; i < 2000; ++i) {
        channel.send(json{{"i", i}}.dump());
        if (i % 20 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    // The reply is sent while the worker is still streaming, so the page cannot use it as the end
    // mark and has to wait until it has counted 2000 events.
    call.reply.ok("null");
    return true;
  });
  auto* w = open("main");
  ASSERT_NE(w, nullptr);
  // The first event of a script sets inTask, and a microtask clears it once that script has
  // finished. Callbacks that run in the same script thus count as one delivery, however many
  // events they bring.
  auto out = eval(w, R"(
    const got = [];
    let deliveries = 0, inTask = false, first = 0, last = 0;
    const onEvent = window.__quibos.channel((p) => {
      if (!inTask) {
        inTask = true;
        deliveries += 1;
        queueMicrotask(() => { inTask = false; });
      }
      if (got.length === 0) first = performance.now();
      last = performance.now();
      got.push(p.i);
    });
    await window.__quibos.invoke('stream', {onEvent});
    while (got.length < 2000) await new Promise((r) => setTimeout(r, 20));
    return {deliveries, span: last - first, inOrder: got.every((v, i) => v === i)};)");
  ASSERT_TRUE(out) << out.error();
  // With a span of 160 ms the limit is 160 / 16 + 2 = 12 deliveries for all 2000 events.
  const json r = json::parse(*out);
  EXPECT_TRUE(r["inOrder"].get<bool>());
  // Deliveries are at least a frame (16 ms) apart: one at the start, then
  // at most one per frame of the stream, with one frame of slack.
  EXPECT_LE(r["deliveries"].get<double>(), r["span"].get<double>() / 16.0 + 2) << r.dump();
}

TEST_F(WebviewBridge, EventsForTheChannelsOfAReloadedPageAreDropped) {
  // Each "hold" call replaces this, so after the reload it belongs to the new page.
  std::optional<quib::webview::Channel> held;
  app().on_command([&](CommandCall& call) {
    held = call.channels.channel(channel_of(call.args));
    call.reply.ok("null");
    return true;
  });
  auto* w = open("main");
  ASSERT_NE(w, nullptr);
  const char* subscribe = R"(
    window.got = [];
    await window.__quibos.invoke('hold', {onEvent: window.__quibos.channel((p) => window.got.push(p))});
    return true;)";
  ASSERT_TRUE(eval(w, subscribe));
  ASSERT_TRUE(held->send("\"first page\""));
  ASSERT_TRUE(run_until([&] { return eval(w, "return window.got.length").value_or("") == "1"; }));

  // The copy must be taken before the page subscribes again, because the handler then overwrites
  // `held`.
  auto stale = *held;
  webkit_web_view_reload(w->web_view());
  // The old document may still answer just after the reload is asked for. The missing variable
  // shows that a new one has taken its place, and only then is it worth waiting for the load to
  // finish.
  ASSERT_TRUE(run_until([&] { return eval(w, "return window.got === undefined").value_or("") == "true"; }));
  ASSERT_TRUE(wait_loaded(w));
  ASSERT_TRUE(eval(w, subscribe));  // the new page's first channel has the same number
  // With equal numbers, the number alone cannot tell the two pages apart. The old channel must
  // still be refused below, or its event would land in the new page's callback.
  EXPECT_EQ(held->id(), stale.id());

  EXPECT_FALSE(stale.send("\"stale\""));
  EXPECT_TRUE(held->send("\"second page\""));
  ASSERT_TRUE(run_until([&] { return eval(w, "return window.got.length").value_or("") == "1"; }));
  // One event has arrived already; the extra time would let a stale one show up as a second entry.
  pump_for(std::chrono::milliseconds(100));
  EXPECT_EQ(eval(w, "return window.got").value_or(""), R"(["second page"])");
}

TEST_F(WebviewBridge, AClosedChannelTakesNoMoreEventsAndOthersKeepTheirs) {
  std::vector<quib::webview::Channel> held;
  app().on_command([&](CommandCall& call) {
    held.push_back(call.channels.channel(channel_of(call.args)));
    call.reply.ok("null");
    return true;
  });
  auto* w = open("main");
  ASSERT_NE(w, nullptr);
  // Two channels are opened and the first is closed from the page. The odd references afterwards
  // must neither throw, which would fail the script, nor close the second channel.
  ASSERT_TRUE(eval(w, R"(
    const q = window.__quibos;
    window.got = [];
    window.firstRef = q.channel((p) => window.got.push('closed: ' + p));
    await q.invoke('hold', {onEvent: window.firstRef});
    await q.invoke('hold', {onEvent: q.channel((p) => window.got.push('open: ' + p))});
    q.closeChannel(window.firstRef);
    // References that name no channel of the page change nothing.
    for (const ref of [undefined, null, 7, {}, {__channel__: 99}]) q.closeChannel(ref);
    return true;)"));
  ASSERT_EQ(held.size(), 2u);
  // The closed channel is sent to first. Its event would therefore be expected ahead of the other
  // one if it were still delivered.
  held[0].send("\"late\"");
  held[1].send("\"late\"");
  ASSERT_TRUE(run_until([&] { return eval(w, "return window.got.length").value_or("") == "1"; }));
  pump_for(std::chrono::milliseconds(100));
  EXPECT_EQ(eval(w, "return window.got").value_or(""), R"(["open: late"])");
}

TEST_F(WebviewBridge, WindowEventsWaitUntilThePageIsReady) {
  app().on_command([](CommandCall&) { return false; });
  auto* main = open("main");
  auto* second = open("second");
  ASSERT_TRUE(main && second);
  // Both pages register their listeners but do not call ready(), so whatever is emitted next has
  // to be kept for them.
  for (auto* w : {main, second}) {
    ASSERT_TRUE(eval(w, R"(
      window.got = [];
      window.__quibos.listen('drive', (p) => window.got.push(p));
      window.stop = window.__quibos.listen('other', (p) => window.got.push('other ' + p));
      return true;)"));
  }
  auto handle = app_->handle();
  std::thread worker([&] {
    // Mixes one window, all windows, an unknown label and a second event name. "main" should end
    // up with 1, 2 and 4, "second" with 2 alone, and 3 should reach nobody.
    handle.emit("main", "drive", "1");
    handle.emit_all("drive", "2");
    handle.emit("nowhere", "drive", "3");
    handle.emit("main", "other", "4");
  });
  worker.join();
  // The listeners exist by now, so an empty list after this pause shows that the events are being
  // held back for ready() and not for a listener.
  pump_for(std::chrono::milliseconds(200));
  EXPECT_EQ(eval(main, "return window.got").value_or(""), "[]");

  ASSERT_TRUE(eval(main, "window.__quibos.ready(); return true;"));
  ASSERT_TRUE(run_until([&] { return eval(main, "return window.got.length").value_or("") == "3"; }));
  // The order of sending is kept across event names and across emit and emit_all. Calling ready()
  // in one window releases nothing in the other.
  EXPECT_EQ(eval(main, "return window.got").value_or(""), R"([1,2,"other 4"])");
  EXPECT_EQ(eval(second, "return window.got").value_or(""), "[]");

  // After ready, events go straight through; a removed listener hears nothing.
  ASSERT_TRUE(eval(main, "window.stop(); return true;"));
  // 5 is sent before 6 to a name whose listener is gone. Once 6 has arrived, 5 has had its turn,
  // so its absence from the list is meaningful.
  handle.emit("main", "other", "5");
  handle.emit("main", "drive", "6");
  ASSERT_TRUE(run_until([&] { return eval(main, "return window.got.length").value_or("") == "4"; }));
  EXPECT_EQ(eval(main, "return window.got").value_or(""), R"([1,2,"other 4",6])");

  ASSERT_TRUE(eval(second, "window.__quibos.ready(); return true;"));
  // The event sent to all windows was kept for this page the whole time and is delivered once it
  // says it is ready.
  ASSERT_TRUE(run_until([&] { return eval(second, "return window.got").value_or("") == "[2]"; }));
}

TEST_F(WebviewBridge, OnlyTheBridgeWindowsGetTheFrozenBridge) {
  app().on_command([](CommandCall&) { return false; });
  auto* main = open("main");
  auto* other = open("other");
  ASSERT_TRUE(main && other);
  // Writing to a protected property may throw or be ignored depending on the script mode, so the
  // attempt is wrapped and the result judged by whether the object is still the same one.
  EXPECT_EQ(eval(main, R"(
    const q = window.__quibos;
    let replaced = true;
    try { window.__quibos = {}; } catch (e) {}
    replaced = window.__quibos !== q;
    return [typeof q, Object.isFrozen(q), Object.isFrozen(q.window), q.window.label, replaced,
            typeof q.invoke, typeof q.channel, typeof q.listen, typeof q.ready];)")
                .value_or(""),
            R"(["object",true,true,"main",false,"function","function","function","function"])");
  // The first channel of a page has number 1, and the object turns into nothing but that number,
  // which is the form channel_of reads on the host side.
  EXPECT_EQ(eval(main, "return JSON.stringify(window.__quibos.channel(() => {}))").value_or(""),
            R"("{\"__channel__\":1}")");
  // A window outside the bridge lacks the message handler too, so its page has no lower-level way
  // to post to the host.
  EXPECT_EQ(
      eval(other,
           "return [typeof window.__quibos, typeof (window.webkit && window.webkit.messageHandlers.bridge)]")
          .value_or(""),
      R"(["undefined","undefined"])");
}

TEST_F(WebviewBridge, TheGlobalIsTheOneTheConfigurationNames) {
  quib::webview::AppConfig c = config();
  c.page_global = "pageHost_2";
  app(std::move(c)).on_command([](CommandCall& call) {
    call.reply.ok(call.args);
    return true;
  });
  auto* main = open("main");
  ASSERT_TRUE(main);
  // The configured name also forms the name of the delivery function, so both default names must
  // be absent. The echo shows that calls and replies work under the new name, and the emit below
  // shows the same for events.
  EXPECT_EQ(eval(main, R"(
    window.got = [];
    window.pageHost_2.listen('drive', (p) => window.got.push(p));
    window.pageHost_2.ready();
    return [typeof window.__quibos, typeof window.__quibos_deliver, typeof window.pageHost_2_deliver,
            await window.pageHost_2.invoke('echo', {a: 1})];)")
                .value_or(""),
            R"(["undefined","undefined","function",{"a":1}])");
  app_->handle().emit("main", "drive", "7");
  ASSERT_TRUE(run_until([&] { return eval(main, "return window.got").value_or("") == "[7]"; }));
}

TEST_F(WebviewBridge, MessagesWithoutTheSecretAreRefused) {
  int calls = 0;
  app().on_command([&](CommandCall& call) {
    ++calls;
    call.reply.ok("null");
    return true;
  });
  auto* w = open("main");
  ASSERT_NE(w, nullptr);
  // Messages of the bridge's own form with a wrong secret, and other shapes.
  const std::string name = R"("echo")";
  // The first strings have a kind letter, a run of characters, a quoted name and the arguments.
  // One run is 63 characters long instead of 64 and one is left out. The last three are an object,
  // a number and an empty string.
  const std::vector<std::string> messages = {
      "'c' + '0'.repeat(64) + '" + name + "{}'",
      "'c' + 'a'.repeat(63) + '" + name + "{}'",
      "'c" + name + "{}'",
      "'w' + 'f'.repeat(64) + '\"toggleMaximize\"{}'",
      "'r' + '1'.repeat(64) + '\"\"{}'",
      R"({t: 'a'.repeat(64), k: 'c', n: 'echo', a: '{}'})",
      "42",
      "''",
  };
  for (const std::string& message : messages) {
    SCOPED_TRACE(message);
    // The promise must be rejected with the fixed text, not left pending. The expected text is
    // turned into JSON because eval gives its result as JSON.
    EXPECT_EQ(eval(w, "try { await window.webkit.messageHandlers.bridge.postMessage(" + message +
                          "); return 'answered'; } catch (e) { return e.message; }")
                  .value_or(""),
              json(std::string(quib::webview::Texts::kRefused)).dump());
  }
  // Refusal happens before the command handler, so the handler must not have run for a single
  // message.
  EXPECT_EQ(calls, 0);
}

TEST_F(WebviewBridge, WindowCallsOfferOnlyTheStateAndTheMaximizeToggle) {
  app().on_command([](CommandCall&) { return false; });
  auto* w = open("main");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(eval(w, "return await window.__quibos.window.isMaximized()").value_or(""), "false");
  // The toggle resolves without a value. Inside an array, JSON writes undefined as null, so the
  // wrapped result always has a text to compare.
  EXPECT_EQ(eval(w, "return [await window.__quibos.window.toggleMaximize()]").value_or(""), "[null]");
  EXPECT_EQ(eval(w, "return Object.keys(window.__quibos.window)").value_or(""),
            R"(["label","isMaximized","toggleMaximize"])");
}

TEST_F(WebviewBridge, PageWindowCallsChangeNoWindow) {
  // The engine honours a page's resizeTo() and moveTo() in views driven by
  // automation, as the end-to-end program's are.
  auto c = config();
  c.automation = true;
  app(std::move(c)).on_command([](CommandCall&) { return false; });
  auto* main = open("main");
  auto* other = open("other");  // no bridge, same guard
  ASSERT_TRUE(main && other);
  // Position and size are compared as one list, so a change in either makes the check fail.
  auto geometry = [](quib::webview::Window* w) {
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(w->gtk_window(), &x, &y);
    gtk_window_get_size(w->gtk_window(), &width, &height);
    return std::vector<int>{x, y, width, height};
  };
  // The window manager places new windows asynchronously. Without this pause the first reading
  // could be taken before they settle, and the later comparison would fail for no fault of the
  // page.
  pump_for(std::chrono::milliseconds(300));
  const std::vector<std::vector<int>> before = {geometry(main), geometry(other)};
  for (auto* w : {main, other}) {
    SCOPED_TRACE(w->label());
    // Getting "true" back means that window.open() returned null and that the page still ran after
    // window.close().
    EXPECT_EQ(eval(w, R"(
      window.resizeTo(300, 200); window.resizeBy(-100, -100);
      window.moveTo(40, 50); window.moveBy(5, 5);
      const opened = window.open('app://localhost/other.html');
      window.close();
      return opened === null;)")
                  .value_or(""),
              "true");
  }
  // A move or resize would only show after the window manager had handled it, so the geometry is
  // read again after the same pause. The label list shows that no window was opened or closed.
  pump_for(std::chrono::milliseconds(300));
  EXPECT_EQ(app_->labels(), (std::vector<std::string>{"main", "other"}));
  EXPECT_EQ(geometry(main), before[0]);
  EXPECT_EQ(geometry(other), before[1]);
}

}  // namespace
}  // namespace quib::test
