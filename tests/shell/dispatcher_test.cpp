/*
 * Sends named calls with JSON or byte payloads through a command harness and compares the replies
 * and channel events with exact texts. Most tests build their own rows, whose bodies echo their
 * arguments, note their thread or misbehave on purpose, and options() turns these into the
 * registry and state for a harness. The tests pin down the path of a call: the row is found by
 * name, its arguments are read in declared order, the state is taken, the body runs as its mode
 * says, and one reply goes out. Tests that look at a call under way use start() and latches
 * instead of call().
 */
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

using quib::Result;
using json = nlohmann::ordered_json;

// Writes an absent value as null, so the key is in the reply either way and a test can tell
// "absent" from "not read at all".
json optional_json(const auto& value) {
  return value ? json(*value) : json(nullptr);
}

// Test rows under the names and argument lists of real commands, whose
// bodies answer with the arguments they were given (absent ones as null)
// and the channel's id.
struct MarkReadArgs {
  // Optional: a missing key and an explicit null both leave it empty, while a value of the wrong
  // type is still an error.
  std::optional<std::int64_t> id;
};
struct SettingsSetArgs {
  std::string key;
  // Takes any JSON, so null is a proper value here and just a missing key is an error. This json
  // type sorts its keys: {"b":1,"a":2} comes back with "a" first.
  nlohmann::json value;
};
// The order counts: the error for an unknown choice lists the names as they stand here.
constexpr std::string_view kDecisions[] = {"allow", "allowTask", "deny", "stop"};
struct DecideArgs {
  std::string request_id;
  std::string decision;
  std::optional<std::string> reason;
};
struct RegenerateArgs {
  std::string conversation_id;
  quib::TurnOverrides overrides;
  // Filled from the page's onEvent argument, an object such as {"__channel__":3} whose number
  // becomes the channel's id.
  Channel events;
};
struct ScaleArgs {
  // Comes from the program and not from the payload, so a call names just the scale.
  std::shared_ptr<AppHandle> app;
  double scale = 0;
};
struct AckArgs {
  // The width of the field sets the accepted range: 4294967296 is one more than 32 bits can hold
  // and is refused, not cut down to 0.
  std::uint32_t id = 0;
  std::uint64_t bytes = 0;
};

// In each row the descriptors after the body name the arguments, and they are read in that order.
// When several arguments are bad, the order decides which error the caller sees.
std::vector<Command> echo_rows() {
  return {
      command(
          "notifications_mark_read", RunMode::TaskWithPool,
          [](Session&, MarkReadArgs& a) -> Result<JsonText> {
            return json_text(json{{"id", optional_json(a.id)}});
          },
          arg("id", &MarkReadArgs::id)),
      command(
          "settings_set", RunMode::TaskWithPool,
          [](Session&, SettingsSetArgs& a) -> Result<JsonText> {
            // The value is converted from the sorted type to the ordered one, so the two outer
            // keys keep this order while the keys inside the value stay sorted.
            return json_text(json{{"key", a.key}, {"value", json(a.value)}});
          },
          arg("key", &SettingsSetArgs::key), arg("value", &SettingsSetArgs::value)),
      command(
          "computer_decide", RunMode::Immediate,
          [](Session&, DecideArgs& a) -> Result<JsonText> {
            return json_text(json{
                {"requestId", a.request_id}, {"decision", a.decision}, {"reason", optional_json(a.reason)}});
          },
          arg("requestId", &DecideArgs::request_id), choice("decision", &DecideArgs::decision, kDecisions),
          arg("reason", &DecideArgs::reason)),
      command(
          "chat_regenerate", RunMode::Task,
          [](Session&, RegenerateArgs& a) -> Result<JsonText> {
            return json_text(json{{"conversationId", a.conversation_id},
                                  {"overrides",
                                   {{"model", optional_json(a.overrides.model)},
                                    {"effort", optional_json(a.overrides.effort)}}},
                                  {"channel", a.events.id()}});
          },
          arg("conversationId", &RegenerateArgs::conversation_id),
          arg("overrides", &RegenerateArgs::overrides), on_event(&RegenerateArgs::events)),
      command(
          "set_interface_scale", RunMode::Immediate,
          [](ScaleArgs& a) -> Result<JsonText> {
            // The body has no Session parameter, so the row needs no state and works even when the
            // session failed to start.
            return json_text(json{{"scale", a.scale}});
          },
          app_handle(&ScaleArgs::app), arg("scale", &ScaleArgs::scale)),
      command(
          "terminal_ack", RunMode::Immediate,
          [](Session&, AckArgs& a) -> Result<JsonText> {
            return json_text(json{{"id", a.id}, {"bytes", a.bytes}});
          },
          arg("id", &AckArgs::id), arg("bytes", &AckArgs::bytes)),
      command("busy_status", RunMode::TaskWithPool,
              [](Session&, NoArgs&) -> Result<JsonText> { return json_text(json::object()); }),
      command("boot_status", RunMode::Immediate,
              [](StartOutcome& s, NoArgs&) -> Result<JsonText> {
                // A body that takes the StartOutcome runs after a failed start too and reports the
                // error in its reply. With a session the object stays empty.
                json out = json::object();
                if (!s.session) out["startupError"] = s.error;
                return json_text(out);
              }),
  };
}

