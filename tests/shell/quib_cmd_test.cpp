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

TEST(QuibCmd, RefusesAWrongCommandLine) {
  TempDir root;
  const ProcessResult result = quib_cmd(root, {"logs_tail", "{}", "extra"});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(result.err.starts_with("usage: ")) << result.err;
}

}  // namespace
}  // namespace quib::test
