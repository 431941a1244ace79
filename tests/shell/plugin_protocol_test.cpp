// The plugin file server's answers: its refusals in their order, the files of
// installed plugins with their headers, and every kind of file it keeps back.
#include "plugin_protocol.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app_state.hpp"
#include "base/base64.hpp"
#include "base/layout.hpp"
#include "db_fixture.hpp"
#include "harness.hpp"
#include "process.hpp"
#include "session_root.hpp"
#include "temp_dir.hpp"

namespace quibos {
namespace {

namespace fs = std::filesystem;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Checks what the plugin file server answers, first by calling plugin_file_response directly and
// then by sending requests through quib-cmd's @scheme lines. The direct tests pair a request built
// here with an AppState, or with none, and compare status, body and headers. Their fixture adds a
// running session whose plugin folders hold ordinary files, links, a pipe and files around the
// size limit. The quib-cmd test builds a similar tree, sets the plugins up in one process and asks
// in another. Refused files share one 404 answer, so both routes also read the log for the reason.
quib::webview::SchemeRequest request_for(const std::string& method, const std::string& path) {
  quib::webview::SchemeRequest request;
  request.method = method;
  request.uri = "quibos://localhost" + path;
  request.path = path;
  request.window = "main";
  return request;
}

// Several rows break more than one rule, and the status shows which check comes first. A POST from
// an overlay without a session is 403, a PUT from the main window without one is 405, and a
// malformed path after a failed start is 404. Only a well-formed plugin path gets as far as the
// 503.
TEST(PluginProtocol, RefusesOtherWindowsMethodsAndAMissingSessionInThatOrder) {
  const AppState session = quib::test::stand_in_session();
  // A failed start and a null state give the same 503 body. The message held here does not reach
  // the page.
  const AppState failed = AppState::failed("QuibOS could not start.");
  struct Case {
    const char* name;
    const AppState* state;
    bool from_main;
    const char* method;
    const char* path;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"overlay window", &session, false, "GET", "/plugin/hello/index.html", 403, "forbidden"},
      {"overlay window, POST, no session", nullptr, false, "POST", "/plugin/hello/index.html", 403,
       "forbidden"},
      {"POST", &session, true, "POST", "/plugin/hello/index.html", 405, "method not allowed"},
      {"PUT without a session", &failed, true, "PUT", "/plugin/hello/index.html", 405, "method not allowed"},
      {"no state", nullptr, true, "GET", "/plugin/hello/index.html", 503, "QuibOS isn't ready"},
      {"failed start", &failed, true, "HEAD", "/plugin/x/a.js", 503, "QuibOS isn't ready"},
      {"failed start, outside /plugin/", &failed, true, "GET", "/x", 404, "not found"},
      {"failed start, no file part", &failed, true, "GET", "/plugin/notes", 404, "not found"},
      {"failed start, bad escape", &failed, true, "GET", "/plugin/x/a%2", 404, "not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = request_for(c.method, c.path);
    // Keeps the window name in the request in agreement with the flag, so the result does not
    // depend on which of the two is consulted.
    request.window = c.from_main ? "main" : "control";
    const auto response = plugin_file_response(c.state, c.from_main, request);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    // Has to stop the test, because the next check builds a range from the first two headers. Only
    // those two are compared: a 405 carries an Allow header after them, which the quib-cmd test
    // checks.
    ASSERT_GE(response.headers.size(), 2U);
    EXPECT_EQ(Headers(response.headers.begin(), response.headers.begin() + 2),
              (Headers{{"Content-Type", "text/plain; charset=utf-8"}, {"Cache-Control", "no-store"}}));
  }
}

// A real session with three plugins written into its plugins folder: notes
// (turned on, with files of every kind), dormant (turned off, with an icon)
// and fresh (never reviewed).
class PluginFiles : public ::testing::Test {
 protected:
  // The session starts first, since plugin() needs its folder and its database. The notes folder
  // is then filled with one file for each rule the tests ask about.
  void SetUp() override {
    auto started = root.start();
    ASSERT_TRUE(started) << started.error().display();
    runtime = std::shared_ptr<quib::Runtime>(std::move(*started));
    // The state is an optional because it can only be made once the runtime exists.
    state.emplace(AppState::with_runtime(runtime));

    const std::string panel = R"("panels": [{"id": "main", "title": "Main", "entry": "index.html"}])";
    plugin("notes", panel, true);
    plugin("dormant", panel, false);
    plugin("fresh", panel, std::nullopt);
    const fs::path notes = plugins() / "notes";
    // The names cover a space that must be escaped, a missing, an unknown and an upper-case
    // extension, and a hidden folder. The plugin's own quibos-sdk.js must lose to the built-in
    // script of that name.
    for (const auto& [file, bytes] :
         std::vector<std::pair<std::string, std::string>>{{"sub/page.html", "<p>sub</p>"},
                                                          {"a b.txt", "spaced"},
                                                          {"README", "read me"},
                                                          {"data.xyz", "odd"},
                                                          {"shot.PNG", "png"},
                                                          {".hidden/x.js", "hidden"},
                                                          {"quibos-sdk.js", "the plugin's own copy"},
                                                          {"real.js", "real"}})
      quib::test::write_file(notes / file, bytes);
    quib::test::write_file(outside.path() / "secret.js", "secret");
    // This link stays inside the plugin and the next one leaves it. Both are refused, so a link is
    // turned down wherever it leads.
    fs::create_symlink(notes / "real.js", notes / "link.js");
    fs::create_directory_symlink(outside.path(), notes / "away");
    // Opening a pipe for reading normally blocks until a writer comes, so a server that simply
    // opened this path would hang instead of answering 404.
    ASSERT_EQ(::mkfifo((notes / "pipe.js").c_str(), 0600), 0);
    // One file exactly at the limit and one a single byte above it pin the limit as inclusive:
    // max.bin is served and over.bin is not.
    sized(notes / "max.bin", quibos::kMaxPluginFileBytes);
    sized(notes / "over.bin", quibos::kMaxPluginFileBytes + 1);
  }

