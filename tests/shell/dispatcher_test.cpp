#include "dispatcher.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <latch>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "harness.hpp"

namespace quibos {
namespace {

using quib::test::CallResult;
using quib::test::CommandHarness;
using quib::test::kNoCoreSession;

// A body that answers with the arguments it was given, by their declared
// types (absent ones as null), and the channel's id.
quib::Result<JsonText> echo(Invocation& inv) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const Param& p : *inv.entry->params) {
    auto& slot = out[std::string(p.key)];
    const Args& a = inv.args;
    switch (p.type) {
      case ArgType::Text:
      case ArgType::Choice:
        if (auto v = a.optional<std::string>(p.key)) slot = *v;
        break;
      case ArgType::Flag:
        if (auto v = a.optional<bool>(p.key)) slot = *v;
        break;
      case ArgType::U16:
      case ArgType::U32:
      case ArgType::U64:
        if (auto v = a.optional<std::uint64_t>(p.key)) slot = *v;
        break;
      case ArgType::I64:
        if (auto v = a.optional<std::int64_t>(p.key)) slot = *v;
        break;
      case ArgType::Number:
        if (auto v = a.optional<double>(p.key)) slot = *v;
        break;
      case ArgType::Texts:
        if (auto v = a.optional<std::vector<std::string>>(p.key)) slot = *v;
        break;
      case ArgType::Any:
        slot = nlohmann::ordered_json(a.json(p.key));
        break;
      case ArgType::Overrides: {
        const auto& o = a.get<quib::json::TurnOverrides>(p.key);
        slot = {{"model", o.model ? nlohmann::ordered_json(*o.model) : nullptr},
                {"effort", o.effort ? nlohmann::ordered_json(*o.effort) : nullptr}};
        break;
      }
    }
  }
  if (inv.channel) out["channel"] = inv.channel->id();
  if (inv.startup_error) out["startupError"] = *inv.startup_error;
  return json_text(out);
}

HandlerTable echoing(std::initializer_list<std::string_view> names) {
  HandlerTable table;
  for (const auto name : names) table.set(name, ResultBody(echo));
  return table;
}

CommandHarness::Options options(HandlerTable handlers, AppState state = quib::test::stand_in_session()) {
  CommandHarness::Options o;
  o.handlers = std::move(handlers);
  o.state = std::move(state);
  return o;
}

std::string thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

struct Case {
  const char* name;
  const char* json;
  Reply reply;
};

void expect_replies(CommandHarness& harness, std::span<const Case> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.json);
    const CallResult result = harness.call(c.name, c.json);
    EXPECT_EQ(result.reply, c.reply);
    EXPECT_TRUE(result.events.empty());
  }
}

TEST(Dispatcher, BuiltInCommandsReadTheirArgumentsBeforeTheStartUpError) {
  CommandHarness harness;  // the core session cannot start in this build
  const std::string no_core(kNoCoreSession);
  const Case cases[] = {
      {"logs_tail", R"({"lines":-5})",
       Reply::error(
           "invalid args `lines` for command `logs_tail`: invalid value: integer `-5`, expected u64")},
      {"logs_tail", R"({"lines":2.5})",
       Reply::error(
           "invalid args `lines` for command `logs_tail`: invalid type: floating point `2.5`, expected u64")},
      {"logs_tail", "{}",
       Reply::error(
           "invalid args `lines` for command `logs_tail`: command logs_tail missing required key lines")},
      {"logs_tail", R"({"lines":200})", Reply::error(no_core)},
      {"settings_set", R"({"key":"a"})",
       Reply::error("invalid args `value` for command `settings_set`: command settings_set missing required "
                    "key value")},
      {"settings_set", R"({"value":1})",
       Reply::error(
           "invalid args `key` for command `settings_set`: command settings_set missing required key key")},
      {"settings_set", R"({"key":"a","value":null})", Reply::error(no_core)},
      {"files_lis", "{}", Reply::error("Command files_lis not found")},
      // Registered, but its body is not built yet: nothing pretends.
      {"files_list", R"({"path":"/"})", Reply::error("Command files_list not found")},
      {"", "{}", Reply::error("Command  not found")},
  };
  expect_replies(harness, cases);
}

