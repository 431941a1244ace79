// Scheme requests in the real engine: the embedded pages with their types and
// policy, and custom schemes answered later from other threads, or handled
// on the runner of an executor.
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>
#include <vector>

#include "webview_fixture.hpp"

namespace quib::test {
namespace {

using nlohmann::json;
using quib::webview::SchemeRequest;
using quib::webview::SchemeResponder;
using quib::webview::SchemeResponse;

// Drives scheme requests through real web views: a test's pages call fetch inside eval, and the
// JSON text that comes back is compared with what the embedded files or the test's own handlers
// should give. For the quibos scheme, each test registers its handler before it opens a window,
// and then lets the pages ask. Responders or whole pieces of work move into threads kept by the
// fixture, so answers come after the handler or executor call has returned. The fixture joins
// those threads once the test body is over.
class WebviewScheme : public WebviewTest {
 protected:
  ~WebviewScheme() override {
    // A std::thread destroyed while still joinable ends the process through std::terminate, so
    // each one is joined before threads_ goes away. The test body's locals are already gone by
    // then, so a worker must own what it uses and not refer to them.
    for (auto& t : threads_) t.join();
  }
  std::vector<std::thread> threads_;
};

TEST_F(WebviewScheme, EmbeddedFilesCarryTheirContentTypeAndThePolicy) {
  auto* w = open("main");
  ASSERT_NE(w, nullptr);
  // eval hands back JSON text, so a boolean arrives as the bare word true. A failed eval becomes
  // the empty string and fails the comparison too.
  EXPECT_EQ(eval(w, "return window.pageScriptRan === true").value_or(""), "true");
  struct Case {
    std::string path;
    int status;
    std::string type;
  };
  // Both 404 rows expect a plain text answer. The second spells ".." as %2e%2e in front of a file
  // name that does exist at the root, and must not reach it.
  const std::vector<Case> cases = {
      {"/index.html", 200, "text/html; charset=utf-8"},
      {"/", 200, "text/html; charset=utf-8"},
      {"/page.js", 200, "text/javascript; charset=utf-8"},
      {"/style.css", 200, "text/css; charset=utf-8"},
      {"/data.json", 200, "application/json"},
      {"/font.woff2", 200, "font/woff2"},
      {"/missing.js", 404, "text/plain; charset=utf-8"},
      {"/%2e%2e/web/page.js", 404, "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // dump() turns the path into a quoted literal that the script can hold as it stands.
    auto out =
        eval(w, "const r = await fetch(" + json(c.path).dump() +
                    "); return [r.status, r.headers.get('content-type'), "
                    "r.headers.get('content-security-policy'), r.headers.get('x-content-type-options')];");
    ASSERT_TRUE(out) << out.error();
    // The policy and nosniff are the same for each row, so the 404 answers have to carry them as
    // well.
    EXPECT_EQ(json::parse(*out), (json{c.status, c.type, "default-src 'self' quibos:", "nosniff"}));
  }
}

TEST_F(WebviewScheme, CustomRequestsCarryTheRequestingWindowAndAreAnsweredFromOtherThreads) {
  std::mutex mutex;
  std::vector<SchemeRequest> requests;
  auto& a = app();
  a.register_scheme("quibos", [&](SchemeRequest request, SchemeResponder responder) {
    {
      // The handler fills requests and the test body reads it at the end, both under this mutex.
      std::lock_guard lock(mutex);
      requests.push_back(request);
    }
    // The slow request is answered after the quick one has been.
    const bool slow = request.path.ends_with("/slow.txt");
    // The window name is copied and the responder moved into the thread, because the handler's
    // parameters end with its call while the slow answer is still 150 ms away.
    threads_.emplace_back([slow, window = request.window, responder = std::move(responder)]() mutable {
      if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(150));
      SchemeResponse response;
      // A page of the app scheme reads another scheme's answer only with CORS.
      response.headers = {{"Content-Type", "text/plain; charset=utf-8"},
                          {"X-Window", window},
                          {"Access-Control-Allow-Origin", "*"},
                          {"Access-Control-Expose-Headers", "X-Window"}};
      response.body = (slow ? "slow from " : "quick from ") + window;
      responder.respond(std::move(response));
      // If this answer replaced the first, the page would see status 500 in place of the 200
      // expected below.
      responder.respond(SchemeResponse{500, {}, "a second answer is ignored"});
    });
  });
  auto* main = open("main");
  auto* second = open("second");
  ASSERT_TRUE(main && second);
  // slow.txt is asked for first, so it is the first request recorded, yet the order list must read
  // quick, slow. Promise.all keeps the results in the order of its arguments, whichever finishes
  // first. Accept is a header that CORS lets through without a preflight, so no extra OPTIONS
  // request joins the count.
  const std::string fetch_both = R"(
    const get = async (p) => {
      const r = await fetch('quibos://localhost/plugin/demo/' + p, {headers: {'Accept': 'text/x-test'}});
      return [r.status, r.headers.get('content-type'), r.headers.get('x-window'), await r.text()];
    };
    const order = [];
    const [slow, quick] = await Promise.all([
      get('slow.txt').then((v) => { order.push('slow'); return v; }),
      get('quick.txt').then((v) => { order.push('quick'); return v; })]);
    return {slow, quick, order};)";
  auto from_main = eval(main, fetch_both);
  auto from_second = eval(second, fetch_both);
  ASSERT_TRUE(from_main) << from_main.error();
  ASSERT_TRUE(from_second) << from_second.error();
  EXPECT_EQ(json::parse(*from_main),
            (json{{"slow", {200, "text/plain; charset=utf-8", "main", "slow from main"}},
                  {"quick", {200, "text/plain; charset=utf-8", "main", "quick from main"}},
                  {"order", {"quick", "slow"}}}));
  EXPECT_EQ(json::parse(*from_second)["quick"][3], "quick from second");