  fs::path plugins() const { return quib::Layout(root.root).plugins(); }

  // A plugin with an icon and an index page; a row turned on or off, or none.
  void plugin(const std::string& id, const std::string& panels, std::optional<bool> enabled) {
    // The panels text is spliced in as raw JSON behind the icon's comma, so it must be a complete
    // member without a comma of its own.
    quib::test::write_file(plugins() / id / "manifest.json", R"({"manifestVersion": 1, "id": ")" + id +
                                                                 R"(", "name": "N", "version": "1.0.0", )"
                                                                 R"("icon": "icon.svg", )" +
                                                                 panels + "}");
    quib::test::write_file(plugins() / id / "icon.svg", "<svg/>");
    quib::test::write_file(plugins() / id / "index.html", "<p>" + id + "</p>");
    // Without a value no row is written, and the server then treats the plugin as not reviewed.
    // The values go in by position, so they must follow the column order of the plugins table.
    if (enabled)
      quib::test::exec_sql(runtime->db(), "INSERT INTO plugins VALUES ('" + id + "', '1.0.0', " +
                                              (*enabled ? "1" : "0") + ", '[]', '[]', 10, 20)");
  }

  // A file of `size` bytes that takes no room (a hole).
  static void sized(const fs::path& path, std::uint64_t size) {
    // The file must exist before it can be resized. Growing it from empty leaves a hole that reads
    // as zero bytes.
    quib::test::write_file(path, "");
    fs::resize_file(path, size);
  }

  // Asks as the main window with a running session, so the answer depends only on the path and the
  // method.
  quib::webview::SchemeResponse get(const std::string& path, const std::string& method = "GET") const {
    return plugin_file_response(&*state, true, request_for(method, path));
  }

