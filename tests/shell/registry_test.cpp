#include "registry.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

namespace quibos {
namespace {

const Registry& built_in() {
  static const std::shared_ptr<const Registry> registry = Registry::built_in();
  return *registry;
}

// Properties every row keeps, whichever commands are built so far.
TEST(CommandRegistry, RowsKeepTheRulesOfTheirRunModeAndState) {
  const std::set<std::string_view> immediate = {
      "boot_status",         "exit_app",         "drive_status",   "set_interface_scale", "terminal_ack",
      "files_search_cancel", "files_cancel_job", "chat_cancel",    "chat_tool_answer",    "computer_decide",
      "computer_pause",      "computer_stop",    "computer_state", "computer_show_main"};
  // terminal_write writes what the terminal takes at once in its task and
  // leaves the rest to the terminal's own writer: a child that does not read
  // never holds a blocking worker. plugin_call runs on the blocking pool and
  // moves only its claude.ask to a task of its own.
  const std::set<std::string_view> task = {
      "claude_models", "chat_send",        "chat_regenerate",          "computer_report",
      "computer_run",  "computer_release", "computer_forget_approval", "terminal_write"};
  const std::set<std::string_view> with_app = {
      "exit_app",          "shutdown", "drive_restart_elsewhere", "computer_run", "set_interface_scale",
      "computer_show_main"};
  // computer_report answers also when the core failed to start.
  const std::set<std::string_view> without_state = {"set_interface_scale", "computer_show_main",
                                                    "computer_report"};
  const std::set<std::string_view> own_rule = {"boot_status", "exit_app"};

  ASSERT_FALSE(built_in().rows().empty());
  for (const Command& row : built_in().rows()) {
    SCOPED_TRACE(std::string(row.name()));
    const RunMode mode = immediate.contains(row.name()) ? RunMode::Immediate
                         : task.contains(row.name())    ? RunMode::Task
                                                        : RunMode::TaskWithPool;
    EXPECT_EQ(row.mode(), mode);
    // A channel command streams while it works: never at once on the main thread.
    if (row.channel() != ChannelKind::None) {
      EXPECT_NE(row.mode(), RunMode::Immediate);
    }
    EXPECT_EQ(row.app_handle(), with_app.contains(row.name()));
    const StateUse state = without_state.contains(row.name()) ? StateUse::None
                           : own_rule.contains(row.name())    ? StateUse::OwnRule
                                                              : StateUse::Required;
    EXPECT_EQ(row.state(), state);
    // A channel is no JSON argument of its own: it is read after them.
    for (const Param& param : row.params()) EXPECT_NE(param.key, channel_key(row.channel()));
  }
}

TEST(CommandRegistry, MatchesWholeNamesByteForByte) {
  for (const Command& row : built_in().rows()) {
    SCOPED_TRACE(std::string(row.name()));
    // Each name reaches its own row, also where one name begins another.
    EXPECT_EQ(built_in().find(row.name()), &row);
    const std::string name(row.name());
    for (const std::string& variant :
         {name.substr(0, name.size() - 1), name + "s", name + " ", " " + name,
          std::string(1, static_cast<char>(name[0] - 'a' + 'A')) + name.substr(1),
          name + std::string(1, '\0')}) {
      SCOPED_TRACE(variant);
      const Command* found = built_in().find(variant);
      // Shortening or lengthening may land on another registered name, never
      // on this one.
      if (found) {
        EXPECT_EQ(found->name(), variant);
      }
    }
  }
  for (const char* unknown : {"", "files_lis", "Files_list", "files_list ", "files_listx", "FILES_LIST"}) {
    SCOPED_TRACE(unknown);
    EXPECT_EQ(built_in().find(unknown), nullptr);
  }
  EXPECT_EQ(built_in().find("exit_app")->name(), "exit_app");
  EXPECT_EQ(command_not_found("files_lis"), "Command files_lis not found");
}

TEST(CommandRegistry, ANamePrefixOfAnotherStillReachesItsOwnRow) {
  auto body = [](Session&, NoArgs&) { return quib::Result<JsonText>(json_null()); };
  const std::vector<Command> rows = {
      command("files_trash", RunMode::TaskWithPool, body),
      command("files_trash_list", RunMode::TaskWithPool, body),
      command("terminal_close_all", RunMode::TaskWithPool, body),
      command("terminal_close", RunMode::TaskWithPool, body),
      command("computer_forget_approval", RunMode::Task, body),
      command("key_lock", RunMode::TaskWithPool, body),
  };
  const Registry registry{CommandTable(rows)};
  for (const Command& row : rows) {
    SCOPED_TRACE(std::string(row.name()));
    ASSERT_NE(registry.find(row.name()), nullptr);
    EXPECT_EQ(registry.find(row.name())->name(), row.name());
  }
  EXPECT_EQ(registry.find("files_trash_"), nullptr);
  EXPECT_EQ(registry.find("terminal_clos"), nullptr);
}

TEST(CommandRegistry, ANameWithTwoRowsIsAFaultOfTheBuild) {
  auto body = [](Session&, NoArgs&) { return quib::Result<JsonText>(json_null()); };
  const std::vector<Command> first = {command("busy_status", RunMode::TaskWithPool, body)};
  const std::vector<Command> second = {command("busy_status", RunMode::Immediate, body)};
  EXPECT_THROW((Registry{CommandTable(first), CommandTable(second)}), std::logic_error);
}

TEST(CommandRegistry, ListsEachRowWithItsArgumentsInReadingOrder) {
  struct Args {
    std::string key;
    std::optional<std::int64_t> id;
    std::string decision;
    Channel events;
  };
  static constexpr std::string_view kChoices[] = {"allow", "deny"};
  const std::vector<Command> rows = {
      command(
          "example_command", RunMode::TaskWithPool,
          [](Session&, Args&) { return quib::Result<JsonText>(json_null()); }, arg("key", &Args::key),
          arg("id", &Args::id), choice("decision", &Args::decision, kChoices), on_event(&Args::events)),
  };
  EXPECT_EQ(Registry{CommandTable(rows)}.listing().dump(),
            R"([{"name":"example_command","mode":"pool","state":"required","app":false,"channel":"onEvent",)"
            R"("args":[{"key":"key","type":"text","optional":false,"choices":[]},)"
            R"({"key":"id","type":"i64","optional":true,"choices":[]},)"
            R"({"key":"decision","type":"choice","optional":false,"choices":["allow","deny"]}]}])");
}

}  // namespace
}  // namespace quibos
