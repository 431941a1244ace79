// The settings, activity-log, notification and log-file commands through the
// dispatcher, on a real core session.
#include "commands/stores.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "harness.hpp"
#include "session_harness.hpp"

namespace quibos {
namespace {

using quib::test::CommandHarness;

class StoreCommands : public ::testing::Test {
 protected:
  // Sessions are started here and not in the constructor because ASSERT_TRUE needs a function
  // returning void. If it fails, the test body is not run, so harness_ can be used there without a
  // check.
  void SetUp() override {
    harness_ = quib::test::session_harness(session_);
    ASSERT_TRUE(harness_);
  }

  Reply call(const char* name, const char* args = "{}") { return harness_->call(name, args).reply; }
  // A failed reply is reported with its text and then read as null, since parsing an error text as
  // JSON would throw and hide the cause.
  nlohmann::json value(const char* name, const char* args = "{}") {
    auto reply = call(name, args);
    EXPECT_TRUE(reply.ok) << name << ": " << reply.text;
    return nlohmann::json::parse(reply.ok ? reply.text : "null");
  }

  // Declared before harness_ so that it is destroyed after it: the harness can still close its
  // session on an existing root.
  quib::test::SessionRoot session_;
  std::unique_ptr<CommandHarness> harness_;
};

TEST_F(StoreCommands, SettingsRoundTrip) {
  EXPECT_EQ(call("settings_set", R"({"key":"appearance.scale","value":1.25})"), Reply::value("null"));
  EXPECT_EQ(call("settings_set", R"({"key":"b","value":{"z":1,"a":[true,null]}})"), Reply::value("null"));
  // The members of "b" were sent in another order. Plain json ignores that, so only the values are
  // compared.
  EXPECT_EQ(value("settings_get_all"),
            nlohmann::json::parse(R"({"appearance.scale":1.25,"b":{"a":[true,null],"z":1}})"));
  // A space makes the key invalid.
  EXPECT_EQ(call("settings_set", R"({"key":"a b","value":1})"), Reply::error("invalid setting key \"a b\""));
  EXPECT_EQ(call("settings_set", R"({"key":"a"})"),
            Reply::error("invalid args `value` for command `settings_set`: command settings_set missing "
                         "required key value"));
}

TEST_F(StoreCommands, ActivityLogAndClear) {
  auto entries = value("action_log", R"({"limit":10})");
  // The start of the session is itself logged, so a new root has one entry.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["action"], "session.start");
  EXPECT_EQ(call("action_log_clear"), Reply::value("null"));
  entries = value("action_log", R"({"limit":10})");
  // Clearing removes the old entry and then logs itself, so the list holds one entry and is not
  // empty.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["action"], "log.clear");
  EXPECT_EQ(entries[0]["detail"], "Activity history cleared");
}

TEST_F(StoreCommands, NotificationsAddListMarkClear) {
  auto added =
      value("notification_add", R"({"title":"Saved","body":"All good","level":"success","source":"test"})");
  EXPECT_EQ(added["level"], "success");
  EXPECT_EQ(added["read"], false);
  value("notification_add", R"({"title":"Two","body":"","level":"odd","source":"test"})");
  // A limit of 1 gives the newest notification. It was added with the level "odd", which comes
  // back as "info".
  auto list = value("notifications_list", R"({"limit":1})");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["title"], "Two");
  EXPECT_EQ(list[0]["level"], "info");
  // A null id marks the whole list as read, which the next line checks.
  EXPECT_EQ(call("notifications_mark_read", R"({"id":null})"), Reply::value("null"));
  for (const auto& n : value("notifications_list", R"({"limit":10})")) EXPECT_EQ(n["read"], true);
  EXPECT_EQ(call("notifications_clear"), Reply::value("null"));
  EXPECT_TRUE(value("notifications_list", R"({"limit":10})").empty());
}

TEST_F(StoreCommands, LogsTailReadsTheSessionLog) {
  auto lines = value("logs_tail", R"({"lines":2000})");
  ASSERT_FALSE(lines.empty());
  // The root is new, so its log begins with this session's start line.
  EXPECT_NE(lines[0].get<std::string>().find("INFO  quib_core::runtime: QuibOS 0.1.0 starting"),
            std::string::npos);
  EXPECT_TRUE(value("logs_tail", R"({"lines":0})").empty());
  auto negative = call("logs_tail", R"({"lines":-5})");
  EXPECT_FALSE(negative.ok);
  // Only the beginning is compared. rfind from position 0 can match nowhere but there, so this
  // means "starts with".
  EXPECT_EQ(negative.text.rfind("invalid args `lines` for command `logs_tail`: invalid value: ", 0), 0u);
}

}  // namespace
}  // namespace quibos
