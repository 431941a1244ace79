/*
 * Checks computer actions from their description to their result. The first test maps action names
 * and JSON input to a summary, a warning and a risk class. The others send tool_use blocks through
 * handle_computer_step on a wlroots connection whose helper programs are logging shell scripts,
 * and compare the result, the events, the action log and the helpers' calls. The flags and the
 * agent persist between the steps of a test, so order matters: a failure, a stop or trust from one
 * step governs the steps after it.
 */
#include "computer/step.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "computer/connection.hpp"
#include "db_fixture.hpp"

namespace quib::test {
namespace {

using nlohmann::json;

constexpr RiskCategory kObserve = RiskCategory::Observe;
constexpr RiskCategory kInteract = RiskCategory::Interact;
constexpr RiskCategory kConsequential = RiskCategory::Consequential;

TEST(ComputerStep, SummariesWarningsAndRiskClasses) {
  // A warning does not settle the risk class. The session and command texts come with
  // Consequential, while ALT+F4 carries the closing text and stays Interact.
  const std::string session = "This key combination can lock or end your session.";
  const std::string closing = "This closes a window or app — unsaved work could be lost.";
  const std::string command =
      "This looks like a command that could delete files, change the system or ask for admin rights.";
  struct Case {
    const char* name;
    // Need not be a JSON object: the rows with [] and [1,2] must still get a description and not
    // throw.
    const char* input;
    StepDescription expected;
  };
  // Coordinates are rounded, so [12.5,3.4] reads (13, 3). A value of the wrong type or range falls
  // back as if absent: a duration of "3" gives 1 s, and scroll amounts of 2.5 or
  // 18446744073709551615 give 3. Key names match whatever their case and spacing, action names
  // exactly, so "Screenshot" is unknown. "git pushd" draws the command warning too, since the
  // match needs no word end. A repeat of 1 is not shown.
  const Case cases[] = {
      {"screenshot", "{}", {"Look at the screen", std::nullopt, kObserve}},
      {"wait", R"({"duration":2.5})", {"Wait 2.5 s", std::nullopt, kObserve}},
      {"wait", R"({"duration":"3"})", {"Wait 1 s", std::nullopt, kObserve}},
      {"wait", R"({"duration":1.0})", {"Wait 1 s", std::nullopt, kObserve}},
      {"left_click",
       R"({"coordinate":[12.5,3.4],"text":"shift"})",
       {"Click at (13, 3) holding shift", std::nullopt, kInteract}},
      {"right_click", R"({"coordinate":"here","text":""})", {"Right-click", std::nullopt, kInteract}},
      {"left_click_drag", R"({"coordinate":[5,6]})", {"Drag from ? to (5, 6)", std::nullopt, kInteract}},
      {"scroll",
       R"({"scroll_amount":-2,"coordinate":[1,2]})",
       {"Scroll down -2× at (1, 2)", std::nullopt, kInteract}},
      {"scroll",
       R"({"scroll_direction":"up","scroll_amount":18446744073709551615})",
       {"Scroll up 3×", std::nullopt, kInteract}},
      {"scroll", R"({"scroll_amount":2.5})", {"Scroll down 3×", std::nullopt, kInteract}},
      {"type", R"({"text":"hello\nworld"})", {"Type “hello⏎world”", std::nullopt, kInteract}},
      {"type", R"({"text":"rm -rf ~/x"})", {"Type “rm -rf ~/x”", command, kConsequential}},
      {"type", R"({"text":"git pushd"})", {"Type “git pushd”", command, kConsequential}},
      {"key", R"({"text":"Ctrl + Alt + Delete"})", {"Press Ctrl + Alt + Delete", session, kConsequential}},
      {"key", R"({"text":"ALT+F4","repeat":3})", {"Press ALT+F4 ×3", closing, kInteract}},
      {"key", R"({"text":"Return","repeat":1})", {"Press Return", std::nullopt, kInteract}},
      {"hold_key", R"({"text":"super+L","duration":2})", {"Hold super+L for 2 s", session, kConsequential}},
      {"focus_window", R"({"window_id":7})", {"Switch to window ?", std::nullopt, kInteract}},
      {"open_application", R"({"name":"Files"})", {"Open “Files”", std::nullopt, kInteract}},
      {"run_command",
       R"({"command":"ls"})",
       {"Run in a terminal: ls", "Runs with your permissions.", kConsequential}},
      {"run_command",
       R"({"command":"ls","reason":"to see"})",
       {"Run in a terminal: ls", "Claude says: to see", kConsequential}},
      {"Screenshot",
       "[]",
       {"Unknown action “Screenshot”", "QuibOS doesn't know this action.", kConsequential}},
      {"mouse_move", "[1,2]", {"Move the pointer", std::nullopt, kInteract}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.input);
    const StepDescription got = describe_computer_step(c.name, json::parse(c.input));
    // Compared field by field, so that a failure names the part that differs.
    EXPECT_EQ(got.summary, c.expected.summary);
    EXPECT_EQ(got.warning, c.expected.warning);
    EXPECT_EQ(got.category, c.expected.category);
  }
}

// One reply's steps on a wlroots desktop whose helpers only record their
// runs; a helper thread answers each approval by a script.
class ComputerSteps : public DbFixture {
 protected:
  void SetUp() override {
    DbFixture::SetUp();
    auto tools = std::make_unique<WlrootsTools>();
    tools->wlrctl = helper("wlrctl");
    tools->wtype = helper("wtype");
    context_.connection = std::make_shared<DesktopConnection>(DesktopConnection{std::move(tools)});
    // The screenshot and the screen have the same size, so coordinates in the tests' input need no
    // scaling.
    context_.shot_width = 1280;
    context_.shot_height = 800;
    context_.screen_width = 1280;
    context_.screen_height = 800;
    context_.conversation_id = "c1";
    context_.conversations = dir / "conversations";
    // answer_next() delivers its decisions through this control, so it has to be in place before a
    // step asks.
    agent_.set_task_control(std::make_shared<TaskControl>());
  }
  void TearDown() override {
    // A test body left early could leave the thread running, and destroying a joinable std::thread
    // ends the process.
    if (answering_.joinable()) answering_.join();
  }

