// claude_models through quib-cmd, against the loopback Claude stand-in.
#include "commands/claude.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/layout.hpp"
#include "claude/models_list.hpp"
#include "claude_stub.hpp"
#include "process.hpp"
#include "store/db.hpp"
#include "store/settings.hpp"
#include "temp_dir.hpp"

namespace quib::test {
namespace {

using nlohmann::json;

const std::string kQuibCmd = std::string(QUIB_BUILD_DIR) + "/quib-cmd";
constexpr const char* kKey = "sk-ant-api03-claude-commands-key-0042";
constexpr const char* kAddKeyFirst = "Add your Anthropic API key in Settings \u2192 Claude first.";
constexpr const char* kUnreachable =
    "Couldn't reach the Claude API. Check this computer's internet connection.";
constexpr const char* kKeyRejected =
    "Your API key was rejected. Check it in Settings \u2192 Claude, or create a new one in the Anthropic "
    "Console.";

// A cached list of two models, as the pages would read it back.
const std::string kCache =
    R"([{"id":"claude-a","displayName":"A","maxInputTokens":null,"maxTokens":8000,"vision":true,"pdf":true,)"
    R"("adaptiveThinking":true,"effortLevels":["low"],"compaction":true,"createdAt":"2026-02-01T00:00:00Z"},)"
    R"({"id":"claude-b","displayName":"B","maxInputTokens":null,"maxTokens":null,"vision":false,"pdf":true,)"
    R"("adaptiveThinking":false,"effortLevels":[],"compaction":false,"createdAt":null}])";

// A portable root, the stand-in, and quib-cmd runs on both.
struct Rig {
  // One run of quib-cmd with `input` as its lines; `key` goes to
  // QUIB_CMD_API_KEY.
  ProcessResult run(const std::string& input, bool key = true) const {
    ProcessOptions options;
    options.env["QUIBOS_HOME"] = root.path().string();
    options.env["QUIBOS_CLAUDE_BASE_URL"] = stub.base_url();
    options.env["QUIB_CMD_API_KEY"] = key ? std::optional<std::string>(kKey) : std::nullopt;
    options.input = input;
    return run_process({kQuibCmd}, options);
  }

  // Stores the cache and a fetch time with settings_set.
  void store_cache(const std::string& list, std::int64_t fetched_at) const {
    const ProcessResult stored =
        run(fmt::format("settings_set {{\"key\":\"claude.models\",\"value\":{}}}\n", list) +
            fmt::format("settings_set {{\"key\":\"claude.modelsFetchedAt\",\"value\":{}}}\n", fetched_at));
    ASSERT_EQ(stored.out, "{\"ok\":null}\n{\"ok\":null}\n");
  }

  // A setting as the next program would read it from the database.
  std::optional<json> setting(std::string_view key) const {
    auto db = open_db(Layout(root.path()).database_file());
    EXPECT_TRUE(db);
    if (!db) return std::nullopt;
    auto value = get_setting(**db, key);
    EXPECT_TRUE(value);
    return value ? *value : std::nullopt;
  }

  std::string log() const { return read_file(Layout(root.path()).log_file()); }

  TempDir root{"quib-claude"};
  ClaudeStub stub;
};

std::string reply_of(const json& ok) {
  return "{\"ok\":" + ok.dump() + "}\n";
}

TEST(ClaudeCommands, AFetchStopsAfterTwentyPagesAndStoresTheListInModelOrder) {
  Rig rig;
  // Every page says there is more; odd pages give a dated model, even ones
  // an undated one.
  for (int i = 1; i <= 25; ++i) {
    json entry = {{"id", fmt::format("m-{:02}", i)}, {"display_name", fmt::format("Model {}", i)}};
    if (i % 2) entry["created_at"] = fmt::format("2026-03-{:02}T00:00:00Z", i);
    rig.stub.push_models_page(StubReply::error(
        200, json{{"data", {entry}}, {"has_more", true}, {"last_id", fmt::format("last-{}", i)}}.dump()));
  }
  const ProcessResult result = rig.run("claude_models {\"refresh\":false}\n");
  EXPECT_EQ(result.status, 0) << result.out;

  const std::vector<StubRequest> requests = rig.stub.requests();
  ASSERT_EQ(requests.size(), 20u);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    const StubRequest& r = requests[i];
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, "/v1/models");
    EXPECT_EQ(r.query_value("limit"), "1000");
    EXPECT_EQ(r.query_value("after_id"), i == 0 ? std::nullopt : std::optional(fmt::format("last-{}", i)));
    EXPECT_EQ(r.query.size(), i == 0 ? 1u : 2u);
    EXPECT_EQ(r.header("x-api-key"), kKey);
    EXPECT_EQ(r.header("anthropic-version"), "2026-10-21");
    EXPECT_EQ(r.header("anthropic-beta"), std::nullopt);
  }