  // Members are destroyed in reverse order, so the state and the runtime are gone before the two
  // folders are removed.
  quib::test::SessionRoot root;
  quib::test::TempDir outside{"quib-plugin-outside"};
  std::shared_ptr<quib::Runtime> runtime;
  std::optional<AppState> state;
};

TEST_F(PluginFiles, ServesInstalledFilesAndKeepsBackEveryOtherWithNotFound) {
  struct Case {
    const char* path;
    int status;
    std::string body;  // for 404 always "not found"
    // Null in the rows that expect a 404, which have no file type to compare.
    const char* type;
  };
  // Paths are judged after unescaping: n%6Ftes is notes because 6F is the letter o, and %2E%2E is
  // refused just like a plain pair of dots. %zz is not hexadecimal, a lone % is cut short, and the
  // byte FF is not valid UTF-8. A query or fragment is dropped before the file is looked up.
  // Plugins that are turned off or not reviewed still give out their icon, but not their index
  // page.
  const Case cases[] = {
      {"/plugin/notes/index.html", 200, "<p>notes</p>", "text/html; charset=utf-8"},
      {"/plugin/notes/index.html?v=2#top", 200, "<p>notes</p>", "text/html; charset=utf-8"},
      {"/plugin/notes/sub/page.html", 200, "<p>sub</p>", "text/html; charset=utf-8"},
      {"/plugin/notes/a%20b.txt", 200, "spaced", "text/plain; charset=utf-8"},
      {"/plugin/notes/README", 200, "read me", "application/octet-stream"},
      {"/plugin/notes/data.xyz", 200, "odd", "application/octet-stream"},
      {"/plugin/notes/shot.PNG", 200, "png", "image/png"},
      {"/plugin/n%6Ftes/real.js", 200, "real", "text/javascript; charset=utf-8"},
      {"/plugin/notes/quibos-sdk.js", 200, std::string(kPluginSdkScript), "text/javascript; charset=utf-8"},
      {"/plugin/notes/quibos-ui.css", 200, std::string(kPluginStyleSheet), "text/css; charset=utf-8"},
      {"/plugin/dormant/icon.svg", 200, "<svg/>", "image/svg+xml"},
      {"/plugin/fresh/icon.svg", 200, "<svg/>", "image/svg+xml"},
      {"/plugin/dormant/index.html", 404, "", nullptr},
      {"/plugin/dormant/quibos-sdk.js", 404, "", nullptr},
      {"/plugin/fresh/index.html", 404, "", nullptr},
      {"/plugin/missing/index.html", 404, "", nullptr},
      {"/plugin/Bad_Id/index.html", 404, "", nullptr},
      {"/plugin/notes/", 404, "", nullptr},
      {"/plugin/notes//index.html", 404, "", nullptr},
      {"/plugin/notes/sub/", 404, "", nullptr},
      {"/plugin/notes/.hidden/x.js", 404, "", nullptr},
      {"/plugin/notes/../dormant/index.html", 404, "", nullptr},
      {"/plugin/notes/%2E%2E/dormant/index.html", 404, "", nullptr},
      {"/plugin/notes/a%zzb.txt", 404, "", nullptr},
      {"/plugin/notes/a.txt%", 404, "", nullptr},
      {"/plugin/notes/%FF.txt", 404, "", nullptr},
      {"/plugin/notes/nothing.js", 404, "", nullptr},
      {"/plugin/notes/sub", 404, "", nullptr},
      {"/plugin/notes/link.js", 404, "", nullptr},
      {"/plugin/notes/away/secret.js", 404, "", nullptr},
      {"/plugin/notes/pipe.js", 404, "", nullptr},
      {"/plugin/notes/over.bin", 404, "", nullptr},
      {"/other/notes/index.html", 404, "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // HEAD is expected to give the same status, headers and even body as GET, because this
    // function does not strip the body.
    for (const char* method : {"GET", "HEAD"}) {
      SCOPED_TRACE(method);
      const auto response = get(c.path, method);
      EXPECT_EQ(response.status, c.status);
      if (c.status != 200) {
        EXPECT_EQ(response.body, "not found");
        // The whole list is compared, so a refusal that gained a header or changed their order
        // would fail too.
        EXPECT_EQ(response.headers,
                  (Headers{{"Content-Type", "text/plain; charset=utf-8"}, {"Cache-Control", "no-store"}}));
        // Leaves before the header list below is built, since making a string from the null type
        // of a refusal is undefined.
        continue;
      }
      EXPECT_EQ(response.body, c.body);
      EXPECT_EQ(response.headers,
                (Headers{{"Content-Type", c.type},
                         {"Content-Security-Policy",
                          "default-src 'none'; script-src 'self' quibos: quibos://localhost; "
                          "style-src 'self' quibos: quibos://localhost 'unsafe-inline'; "
                          "img-src 'self' quibos: quibos://localhost data: blob:; "
                          "font-src 'self' quibos: quibos://localhost data:; "
                          "media-src 'self' quibos: quibos://localhost data: blob:; connect-src 'none'; "
                          "form-action 'none'; base-uri 'none'; frame-src 'none'; worker-src 'none'; "
                          "object-src 'none'"},
                         {"X-Content-Type-Options", "nosniff"},
                         {"Cache-Control", "no-store"},
                         {"Referrer-Policy", "no-referrer"},
                         {"Cross-Origin-Resource-Policy", "cross-origin"}}));
    }
  }
}

TEST_F(PluginFiles, AFileOfTheLimitIsServedWhole) {
  const auto response = get("/plugin/notes/max.bin");
  EXPECT_EQ(response.status, 200);
  // Only the length is checked here. The quib-cmd test compares the bytes of such a file as well.
  EXPECT_EQ(response.body.size(), quibos::kMaxPluginFileBytes);
}

// The page sees the same 404 for these paths, while the log tells them apart. A file behind a link
// is an invalid path even though it exists, and a missing plugin is worded differently from a
// missing file.
TEST_F(PluginFiles, EachRefusalIsLoggedWithItsReason) {
  for (const char* path :
       {"/plugin/dormant/index.html", "/plugin/fresh/index.html", "/plugin/notes/../x.js",
        "/plugin/notes/nothing.js", "/plugin/notes/away/secret.js", "/plugin/missing/a.js"})
    EXPECT_EQ(get(path).status, 404) << path;
  // Read after the requests are done. The expected lines are at DEBUG level, so the session must
  // be logging that low.
  const std::string log = quib::test::read_file(quib::Layout(root.root).log_file());
  for (const char* line :
       {"plugin asset dormant/index.html: this plugin is turned off",
        "plugin asset fresh/index.html: this plugin hasn't been reviewed",
        "plugin asset notes/../x.js: invalid path", "plugin asset notes/nothing.js: Not found: nothing.js",
        "plugin asset notes/away/secret.js: invalid path",
        "plugin asset missing/a.js: Not found: plugin missing"})
    EXPECT_NE(log.find(std::string("DEBUG quibos_lib::plugin_protocol: ") + line), std::string::npos)
        << line << "\n"
        << log;
}

// What quib-cmd's @scheme answers for each line, on the portable root `root`.
std::vector<nlohmann::json> scheme_answers(const fs::path& root,
                                           const std::vector<nlohmann::json>& requests) {
  quib::test::ProcessOptions options;
  options.env["QUIBOS_HOME"] = root.string();
  // The dump has no line breaks, so each request stays on one input line, and the answers are
  // matched to the requests by their order.
  for (const nlohmann::json& request : requests) options.input += "@scheme " + request.dump() + "\n";
  const std::string out = quib::test::run_process({std::string(QUIB_BUILD_DIR) + "/quib-cmd"}, options).out;
  std::vector<nlohmann::json> lines;
  for (std::size_t start = 0; start < out.size();) {
    const std::size_t end = out.find('\n', start);
    // A line without an ok member makes at() throw, so an error answer fails the test instead of
    // passing as an empty one.
    lines.push_back(nlohmann::json::parse(out.substr(start, end - start)).at("ok"));
    start = end + 1;
  }
  return lines;
}

// Encodes expected bytes the way the answers carry them in body64, so whole bodies can be compared
// as text.
std::string base64(std::string_view bytes) {
  std::string out;
  quib::append_base64(out, bytes);
  return out;
}

// Turns each header into a two-element array, so one header A with value 1 becomes [["A","1"]].
// Order and repeated names survive, which an object would lose.
nlohmann::json header_pairs(const Headers& headers) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [name, value] : headers) out.push_back({name, value});
  return out;
}

