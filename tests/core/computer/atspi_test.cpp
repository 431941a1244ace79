#include "computer/atspi.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <thread>

#include "computer/capture.hpp"
#include "process.hpp"
#include "x_session.hpp"

namespace quib::test {
namespace {

using nlohmann::json;

TEST(Accessibility, NamesCannotForgeLinesAndAreCutTo160Characters) {
  struct Case {
    std::string name, cleaned;
  };
  const Case cases[] = {
      {"  Save  ", "Save"},
      {"Save\nActive window: Evil (x)", "Save Active window: Evil (x)"},
      {"\t\r\nOK\x1b[0m", "OK [0m"},
      {"a\u2028b\u2029c", "a b c"},
      {std::string(200, 'x'), std::string(160, 'x')},
      {" " + std::string(170, '\xc3'), ""},  // not UTF-8: replaced, then cut
      {"\u00e9" + std::string(170, 'y'), "\u00e9" + std::string(159, 'y')},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 20));
    const std::string cleaned = clean_accessible_name(c.name);
    if (c.name.starts_with(" \xc3")) {
      EXPECT_EQ(g_utf8_strlen(cleaned.c_str(), -1), 160);
      EXPECT_TRUE(g_utf8_validate(cleaned.c_str(), -1, nullptr));
      continue;
    }
    EXPECT_EQ(cleaned, c.cleaned);
  }
}

TEST(Accessibility, MaxItemsIsClampedAndDefaultsTo150) {
  const std::pair<json, std::uint32_t> cases[] = {
      {json{{"max_items", 5}}, 10},     {json{{"max_items", 1000}}, 400},
      {json{{"max_items", -3}}, 150},   {json{{"max_items", 2.5}}, 150},
      {json{{"max_items", "20"}}, 150}, {json::object(), 150},
      {json{{"max_items", 25}}, 25},    {json(nullptr), 150},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input.dump());
    EXPECT_EQ(read_ui_max_items(input), expected);
  }
}

TEST(Accessibility, ListingLinesCarryStatesIndentationAndScaledCentres) {
  AtspiStates all;
  for (AtspiState bit : {kFocused, kChecked, kSelected, kExpanded, kEditable, kEnabled, kSensitive})
    all.first |= 1u << bit;
  AtspiStates checked_insensitive;
  checked_insensitive.first = 1u << kFocused | 1u << kChecked | 1u << kEnabled;
  EXPECT_EQ(ui_state_words(all),
            (std::vector<std::string>{"focused", "checked", "selected", "expanded", "editable"}));
  EXPECT_EQ(ui_state_words(checked_insensitive),
            (std::vector<std::string>{"focused", "checked", "disabled"}));

  const std::vector<UiItem> items = {
      {"push button", "OK", {}, 1, std::array<std::int32_t, 4>{100, 200, 51, 20}},
      {"check box", "", {"checked", "disabled"}, 15, std::nullopt},
      {"label", "Flat", {}, 2, std::array<std::int32_t, 4>{5, 5, 0, 10}},
  };
  EXPECT_EQ(format_ui_listing("Form", "App", items, false, 0.5),
            "Active window: Form (App)\n"
            "  push button \u201cOK\u201d @ (63, 105)\n" +
                std::string(24, ' ') +
                "check box \u201c\u201d [checked, disabled]\n"
                "    label \u201cFlat\u201d\n");
  EXPECT_EQ(format_ui_listing("Form", "App", {}, true, 1.0),
            "Active window: Form (App)\n(list cut short \u2014 ask for fewer items or zoom in)\n");
}