  // The dated models newest first, then the undated ones by id.
  std::vector<std::string> expected_ids;
  for (int i = 19; i >= 1; i -= 2) expected_ids.push_back(fmt::format("m-{:02}", i));
  for (int i = 2; i <= 20; i += 2) expected_ids.push_back(fmt::format("m-{:02}", i));
  ASSERT_TRUE(result.out.ends_with("}\n")) << result.out;
  const json answer = json::parse(result.out).at("ok");
  std::vector<std::string> answered_ids;
  for (const json& m : answer) answered_ids.push_back(m.at("id"));
  EXPECT_EQ(answered_ids, expected_ids);
  // Each record has its ten members in order.
  EXPECT_EQ(nlohmann::ordered_json::parse(result.out)["ok"][0].dump(),
            R"({"id":"m-19","displayName":"Model 19","maxInputTokens":null,"maxTokens":null,"vision":false,)"
            R"("pdf":true,"adaptiveThinking":false,"effortLevels":[],"compaction":false,)"
            R"("createdAt":"2026-03-19T00:00:00Z"})");

  // What claude.models holds is the answer.
  const std::optional<json> stored = rig.setting("claude.models");
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, answer);
  const std::optional<json> fetched_at = rig.setting("claude.modelsFetchedAt");
  ASSERT_TRUE(fetched_at);
  EXPECT_TRUE(fetched_at->is_number_integer()) << fetched_at->dump();
  EXPECT_GT(fetched_at->get<std::int64_t>(), 1'700'000'000);
}

TEST(ClaudeCommands, TheCacheAnswersUnlessARefreshIsAsked) {
  Rig rig;
  rig.store_cache(kCache, 1234);
  const json cache = json::parse(kCache);
  // In record order, as the command answers.
  const std::string cached_reply = "{\"ok\":" + nlohmann::ordered_json::parse(kCache).dump() + "}\n";

  struct Case {
    const char* name;
    std::string line;
    bool key;
    std::string out;
  };
  const Case cases[] = {
      {"a normal load with a cache and no key asks nothing", "claude_models {\"refresh\":false}\n", false,
       cached_reply},
      {"a refresh without a key is refused despite the cache", "claude_models {\"refresh\":true}\n", false,
       fmt::format("{{\"err\":\"{}\"}}\n", kAddKeyFirst)},
      {"the refresh flag is required", "claude_models {}\n", true,
       "{\"err\":\"invalid args `refresh` for command `claude_models`: command claude_models missing "
       "required key "
       "refresh\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult result = rig.run(c.line, c.key);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(rig.stub.request_count(), 0u);
    EXPECT_EQ(rig.setting("claude.models"), cache);
    EXPECT_EQ(rig.setting("claude.modelsFetchedAt"), json(1234));
  }
}

TEST(ClaudeCommands, AFailedRefreshAnswersTheCacheAndSaysWhyInTheLog) {
  Rig rig;
  rig.store_cache(kCache, 1234);
  rig.stub.push_models_page(
      StubReply::error(500, R"({"type":"error","error":{"type":"api_error","message":"Internal trouble"}})",
                       {{"request-id", "req_500"}}));
  const ProcessResult result = rig.run("claude_models {\"refresh\":true}\n");
  EXPECT_EQ(result.out, "{\"ok\":" + nlohmann::ordered_json::parse(kCache).dump() + "}\n");
  EXPECT_EQ(rig.stub.request_count(), 1u);
  EXPECT_EQ(rig.setting("claude.models"), json::parse(kCache));
  EXPECT_EQ(rig.setting("claude.modelsFetchedAt"), json(1234));
  EXPECT_NE(
      rig.log().find(
          " WARN  quib_core::runtime: model list refresh failed, using cache: Internal trouble (request "
          "req_500)\n"),
      std::string::npos)
      << rig.log();
  EXPECT_EQ(rig.log().find(kKey), std::string::npos);
}

TEST(ClaudeCommands, WithoutACacheAFailedFetchAnswersItsSentence) {
  struct Case {
    const char* name;
    StubReply page;
    std::string error;
  };
  const Case cases[] = {
      {"a body that is not JSON", StubReply::error(200, "<html>models</html>"), kUnreachable},
      {"a rejected key",
       StubReply::error(401,
                        R"({"type":"error","error":{"type":"authentication_error","message":"invalid"}})"),
       kKeyRejected},
      {"a missing model list",
       StubReply::error(404, R"({"error":{"type":"not_found_error","message":"no"}})"),
       "That model isn't available to your account. Pick another model."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.stub.push_models_page(c.page);
    const ProcessResult result = rig.run("claude_models {\"refresh\":false}\n");
    EXPECT_EQ(result.out, json({{"err", c.error}}).dump() + "\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(rig.setting("claude.models"), std::nullopt);
    EXPECT_EQ(rig.setting("claude.modelsFetchedAt"), std::nullopt);
  }
}

TEST(ClaudeCommands, ABodyThatIsNotAnObjectReplacesTheCacheWithAnEmptyList) {
  // By design: a 2xx answer without an object is a successful
  // fetch of no models.
  Rig rig;
  rig.store_cache(kCache, 1234);
  rig.stub.push_models_page(StubReply::error(200, R"(["claude-a"])"));
  const ProcessResult result = rig.run("claude_models {\"refresh\":true}\n");
  EXPECT_EQ(result.out, reply_of(json::array()));
  EXPECT_EQ(rig.setting("claude.models"), json::array());
  const std::optional<json> fetched_at = rig.setting("claude.modelsFetchedAt");
  ASSERT_TRUE(fetched_at);
  EXPECT_NE(*fetched_at, json(1234));
}

}  // namespace
}  // namespace quib::test
