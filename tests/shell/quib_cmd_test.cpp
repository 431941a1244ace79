// The test-only tool quib-cmd, run as a real process.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "harness.hpp"
#include "process.hpp"
#include "registry.hpp"
#include "temp_dir.hpp"

namespace quib::test {
namespace {

const std::string kQuibCmd = std::string(QUIB_BUILD_DIR) + "/quib-cmd";

ProcessResult quib_cmd(const TempDir& root, std::vector<std::string> args, std::string input = {}) {
  args.insert(args.begin(), kQuibCmd);
  ProcessOptions options;
  options.env["QUIBOS_HOME"] = root.path().string();
  options.input = std::move(input);
  return run_process(args, options);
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