TEST(Dispatcher, ReadsEachArgumentByItsDeclaredType) {
  CommandHarness harness(options(echoing({"notifications_mark_read", "settings_set", "computer_decide",
                                          "chat_regenerate", "set_interface_scale", "terminal_ack"})));
  const Case cases[] = {
      {"notifications_mark_read", "{}", Reply::value(R"({"id":null})")},
      {"notifications_mark_read", R"({"id":null})", Reply::value(R"({"id":null})")},
      {"notifications_mark_read", R"({"id":-7,"ID":1,"other":[1]})", Reply::value(R"({"id":-7})")},
      {"notifications_mark_read", R"({"id":"7"})",
       Reply::error("invalid args `id` for command `notifications_mark_read`: invalid type: string \"7\", "
                    "expected i64")},
      {"settings_set", R"({"key":"k","value":{"b":1,"a":[null,2.5]}})",
       Reply::value(R"({"key":"k","value":{"a":[null,2.5],"b":1}})")},
      {"settings_set", R"({"key":"k","value":null})", Reply::value(R"({"key":"k","value":null})")},
      {"computer_decide", R"({"requestId":"r1","decision":"allowTask"})",
       Reply::value(R"({"requestId":"r1","decision":"allowTask","reason":null})")},
      {"computer_decide", R"({"requestId":"r1","decision":"maybe","reason":"x"})",
       Reply::error(
           "invalid args `decision` for command `computer_decide`: unknown variant `maybe`, expected "
           "one of `allow`, `allowTask`, `deny`, `stop`")},
      // The first failing argument is the reply; those after it are not read.
      {"computer_decide", R"({"requestId":5,"decision":1})",
       Reply::error("invalid args `requestId` for command `computer_decide`: invalid type: integer `5`, "
                    "expected a string")},
      {"chat_regenerate", R"({"conversationId":"c","overrides":{},"onEvent":{"__channel__":3}})",
       Reply::value(R"({"conversationId":"c","overrides":{"model":null,"effort":null},"channel":3})")},
      {"chat_regenerate", R"({"conversationId":"c","overrides":null,"onEvent":{"__channel__":3}})",
       Reply::error("invalid args `overrides` for command `chat_regenerate`: invalid type: null, expected "
                    "struct TurnOverrides")},
      {"chat_regenerate", R"({"conversationId":"c","onEvent":{"__channel__":3}})",
       Reply::error("invalid args `overrides` for command `chat_regenerate`: command chat_regenerate missing "
                    "required key overrides")},
      {"set_interface_scale", R"({"scale":"big"})",
       Reply::error("invalid args `scale` for command `set_interface_scale`: invalid type: string \"big\", "
                    "expected f64")},
      {"terminal_ack", R"({"id":4294967296,"bytes":1})",
       Reply::error("invalid args `id` for command `terminal_ack`: invalid value: integer `4294967296`, "
                    "expected u32")},
  };
  expect_replies(harness, cases);
}

TEST(Dispatcher, ABytesPayloadFailsEveryJsonArgument) {
  CommandHarness harness(options(echoing({"settings_set", "busy_status"})));
  EXPECT_EQ(
      harness.start("settings_set", Payload::raw_bytes("\x01\x02")).wait().reply,
      Reply::error("invalid args `key` for command `settings_set`: command settings_set expected a value "
                   "for key key but the IPC call used a bytes payload"));
  // A command without JSON arguments does not look at the payload.
  EXPECT_EQ(harness.start("busy_status", Payload::raw_bytes("\x01\x02")).wait().reply, Reply::value("{}"));
}

TEST(Dispatcher, StateIsTakenAfterTheArgumentsAndOnlyWhereDeclared) {
  CommandHarness harness(options(echoing({"settings_set", "set_interface_scale", "boot_status"}),
                                 AppState::failed("The drive is gone.")));
  const Case cases[] = {
      {"settings_set", R"({"key":1,"value":2})",
       Reply::error(
           "invalid args `key` for command `settings_set`: invalid type: integer `1`, expected a string")},
      {"settings_set", R"({"key":"k","value":2})", Reply::error("The drive is gone.")},
      // Takes no state: runs as usual.
      {"set_interface_scale", R"({"scale":1.25})", Reply::value(R"({"scale":1.25})")},
      // Answers a failed start itself.
      {"boot_status", "{}", Reply::value(R"({"startupError":"The drive is gone."})")},
  };
  expect_replies(harness, cases);
}

