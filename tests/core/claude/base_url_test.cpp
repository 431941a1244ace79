#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "base/logging.hpp"
#include "claude/base_url.hpp"
#include "claude/client.hpp"
#include "claude_stub.hpp"
#include "temp_dir.hpp"

namespace quib::test {
namespace {

using claude::choose_base_url;

TEST(ClaudeBaseUrl, OnlyAPlainHttpLoopbackAddressWithAPortOverridesThePublicEndpoint) {
  const std::string kPublic = claude::kPublicBaseUrl;
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, kPublic},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"http://localhost:9/api///", "http://localhost:9/api"},
      // The bare prefix is long enough and accepted.
      {"http://127.0.0.1:", "http://127.0.0.1:"},
      {"https://127.0.0.1:8080", kPublic},
      {"http://example.com:80", kPublic},
      {"http://127.0.0.1", kPublic},
      {"http://localhost/", kPublic},
      {"HTTP://127.0.0.1:80", kPublic},
      {"http://127.0.0.1.example.com:80", kPublic},
      // The real host of these is not the loopback address.
      {"http://127.0.0.1:1@example.com", kPublic},
      {"http://localhost:80@example.com/", kPublic},
      {"http://127.0.0.1:80x", kPublic},
      {"http://localhost:8080?next=/", kPublic},
      {"http://127.0.0.1:80/\xff", kPublic},
      {"", kPublic},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value.value_or("(unset)"));
    EXPECT_EQ(choose_base_url(value), expected);
  }
}

TEST(ClaudeBaseUrl, ARefusedOverrideIsLoggedOnceWithoutItsValue) {
  const std::string kWarning =
      " WARN  quib_core::claude: QUIBOS_CLAUDE_BASE_URL is not a plain-HTTP loopback address with a port "
      "and was ignored; the public endpoint is used";
  struct Case {
    std::optional<std::string> value;
    bool warned;
  };
  const Case cases[] = {
      {std::nullopt, false},
      {"", false},
      {"http://127.0.0.1:8080/v1", false},
      {"https://proxy.example.net/sk-ant-in-a-path", true},
      {"http://127.0.0.1:1@example.com", true},
      {"http://127.0.0.1:80/\xff", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    TempDir dir;
    std::filesystem::create_directories(dir / "logs");
    reset_logging_for_tests();
    start_logging(dir / "logs");
    if (c.value) {
      ASSERT_EQ(setenv(claude::kBaseUrlVariable, c.value->c_str(), 1), 0);
    } else {
      ASSERT_EQ(unsetenv(claude::kBaseUrlVariable), 0);
    }
    const std::string chosen = claude::session_client_options(Layout(dir.path())).base_url;
    unsetenv(claude::kBaseUrlVariable);
    reset_logging_for_tests();
    EXPECT_EQ(chosen, c.warned ? claude::kPublicBaseUrl : choose_base_url(c.value));

    const std::vector<std::string> lines = logs_tail(dir / "logs", kLogsTailMaxLines);
    if (c.warned) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(lines[0].ends_with(kWarning)) << lines[0];
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{});
    }
    // Not a piece of the value reaches the log.
    const std::string log = read_file(dir / "logs" / "quibos.log");
    for (std::string_view piece : {"proxy.example.net", "sk-ant", "example.com", ":1@"}) {
      EXPECT_EQ(log.find(piece), std::string::npos) << piece;
    }
  }
}

TEST(ClaudeBaseUrl, TheLoopbackNameIsPinnedToTheLoopbackAddress) {
  EXPECT_EQ(claude::loopback_pins("http://localhost:8080/v1"),
            std::vector<std::string>{"localhost:8080:127.0.0.1"});
  EXPECT_EQ(claude::loopback_pins("http://localhost:"), std::vector<std::string>{"localhost:80:127.0.0.1"});
  EXPECT_TRUE(claude::loopback_pins("http://127.0.0.1:8080").empty());
  EXPECT_TRUE(claude::loopback_pins(claude::kPublicBaseUrl).empty());
}

TEST(ClaudeBaseUrl, TheSessionClientTalksToTheOverride) {
  ClaudeStub stub;
  const std::string url = "http://localhost:" + std::to_string(stub.port()) + "/";
  ASSERT_EQ(setenv(claude::kBaseUrlVariable, url.c_str(), 1), 0);
  auto options = claude::session_client_options(Layout("/media/stick/QuibOS"));
  unsetenv(claude::kBaseUrlVariable);
  EXPECT_EQ(options.base_url, url.substr(0, url.size() - 1));
  EXPECT_EQ(options.conversations_dir, "/media/stick/QuibOS/conversations");

  claude::ClaudeClient client(std::move(options));
  stub.push(StubReply::events({sse(nlohmann::json::parse(R"({"type":"message_start","message":{}})")) +
                               sse(nlohmann::json::parse(R"({"type":"message_stop"})"))}));
  auto [sender, receiver] = claude::cancel_watch();
  const auto result = claude::stream_message(client, Secret("sk-test"), nlohmann::json::object(), {},
                                             receiver, [](claude::StreamEvent) {});
  EXPECT_FALSE(result.error);
  ASSERT_EQ(stub.request_count(), 1u);
  EXPECT_EQ(stub.requests()[0].header("host"), "localhost:" + std::to_string(stub.port()));
}

}  // namespace
}  // namespace quib::test
