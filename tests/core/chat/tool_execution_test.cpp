/*
 * Runs batches of tool calls from a chat turn and checks their results, events and log rows. The
 * fixture plays the page: run claims a conversation and run_with hands over the services and an
 * event sink. That sink is on_event, which records what it gets and answers questions from a
 * scripted queue. An empty entry there means silence, and a helper thread then moves the manual
 * clock past the time limit. The last two tests use ToolRequests alone, for how answers, timeouts
 * and stops reach a waiting question and how remembered approvals are forgotten.
 */
#include "chat/tool_execution.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <deque>
#include <regex>
#include <thread>

#include "claude_stub.hpp"
#include "db_fixture.hpp"
#include "temp_dir.hpp"

namespace quib::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

json use(const std::string& id, const std::string& name, json input = json::object()) {
  return json{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", std::move(input)}};
}
// A success carries a list of text blocks and no is_error key, while an error carries a plain
// string and is_error set to true. Results are compared as whole JSON values, so this difference
// counts.
json ok_result(const std::string& id, const std::string& text) {
  return json{{"type", "tool_result"},
              {"tool_use_id", id},
              {"content", json::array({{{"type", "text"}, {"text", text}}})}};
}
json error_result(const std::string& id, std::string_view text) {
  return json{
      {"type", "tool_result"}, {"tool_use_id", id}, {"content", std::string(text)}, {"is_error", true}};
}
// The addition follows "this" directly, so it must bring its own leading blank or be empty.
std::string declined(const std::string& said) {
  return "The user declined this" + said + ". Don't retry it; ask what they'd like instead.";
}

const json kAllow{{"decision", "allow"}};
const json kAllowChat{{"decision", "allow_chat"}};
const json kStop{{"decision", "stop"}};

// The model calls the tool by the fourth field, plugin id and tool name joined by two underscores,
// here notes__add. The schema wants one string, title, and allows no other field, which gives the
// tests three ways to break it.
PluginTool notes_tool(const std::string& plugin_id = "notes") {
  return PluginTool{plugin_id,
                    "Notes",
                    "add",
                    plugin_id + "__add",
                    "Adds a note",
                    json{{"type", "object"},
                         {"required", {"title"}},
                         {"properties", {{"title", {{"type", "string"}}}}},
                         {"additionalProperties", false}}};
}

// One page's side of a turn: it records every event and answers each
// question (approval or plugin call) with the next scripted answer, or stays
// silent and lets the clock run past the wait's limit.
class ToolExecution : public DbFixture {
 protected:
  void SetUp() override {
    DbFixture::SetUp();
    write_file(files / "a.md", "hi");
    options.my_files = files;
    options.plugin_tools = {notes_tool()};
  }
  // The helper threads use the clock, so they are joined while the fixture still exists.
  // Destroying a thread that was not joined would end the program.
  void TearDown() override {
    for (auto& thread : clockers) thread.join();
  }

  ToolBatchResult run(const std::vector<json>& blocks, const std::string& conversation = "c1",
                      const std::vector<std::string>& invalid = {}) {
    // The claim lives as long as this call, so the next run can claim the same conversation again.
    auto claim = replies.claim(conversation);
    EXPECT_TRUE(claim);
    // A receiver is kept beyond the claim, so a test can see afterwards whether the batch set the
    // cancel signal.
    last_cancel = claim->cancel();
    return run_with(blocks, conversation, invalid, claim->cancel());
  }

  // Takes the cancel receiver from the caller, so a test can cancel the turn before the batch
  // starts.
  ToolBatchResult run_with(const std::vector<json>& blocks, const std::string& conversation,
                           const std::vector<std::string>& invalid, const claude::CancelReceiver& cancel) {
    const ToolServices services{requests, replies, *db, tasks, clock};
    const ToolEventSink sink = [this](ChatEvent event) { on_event(std::move(event)); };
    return execute_tool_calls(services, conversation, blocks, invalid, sink, options, cancel);
  }

  void on_event(ChatEvent event) {
    nlohmann::ordered_json as_json;
    to_json(as_json, event);
    // Events are compared in their JSON form, as written by to_json, and not as C++ values.
    // Parsing the text again gives plain json, which the tests can read by key.
    events.push_back(json::parse(as_json.dump()));
    // Filled for the two kinds of event that expect an answer, an approval and a plugin call;
    // others are just recorded.
    std::optional<std::string> question;
    if (const auto* step = std::get_if<ChatEvent::ToolStep>(&event.value)) {
      trace.push_back(step->id + " " + step->status);
    } else if (const auto* ask = std::get_if<ChatEvent::ToolApproval>(&event.value)) {
      trace.push_back("ask " + ask->tool_use_id);
      question = ask->request_id;
    } else if (std::holds_alternative<ChatEvent::ApprovalDone>(event.value)) {
      trace.push_back("asked");
    } else if (const auto* call = std::get_if<ChatEvent::PluginCall>(&event.value)) {
      trace.push_back("plugin " + call->tool + " " + call->input.dump());
      question = call->request_id;
    }
    if (!question) return;
    // A question without a scripted answer fails the test here, which shows that the code asked
    // more often than expected.
    ASSERT_FALSE(answers.empty()) << "no answer scripted for " << *question;
    const std::optional<json> next = answers.front();
    answers.pop_front();
    if (next) {
      // An answer to an unknown id returns false, so this also checks that a question is
      // registered before its event is sent.
      EXPECT_TRUE(requests.chat_tool_answer(*question, *next));
    } else {
      // Waiting happens in a thread of its own, so that this handler can return and the timed wait
      // can begin. The 25 hours exceed both limits in use, a day for an approval and 60 seconds
      // for a plugin.
      clockers.emplace_back([this] {
        ASSERT_TRUE(clock.wait_for_timed_waiter());
        clock.advance(std::chrono::hours(25));
      });
    }
  }

  std::vector<std::string> log_rows() {
    std::vector<std::string> rows;
    // The guard is declared before the statement, so the statement is destroyed first, while the
    // lock is still held.
    auto guard = db->lock();
    auto st = *guard->prepare(
        "SELECT actor || ' ' || action || ' ' || outcome || ' ' || conversation_id || ' ' || detail FROM "
        "action_log "
        "ORDER BY id");
    while (*st.step()) rows.push_back(st.column_text(0));
    return rows;
  }

  TempDir root{"quib-tools"};
  fs::path files = root / "files";
  TurnToolOptions options;
  ToolRequests requests;
  claude::RunningReplies replies;
  TaskRuntime tasks{TaskRuntime::Sizes{.task_threads = 1, .blocking_threads = 1}};
  // Time moves only when a test advances it, so a wait of a day ends at once.
  ManualClock clock;
  std::optional<claude::CancelReceiver> last_cancel;
  // Used from the front, one entry for each question; an empty optional leaves the question
  // unanswered.
  std::deque<std::optional<json>> answers;
  std::vector<json> events;
  std::vector<std::string> trace;
  std::vector<std::thread> clockers;
};

const std::string kNoMatch = "No files in My files have “zz” in their name.";
const std::string kFile = "<file path=\"a.md\">\nhi\n</file>";

TEST_F(ToolExecution, BatchesFollowTheRulesOfEachCall) {
  struct Case {
    const char* what;
    std::function<void(TurnToolOptions&)> configure;
    std::vector<json> blocks;
    std::vector<std::optional<json>> answers;
    std::vector<json> results;
    std::vector<std::string> trace;
    // The last two fields have defaults, so most cases can leave them out. The ids in invalid mark
    // calls whose input could not be read as JSON.
    bool stopped = false;
    std::vector<std::string> invalid = {};
  };
  // Turns off the question before reading. Saving still asks, as the case with y.md shows.
  const auto ask_off = [](TurnToolOptions& o) { o.ask_files = false; };
  const json server_use{
      {"type", "server_tool_use"}, {"id", "s1"}, {"name", "web_search"}, {"input", json::object()}};
  const std::string long_content(601, 'c');
  // Each tool_use block gets one result, even if it isn't run; other blocks, such as the one whose
  // type ends in a blank, get none. After a failure or denial the remaining calls are skipped with
  // kEarlierFailed, after a stop with kStopped. Calls refused up front go straight to "failed",
  // while a call that fails at work shows "running" first. In the allow_chat case two answers
  // serve three calls: the first covers both reads, but the save belongs to another scope and asks
  // again.
  const Case cases[] = {
      {"only tool_use blocks are calls, in order",
       ask_off,
       {json{{"type", "text"}, {"text", "hi"}}, server_use, json("not an object"),
        use("a", "read_my_file", {{"path", "a.md"}}), json{{"type", "tool_use "}},
        use("b", "search_my_files", {{"query", "zz"}})},
       {},
       {ok_result("a", kFile), ok_result("b", kNoMatch)},
       {"a running", "a done", "b running", "b done"}},
      {"a tool switched off refuses, the next call is not run",
       [](TurnToolOptions& o) { o.read_files = false; },
       {use("a", "read_my_file", {{"path", "a.md"}}), use("b", "list_my_files")},
       {},
       {error_result("a", tool_text::kTurnedOff), error_result("b", tool_text::kEarlierFailed)},
       {"a failed", "b skipped"}},
      {"saving switched off leaves reading on",
       [](TurnToolOptions& o) { o.save_files = false; },
       {use("a", "save_to_my_files", {{"name", "x.md"}, {"content", "x"}})},
       {},
       {error_result("a", tool_text::kTurnedOff)},
       {"a failed"}},
      {"reading asks first when asked to",
       nullptr,
       {use("a", "read_my_file", {{"path", "a.md"}})},
       {kAllow},
       {ok_result("a", kFile)},
       {"a waiting", "ask a", "asked", "a running", "a done"}},
      {"allow_chat covers the rest of the scope",
       nullptr,
       {use("a", "read_my_file", {{"path", "a.md"}}), use("b", "search_my_files", {{"query", "zz"}}),
        use("c", "save_to_my_files", {{"name", "x.md"}, {"content", "x"}})},
       {kAllowChat, kAllow},
       {ok_result("a", kFile), ok_result("b", kNoMatch),
        ok_result("c", "Saved to My files/Claude/x.md (1 B).")},
       {"a waiting", "ask a", "asked", "a running", "a done", "b running", "b done", "c waiting", "ask c",
        "asked", "c running", "c done"}},
      {"a save asks even when reading does not",
       ask_off,
       {use("a", "save_to_my_files", {{"name", "y.md"}, {"content", long_content}, {"folder", "/Out/"}})},
       {kAllow},
       {ok_result("a", "Saved to My files/Out/y.md (601 B).")},
       {"a waiting", "ask a", "asked", "a running", "a done"}},
      {"a denial with a reason, trimmed",
       nullptr,
       {use("a", "read_my_file", {{"path", "a.md"}}), use("b", "list_my_files")},
       {json{{"decision", "deny"}, {"reason", "  not now \n"}}},
       {error_result("a", declined(" (they said: not now)")), error_result("b", tool_text::kEarlierFailed)},
       {"a waiting", "ask a", "asked", "a denied", "b skipped"}},
      {"stop on the first of three stops the turn",
       nullptr,
       {use("a", "read_my_file", {{"path", "a.md"}}), use("b", "list_my_files"), use("c", "list_my_files")},
       {kStop},
       {error_result("a", tool_text::kStopped), error_result("b", tool_text::kStopped),
        error_result("c", tool_text::kStopped)},
       {"a waiting", "ask a", "asked", "a skipped", "b skipped", "c skipped"},
       true},
      {"an approval left unanswered for a day counts as stop",
       nullptr,
       {use("a", "read_my_file", {{"path", "a.md"}})},
       {std::nullopt},
       {error_result("a", tool_text::kStopped)},
       {"a waiting", "ask a", "asked", "a skipped"},
       true},
      {"garbled input is not run",
       ask_off,
       {use("a", "read_my_file", {{"path", "a.md"}}), use("b", "read_my_file", {{"path", "a.md"}})},
       {},
       {error_result("a", tool_text::kInvalidJson), error_result("b", tool_text::kEarlierFailed)},
       {"a failed", "b skipped"},
       false,
       {"a"}},
      {"Computer-mode and vanished tools are refused",
       ask_off,
       {use("a", "computer", {{"action", "screenshot"}})},
       {},
       {error_result("a", tool_text::kComputerOnly)},
       {"a failed"}},
      {"a vanished plugin tool",
       ask_off,
       {use("a", "gone__tool")},
       {},
       {error_result("a", tool_text::kVanished)},
       {"a failed"}},
      {"a failing My-files call fails the batch",
       ask_off,
       {use("a", "read_my_file", {{"path", "../x"}}), use("b", "list_my_files")},
       {},
       {error_result("a", "paths must stay inside My files (no “..” or absolute paths)"),
        error_result("b", tool_text::kEarlierFailed)},
       {"a running", "a failed", "b skipped"}},
      {"a plugin call asks, runs in the page and answers Done.",
       nullptr,
       {use("a", "notes__add", {{"title", "T"}})},
       {kAllow, json{{"ok", true}, {"result", nullptr}}},
       {ok_result("a", "Done.")},
       {"a waiting", "ask a", "asked", "a running", "plugin add {\"title\":\"T\"}", "a done"}},
      {"a silent plugin fails after 60 seconds",
       nullptr,
       {use("a", "notes__add", {{"title", "T"}})},
       {kAllow, std::nullopt},
       {error_result("a", "the Notes plugin didn't answer within 60 seconds")},
       {"a waiting", "ask a", "asked", "a running", "plugin add {\"title\":\"T\"}", "a failed"}},
      {"plugin input is checked against its schema",
       nullptr,
       {use("a", "notes__add", json::object()), use("b", "notes__add", {{"title", 1}})},
       {},
       {error_result("a",
                     "INVALID_INPUT: missing required field “title”. Nothing was done; send the call again "
                     "with valid input."),
        error_result("b", tool_text::kEarlierFailed)},
       {"a failed", "b skipped"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Options start afresh, so what one case configures doesn't reach the next.
    options = TurnToolOptions{};
    options.my_files = files;
    options.plugin_tools = {notes_tool()};
    if (c.configure) c.configure(options);
    answers.assign(c.answers.begin(), c.answers.end());
    trace.clear();
    // The empty prefix forgets every approval. Otherwise allow_chat from one case would silence
    // the questions that later cases expect.
    requests.forget_remembered_approvals("");
    // A saved file left from before would make the next save under that name come out numbered, as
    // x (2).md.
    fs::remove_all(files / "Claude");
    const ToolBatchResult result = run(c.blocks, "c1", c.invalid);
    EXPECT_EQ(result.results, c.results);
    EXPECT_EQ(trace, c.trace);
    EXPECT_EQ(result.stopped, c.stopped);
    // Stopping from an approval also sets the cancel signal of the whole reply; a failure or a
    // plain denial leaves it unset.
    EXPECT_EQ(last_cancel->is_set(), c.stopped);
    // Leftover answers would mean that fewer questions were asked than scripted.
    EXPECT_TRUE(answers.empty());
    // Questions that timed out or were stopped must be taken off the list too.
    EXPECT_EQ(requests.pending_count(), 0u);
  }
}

TEST_F(ToolExecution, EventsCarryTheCallsDescription) {
  const std::string content(601, 'c');
  // In order: the approval of the save, the approval of the plugin call and the plugin's own
  // answer. Listing and searching use none, as asking for them is switched off.
  answers = {kAllow, kAllow, json{{"ok", true}, {"result", "fine"}}};
  options.ask_files = false;
  fs::create_directories(files / "Notes");
  const std::string long_title(400, 't');
  const ToolBatchResult result = run({
      use("a", "list_my_files", {{"folder", "Notes//"}}),
      use("b", "save_to_my_files", {{"name", "n.md"}, {"content", content}, {"folder", "  "}}),
      use("c", "notes__add", {{"title", long_title}}),
      use("d", "search_my_files", {{"query", "zz"}}),
  });
  EXPECT_FALSE(result.stopped);

  std::vector<json> firsts;  // the first step of each call
  std::vector<json> asks;
  std::string seen;
  for (const json& e : events) {
    if (e["type"] == "toolApproval") asks.push_back(e);
    // Keeps the first step of a call and passes over later ones. The ids seen are joined in one
    // string, which works because they are single letters.
    if (e["type"] != "toolStep" || seen.find(e["id"].get<std::string>()) != std::string::npos) continue;
    seen += e["id"].get<std::string>();
    firsts.push_back(e);
  }
  ASSERT_EQ(firsts.size(), 4u);
  EXPECT_EQ(firsts[0]["title"], "List files");
  EXPECT_EQ(firsts[0]["detail"], "My files/Notes");
  EXPECT_EQ(firsts[1]["title"], "Save a file");
  // The blank folder is already replaced by Claude in the description, so the user is shown the
  // real destination.
  EXPECT_EQ(firsts[1]["detail"], "My files/Claude/n.md (601 B)");
  EXPECT_EQ(firsts[2]["title"], "Notes › add");
  const std::string compact = json{{"title", long_title}}.dump();
  // The input as compact JSON has 412 characters: 400 for the title and 12 for the key, quotes and
  // braces. It is cut to 300 and an ellipsis is added.
  EXPECT_EQ(firsts[2]["detail"], compact.substr(0, 300) + "…");
  EXPECT_EQ(firsts[3]["title"], "Search file names");
  EXPECT_EQ(firsts[3]["detail"], "“zz” in My files");

  ASSERT_EQ(asks.size(), 2u);
  // The content is one character longer than the preview's limit of 600, so the cut shows.
  EXPECT_EQ(asks[0]["preview"], std::string(600, 'c') + "…");
  EXPECT_EQ(asks[0]["canAllowChat"], true);
  EXPECT_EQ(asks[0]["toolUseId"], "b");
  // The preview belongs to saves; for a plugin call it is null.
  EXPECT_EQ(asks[1]["preview"], nullptr);
  // A request id is made of its kind, a running number and 16 hex digits.
  const std::regex tool_id("tool-[0-9]+-[0-9a-f]{16}");
  EXPECT_TRUE(std::regex_match(asks[0]["requestId"].get<std::string>(), tool_id)) << asks[0]["requestId"];

  // The done step shows the first text, cut to 400 characters.
  const json done = *std::find_if(events.begin(), events.end(), [](const json& e) {
    return e["type"] == "toolStep" && e["id"] == "c" && e["status"] == "done";
  });
  EXPECT_EQ(done["result"], "fine");
  const json plugin =
      *std::find_if(events.begin(), events.end(), [](const json& e) { return e["type"] == "pluginCall"; });
  EXPECT_EQ(plugin["pluginId"], "notes");
  EXPECT_EQ(plugin["tool"], "add");
  EXPECT_TRUE(
      std::regex_match(plugin["requestId"].get<std::string>(), std::regex("plugin-[0-9]+-[0-9a-f]{16}")));
}

TEST_F(ToolExecution, DenialsWithoutAReasonSayNothingMore) {
  // Whatever is not a known decision counts as a denial, including an empty object, the bare
  // string "allow" and an unknown word. A reason is passed on only if it is a string with
  // something other than blanks in it, so the number 5 is ignored.
  const json answers_without_reason[] = {json{{"decision", "deny"}},
                                         json{{"decision", "deny"}, {"reason", ""}},
                                         json{{"decision", "deny"}, {"reason", "   "}},
                                         json{{"decision", "deny"}, {"reason", 5}},
                                         json::object(),
                                         json("allow"),
                                         json{{"decision", "maybe"}}};
  for (const json& answer : answers_without_reason) {
    SCOPED_TRACE(answer.dump());
    answers = {answer};
    // Cleared so that the last event looked at below comes from this answer.
    events.clear();
    const ToolBatchResult result = run({use("a", "read_my_file", {{"path", "a.md"}})});
    EXPECT_EQ(result.results, std::vector<json>{error_result("a", declined(""))});
    EXPECT_EQ(events.back()["status"], "denied");
    EXPECT_EQ(events.back()["result"], nullptr);
  }
  // A long reason is cut to 500 characters before it goes into the result.
  answers = {json{{"decision", "deny"}, {"reason", std::string(600, 'r')}}};
  const ToolBatchResult cut = run({use("a", "read_my_file", {{"path", "a.md"}})});
  EXPECT_EQ(cut.results,
            std::vector<json>{error_result("a", declined(" (they said: " + std::string(500, 'r') + ")"))});
}

TEST_F(ToolExecution, AllowChatHoldsPerConversationAndScope) {
  answers = {kAllowChat};
  (void)run({use("a", "read_my_file", {{"path", "a.md"}})}, "c1");
  // Reading, listing and searching share the scope files.read, so one approval covers the three,
  // while saving has files.write.
  EXPECT_TRUE(requests.is_approval_remembered("c1", "files.read"));
  EXPECT_FALSE(requests.is_approval_remembered("c1", "files.write"));

  trace.clear();
  (void)run({use("b", "list_my_files"), use("c", "search_my_files", {{"query", "zz"}})}, "c1");
  // No question appears in the trace, and none could be answered, since the script is empty.
  EXPECT_EQ(trace, (std::vector<std::string>{"b running", "b done", "c running", "c done"}));

  trace.clear();
  // The approval was given in c1, so another conversation has to ask again.
  answers = {kAllow};
  (void)run({use("d", "list_my_files")}, "c2");
  EXPECT_EQ(trace, (std::vector<std::string>{"d waiting", "ask d", "asked", "d running", "d done"}));
}

TEST_F(ToolExecution, PluginAnswersBecomeToolResults) {
  struct Case {
    const char* what;
    json answer;
    json expected;
  };
  // The limit is 100,000 bytes and falls inside the two-byte é, whose first byte is number
  // 100,000. The whole character is dropped, which leaves the 99,999 letters before it.
  const std::string big = std::string(99'999, 'p') + "é" + std::string(49'999, 'q');
  // Only ok with the boolean true is a success; the string "true" is not. A text result is passed
  // on as it is, another value as compact JSON, and a null or missing one as "Done.". An error
  // text from the plugin is cut to 2,000 characters.
  const Case cases[] = {
      {"null result", json{{"ok", true}, {"result", nullptr}}, ok_result("a", "Done.")},
      {"no result", json{{"ok", true}}, ok_result("a", "Done.")},
      {"text result", json{{"ok", true}, {"result", "a note"}}, ok_result("a", "a note")},
      {"object result", json{{"ok", true}, {"result", {{"n", 1}}}}, ok_result("a", "{\"n\":1}")},
      {"a big answer is cut on a character boundary", json{{"ok", true}, {"result", big}},
       ok_result("a", std::string(99'999, 'p') + "\n[The plugin's answer was cut off at 100 KB.]")},
      {"ok false without error", json{{"ok", false}}, error_result("a", tool_text::kPluginError)},
      {"ok not exactly true", json{{"ok", "true"}, {"result", "x"}},
       error_result("a", tool_text::kPluginError)},
      {"not an object", json("done"), error_result("a", tool_text::kPluginError)},
      {"its own error, cut", json{{"ok", false}, {"error", std::string(2'500, 'e')}},
       error_result("a", std::string(2'000, 'e'))},
  };
  // With the approval remembered beforehand, the plugin call is the one question left, so the
  // single scripted answer goes to it.
  requests.remember_approval("c1", "plugin:notes");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    answers = {c.answer};
    const ToolBatchResult result = run({use("a", "notes__add", {{"title", "T"}})});
    EXPECT_EQ(result.results, std::vector<json>{c.expected});
  }
}

TEST_F(ToolExecution, RefusalsKeepTheToolsetAndCheckTheSchema) {
  options.ask_files = false;
  // The name is that of a My-files tool, but the toolset name takes precedence and the call is
  // refused. The refusal has to repeat the toolset name.
  const json toolset_use{{"type", "tool_use"},
                         {"id", "a"},
                         {"name", "read_my_file"},
                         {"input", {{"path", "a.md"}}},
                         {"toolset_name", "computer"}};
  const ToolBatchResult toolset = run({toolset_use});
  json expected = error_result("a", tool_text::kComputerOnly);
  expected["toolset_name"] = "computer";
  EXPECT_EQ(toolset.results, std::vector<json>{expected});

  // A block without input or id still gets its one answer.
  const ToolBatchResult bare = run({json{{"type", "tool_use"}, {"name", "list_my_files"}}});
  ASSERT_EQ(bare.results.size(), 1u);
  // A missing id is answered with an empty one, and a missing input is taken as an empty object,
  // which lists the top folder.
  EXPECT_EQ(bare.results[0]["tool_use_id"], "");
  EXPECT_FALSE(bare.results[0].contains("is_error"));

  struct Case {
    json input;
    std::optional<std::string> error;
  };
  const json schema = notes_tool().input_schema;
  const Case cases[] = {
      {json::object(), "missing required field “title”"},
      {json{{"title", 1}}, "field “title” must be a string"},
      {json{{"title", "x"}, {"extra", 1}}, "unexpected field “extra”"},
      {json{{"title", "x"}}, std::nullopt},
      {json::array(), "the input must be a JSON object"},
      {json("x"), "the input must be a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.dump());
    EXPECT_EQ(validate_tool_input(schema, c.input), c.error);
  }

  // One property for each type the check knows, and two odd ones: an unknown type name, and a
  // property whose schema is no object. Both let their value through.
  const json typed{{"properties",
                    {{"i", {{"type", "integer"}}},
                     {"n", {{"type", "number"}}},
                     {"b", {{"type", "boolean"}}},
                     {"z", {{"type", "null"}}},
                     {"o", {{"type", "object"}}},
                     {"l", {{"type", "array"}}},
                     {"w", {{"type", "whatever"}}},
                     {"u", json("not an object")}}},
                   {"additionalProperties", false}};
  // An integer is judged by how the number is written: 2.0 is parsed as a floating-point value and
  // refused, although it is whole. A plain 2 also passes as a number. The field u is declared, so
  // it isn't unexpected, while v is not declared.
  const Case types[] = {
      {json{{"i", 2}}, std::nullopt},
      {json{{"i", json::parse("2.0")}}, "field “i” must be a integer"},
      {json{{"n", 2}, {"b", true}, {"z", nullptr}, {"o", json::object()}, {"l", json::array()}, {"w", "any"}},
       std::nullopt},
      {json{{"b", 1}}, "field “b” must be a boolean"},
      {json{{"l", json::object()}, {"b", 1}}, "field “b” must be a boolean"},  // byte order: b before l
      {json{{"u", 1}}, std::nullopt},
      {json{{"v", 1}}, "unexpected field “v”"},
  };
  for (const auto& c : types) {
    SCOPED_TRACE(c.input.dump());
    EXPECT_EQ(validate_tool_input(typed, c.input), c.error);
  }
  // A schema that is not an object restricts nothing.
  EXPECT_EQ(validate_tool_input(json("no schema"), json{{"x", 1}}), std::nullopt);
  EXPECT_EQ(validate_tool_input(json{{"required", {"a", 3}}}, json{{"b", 1}}), "missing required field “a”");
  // Without a properties entry, additionalProperties has no effect and an extra field passes.
  EXPECT_EQ(validate_tool_input(json{{"additionalProperties", false}}, json{{"b", 1}}), std::nullopt);
}

TEST_F(ToolExecution, ACancelledTurnRunsNothingMore) {
  options.ask_files = false;
  auto claim = replies.claim("c1");
  ASSERT_TRUE(claim);
  // Cancelled before the batch starts, so the very first call already finds the signal set.
  ASSERT_TRUE(replies.cancel("c1"));
  const ToolBatchResult result =
      run_with({use("a", "list_my_files"), use("b", "list_my_files")}, "c1", {}, claim->cancel());
  EXPECT_EQ(result.results, (std::vector<json>{error_result("a", tool_text::kStopped),
                                               error_result("b", tool_text::kStopped)}));
  EXPECT_EQ(trace, (std::vector<std::string>{"a skipped", "b skipped"}));
  EXPECT_TRUE(result.stopped);
  // Skipped calls leave no row in the activity log, unlike declined ones.
  EXPECT_TRUE(log_rows().empty());
}

TEST_F(ToolExecution, TheActivityLogHoldsEachCallThatRanOrWasDeclined) {
  // The first two runs ask and use these answers; the third doesn't ask, because reading without a
  // question is switched on for it.
  answers = {kAllow, json{{"decision", "deny"}}};
  (void)run({use("a", "read_my_file", {{"path", "a.md"}})});
  (void)run({use("b", "read_my_file", {{"path", "a.md"}})});
  options.ask_files = false;
  (void)run({use("c", "read_my_file", {{"path", "nope.md"}})});
  // A failed call has its error text added to the detail, after the description that the other
  // rows also carry.
  EXPECT_EQ(log_rows(),
            (std::vector<std::string>{
                "claude chat.read_my_file ok c1 Read a file — My files/a.md",
                "claude chat.read_my_file denied c1 Read a file — My files/a.md",
                "claude chat.read_my_file failed c1 Read a file — My files/nope.md — there's no file "
                "“nope.md” in My files",
            }));
}

TEST(ToolRequests, AnswersReachOnlyAWaitingQuestion) {
  ToolRequests requests;
  EXPECT_FALSE(requests.chat_tool_answer("tool-1-0000000000000000", json(true)));

  // The running number is shared by both kinds of id, so the second one is plugin-2 and not
  // plugin-1.
  const std::string first = requests.new_request_id("tool");
  const std::string second = requests.new_request_id("plugin");
  EXPECT_TRUE(std::regex_match(first, std::regex("tool-1-[0-9a-f]{16}"))) << first;
  EXPECT_TRUE(std::regex_match(second, std::regex("plugin-2-[0-9a-f]{16}"))) << second;

  auto [sender, cancel] = claude::cancel_watch();
  ManualClock clock;
  {
    AnswerSlot slot = requests.register_pending_request(first);
    // An answer may come before the wait starts. It is kept for the slot, and a second answer is
    // refused and doesn't replace it.
    EXPECT_TRUE(requests.chat_tool_answer(first, json{{"decision", "allow"}}));
    EXPECT_FALSE(requests.chat_tool_answer(first, json{{"decision", "deny"}}));
    const AwaitOutcome outcome = requests.await_answer(first, slot, cancel, std::chrono::seconds(60), clock);
    ASSERT_TRUE(std::holds_alternative<AwaitOutcome::Answer>(outcome.value));
    EXPECT_EQ(std::get<AwaitOutcome::Answer>(outcome.value).value, (json{{"decision", "allow"}}));
  }
  {
    // Registered again under the same id: the first slot is closed.
    AnswerSlot old_slot = requests.register_pending_request(second);
    AnswerSlot new_slot = requests.register_pending_request(second);
    // The closed slot returns as stopped at once; the clock isn't moved here, so a real wait would
    // not end.
    const AwaitOutcome closed =
        requests.await_answer(second, old_slot, cancel, std::chrono::seconds(60), clock);
    EXPECT_TRUE(std::holds_alternative<AwaitOutcome::Stopped>(closed.value));
    EXPECT_EQ(requests.pending_count(), 1u);  // the newer entry stays
    std::thread later([&] {
      ASSERT_TRUE(clock.wait_for_timed_waiter());
      // Advancing by exactly the limit is enough for the wait to count as timed out.
      clock.advance(std::chrono::seconds(60));
    });
    const AwaitOutcome timed_out =
        requests.await_answer(second, new_slot, cancel, std::chrono::seconds(60), clock);
    later.join();
    EXPECT_TRUE(std::holds_alternative<AwaitOutcome::TimedOut>(timed_out.value));
    EXPECT_EQ(requests.pending_count(), 0u);
    // The timed-out question was taken off the list, so a late answer finds nobody.
    EXPECT_FALSE(requests.chat_tool_answer(second, json(true)));
  }
  {
    // A waiting side that is gone takes nothing.
    const std::string third = requests.new_request_id("tool");
    // The optional lets the slot be destroyed early, as when the waiting side gives up.
    std::optional<AnswerSlot> slot(requests.register_pending_request(third));
    slot.reset();
    EXPECT_FALSE(requests.chat_tool_answer(third, json(true)));
  }
  {
    const std::string fourth = requests.new_request_id("tool");
    AnswerSlot slot = requests.register_pending_request(fourth);
    // The stop is sent once the wait has begun, so it has to wake a sleeping waiter. The clock
    // stands still, so the time limit can't be what ends it. This block comes last because the
    // cancel signal is shared by the blocks and stays set.
    std::thread stopper([&] {
      ASSERT_TRUE(clock.wait_for_timed_waiter());
      sender.send(true);
    });
    const AwaitOutcome stopped = requests.await_answer(fourth, slot, cancel, std::chrono::hours(24), clock);
    stopper.join();
    EXPECT_TRUE(std::holds_alternative<AwaitOutcome::Stopped>(stopped.value));
    EXPECT_EQ(requests.pending_count(), 0u);
  }
}

TEST(ToolRequests, ForgettingMatchesTheScopePrefix) {
  ToolRequests requests;
  for (const char* conversation : {"c1", "c2"}) {
    for (const char* scope : {"plugin:notes", "plugin:notes-2", "plugin:other", "files.read"})
      requests.remember_approval(conversation, scope);
  }
  // Scopes are matched by their beginning, so forgetting plugin:notes also forgets plugin:notes-2.
  // The other plugin and the file scope stay, in both conversations.
  requests.forget_remembered_approvals("plugin:notes");
  for (const char* conversation : {"c1", "c2"}) {
    SCOPED_TRACE(conversation);
    EXPECT_FALSE(requests.is_approval_remembered(conversation, "plugin:notes"));
    EXPECT_FALSE(requests.is_approval_remembered(conversation, "plugin:notes-2"));
    EXPECT_TRUE(requests.is_approval_remembered(conversation, "plugin:other"));
    EXPECT_TRUE(requests.is_approval_remembered(conversation, "files.read"));
  }
  // Every scope begins with the empty text, so this forgets all that is left.
  requests.forget_remembered_approvals("");
  EXPECT_FALSE(requests.is_approval_remembered("c1", "files.read"));
  EXPECT_FALSE(requests.is_approval_remembered("c2", "plugin:other"));
}

}  // namespace
}  // namespace quib::test