TEST(Dispatcher, RunsEachModeOnItsOwnThreads) {
  struct Seen {
    std::string thread;
    std::thread::id id;
  };
  auto seen = std::make_shared<std::map<std::string, Seen>>();
  auto mutex = std::make_shared<std::mutex>();
  const ResultBody record = [seen, mutex](Invocation& inv) {
    std::lock_guard lock(*mutex);
    (*seen)[std::string(inv.entry->name)] = {thread_name(), std::this_thread::get_id()};
    return quib::Result<JsonText>(json_null());
  };
  HandlerTable table;
  for (const char* name : {"drive_status", "busy_status", "computer_report"}) table.set(name, record);
  CommandHarness harness(options(std::move(table)));

  // An immediate command has replied when the dispatcher returns.
  const auto immediate = harness.start("drive_status", Payload::json("{}"));
  EXPECT_TRUE(immediate.replied());
  EXPECT_EQ(harness.call("busy_status").reply, Reply::value("null"));
  EXPECT_EQ(harness.call("computer_report").reply, Reply::value("null"));

  std::lock_guard lock(*mutex);
  EXPECT_EQ(seen->at("drive_status").id, std::this_thread::get_id());
  EXPECT_EQ(seen->at("busy_status").thread, "quib-blocking");
  EXPECT_EQ(seen->at("computer_report").thread, "quib-task");
}

TEST(Dispatcher, CallsOfOneCommandRunSideBySide) {
  // Both bodies wait until both run: calls run one after the other would
  // never get there.
  auto both = std::make_shared<std::latch>(2);
  HandlerTable table;
  table.set(
      "settings_set", ResultBody([both](Invocation& inv) {
        both->arrive_and_wait();
        return quib::Result<JsonText>(JsonText{nlohmann::json(inv.args.get<std::string>("key")).dump()});
      }));
  CommandHarness harness(options(std::move(table)));
  const auto first = harness.start("settings_set", Payload::json(R"({"key":"a","value":1})"));
  const auto second = harness.start("settings_set", Payload::json(R"({"key":"b","value":2})"));
  EXPECT_EQ(first.wait().reply, Reply::value("\"a\""));
  EXPECT_EQ(second.wait().reply, Reply::value("\"b\""));
}

TEST(Dispatcher, ChannelEventsArriveInOrderBeforeTheReply) {
  HandlerTable table;
  table.set("files_transfer", ResultBody([](Invocation& inv) {
              for (int i = 0; i < 50; ++i) inv.channel->send(nlohmann::json{{"n", i}});
              return quib::Result<JsonText>(JsonText{"\"moved\""});
            }));
  CommandHarness harness(options(std::move(table)));
  const char* args =
      R"({"op":"move","sources":["/a"],"dest":"/b","policy":"skip","onEvent":{"__channel__":9}})";
  const CallResult result = harness.call("files_transfer", args);
  EXPECT_EQ(result.reply, Reply::value("\"moved\""));
  ASSERT_EQ(result.events.size(), 50u);
  for (int i = 0; i < 50; ++i)
    EXPECT_EQ(result.events[static_cast<std::size_t>(i)], fmt::format("{{\"n\":{}}}", i));

  const Case failures[] = {
      {"files_transfer", R"({"sources":[],"dest":"/b","policy":"skip","onEvent":{"__channel__":9}})",
       Reply::error(
           "invalid args `op` for command `files_transfer`: command files_transfer missing required key op")},
      {"files_transfer", R"({"op":"move","sources":[],"dest":"/b","policy":"skip"})",
       Reply::error("invalid args `onEvent` for command `files_transfer`: command files_transfer missing "
                    "required key onEvent")},
      {"files_transfer", R"({"op":"move","sources":[],"dest":"/b","policy":"skip","onEvent":5})",
       Reply::error("invalid args `onEvent` for command `files_transfer`: invalid type: integer `5`, "
                    "expected a channel")},
      {"files_transfer",
       R"({"op":"move","sources":[],"dest":"/b","policy":"skip","onEvent":{"__channel__":-1}})",
       Reply::error("invalid args `onEvent` for command `files_transfer`: invalid value: integer `-1`, "
                    "expected a channel")},
      {"files_transfer", R"({"op":"move","sources":[],"dest":"/b","policy":"skip","onEvent":{"id":1}})",
       Reply::error(
           "invalid args `onEvent` for command `files_transfer`: invalid type: map, expected a channel")},
  };
  expect_replies(harness, failures);
}

