// The test-only tool quib-cmd, run as a real process.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>

#include "base/layout.hpp"
#include "claude_stub.hpp"
#include "harness.hpp"
#include "process.hpp"
#include "registry.hpp"
#include "temp_dir.hpp"

namespace quib::test {
namespace {

const std::string kQuibCmd = std::string(QUIB_BUILD_DIR) + "/quib-cmd";

ProcessResult quib_cmd(const TempDir& root, std::vector<std::string> args, std::string input = {},
                       std::map<std::string, std::optional<std::string>> env = {}) {
  args.insert(args.begin(), kQuibCmd);
  ProcessOptions options;
  options.env = std::move(env);
  options.env["QUIBOS_HOME"] = root.path().string();
  options.input = std::move(input);
  return run_process(args, options);
}

constexpr const char* kKey = "sk-ant-api03-quib-cmd-environment-key-4242";

// Every file under a folder, run together.
std::string all_file_bytes(const std::filesystem::path& folder) {
  std::string all;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) all += read_file(entry.path());
  return all;
}

TEST(QuibCmd, RunsOneCommandFromItsArguments) {
  TempDir root;
  struct Case {
    std::vector<std::string> args;
    std::string out;
    int status;
  };
  const Case cases[] = {
      {{"logs_tail", R"({"lines":-5})"},
       "{\"err\":\"invalid args `lines` for command `logs_tail`: invalid value: integer `-5`, expected "
       "u64\"}\n",
       1},
      {{"logs_tail", R"({"lines":2.5})"},
       "{\"err\":\"invalid args `lines` for command `logs_tail`: invalid type: floating point `2.5`, "
       "expected "
       "u64\"}\n",
       1},
      {{"settings_set", R"({"key":"a"})"},
       "{\"err\":\"invalid args `value` for command `settings_set`: command settings_set missing required "
       "key "
       "value\"}\n",
       1},
      {{"settings_set", R"({"key":"a","value":[1]})"}, "{\"ok\":null}\n", 0},
      {{"files_lis", "{}"}, "{\"err\":\"Command files_lis not found\"}\n", 1},
      // Without a JSON text the arguments are an empty object.
      {{"logs_tail"},
       "{\"err\":\"invalid args `lines` for command `logs_tail`: command logs_tail missing required key "
       "lines\"}\n",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const ProcessResult result = quib_cmd(root, c.args);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.status, c.status);
  }
}

TEST(QuibCmd, ListsTheRegistryWithoutOpeningASession) {
  TempDir root;
  const ProcessResult result = quib_cmd(root, {"--list"});
  EXPECT_EQ(result.status, 0);
  const auto listed = nlohmann::ordered_json::parse(result.out, nullptr, false);
  ASSERT_FALSE(listed.is_discarded()) << result.out;
  EXPECT_EQ(listed, quibos::Registry::built_in()->listing());
  // The portable root was not touched.
  EXPECT_TRUE(std::filesystem::is_empty(root.path()));
}

TEST(QuibCmd, ArgumentErrorsComeBeforeTheStartUpError) {
  // A relative QUIBOS_HOME cannot start a session: every command then answers
  // the start-up text, but a call with bad arguments is told about those first.
  ProcessOptions options;
  options.env["QUIBOS_HOME"] = "relative/QuibOS";
  const std::string startup =
      "QuibOS could not determine its portable folder. QUIBOS_HOME must be an absolute path";
  auto bad = run_process({kQuibCmd, "settings_set", R"({"key":"a"})"}, options);
  EXPECT_EQ(
      bad.out,
      "{\"err\":\"invalid args `value` for command `settings_set`: command settings_set missing required "
      "key value\"}\n");
  EXPECT_EQ(bad.status, 1);
  auto good = run_process({kQuibCmd, "settings_set", R"({"key":"a","value":1})"}, options);
  EXPECT_EQ(good.out.rfind("{\"err\":\"" + startup, 0), 0u) << good.out;
  EXPECT_EQ(good.status, 1);
}

TEST(QuibCmd, RunsEachLineOfItsInputInOneSession) {
  TempDir root;
  const ProcessResult result = quib_cmd(root, {},
                                        "busy_status {}\n"
                                        "\n"
                                        "files_lis {}\n"
                                        "settings_set {\"key\":\"a\",\"value\":\"quote \\\" and \\u00e9\"}\n"
                                        "logs_tail\n");
  EXPECT_EQ(result.out,
            "{\"ok\":{\"terminals\":0,\"fileJobs\":0}}\n{\"err\":\"Command files_lis not found\"}\n"
            "{\"ok\":null}\n"
            "{\"err\":\"invalid args `lines` for command `logs_tail`: command logs_tail missing "
            "required key lines\"}\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "");

  // No command, no failed reply.
  EXPECT_EQ(quib_cmd(root, {}, "").status, 0);
}

TEST(QuibCmd, ReadsTheMountTableItIsGiven) {
  TempDir dir;
  const std::filesystem::path base = std::filesystem::canonical(dir.path());
  write_file(base / "mountinfo",
             "36 25 8:17 / " + base.native() + " rw,nosuid shared:1 - vfat /dev/sdz1 rw\n");
  ProcessOptions options;
  options.env["QUIBOS_HOME"] = (base / "QuibOS").native();
  options.env["QUIB_CMD_MOUNTINFO"] = (base / "mountinfo").native();
  const ProcessResult result = run_process({kQuibCmd, "boot_status"}, options);
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  const auto reply = nlohmann::json::parse(result.out, nullptr, false);
  ASSERT_FALSE(reply.is_discarded()) << result.out;
  const auto& storage = reply["ok"]["report"]["storage"];
  EXPECT_EQ(storage["mountPoint"], base.native());
  EXPECT_EQ(storage["fsType"], "vfat");
}

TEST(QuibCmd, RunsEachLineAsItIsReadAndPrintsTheRepliesInLineOrder) {
  TempDir root;
  ClaudeStub stub;
  // Both models requests stall until released: the second line must have
  // started while the first waited, and the end of input waits for both.
  StubReply page = StubReply::error(200, R"({"data":[{"id":"m-1"}]})");
  page.stall_before_head = true;
  stub.push_models_page(page);
  stub.push_models_page(page);
  auto run = std::async(std::launch::async, [&] {
    return quib_cmd(root, {},
                    "claude_models {\"refresh\":true}\n"
                    "claude_models {\"refresh\":true}\n"
                    "busy_status\n",
                    {{"QUIBOS_CLAUDE_BASE_URL", stub.base_url()}, {"QUIB_CMD_API_KEY", kKey}});
  });
  const bool both_waiting = stub.wait_for_stalls(2);
  stub.release();
  EXPECT_TRUE(both_waiting);
  const ProcessResult result = run.get();
  const std::string models =
      R"({"ok":[{"id":"m-1","displayName":"m-1","maxInputTokens":null,"maxTokens":null,"vision":false,)"
      R"("pdf":true,"adaptiveThinking":false,"effortLevels":[],"compaction":false,"createdAt":null}]})"
      "\n";
  EXPECT_EQ(result.out, models + models + "{\"ok\":{\"terminals\":0,\"fileJobs\":0}}\n");
  EXPECT_EQ(result.status, 0);
}

TEST(QuibCmd, ALineThatRunsLongLetsTheLinesAfterItStart) {
  // A pool command runs on the thread that read its line; key_setup's key
  // derivation takes far longer than the moment after which another thread
  // reads on, so @stop, answered as soon as it is read, comes first. The
  // other replies keep the order of their lines.
  TempDir root;
  const ProcessResult result = quib_cmd(
      root, {},
      "key_setup " +
          nlohmann::json{{"apiKey", kKey}, {"passphrase", "correct horse battery"}, {"rememberHere", false}}
              .dump() +
          "\n@stop\nbusy_status\n");
  EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 3) << result.out;
  EXPECT_TRUE(result.out.starts_with("{\"ok\":null}\n{\"ok\":{\"vault\":true,\"unlocked\":true,"))
      << result.out;
  EXPECT_TRUE(result.out.ends_with("}}\n{\"ok\":{\"terminals\":0,\"fileJobs\":0}}\n")) << result.out;
  EXPECT_EQ(result.status, 0);
}

TEST(QuibCmd, HoldsTheKeyOfItsEnvironmentOnlyInMemory) {
  TempDir root;
  ClaudeStub stub;
  stub.push_models_page(StubReply::error(200, R"({"data":[]})"));
  const ProcessResult with_key =
      quib_cmd(root, {"claude_models", R"({"refresh":true})"}, {},
               {{"QUIBOS_CLAUDE_BASE_URL", stub.base_url()}, {"QUIB_CMD_API_KEY", kKey}});
  EXPECT_EQ(with_key.out, "{\"ok\":[]}\n");
  ASSERT_EQ(stub.request_count(), 1u);
  EXPECT_EQ(stub.requests()[0].header("x-api-key"), kKey);
  // Held as if unlocked from a vault, yet no vault was written, and the key
  // is in no file on the drive (the log included).
  EXPECT_FALSE(std::filesystem::exists(quib::Layout(root.path()).config() / "secrets.vault"));
  EXPECT_EQ(all_file_bytes(root.path()).find(kKey), std::string::npos);
  EXPECT_EQ(with_key.err.find(kKey), std::string::npos);

  // Without it, no key: the next session starts locked.
  const ProcessResult without =
      quib_cmd(root, {"claude_models", R"({"refresh":true})"}, {},
               {{"QUIBOS_CLAUDE_BASE_URL", stub.base_url()}, {"QUIB_CMD_API_KEY", std::nullopt}});
  EXPECT_EQ(without.out, "{\"err\":\"Add your Anthropic API key in Settings \u2192 Claude first.\"}\n");
  EXPECT_EQ(stub.request_count(), 1u);
}

TEST(QuibCmd, GivesACallAChannelOfItsOwnWhereItsArgumentsLeaveItOut) {
  struct TransferArgs {
    std::string dest;
    quibos::Channel events;
  };
  const std::vector<quibos::Command> rows = {
      quibos::command(
          "files_transfer", quibos::RunMode::TaskWithPool,
          [](quibos::Session&, TransferArgs& a) {
            a.events.send(nlohmann::json{{"channel", a.events.id()}});
            return quib::Result<quibos::JsonText>(quibos::json_text(nlohmann::json(a.dest)));
          },
          quibos::arg("dest", &TransferArgs::dest), quibos::on_progress(&TransferArgs::events)),
      quibos::command("busy_status", quibos::RunMode::TaskWithPool,
                      [](quibos::Session&, quibos::NoArgs&) {
                        return quib::Result<quibos::JsonText>(quibos::json_null());
                      }),
  };
  const quibos::Registry registry{quibos::CommandTable(rows)};
  struct Case {
    const char* name;
    const char* command;
    std::string json;
    std::string sent;
  };
  const Case cases[] = {
      {"an object without the key", "files_transfer", R"({"dest":"/b"})",
       R"({"dest":"/b","onProgress":{"__channel__":7}})"},
      {"an empty object, blanks after it", "files_transfer", "{ }  \t",
       R"({ "onProgress":{"__channel__":7}}  )"
       "\t"},
      {"a channel named by the line", "files_transfer", R"({"dest":"/b","onProgress":{"__channel__":2}})",
       R"({"dest":"/b","onProgress":{"__channel__":2}})"},
      {"a key the reader then refuses", "files_transfer", R"({"dest":"/b","onProgress":5})",
       R"({"dest":"/b","onProgress":5})"},
      {"not an object", "files_transfer", "[1]", "[1]"},
      {"not JSON", "files_transfer", "{\"dest\":", "{\"dest\":"},
      {"a command without a channel", "busy_status", "{}", "{}"},
      {"no such command", "files_transfe", "{}", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(with_own_channel(registry, c.command, c.json, 7), c.sent);
  }

  // The channel carries the command's events.
  CommandHarness::Options options;
  options.registry = std::make_shared<const quibos::Registry>(quibos::Registry{quibos::CommandTable(rows)});
  options.state = stand_in_session();
  CommandHarness harness(std::move(options));
  const CallResult result =
      harness.call("files_transfer", with_own_channel(registry, "files_transfer", R"({"dest":"/b"})", 3));
  EXPECT_EQ(result.reply, quibos::Reply::value("\"/b\""));
  EXPECT_EQ(result.events, (std::vector<std::string>{R"({"channel":3})"}));
}

TEST(QuibCmd, RefusesArgumentsThatAreNotJson) {
  const std::string missing_lines =
      "{\"err\":\"invalid args `lines` for command `logs_tail`: command logs_tail missing required key "
      "lines\"}\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    std::string out;
    std::string err;  // its first line; the usage follows
    int status;
  };
  const Case cases[] = {
      {"an argument",
       {"logs_tail", R"({"lines":)"},
       "",
       "",
       "quib-cmd: the arguments of logs_tail are not JSON",
       2},
      {"text after the value",
       {"settings_set", R"({"key":"a","value":1} x)"},
       "",
       "",
       "quib-cmd: the arguments of settings_set are not JSON",
       2},
      {"a line: the lines before it ran, the lines after it do not",
       {},
       "busy_status {}\nlogs_tail {lines: 5}\nsettings_set {\"key\":\"a\",\"value\":1}\n",
       "{\"ok\":{\"terminals\":0,\"fileJobs\":0}}\n",
       "quib-cmd: line 2: the arguments of logs_tail are not JSON",
       2},
      // JSON that is not an object still reaches the command, which finds no members in it.
      {"an array is JSON", {"logs_tail", "[5]"}, "", missing_lines, "", 1},
      {"a line with an array", {}, "logs_tail [5]\n", missing_lines, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    const ProcessResult result = quib_cmd(root, c.args, c.input);
    // Each command run prints its reply: the out shows which ran.
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.err.substr(0, result.err.find('\n')), c.err);
    if (c.status == 2) {
      EXPECT_NE(result.err.find("\nusage: "), std::string::npos) << result.err;
      // Refused arguments on the command line come before the session opens.
      if (!c.args.empty()) {
        EXPECT_TRUE(std::filesystem::is_empty(root.path()));
      }
    }
  }
}

TEST(QuibCmd, RefusesAWrongCommandLine) {
  TempDir root;
  const ProcessResult result = quib_cmd(root, {"logs_tail", "{}", "extra"});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(result.err.starts_with("usage: ")) << result.err;
}

}  // namespace
}  // namespace quib::test