// The registry is built from a copy of the rows and can't be changed afterwards, so one list of
// rows can serve several harnesses.
std::shared_ptr<const Registry> registry_of(const std::vector<Command>& rows) {
  return std::make_shared<const Registry>(Registry{CommandTable(rows)});
}

CommandHarness::Options options(const std::vector<Command>& rows,
                                AppState state = quib::test::stand_in_session()) {
  // Without a state of its own a test gets a session that is present, so its bodies run; tests of
  // a failed start pass their own state.
  CommandHarness::Options o;
  o.registry = registry_of(rows);
  o.state = std::move(state);
  return o;
}

std::string thread_name() {
  // Asks about the thread that calls it, so it has to be called inside a command's body to tell
  // where that body runs. The buffer is larger than the 16 bytes Linux allows for a name.
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// One call and its expected reply, which is an ok value or an error text; both are compared in
// full.
struct Case {
  const char* name;
  const char* json;
  Reply reply;
};

// Runs the calls one after the other on the same harness, each waited for before the next. None of
// them may send a channel event, so this doesn't fit a command that succeeds after sending some.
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
  // The two kinds of error show the order. Bad arguments are reported although there is no
  // session, and arguments that pass get the session's error, which proves they were accepted. For
  // example, settings_set takes a null value but not a missing one. An empty name is looked up
  // like any other, which leaves two spaces in its error.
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
      {"files_list", R"({"path":"/"})",
       Reply::error(
           "invalid args `showHidden` for command `files_list`: command files_list missing required key "
           "showHidden")},
      {"files_list", R"({"path":"/","showHidden":false})", Reply::error(no_core)},
      {"files_rename", R"({"path":"/"})",
       Reply::error("invalid args `newName` for command `files_rename`: command files_rename missing "
                    "required key newName")},
      {"backup_restore", "{}",
       Reply::error(
           "invalid args `path` for command `backup_restore`: command backup_restore missing required "
           "key path")},
      {"", "{}", Reply::error("Command  not found")},
  };
  expect_replies(harness, cases);
}

TEST(Dispatcher, ReadsEachArgumentByItsDeclaredType) {
  CommandHarness harness(options(echo_rows()));
  // Names must match in case, and unknown keys are ignored: in {"id":-7,"ID":1,"other":[1]} just
  // the first counts. An empty overrides object is fine and leaves both fields null, while null in
  // its place is an error.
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
  CommandHarness harness(options(echo_rows()));
  // The call fails at the first JSON argument, so the error names `key` and `value` is never
  // reached.
  EXPECT_EQ(
      harness.start("settings_set", Payload::raw_bytes("\x01\x02")).wait().reply,
      Reply::error("invalid args `key` for command `settings_set`: command settings_set expected a value "
                   "for key key but the IPC call used a bytes payload"));
  // A command without JSON arguments does not look at the payload.
  EXPECT_EQ(harness.start("busy_status", Payload::raw_bytes("\x01\x02")).wait().reply, Reply::value("{}"));
}