TEST(Dispatcher, AClosedPageDropsLaterEventsAndTheReplyWhileTheWorkGoesOn) {
  auto page_closed = std::make_shared<std::latch>(1);
  auto sends = std::make_shared<std::vector<bool>>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  HandlerTable table;
  table.set("backup_restore", ResultBody([=](Invocation& inv) {
              sends->push_back(inv.channel->send(nlohmann::json{{"step", 1}}));
              page_closed->wait();
              sends->push_back(inv.channel->send(nlohmann::json{{"step", 2}}));
              *finished = true;
              return quib::Result<JsonText>(json_null());
            }));
  CommandHarness harness(options(std::move(table)));
  const auto call =
      harness.start("backup_restore", Payload::json(R"({"path":"/x","onProgress":{"__channel__":1}})"));
  while (call.events().empty()) std::this_thread::yield();
  call.close_page();
  page_closed->count_down();
  while (call.reply_count() == 0) std::this_thread::yield();

  EXPECT_TRUE(*finished);
  EXPECT_EQ(*sends, (std::vector<bool>{true, false}));
  EXPECT_EQ(call.events(), std::vector<std::string>{R"({"step":1})"});
  EXPECT_FALSE(call.replied());
}

TEST(Dispatcher, EveryCallIsAnsweredExactlyOnce) {
  HandlerTable table;
  table.set("busy_status", ResultBody([](Invocation&) -> quib::Result<JsonText> {
              throw std::runtime_error("broken invariant");
            }));
  table.set("drive_status", ResultBody([](Invocation&) -> quib::Result<JsonText> {
              throw std::runtime_error("broken invariant");
            }));
  table.set("logs_tail", ResultBody([](Invocation& inv) -> quib::Result<JsonText> {
              inv.args.get<bool>("lines");  // read with another type than declared
              return json_null();
            }));
  table.set("computer_report", ReplyingBody([](Invocation) {}));  // forgets to reply
  table.set("computer_release", ReplyingBody([](Invocation inv) {
              inv.respond.value(JsonText{"1"});
              inv.respond.value(JsonText{"2"});
            }));
  table.set("claude_models", ReplyingBody([](Invocation inv) {
              // Replies later, from a thread of its own.
              std::thread([inv = std::move(inv)]() mutable { inv.respond.value(json_null()); }).detach();
            }));
  table.set("shutdown", ResultBody([](Invocation& inv) {
              inv.app->exit(0);
              return quib::Result<JsonText>(json_null());
            }));
  CommandHarness harness(options(std::move(table)));
  const Case cases[] = {
      {"busy_status", "{}", Reply::error("QuibOS ran into an internal error: broken invariant")},
      {"drive_status", "{}", Reply::error("QuibOS ran into an internal error: broken invariant")},
      {"logs_tail", R"({"lines":1})",
       Reply::error("QuibOS ran into an internal error: argument lines read with the wrong type or absent")},
      {"computer_report", "{}",
       Reply::error("QuibOS ran into an internal error: computer_report ended without a reply")},
      {"computer_release", "{}", Reply::value("1")},
      {"claude_models", R"({"refresh":true})", Reply::value("null")},
      {"shutdown", R"({"eject":false})", Reply::value("null")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto call = harness.start(c.name, Payload::json(c.json));
    EXPECT_EQ(call.wait().reply, c.reply);
    EXPECT_EQ(call.reply_count(), 1);
  }
  EXPECT_EQ(harness.exit_requested(), 0);

  // Once the run time has stopped, a task command is still answered.
  harness.end_session();
  const Reply late = harness.call("busy_status").reply;
  EXPECT_FALSE(late.ok);
  EXPECT_TRUE(late.text.starts_with("internal task failed: task ")) << late.text;
  EXPECT_TRUE(late.text.ends_with(" was cancelled")) << late.text;
}

}  // namespace
}  // namespace quibos
