// The web-view layer's display-free pieces: addresses, content types, string
// literals for page scripts, the secret and the sandbox probe.
#include "webview/util.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "temp_dir.hpp"
#include "webview/webview.hpp"

namespace quib::webview {
namespace {

// Checks the web-view helpers by giving them inputs and comparing exact results, without opening a
// window. The tests share no state, and the tables are walked row by row under SCOPED_TRACE, so a
// failure names its row. Where a helper can refuse its input, the expected value is an empty
// optional or false, and such rows sit beside similar ones that must pass. Two tests go further
// than plain strings: one asks App::create to reject bad configurations, and the sandbox probe is
// pointed at real programs and a script in a temporary directory.
TEST(WebviewUtil, JsonStringEscapesWhatAScriptLiteralCannotHold) {
  struct Case {
    std::string in, out;
  };
  // The row with a NUL gives its length, 7, since a plain literal would end at the NUL. U+2028 and
  // U+2029 are escaped because older JavaScript ends a line at them even inside a string. The
  // ellipsis shares their first two bytes, e2 80, and must still pass unchanged, so the third byte
  // has to decide.
  const std::vector<Case> cases = {
      {"", R"("")"},
      {R"(say "hi" \ ok)", R"("say \"hi\" \\ ok")"},
      {"a\nb\r\tc", R"("a\nb\r\tc")"},
      {std::string("nul\0x\x1f\x7f", 7), R"("nul\u0000x\u001f\u007f")"},
      {"line\xe2\x80\xa8sep\xe2\x80\xa9", R"("line\u2028sep\u2029")"},
      {"“curly” and é and \xe2\x80\xa6", "\"“curly” and é and \xe2\x80\xa6\""},
      {"</script>", R"("</script>")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(json_string(c.in), c.out);
  }
}

TEST(WebviewUtil, NavigationIsAllowedOnlyToTheProgramsOwnSchemes) {
  // The app rows pass although app is not in this list, so the list holds just the additional
  // schemes.
  const std::vector<std::string> schemes = {"quibos"};
  struct Case {
    std::string uri;
    bool allowed;
  };
  // The scheme is matched whole and without regard to case: QUIBOS passes and quibosx does not.
  // The host must be exactly localhost, so localhost.evil fails despite its beginning. Of the
  // about addresses, blank and srcdoc pass while config is refused.
  const std::vector<Case> cases = {
      {"app://localhost/index.html", true},
      {"app://localhost/", true},
      {"quibos://localhost/plugin/demo/index.html", true},
      {"QUIBOS://localhost/plugin/demo/index.html", true},
      {"about:blank", true},
      {"about:srcdoc", true},
      {"app://evil/index.html", false},
      {"app://localhost.evil/index.html", false},
      {"app:index.html", false},
      {"http://127.0.0.1:8080/", false},
      {"https://example.com/", false},
      {"file:///etc/passwd", false},
      {"data:text/html,<p>x</p>", false},
      {"blob:app://localhost/1234", false},
      {"javascript:alert(1)", false},
      {"about:config", false},
      {"quibosx://localhost/", false},
      {"/relative", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(navigation_allowed(c.uri, schemes), c.allowed);
  }
  // With an empty list, the same kind of address that passed above is refused.
  EXPECT_FALSE(navigation_allowed("quibos://localhost/x", {}));
}

TEST(WebviewUtil, EmbeddedFilesGetTheirTypeAndResourcePath) {
  struct Case {
    std::string request;
    std::optional<std::string> resource;
    std::string type;
  };
  // Escapes are decoded before the path is judged: a%20b becomes "a b", and %2e%2e is refused just
  // as ".." is. The extension is matched without regard to case, while the path keeps its
  // capitals. A dot in a folder's name is no extension, so folder.d/noextension falls back to
  // application/octet-stream.
  const std::vector<Case> cases = {
      {"/index.html", "/app/web/index.html", "text/html; charset=utf-8"},
      {"/", "/app/web/index.html", "text/html; charset=utf-8"},
      {"", "/app/web/index.html", "text/html; charset=utf-8"},
      {"/assets/index-abc.js", "/app/web/assets/index-abc.js", "text/javascript; charset=utf-8"},
      {"/assets/a%20b.CSS", "/app/web/assets/a b.CSS", "text/css; charset=utf-8"},
      {"/fonts/inter.woff2", "/app/web/fonts/inter.woff2", "font/woff2"},
      {"/favicon.svg", "/app/web/favicon.svg", "image/svg+xml"},
      {"/data.json", "/app/web/data.json", "application/json"},
      {"/folder.d/noextension", "/app/web/folder.d/noextension", "application/octet-stream"},
      {"/../secret", std::nullopt, ""},
      {"/a/%2e%2e/secret", std::nullopt, ""},
      {"/a/./b.js", std::nullopt, ""},
      {"/bad%zzescape", std::nullopt, ""},
      {"/nul%00.js", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(asset_resource_path("/app/web", c.request), c.resource);
    // Refused rows have no path to take a type from, so their empty type is not looked at.
    if (c.resource) {
      EXPECT_EQ(content_type_for(*c.resource), c.type);
    }
  }
}

TEST(WebviewUtil, TheSecretIsRandomAndComparedWhole) {
  const auto a = random_secret();
  const auto b = random_secret();
  ASSERT_TRUE(a && b);
  // 64 hexadecimal digits, two to a byte, stand for 32 bytes.
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(secret_equal(*a, *a));
  EXPECT_FALSE(secret_equal(*a, *b));
  // The first 63 digits agree, so a comparison that stopped at the shorter length would wrongly
  // accept this one.
  EXPECT_FALSE(secret_equal(*a, a->substr(0, 63)));
  EXPECT_FALSE(secret_equal(*a, ""));
}

TEST(WebviewUtil, TheBridgeScriptCarriesTheSecretAndTheLabelAsLiterals) {
  // The label holds both kinds of quote: inside a double-quoted literal the single one stands as
  // it is and the double one gets a backslash. None of the three arguments contains @ or $, so
  // either sign found below would come from the template.
  const std::string script = bridge_script("0123abcd", "ma'in\"", "__quibos");
  EXPECT_NE(script.find("const secret = '0123abcd';"), std::string::npos);
  EXPECT_NE(script.find(R"(const label = "ma'in\"";)"), std::string::npos);
  EXPECT_NE(script.find("handlers.bridge;"), std::string::npos);
  EXPECT_EQ(script.find('@'), std::string::npos);
  EXPECT_EQ(script.find('$'), std::string::npos);  // every placeholder filled in
  EXPECT_NE(script.find("const globalName = '__quibos';"), std::string::npos);
  // The message is placed inside one more pair of brackets, making a list with one message. The &&
  // keeps the call from failing in a page where the function isn't defined.
  EXPECT_EQ(deliver_script("__quibos", R"([0,"drive","{}"])"),
            R"(window.__quibos_deliver&&window.__quibos_deliver([[0,"drive","{}"]]))");
}

TEST(WebviewUtil, APageGlobalThatIsNoPlainNameIsRefused) {
  // "a$" is refused although JavaScript would accept it, and so is the last name, a UTF-8 é. Names
  // are held to ASCII letters, digits and underscores, with no digit in front.
  for (const char* name : {"", "1st", "a-b", "a.b", "a b", "a$", "\xC3\xA9"}) {
    SCOPED_TRACE(name);
    quib::webview::AppConfig c;
    c.bridge_windows = {"main"};
    c.page_global = name;
    const auto made = quib::webview::App::create(std::move(c));
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error(), "the page global name \"" + std::string(name) + "\" is not a script identifier");
  }
  for (const char* name : {"_", "a", "__quibos", "Host9"})
    EXPECT_TRUE(quib::webview::is_page_global_name(name));
}

TEST(WebviewUtil, BridgeMessagesSplitIntoKindSecretNameAndArguments) {
  const std::string secret(64, 'a');
  struct Case {
    std::string text;
    std::optional<BridgeMessage> expected;
  };
  const std::vector<Case> cases = {
      {"c" + secret + R"("boot_status"{})", BridgeMessage{'c', secret, "boot_status", "{}"}},
      {"c" + secret + R"("files_list"{"path":"/a\"b"})",
       BridgeMessage{'c', secret, "files_list", R"({"path":"/a\"b"})"}},
      {"c" + secret + R"("two\nlines \"q\" \u00e9\ud83d\ude00"null)",
       BridgeMessage{'c', secret, "two\nlines \"q\" \u00e9\U0001F600", "null"}},
      {"c" + secret + R"("lone \ud800")", BridgeMessage{'c', secret, "lone \uFFFD", ""}},
      {"r" + secret + R"(""{})", BridgeMessage{'r', secret, "", "{}"}},
      {"c" + secret.substr(1) + R"("x"{})", std::nullopt},
      {"c" + secret + R"(x"{})", std::nullopt},
      {"c" + secret + R"("unterminated{})", std::nullopt},
      {"c" + secret + R"("bad \x escape"{})", std::nullopt},
      {"c" + secret + "\"raw\nnewline\"{}", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = parse_bridge_message(c.text);
    // Both sides must agree here before either is dereferenced below.
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(got->kind, c.expected->kind);
      EXPECT_EQ(got->secret, c.expected->secret);
      EXPECT_EQ(got->name, c.expected->name);
      EXPECT_EQ(got->args, c.expected->args);
    }
  }
}

TEST(WebviewUtil, FilePathsComeOnlyFromFileAddresses) {
  // Escapes are decoded as UTF-8, so %E2%80%9C becomes a curly quote. A file address that names
  // another host is left out, like the web address and the text that is no address.
  const std::vector<std::string> uris = {"file:///home/u/My%20files/a.txt", "https://example.com/x",
                                         "file:///tmp/%E2%80%9Cq%E2%80%9D", "file://remote-host/x",
                                         "not a uri"};
  EXPECT_EQ(file_paths_of(uris), (std::vector<std::string>{"/home/u/My files/a.txt", "/tmp/“q”"}));
}

TEST(WebviewUtil, TheSandboxProbeNamesWhatIsMissingOrRefused) {
  quib::test::TempDir dir("quib-sandbox");
  // This file exists and can be run but fails whatever its arguments are, which sets the case
  // apart from a missing program.
  const std::string fake_bwrap = (dir / "bwrap").string();
  quib::test::write_file(fake_bwrap, "#!/bin/sh\nexit 1\n");
  ::chmod(fake_bwrap.c_str(), 0755);
  const std::string missing = (dir / "nothing").string();
  struct Case {
    std::string bwrap, proxy;
    std::optional<std::string> reason_start;
  };
  // /bin/true exits with 0 for any arguments, so it can play a working program in either role.
  // Only the start of a reason is compared; the fake bwrap's has further text after its colon.
  const std::vector<Case> cases = {
      {missing, "/bin/true", missing + " is missing"},
      {"/bin/true", missing, missing + " is missing"},
      {fake_bwrap, "/bin/true", fake_bwrap + " cannot create its namespaces: "},
      {"/bin/true", "/bin/true", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bwrap + " " + c.proxy);
    const auto reason = sandbox_unavailable_reason(c.bwrap, c.proxy);
    ASSERT_EQ(reason.has_value(), c.reason_start.has_value()) << reason.value_or("");
    if (reason) {
      EXPECT_TRUE(reason->starts_with(*c.reason_start)) << *reason;
    }
  }
}

}  // namespace
}  // namespace quib::webview