TEST(Dispatcher, StateIsTakenAfterTheArgumentsAndOnlyWhereDeclared) {
  // The session failed with a text of its own, so a reply with that text comes from the state and
  // not from the arguments.
  CommandHarness harness(options(echo_rows(), AppState::failed("The drive is gone.")));
  // In the first row both the key and the start are bad, and the key's error wins. In the second
  // the arguments pass, so the start's error comes out.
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
  // The name tells which group of threads ran a body; the id tells whether it was the very thread
  // that made the call.
  struct Seen {
    std::string thread;
    std::thread::id id;
  };
  // The map and its mutex are shared with the bodies, which keep their own references and write
  // from other threads.
  auto seen = std::make_shared<std::map<std::string, Seen>>();
  auto mutex = std::make_shared<std::mutex>();
  // Makes a body for one command that notes its thread under the command's name. A second run
  // overwrites the first entry, which the later part of the test relies on.
  auto record = [seen, mutex](const char* name) {
    return [seen, mutex, name](Session&, NoArgs&) {
      std::lock_guard lock(*mutex);
      (*seen)[name] = {thread_name(), std::this_thread::get_id()};
      return Result<JsonText>(json_null());
    };
  };
  const std::vector<Command> rows = {
      command("drive_status", RunMode::Immediate, record("drive_status")),
      command("busy_status", RunMode::TaskWithPool, record("busy_status")),
      command("computer_report", RunMode::Task, record("computer_report")),
  };
  CommandHarness harness(options(rows));

  // An immediate command has replied when the dispatcher returns.
  const auto immediate = harness.start("drive_status", Payload::json("{}"));
  // Checked straight after start(), without a wait: the body and its reply were finished inside
  // that call.
  EXPECT_TRUE(immediate.replied());
  EXPECT_EQ(harness.call("busy_status").reply, Reply::value("null"));
  EXPECT_EQ(harness.call("computer_report").reply, Reply::value("null"));

  {
    // The lock is held for this block alone. Further down a body runs on this same thread and
    // takes the mutex itself, which must not be held already.
    std::lock_guard lock(*mutex);
    EXPECT_EQ(seen->at("drive_status").id, std::this_thread::get_id());
    EXPECT_EQ(seen->at("busy_status").thread, "quib-blocking");
    EXPECT_EQ(seen->at("computer_report").thread, "quib-task");
  }

  // A caller whose thread may block can have a pool body run right there,
  // replied when the dispatcher returns; a task command still gets a task.
  CommandHarness::Options here = options(rows);
  // Changes where the body of a TaskWithPool command runs. The rows are the same as before, so the
  // difference comes from this option alone.
  here.pool_bodies = Dispatcher::PoolBodies::OnThisThread;
  CommandHarness on_caller(std::move(here));
  EXPECT_TRUE(on_caller.start("busy_status", Payload::json("{}")).replied());
  EXPECT_EQ(on_caller.call("computer_report").reply, Reply::value("null"));
  std::lock_guard lock(*mutex);
  // The entry from the first harness said "quib-blocking"; the run on this thread has replaced it.
  // The plain task command keeps its own kind of thread.
  EXPECT_EQ(seen->at("busy_status").id, std::this_thread::get_id());
  EXPECT_EQ(seen->at("computer_report").thread, "quib-task");
}

TEST(Dispatcher, CallsOfOneCommandRunSideBySide) {
  // Both bodies wait until both run: calls run one after the other would
  // never get there.
  auto both = std::make_shared<std::latch>(2);
  const std::vector<Command> rows = {
      command(
          "settings_set", RunMode::TaskWithPool,
          [both](Session&, SettingsSetArgs& a) {
            // The latch counts two arrivals. The first body stays here until the second one
            // arrives, then both go on.
            both->arrive_and_wait();
            // Each call answers with its own key, so a reply given to the wrong call would show.
            return Result<JsonText>(JsonText{nlohmann::json(a.key).dump()});
          },
          arg("key", &SettingsSetArgs::key), arg("value", &SettingsSetArgs::value)),
  };
  CommandHarness harness(options(rows));
  // Both calls are started before either is waited for. With call() the first would wait for its
  // reply and the second would never start.
  const auto first = harness.start("settings_set", Payload::json(R"({"key":"a","value":1})"));
  const auto second = harness.start("settings_set", Payload::json(R"({"key":"b","value":2})"));
  EXPECT_EQ(first.wait().reply, Reply::value("\"a\""));
  EXPECT_EQ(second.wait().reply, Reply::value("\"b\""));
}