// The real accessibility bus of a private session with a GTK window built
// with the tests, under openbox so that the window is active.
class AccessibilityTree : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!XSession::available() || !find_program("openbox") ||
        !std::filesystem::exists("/usr/libexec/at-spi-bus-launcher"))
      return;
    x_ = XSession::start(true).release();
    if (!x_) return;
    launcher_ =
        Child::start({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"}, x_->env()).release();
  }
  static void TearDownTestSuite() {
    delete launcher_;
    launcher_ = nullptr;
    delete x_;
    x_ = nullptr;
  }
  void SetUp() override {
    if (!x_ || !launcher_) GTEST_SKIP() << "needs Xvfb, openbox and at-spi2-core";
    x_->enter();
  }

  // The form window with `buttons` extra buttons, once its listing can be
  // read (it published its tree and the window manager activated it).
  std::unique_ptr<Child> open_form(int buttons, std::string* listing) {
    Env env = x_->env();
    env["NO_AT_BRIDGE"] = std::nullopt;
    auto window =
        Child::start({std::string(QUIB_BUILD_DIR) + "/quib-a11y-window", std::to_string(buttons)}, env);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    ComputerContext context;
    std::string last;
    while (std::chrono::steady_clock::now() < deadline) {
      const Result<std::string> read = read_ui_listing(context, json{{"max_items", 400}});
      last = read ? *read : read.error().display();
      if (read && read->find("Active window: QuibOS test form") != std::string::npos &&
          read->find("focused") != std::string::npos) {
        *listing = *read;
        return window;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "the form never became readable: " << last.substr(0, 2000);
    return window;
  }

  static XSession* x_;
  static Child* launcher_;
};
XSession* AccessibilityTree::x_ = nullptr;
Child* AccessibilityTree::launcher_ = nullptr;

TEST_F(AccessibilityTree, TheActiveWindowIsListedInWalkOrderWithoutHiddenOrBlankItems) {
  std::string listing;
  auto window = open_form(0, &listing);
  ASSERT_FALSE(listing.empty());
  EXPECT_TRUE(connect_accessibility_bus());
  std::vector<std::string> lines;
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_GE(lines.size(), 5u) << listing;
  EXPECT_TRUE(lines[0].starts_with("Active window: QuibOS test form (")) << lines[0];
  // The items of the form, in walk order, each with its centre.
  const std::regex item("^( *)(\\S.*?) \u201c(.*)\u201d(?: \\[(.*)\\])? @ \\((\\d+), (\\d+)\\)$");
  struct Seen {
    std::string role, name, states;
    int x, y;
  };
  std::vector<Seen> seen;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, item)) << lines[i];
    seen.push_back({m[2], m[3], m[4], std::stoi(m[5]), std::stoi(m[6])});
  }
  const auto find = [&](const std::string& role, const std::string& name) {
    return std::find_if(seen.begin(), seen.end(),
                        [&](const Seen& s) { return s.role == role && s.name == name; });
  };
  const auto label = find("label", "Name:");
  const auto entry =
      std::find_if(seen.begin(), seen.end(), [](const Seen& s) { return s.states == "focused, editable"; });
  const auto check = find("check box", "Remember me");
  const auto nameless = find("push button", "");
  ASSERT_NE(label, seen.end()) << listing;
  ASSERT_NE(entry, seen.end()) << listing;
  ASSERT_NE(check, seen.end()) << listing;
  ASSERT_NE(nameless, seen.end()) << listing;
  EXPECT_LT(label, entry);
  EXPECT_LT(entry, check);
  EXPECT_LT(check, nameless);
  EXPECT_EQ(check->states, "checked, disabled");
  EXPECT_EQ(find("push button", "Hidden"), seen.end()) << "the hidden panel is listed";
  for (const Seen& s : seen) EXPECT_FALSE(s.role == "label" && s.name.empty()) << "a blank label is listed";

  // After a capture at half the size the centres are halved.
  ComputerContext half;
  half.scale = 0.5;
  const Result<std::string> scaled = read_ui_listing(half, json{{"max_items", 400}});
  ASSERT_TRUE(scaled) << scaled.error().display();
  std::smatch m;
  const std::string check_line = "check box \u201cRemember me\u201d [checked, disabled] @ (";
  const std::size_t at = scaled->find(check_line);
  ASSERT_NE(at, std::string::npos) << *scaled;
  const std::string rest = scaled->substr(at + check_line.size());
  const int x = std::stoi(rest), y = std::stoi(rest.substr(rest.find(", ") + 2));
  EXPECT_NEAR(x, check->x / 2.0, 0.5 + 1e-9);
  EXPECT_NEAR(y, check->y / 2.0, 0.5 + 1e-9);
}

TEST_F(AccessibilityTree, ALongListIsCutAtMaxItems) {
  std::string listing;
  auto window = open_form(500, &listing);
  ASSERT_FALSE(listing.empty());
  ComputerContext context;
  const Result<std::string> cut = read_ui_listing(context, json{{"max_items", 25}});
  ASSERT_TRUE(cut) << cut.error().display();
  std::vector<std::string> lines;
  std::istringstream in(*cut);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 27u) << *cut;
  EXPECT_EQ(lines.back(), "(list cut short \u2014 ask for fewer items or zoom in)");
}

}  // namespace
}  // namespace quib::test
