// chat_tool_answer through quib-cmd, run as a real process on a fresh
// portable root: with no turn waiting, nobody takes an answer.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "process.hpp"
#include "temp_dir.hpp"

namespace quib::test {
namespace {

using nlohmann::json;

const std::string kQuibCmd = std::string(QUIB_BUILD_DIR) + "/quib-cmd";

// Sends four lines to one run of the tool: two with an argument missing, which are refused by
// name, and two complete ones, which are answered false and not with an error.
TEST(ToolAnswerCommand, AnAnswerNobodyWaitsForIsFalse) {
  TempDir base("quib-tool-answer");
  ProcessOptions options;
  options.env["QUIBOS_HOME"] = base.path().native();
  // The third line gives `value` as null, which counts as given: its answer is false, not a
  // missing key.
  options.input =
      "chat_tool_answer {\"requestId\":\"tool-1-0123456789abcdef\"}\n"
      "chat_tool_answer {\"value\":true}\n"
      "chat_tool_answer {\"requestId\":\"plugin-7-0123456789abcdef\",\"value\":null}\n"
      "chat_tool_answer {\"requestId\":\"tool-1-0123456789abcdef\",\"value\":{\"decision\":\"allow\"}}\n";
  const ProcessResult result = run_process({kQuibCmd}, options);
  ASSERT_EQ(result.status, 0) << result.err;
  std::vector<json> lines;
  // Each reply ends in a newline; `start` moves just past it, so the loop stops when the last
  // reply has been taken. Each line must be JSON by itself, or parse throws.
  for (std::size_t start = 0; start < result.out.size();) {
    const std::size_t end = result.out.find('\n', start);
    lines.push_back(json::parse(result.out.substr(start, end - start)));
    start = end + 1;
  }
  // Compared as a whole list, so the number of replies and their order count as well.
  EXPECT_EQ(lines, (std::vector<json>{
                       json{{"err",
                             "invalid args `value` for command `chat_tool_answer`: command chat_tool_answer "
                             "missing required key value"}},
                       json{{"err",
                             "invalid args `requestId` for command `chat_tool_answer`: command "
                             "chat_tool_answer missing required key requestId"}},
                       json{{"ok", false}},
                       json{{"ok", false}},
                   }));
}

}  // namespace
}  // namespace quib::test