constexpr std::string_view kTransferOps[] = {"copy", "move"};
constexpr std::string_view kConflictPolicies[] = {"replace", "keepBoth", "skip"};
// `op` and `policy` are read as choices from the lists above, so the body sees none but the listed
// words.
struct TransferArgs {
  std::string op;
  std::vector<std::string> sources;
  std::string dest;
  std::string policy;
  Channel events;
};

TEST(Dispatcher, ChannelEventsArriveInOrderBeforeTheReply) {
  const std::vector<Command> rows = {
      command(
          "files_transfer", RunMode::TaskWithPool,
          [](Session&, TransferArgs& a) {
            // Fifty events sent in a row from the pool's thread, each with its number, so a lost,
            // doubled or swapped one is found.
            for (int i = 0; i < 50; ++i) a.events.send(nlohmann::json{{"n", i}});
            return Result<JsonText>(JsonText{"\"moved\""});
          },
          choice("op", &TransferArgs::op, kTransferOps), arg("sources", &TransferArgs::sources),
          arg("dest", &TransferArgs::dest), choice("policy", &TransferArgs::policy, kConflictPolicies),
          on_event(&TransferArgs::events)),
  };
  CommandHarness harness(options(rows));
  const char* args =
      R"({"op":"move","sources":["/a"],"dest":"/b","policy":"skip","onEvent":{"__channel__":9}})";
  const CallResult result = harness.call("files_transfer", args);
  EXPECT_EQ(result.reply, Reply::value("\"moved\""));
  // All events must be there once the reply has come, with no further wait: the page may treat the
  // reply as the end of the stream.
  ASSERT_EQ(result.events.size(), 50u);
  // Events are compared as JSON text, from {"n":0} to {"n":49}. Doubled braces stand for single
  // ones in the format string.
  for (int i = 0; i < 50; ++i)
    EXPECT_EQ(result.events[static_cast<std::size_t>(i)], fmt::format("{{\"n\":{}}}", i));

  // These calls fail while the arguments are read, so the body doesn't run and no event is sent,
  // which expect_replies checks as well. The last four go through the channel argument: missing, a
  // number, a negative id, and an object without the expected key.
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
  // Holds the body between its two sends until the page has been closed, so the test does not
  // depend on timing.
  auto page_closed = std::make_shared<std::latch>(1);
  // Written by the body on its own thread and read here after the reply was counted, when the body
  // has finished with it.
  auto sends = std::make_shared<std::vector<bool>>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  struct RestoreArgs {
    std::string path;
    Channel progress;
  };
  const std::vector<Command> rows = {
      command(
          "backup_restore", RunMode::TaskWithPool,
          [=](Session&, RestoreArgs& a) {
            // send() tells whether the event was taken: true while the page is open, false once it
            // is closed. The body may ignore the answer and go on.
            sends->push_back(a.progress.send(nlohmann::json{{"step", 1}}));
            page_closed->wait();
            sends->push_back(a.progress.send(nlohmann::json{{"step", 2}}));
            *finished = true;
            return Result<JsonText>(json_null());
          },
          arg("path", &RestoreArgs::path), on_progress(&RestoreArgs::progress)),
  };
  CommandHarness harness(options(rows));
  // Uses start(), because the test has to act while the body is still running.
  const auto call =
      harness.start("backup_restore", Payload::json(R"({"path":"/x","onProgress":{"__channel__":1}})"));
  while (call.events().empty()) std::this_thread::yield();
  // The page is closed before the body is let go. The other way round, the second event could
  // still get through.
  call.close_page();
  page_closed->count_down();
  while (call.reply_count() == 0) std::this_thread::yield();

  // The body ran to its end although nobody was left to read its reply.
  EXPECT_TRUE(*finished);
  EXPECT_EQ(*sends, (std::vector<bool>{true, false}));
  EXPECT_EQ(call.events(), std::vector<std::string>{R"({"step":1})"});
  // The reply was counted, which ended the loop above, but it did not reach the closed page.
  EXPECT_FALSE(call.replied());
}

