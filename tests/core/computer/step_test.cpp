#include "computer/step.hpp"

#include <gtest/gtest.h>

namespace quib::test {
namespace {

using nlohmann::json;

constexpr RiskCategory kObserve = RiskCategory::Observe;
constexpr RiskCategory kInteract = RiskCategory::Interact;
constexpr RiskCategory kConsequential = RiskCategory::Consequential;

TEST(ComputerStep, SummariesWarningsAndRiskClasses) {
  const std::string session = "This key combination can lock or end your session.";
  const std::string closing = "This closes a window or app — unsaved work could be lost.";
  const std::string command =
      "This looks like a command that could delete files, change the system or ask for admin rights.";
  struct Case {
    const char* name;
    const char* input;
    StepDescription expected;
  };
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
    EXPECT_EQ(got.summary, c.expected.summary);
    EXPECT_EQ(got.warning, c.expected.warning);
    EXPECT_EQ(got.category, c.expected.category);
  }
}

}  // namespace
}  // namespace quib::test
