// The commands answered in the shell, through the dispatcher: on a real core
// session and with a failed start.
#include "commands/shell.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "files/context.hpp"
#include "harness.hpp"
#include "session/portable.hpp"
#include "session/runtime.hpp"
#include "session_harness.hpp"
#include "store/activity.hpp"

namespace quibos {
namespace {

using nlohmann::ordered_json;
using quib::test::CommandHarness;

// Has no quotes, backslashes or control characters, so it can be set into the JSON expected below
// without escaping.
constexpr const char* kStartupText =
    "Another QuibOS session is already running from /media/stick. Close it before starting a new one.";

// A harness whose start failed: it has a text to answer with, but no session.
std::unique_ptr<CommandHarness> failed_harness() {
  CommandHarness::Options options;
  options.state = AppState::failed(kStartupText);
  return std::make_unique<CommandHarness>(std::move(options));
}

class ShellCommands : public ::testing::Test {
 protected:
  // The full name is needed. Inside the class, a plain session_harness finds this member, which
  // takes no argument, and the call would not compile.
  std::unique_ptr<CommandHarness> session_harness() { return quib::test::session_harness(session); }
  std::vector<std::string> actions() const { return quib::test::logged_actions(session.root); }

  quib::test::SessionRoot session;
};

TEST_F(ShellCommands, BootStatusReportsTheStartUpFactsInOrder) {
  auto h = session_harness();
  ASSERT_TRUE(h);
  const quib::test::CallResult first = h->call("boot_status");
  ASSERT_TRUE(first.reply.ok) << first.reply.text;
  // Parsed as ordered_json because the order of the members is part of what is checked; plain json
  // would sort them.
  const ordered_json status = ordered_json::parse(first.reply.text);
  std::vector<std::string> keys;
  for (const auto& item : status.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "error", "report"}));
  EXPECT_EQ(status["ok"], true);
  EXPECT_TRUE(status["error"].is_null());
  // Compared with the running session's own facts, so values that differ between computers, such
  // as the root, need not be written here.
  EXPECT_EQ(status["report"], ordered_json(h->runtime()->boot()));
  std::vector<std::string> members;
  for (const auto& item : status["report"].items()) members.push_back(item.key());
  EXPECT_EQ(members, (std::vector<std::string>{"version", "root", "source", "firstRun", "storage",
                                               "uncleanPrevious", "integrity", "warnings", "ejectAvailable",
                                               "ejectUnavailableReason", "layout"}));
  // The fixture's root is new, so this is its first start.
  EXPECT_EQ(status["report"]["firstRun"], true);
  // The facts never change: a second call gives the same reply.
  EXPECT_EQ(h->call("boot_status").reply, first.reply);
}

TEST(ShellCommandsFailedStart, BootStatusCarriesTheTextAndTheOthersAnswerWithIt) {
  auto h = failed_harness();
  EXPECT_EQ(h->call("boot_status").reply,
            Reply::value(std::string(R"({"ok":false,"error":")") + kStartupText + R"(","report":null})"));
  // The arguments are well formed, so an error can come only from the failed start and not from
  // reading them.
  const std::vector<std::pair<const char*, const char*>> calls = {
      {"terminal_ack", R"({"id":1,"bytes":10})"},
      {"files_search_cancel", "{}"},
      {"files_cancel_job", R"({"jobId":3})"},
      {"settings_get_all", "{}"},
  };
  for (const auto& [name, args] : calls) {
    SCOPED_TRACE(name);
    EXPECT_EQ(h->call(name, args).reply, Reply::error(kStartupText));
  }
  // set_interface_scale takes no state: it goes on to look for the window.
  EXPECT_EQ(h->call("set_interface_scale", R"({"scale":1.25})").reply,
            Reply::error(std::string(shell_text::kNoMainWindow)));
  // exit_app has no session to end and still exits with status 0.
  EXPECT_EQ(h->call("exit_app").reply, Reply::value("null"));
  // An empty result is not equal to 0, so this also proves that an exit was asked for.
  EXPECT_EQ(h->exit_requested(), 0);
}

TEST(ShellCommandsFailedStart, SetInterfaceScaleChecksTheRangeBeforeTheWindow) {
  auto h = failed_harness();
  // Both ends of the range are allowed: 0.75 and 1.75 get past the check and fail only for want of
  // a window, while 0.74 and 1.76 are refused before that. The quoted number is a string and
  // already fails when the arguments are read.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"0.74", std::string(shell_text::kScaleOutOfRange)},
      {"1.76", std::string(shell_text::kScaleOutOfRange)},
      {"-1", std::string(shell_text::kScaleOutOfRange)},
      {"0.75", std::string(shell_text::kNoMainWindow)},
      {"1.75", std::string(shell_text::kNoMainWindow)},
      {R"("1.25")",
       "invalid args `scale` for command `set_interface_scale`: invalid type: string \"1.25\", "
       "expected f64"},
  };
  for (const auto& [scale, expected] : cases) {
    SCOPED_TRACE(scale);
    // The scale is put into the JSON as it stands, so the quotes in the last case make it a
    // string.
    EXPECT_EQ(h->call("set_interface_scale", std::string(R"({"scale":)") + scale + "}").reply,
              Reply::error(expected));
  }
}

TEST_F(ShellCommands, ExitAppEndsTheSessionOnceAndAsksForStatusZero) {
  auto h = session_harness();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->call("exit_app").reply, Reply::value("null"));
  EXPECT_EQ(h->exit_requested(), 0);
  // A second end (the window's exit) changes nothing.
  EXPECT_EQ(h->call("exit_app").reply, Reply::value("null"));
  h->end_session();
  // Two exit_app calls and end_session have each asked for the end, but it is logged once.
  EXPECT_EQ(actions(), (std::vector<std::string>{"session.end", "session.start"}));
}

TEST_F(ShellCommands, TheQuickAcknowledgementsFlipOnlyTheirOwnState) {
  auto h = session_harness();
  ASSERT_TRUE(h);
  quib::FilesService& files = h->runtime()->files();
  // The flag is shared with the service, so a cancel made through the dispatcher can be seen here.
  auto flag = files.start_job(7);

  // Job 8 was not started, so the answer is false and job 7 goes on. Cancelling 7 sets its flag
  // and answers true. After finish_job its number is forgotten, and the same call answers false.
  EXPECT_EQ(h->call("files_cancel_job", R"({"jobId":8})").reply, Reply::value("false"));
  EXPECT_FALSE(flag->load());
  EXPECT_EQ(h->call("files_cancel_job", R"({"jobId":7})").reply, Reply::value("true"));
  EXPECT_TRUE(flag->load());
  files.finish_job(7);
  EXPECT_EQ(h->call("files_cancel_job", R"({"jobId":7})").reply, Reply::value("false"));

  // A cancelled search has no flag of its own: the command raises the generation by one.
  const auto generation = files.search_generation();
  EXPECT_EQ(h->call("files_search_cancel").reply, Reply::value("null"));
  EXPECT_EQ(files.search_generation(), generation + 1);

  // A terminal that has already closed is no error.
  EXPECT_EQ(h->call("terminal_ack", R"({"id":42,"bytes":1000})").reply, Reply::value("null"));
  // Unlike the unknown number 42, a negative one is an error.
  EXPECT_EQ(h->call("terminal_ack", R"({"id":-1,"bytes":1})").reply.ok, false);
}

}  // namespace
}  // namespace quibos