TEST(Dispatcher, EveryCallIsAnsweredExactlyOnce) {
  struct ModelsArgs {
    bool refresh = false;
  };
  struct AppArgs {
    std::shared_ptr<AppHandle> app;
    bool eject = false;
  };
  // Used for a pool command and for an immediate one, so an exception is shown to become an error
  // reply on both paths. For the immediate command it would otherwise reach the caller of the
  // dispatcher.
  auto broken = [](Session&, NoArgs&) -> Result<JsonText> { throw std::runtime_error("broken invariant"); };
  const std::vector<Command> rows = {
      command("busy_status", RunMode::TaskWithPool, broken),
      command("drive_status", RunMode::Immediate, broken),
      // Forgets to reply.
      command("computer_report", RunMode::Task, [](Session&, NoArgs&, Responder) {}),
      command("computer_release", RunMode::Task,
              [](Session&, NoArgs&, Responder respond) {
                // The first reply is the one that counts. The second is dropped without an error,
                // so the count stays at 1.
                respond.value(JsonText{"1"});
                respond.value(JsonText{"2"});
              }),
      // Replies later, from a thread of its own.
      command(
          "claude_models", RunMode::Task,
          [](Session&, ModelsArgs&, Responder respond) {
            // The responder moves into the new thread, so the body returns with the call still
            // open. That differs from computer_report, whose responder is destroyed unused and so
            // becomes an error reply. The lambda is mutable because it owns the responder that it
            // replies with.
            std::thread([respond = std::move(respond)]() mutable { respond.value(json_null()); }).detach();
          },
          arg("refresh", &ModelsArgs::refresh)),
      command(
          "shutdown", RunMode::TaskWithPool,
          [](Session&, AppArgs& a) {
            // The body asks the program to exit and still returns its reply afterwards; the loop
            // below expects that reply as for the other commands.
            a.app->exit(0);
            return Result<JsonText>(json_null());
          },
          app_handle(&AppArgs::app), arg("eject", &AppArgs::eject)),
  };
  CommandHarness harness(options(rows));
  const Case cases[] = {
      {"busy_status", "{}", Reply::error("QuibOS ran into an internal error: broken invariant")},
      {"drive_status", "{}", Reply::error("QuibOS ran into an internal error: broken invariant")},
      {"computer_report", "{}",
       Reply::error("QuibOS ran into an internal error: computer_report ended without a reply")},
      {"computer_release", "{}", Reply::value("1")},
      {"claude_models", R"({"refresh":true})", Reply::value("null")},
      {"shutdown", R"({"eject":false})", Reply::value("null")},
  };
  // Not done with expect_replies, because the number of replies is checked as well and that needs
  // the call itself.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto call = harness.start(c.name, Payload::json(c.json));
    EXPECT_EQ(call.wait().reply, c.reply);
    // Catches a second reply as well as a missing one; comparing the reply alone would not show
    // the extra one from computer_release.
    EXPECT_EQ(call.reply_count(), 1);
  }
  EXPECT_EQ(harness.exit_requested(), 0);

  // Once the run time has stopped, a task command is still answered.
  harness.end_session();
  // busy_status normally answers with the error for its exception. The different text here shows
  // that its body was not run.
  const Reply late = harness.call("busy_status").reply;
  EXPECT_FALSE(late.ok);
  // The text between the two parts names the task and is not fixed, so the beginning and the end
  // are compared separately.
  EXPECT_TRUE(late.text.starts_with("internal task failed: task ")) << late.text;
  EXPECT_TRUE(late.text.ends_with(" was cancelled")) << late.text;
}

}  // namespace
}  // namespace quibos