// The complete list for a refusal, in the order it is sent. A 405 adds Allow behind these two.
const Headers kErrorHeaders = {{"Content-Type", "text/plain; charset=utf-8"}, {"Cache-Control", "no-store"}};

// The policy every plugin file is sent with, written out in full.
constexpr const char* kGoldenCsp =
    "default-src 'none'; script-src 'self' quibos: quibos://localhost; "
    "style-src 'self' quibos: quibos://localhost 'unsafe-inline'; "
    "img-src 'self' quibos: quibos://localhost data: blob:; font-src 'self' quibos: quibos://localhost "
    "data:; "
    "media-src 'self' quibos: quibos://localhost data: blob:; connect-src 'none'; form-action 'none'; "
    "base-uri 'none'; frame-src 'none'; worker-src 'none'; object-src 'none'";

// Only the content type differs from file to file. The order matters, because the lists are
// compared element by element.
Headers file_headers(const std::string& type) {
  return {{"Content-Type", type},
          {"Content-Security-Policy", kGoldenCsp},
          {"X-Content-Type-Options", "nosniff"},
          {"Cache-Control", "no-store"},
          {"Referrer-Policy", "no-referrer"},
          {"Cross-Origin-Resource-Policy", "cross-origin"}};
}

// The file server's edge cases as the desktop would answer them, through
// quib-cmd on a root whose plugins are set up through its own commands:
// notes turned on, with files of every kind, and dormant turned off.
TEST(PluginProtocol, QuibCmdSchemeAnswersTheEdgeCasesAsTheDesktopWould) {
  quib::test::TempDir tmp("quib-scheme");
  // The root is a subfolder, so that the secret file and the unusable root further down can lie
  // beside it, outside the session's own tree.
  const fs::path root = tmp / "QuibOS";
  const fs::path plugins = quib::Layout(root).plugins();
  for (const char* id : {"notes", "dormant"}) {
    quib::test::write_file(plugins / id / "manifest.json",
                           std::string(R"({"manifestVersion": 1, "id": ")") + id +
                               R"(", "name": "N", "version": "1.0.0", "icon": "icon.svg"})");
    quib::test::write_file(plugins / id / "icon.svg", "<svg/>");
    quib::test::write_file(plugins / id / "index.html", "<p></p>");
  }
  const fs::path notes = plugins / "notes";
  // The file named just png shows that a name without a dot is itself looked up as an extension:
  // it is served as image/png, while README matches no type and falls back to
  // application/octet-stream.
  for (const auto& [file, bytes] :
       std::vector<std::pair<std::string, std::string>>{{"sub/page.html", "<p>sub</p>"},
                                                        {"a b.txt", "spaced"},
                                                        {"README", "read me"},
                                                        {"data.xyz", "odd"},
                                                        {"shot.PNG", "png"},
                                                        {"png", "named png"},
                                                        {".hidden/x.js", "hidden"},
                                                        {"real.js", "real"}})
    quib::test::write_file(notes / file, bytes);
  quib::test::write_file(tmp / "outside" / "secret.js", "secret");
  fs::create_symlink(notes / "real.js", notes / "link.js");
  fs::create_directory_symlink(tmp / "outside", notes / "away");
  for (const auto& [file, size] :
       {std::pair<const char*, std::uint64_t>{"max.bin", kMaxPluginFileBytes},
        std::pair<const char*, std::uint64_t>{"over.bin", kMaxPluginFileBytes + 1}}) {
    quib::test::write_file(notes / file, "");
    fs::resize_file(notes / file, size);
  }
  quib::test::ProcessOptions options;
  // Both runs of quib-cmd point at this root, so the second one finds the plugin settings that the
  // first one stored.
  options.env["QUIBOS_HOME"] = root.string();
  // Neither plugin is granted anything, so the files served below do not depend on a permission.
  // Only the enabled flag separates notes from dormant.
  options.input = R"(plugin_set_permissions {"id": "notes", "granted": [], "enabled": true})"
                  "\n"
                  R"(plugin_set_permissions {"id": "dormant", "granted": [], "enabled": false})"
                  "\n";
  const auto set_up = quib::test::run_process({std::string(QUIB_BUILD_DIR) + "/quib-cmd"}, options);
  ASSERT_EQ(set_up.status, 0) << set_up.err;
  // The exit status alone is not relied on: a command that answered with an err line also stops
  // the test, because the table below counts on notes being on and dormant being off.
  ASSERT_EQ(set_up.out.find("{\"err\""), std::string::npos) << set_up.out;

  struct Case {
    const char* window;
    const char* method;
    const char* path;
    int status;
    std::string body;  // the whole body, except for max.bin
    const char* type;  // the file's type; none for an error
  };
  // The file was grown from empty, so its expected content is all zero bytes.
  const std::string big(kMaxPluginFileBytes, '\0');
  // Here the window is known only by its name in the request, with no separate flag as in the
  // direct tests. The overlay POST again shows that the window is checked before the method.
  const Case cases[] = {
      {"overlay", "GET", "/plugin/notes/index.html", 403, "forbidden", nullptr},
      {"main", "POST", "/plugin/notes/index.html", 405, "method not allowed", nullptr},
      {"overlay", "POST", "/plugin/notes/index.html", 403, "forbidden", nullptr},
      {"main", "GET", "/x", 404, "not found", nullptr},
      {"main", "GET", "/plugin/notes", 404, "not found", nullptr},
      {"main", "GET", "/plugin/notes/", 404, "not found", nullptr},
      {"main", "GET", "/plugin/dormant/quibos-sdk.js", 404, "not found", nullptr},
      {"main", "GET", "/plugin/dormant/icon.svg", 200, "<svg/>", "image/svg+xml"},
      {"main", "GET", "/plugin/notes/quibos-sdk.js", 200, std::string(kPluginSdkScript),
       "text/javascript; charset=utf-8"},
      {"main", "GET", "/plugin/notes/sub/page.html", 200, "<p>sub</p>", "text/html; charset=utf-8"},
      {"main", "GET", "/plugin/notes//index.html", 404, "not found", nullptr},
      {"main", "GET", "/plugin/notes/sub/", 404, "not found", nullptr},
      {"main", "GET", "/plugin/notes/.hidden/x.js", 404, "not found", nullptr},
      {"main", "GET", "/plugin/notes/../dormant/index.html", 404, "not found", nullptr},
      {"main", "GET", "/plugin/notes/%2E%2E/dormant/index.html", 404, "not found", nullptr},
      {"main", "GET", "/plugin/notes/a%20b.txt", 200, "spaced", "text/plain; charset=utf-8"},
      {"main", "GET", "/plugin/notes/a%zzb.txt", 404, "not found", nullptr},
      {"main", "GET", "/plugin/notes/a.txt%", 404, "not found", nullptr},
      {"main", "GET", "/plugin/notes/index.html?x=1", 200, "<p></p>", "text/html; charset=utf-8"},
      {"main", "GET", "/plugin/notes/link.js", 404, "not found", nullptr},
      {"main", "GET", "/plugin/notes/away/secret.js", 404, "not found", nullptr},
      {"main", "GET", "/plugin/notes/max.bin", 200, big, "application/octet-stream"},
      {"main", "GET", "/plugin/notes/over.bin", 404, "not found", nullptr},
      {"main", "GET", "/plugin/notes/README", 200, "read me", "application/octet-stream"},
      {"main", "GET", "/plugin/notes/data.xyz", 200, "odd", "application/octet-stream"},
      {"main", "GET", "/plugin/notes/shot.PNG", 200, "png", "image/png"},
      {"main", "GET", "/plugin/notes/png", 200, "named png", "image/png"},
      {"main", "HEAD", "/plugin/notes/index.html", 200, "<p></p>", "text/html; charset=utf-8"},
      {"main", "GET", "/plugin/notes/nothing.js", 404, "not found", nullptr},
  };
  // Only the full address is sent, so quib-cmd has to work out the path by itself, including the
  // escapes and the query.
  std::vector<nlohmann::json> requests;
  for (const Case& c : cases)
    requests.push_back(
        {{"window", c.window}, {"method", c.method}, {"uri", std::string("quibos://localhost") + c.path}});
  const std::vector<nlohmann::json> answers = scheme_answers(root, requests);
  // The loop pairs answers with cases by index, so a missing answer must stop the test before it
  // reads past the end.
  ASSERT_EQ(answers.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::string(c.window) + " " + c.method + " " + c.path);
    EXPECT_EQ(answers[i]["status"], c.status);
    // A null type marks a refusal and selects the short header list.
    Headers headers = c.type ? file_headers(c.type) : kErrorHeaders;
    if (c.status == 405) headers.emplace_back("Allow", "GET, HEAD");
    EXPECT_EQ(answers[i]["headers"], header_pairs(headers));
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both bodies on a mismatch, which
    // for max.bin is the whole encoded file. The message shows its first 80 characters instead.
    EXPECT_TRUE(answers[i]["body64"] == base64(c.body))
        << answers[i]["body64"].get<std::string>().substr(0, 80);
  }

  // Each refusal behind the address is in the log with its reason.
  const std::string log = quib::test::read_file(quib::Layout(root).log_file());
  // A file over the size limit is logged as not found, in the same words as one that does not
  // exist.
  for (const char* line : {"plugin asset dormant/quibos-sdk.js: this plugin is turned off",
                           "plugin asset notes/nothing.js: Not found: nothing.js",
                           "plugin asset notes/over.bin: Not found: over.bin",
                           "plugin asset notes/away/secret.js: invalid path"})
    EXPECT_NE(log.find(std::string("DEBUG quibos_lib::plugin_protocol: ") + line), std::string::npos) << line;

  // A root that cannot be opened: the session does not start.
  quib::test::write_file(tmp / "not-a-folder", "");
  // The root is an ordinary file here, so no folders can be made beneath it. The two requests show
  // that the path is still judged first: a proper plugin path gets 503, while /x gets 404 without
  // a session.
  const std::vector<nlohmann::json> failed =
      scheme_answers(tmp / "not-a-folder",
                     {{{"window", "main"}, {"method", "GET"}, {"uri", "quibos://localhost/plugin/x/a.js"}},
                      {{"window", "main"}, {"method", "GET"}, {"uri", "quibos://localhost/x"}}});
  ASSERT_EQ(failed.size(), 2U);
  // The whole object is compared, so an extra member in the answer would fail as well.
  EXPECT_EQ(failed[0], (nlohmann::json{{"status", 503},
                                       {"headers", header_pairs(kErrorHeaders)},
                                       {"body64", base64("QuibOS isn't ready")}}));
  EXPECT_EQ(failed[1],
            (nlohmann::json{
                {"status", 404}, {"headers", header_pairs(kErrorHeaders)}, {"body64", base64("not found")}}));
}

}  // namespace
}  // namespace quibos