  // Writes an executable script that appends its arguments, joined by spaces, as one line to a
  // file beside it: running wtype adds to wtype.calls. No such file means the helper never ran.
  std::filesystem::path helper(const std::string& name) {
    const auto program = dir / name;
    write_file(program, "#!/bin/sh\necho \"$*\" >> \"$0.calls\"\n");
    ::chmod(program.c_str(), 0755);
    return program;
  }

  // Answers the next approval once it is up; a Stop decision stops the
  // task through its flag instead, as the Stop button does.
  void answer_next(ApprovalDecision decision, std::optional<std::string> reason = std::nullopt) {
    // Assigning to a std::thread that is still joinable would end the process.
    if (answering_.joinable()) answering_.join();
    answering_ = std::thread([this, decision, reason] {
      // Called before the step that raises the question, so the thread has to poll the status:
      // 2000 looks 5 ms apart, about 10 s, before it gives up.
      for (int i = 0; i < 2000; ++i) {
        const auto approval = agent_.status().approval;
        if (approval) {
          if (decision == ApprovalDecision::Stop)
            context_.stop->store(true);
          else
            agent_.task_control()->answer(approval->request_id, {decision, reason});
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }

  // Runs one action of the reply and returns its tool_result. Events and cancellations are
  // recorded in the fixture, and context_ and flags_ carry over to the next call.
  nlohmann::json step(const char* id, const char* name, const char* input) {
    StepServices services{
        agent_, *db, [this](ComputerEvent event) { events_.push_back(nlohmann::ordered_json(event)); },
        {},     {},  {}};
    services.cancel_task = [this] { ++cancels_; };
    // Ids listed here mark input that could not be parsed. The block's own input doesn't count
    // then: the test sends a valid "{}" under this id and still gets the INVALID_JSON error.
    services.invalid_input_ids = {"garbled"};
    // Returns at once, so pauses that go through this service cost the tests no time.
    services.sleep = [](std::chrono::milliseconds) {};
    const nlohmann::json block = {
        {"type", "tool_use"}, {"id", id}, {"name", name}, {"input", json::parse(input)}};
    const nlohmann::json result = handle_computer_step(context_, services, flags_, block);
    // Joined before returning, so that a helper thread can't live on and answer the next step's
    // question.
    if (answering_.joinable()) answering_.join();
    return result;
  }

  // "id status" of each step event, "approval requestId canTrustTask" of each question.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& e : events_) {
      if (e["type"] == "step")
        out.push_back(e["id"].get<std::string>() + " " + e["status"].get<std::string>());
      if (e["type"] == "approval")
        out.push_back("approval " + e["approval"]["requestId"].get<std::string>() + " " +
                      (e["approval"]["canTrustTask"].get<bool>() ? "trust" : "no-trust"));
    }
    // Emptied on each call, so a list covers just the steps since the previous one.
    events_.clear();
    return out;
  }

  std::string log() {
    return query_text(*db,
                      "SELECT group_concat(action || ' ' || outcome || ' ' || detail, '\n') FROM action_log");
  }

  ComputerContext context_;
  ComputerAgent agent_;
  // Stands for one reply: a test begins a new reply by assigning a fresh StepFlags, and otherwise
  // failure and trust carry on.
  StepFlags flags_;
  std::vector<nlohmann::ordered_json> events_;
  int cancels_ = 0;
  std::thread answering_;
};

nlohmann::json error(const char* id, const std::string& text) {
  return {{"type", "tool_result"}, {"tool_use_id", id}, {"content", text}, {"is_error", true}};
}
nlohmann::json ok(const char* id) {
  return {{"type", "tool_result"}, {"tool_use_id", id}, {"content", {{{"type", "text"}, {"text", "OK"}}}}};
}

TEST_F(ComputerSteps, ADeclineWithAReasonSkipsTheRestOfTheReply) {
  // The spaces around the reason are trimmed before it is quoted, so the result says "they said:
  // not now".
  answer_next(ApprovalDecision::Deny, " not now ");
  EXPECT_EQ(step("t1", "left_click", R"({"coordinate":[10,10]})"),
            error("t1",
                  "The user declined this action (they said: not now). Don't retry it; ask what they'd like "
                  "instead."));
  // Neither this step nor the next asks anything; the decline alone makes them fail with the
  // earlier-failure text.
  EXPECT_EQ(step("t2", "left_click", "{}"), error("t2", std::string(kEarlierFailureText)));
  EXPECT_EQ(step("t3", "type", R"({"text":"x"})"), error("t3", std::string(kEarlierFailureText)));
  EXPECT_EQ(events(), (std::vector<std::string>{"t1 waiting", "approval ask1 trust", "t1 denied",
                                                "t2 skipped", "t3 skipped"}));
  EXPECT_FALSE(std::filesystem::exists(dir / "wlrctl.calls"));
  // One row, for the declined step: skipped steps are not logged.
  EXPECT_EQ(log(), "computer.left_click denied Click at (10, 10)");
  EXPECT_EQ(agent_.status().approval, std::nullopt);
}

TEST_F(ComputerSteps, TrustForTheTaskCoversClicksButNeverRiskyTyping) {
  answer_next(ApprovalDecision::AllowTask);
  EXPECT_EQ(step("t1", "middle_click", "{}"), ok("t1"));
  // Covered by the trust given at t1, so it goes straight to running, with no waiting event and no
  // question.
  EXPECT_EQ(step("t2", "middle_click", "{}"), ok("t2"));
  // The trust doesn't reach text classed as Consequential. The question comes up again, and
  // without the offer to trust the task.
  answer_next(ApprovalDecision::Allow);
  EXPECT_EQ(step("t3", "type", R"({"text":"rm -rf ~/x"})"), ok("t3"));
  EXPECT_EQ(events(), (std::vector<std::string>{"t1 waiting", "approval ask1 trust", "t1 running", "t1 done",
                                                "t2 running", "t2 done", "t3 waiting",
                                                "approval ask2 no-trust", "t3 running", "t3 done"}));
  // The text follows "--", by convention the end of the options, so text that starts with a dash
  // is not read as one.
  EXPECT_EQ(read_file(dir / "wtype.calls"), "-- rm -rf ~/x\n");
  EXPECT_EQ(log(),
            "computer.middle_click ok Middle-click\ncomputer.middle_click ok Middle-click\n"
            "computer.type ok Type “rm -rf ~/x”");

  // Asking every time: trust is never offered nor kept.
  context_.settings.interact_once_per_task = false;
  // flags_ has not been reset since trust was given at t1, yet the step asks: the setting
  // outweighs trust already held.
  answer_next(ApprovalDecision::AllowTask);
  EXPECT_EQ(step("t4", "middle_click", "{}"), ok("t4"));
  EXPECT_EQ(events(),
            (std::vector<std::string>{"t4 waiting", "approval ask3 no-trust", "t4 running", "t4 done"}));
}

TEST_F(ComputerSteps, GarbledInputFailuresAndStopsEndTheRepliesActions) {
  EXPECT_EQ(step("garbled", "left_click", "{}"), error("garbled",
                                                       "INVALID_JSON: this action's input wasn't a valid "
                                                       "JSON object, so nothing was done. Send it again."));
  EXPECT_TRUE(flags_.failed);
  // Without a fresh set of flags the next step would be skipped because of the failure above.
  flags_ = StepFlags{};
  // Observing needs no question; an executor refusal fails the step with its text.
  EXPECT_EQ(step("w", "wait", R"({"duration":0})"), ok("w"));
  // Trust set by hand lets the click reach the executor without a question, so the refusal tested
  // next is the executor's own.
  flags_.trusted_for_task = true;
  // On a screen 1280 wide the last column is 1279, so 1280 is the first value outside.
  EXPECT_EQ(step("far", "left_click", R"({"coordinate":[1280,10]})"),
            error("far", "(1280, 10) is outside the 1280×800 screen"));
  EXPECT_TRUE(flags_.failed);
  EXPECT_EQ(events(),
            (std::vector<std::string>{"garbled failed", "w running", "w done", "far running", "far failed"}));
  // The garbled step leaves no row. A failed one logs its summary, a dash and the error text.
  EXPECT_EQ(log(),
            "computer.wait ok Wait 0 s\ncomputer.left_click failed Click at (1280, 10) — (1280, 10) is "
            "outside the 1280×800 screen");

  // A stop while the user is asked: nothing runs, the task is cancelled.
  flags_ = StepFlags{};
  // Makes even a screenshot wait for an answer, which gives the stop a question to interrupt.
  context_.settings.observe_ask = true;
  answer_next(ApprovalDecision::Stop);
  EXPECT_EQ(step("s1", "screenshot", "{}"), error("s1", std::string(kStoppedText)));
  EXPECT_TRUE(flags_.stopped);
  EXPECT_EQ(cancels_, 1);
  // The stop flag is still set, so a step that normally needs no question is refused with the same
  // text.
  EXPECT_EQ(step("s2", "wait", "{}"), error("s2", std::string(kStoppedText)));
  EXPECT_EQ(events(),
            (std::vector<std::string>{"s1 waiting", "approval ask1 no-trust", "s1 skipped", "s2 skipped"}));
  // Handling a stopped step cancels the task but does not itself mark the state as stopped.
  EXPECT_EQ(agent_.status().state, ComputerTaskState::Running);
}

}  // namespace
}  // namespace quib::test