  std::lock_guard lock(mutex);
  // Two windows with two fetches each. The second window's script starts after the first one's has
  // finished, so index 2 is the first request of "second".
  ASSERT_EQ(requests.size(), 4u);
  const SchemeRequest& first = requests[0];
  EXPECT_EQ(first.method, "GET");
  EXPECT_EQ(first.path, "/plugin/demo/slow.txt");
  EXPECT_EQ(first.uri, "quibos://localhost/plugin/demo/slow.txt");
  EXPECT_EQ(first.window, "main");
  EXPECT_EQ(requests[2].window, "second");
  bool saw_header = false;
  for (const auto& [name, value] : first.headers) saw_header |= (name == "Accept" && value == "text/x-test");
  EXPECT_TRUE(saw_header);
}

TEST_F(WebviewScheme, ARequestWhoseResponderIsDroppedFailsInThePage) {
  auto& a = app();
  a.register_scheme("quibos", [&](SchemeRequest, SchemeResponder responder) {
    threads_.emplace_back([r = std::move(responder)] {});  // dropped on the worker, unanswered
  });
  auto* w = open("main");
  ASSERT_NE(w, nullptr);
  // fetch rejects with a TypeError when a request fails without any response. The inner quotes are
  // there because eval returns the string as JSON.
  EXPECT_EQ(eval(w, R"(
    try { await fetch('quibos://localhost/plugin/demo/x'); return 'answered'; }
    catch (e) { return e.name; })")
                .value_or(""),
            "\"TypeError\"");
}

TEST_F(WebviewScheme, WithAnExecutorTheHandlerRunsOnTheExecutorAndWorkNeverRunFailsInThePage) {
  enum class Executor { Worker, Drops, Throws };
  // The executor lambda reads this variable by reference, so one registration and one window serve
  // all the cases; each case sets it before its fetch.
  Executor executor = Executor::Worker;
  const std::thread::id main_thread = std::this_thread::get_id();
  auto& a = app();
  a.register_scheme(
      "quibos",
      [main_thread](SchemeRequest request, SchemeResponder responder) {
        SchemeResponse response;
        response.headers = {{"Content-Type", "text/plain; charset=utf-8"},
                            {"Access-Control-Allow-Origin", "*"}};
        // The answer itself tells where the handler ran: had it been called on the test's thread,
        // the text would begin with "main thread: ".
        response.body =
            (std::this_thread::get_id() == main_thread ? "main thread: " : "worker: ") + request.path;
        responder.respond(std::move(response));
      },
      [&](quib::webview::SchemeWork work) {
        switch (executor) {
          case Executor::Worker:
            threads_.emplace_back(std::move(work));
            return;
          // The work is destroyed on return without having run, and the responder goes unanswered.
          case Executor::Drops:
            return;
          case Executor::Throws:
            throw std::runtime_error("the pool has stopped");
        }
      });
  auto* w = open("main");
  ASSERT_NE(w, nullptr);
  struct Case {
    const char* name;
    Executor executor;
    std::string outcome;
    std::vector<std::string> log;
  };
  // A dropped piece of work fails the fetch without a log line, while a throwing executor also
  // leaves one that ends in the exception's text.
  const Case cases[] = {
      {"run on a worker", Executor::Worker, "\"worker: /plugin/demo/a.txt\"", {}},
      {"dropped unrun", Executor::Drops, "\"TypeError\"", {}},
      {"refused with an exception",
       Executor::Throws,
       "\"TypeError\"",
       {"scheme executor failed: the pool has stopped"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    executor = c.executor;
    // Lines from opening the window or from the case before would break the exact comparison
    // below.
    log_lines_.clear();
    EXPECT_EQ(eval(w, R"(
      try { return await (await fetch('quibos://localhost/plugin/demo/a.txt')).text(); }
      catch (e) { return e.name; })")
                  .value_or(""),
              c.outcome);
    EXPECT_EQ(log_lines_, c.log);
  }
}

}  // namespace
}  // namespace quib::test
