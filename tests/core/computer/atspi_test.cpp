/*
 * Checks the accessibility listing at two levels: helpers that clean names, limit the item count
 * and format lines, then whole listings read from a GTK window over an accessibility bus. The
 * window tests share one private X session and one bus launcher, both started once for the suite,
 * and are skipped when these can't be had. Each starts its own form window, polls until that
 * window is readable and active, and then checks the listing's text. The last test adds a bus
 * client that swallows calls and a clock moved by hand, so that a time limit passes without real
 * waiting.
 */
#include "computer/atspi.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "claude_stub.hpp"
#include "computer/capture.hpp"
#include "glib/handles.hpp"
#include "process.hpp"
#include "x_session.hpp"

namespace quib::test {
namespace {

using nlohmann::json;

TEST(Accessibility, NamesCannotForgeLinesAndAreCutTo160Characters) {
  struct Case {
    std::string name, cleaned;
  };
  // Line breaks, control characters and the Unicode separators U+2028 and U+2029 turn into spaces
  // and the ends are trimmed. The second row shows why: with its newline kept, a widget's name
  // could add its own "Active window:" line to the listing.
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
    // This row's expected text is not used. Only the length and the encoding are checked: 170
    // broken bytes must come out as 160 valid characters.
    if (c.name.starts_with(" \xc3")) {
      // The limit counts characters, not bytes. In the row that starts with é, that letter takes
      // two bytes but counts once, so 159 of the 170 y's remain.
      EXPECT_EQ(g_utf8_strlen(cleaned.c_str(), -1), 160);
      EXPECT_TRUE(g_utf8_validate(cleaned.c_str(), -1, nullptr));
      continue;
    }
    EXPECT_EQ(cleaned, c.cleaned);
  }
}

TEST(Accessibility, MaxItemsIsClampedAndDefaultsTo150) {
  // Whole numbers are held between 10 and 400, so 5 gives 10 and 1000 gives 400. A negative
  // number, a fraction, a string, a missing key or a null input counts as no answer and gives 150;
  // -3 is not raised to 10.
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
  // Enabled and sensitive are set too but add no word of their own; it is their absence that
  // shows, as "disabled".
  for (AtspiState bit : {kFocused, kChecked, kSelected, kExpanded, kEditable, kEnabled, kSensitive})
    all.first |= 1u << bit;
  // Enabled without sensitive must still read as "disabled", so one of the two bits is not enough.
  AtspiStates checked_insensitive;
  checked_insensitive.first = 1u << kFocused | 1u << kChecked | 1u << kEnabled;
  EXPECT_EQ(ui_state_words(all),
            (std::vector<std::string>{"focused", "checked", "selected", "expanded", "editable"}));
  EXPECT_EQ(ui_state_words(checked_insensitive),
            (std::vector<std::string>{"focused", "checked", "disabled"}));

  // Each item holds role, name, state words, depth and a rectangle of x, y, width and height. The
  // second has no rectangle and the third has a width of 0, so neither gets a centre in its line.
  const std::vector<UiItem> items = {
      {"push button", "OK", {}, 1, std::array<std::int32_t, 4>{100, 200, 51, 20}},
      {"check box", "", {"checked", "disabled"}, 15, std::nullopt},
      {"label", "Flat", {}, 2, std::array<std::int32_t, 4>{5, 5, 0, 10}},
  };
  // The button's centre is 125.5 across, or 125 in whole pixels; at scale 0.5 that is 62.75 or
  // 62.5, and both round to 63. Down, 200 + 10 = 210 becomes 105. Depth indents by two spaces a
  // level but stops growing: depth 15 gets 24 spaces, the indentation of level 12.
  EXPECT_EQ(format_ui_listing("Form", "App", items, false, 0.5),
            "Active window: Form (App)\n"
            "  push button \u201cOK\u201d @ (63, 105)\n" +
                std::string(24, ' ') +
                "check box \u201c\u201d [checked, disabled]\n"
                "    label \u201cFlat\u201d\n");
  // The note about a cut list depends on the flag alone, so it appears even when no item was
  // collected.
  EXPECT_EQ(format_ui_listing("Form", "App", {}, true, 1.0),
            "Active window: Form (App)\n(list cut short \u2014 ask for fewer items or zoom in)\n");
}

// An application on the accessibility bus that never answers: it swallows
// every call made to it, counting the GetChildren calls.
class DeadApplication {
 public:
  // A failure leaves its text in problem() instead of throwing, so a test must check that before
  // it relies on the object.
  explicit DeadApplication(const std::string& address) {
    GError* raw = nullptr;
    // The message bus flag makes GLib say hello to the bus, which gives this connection the unique
    // name that Embed hands over below.
    bus_.reset(g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &raw));
    glib::Error error(raw);
    // Past this point raw is still null, as GLib requires of an error pointer passed to the next
    // call.
    if (!bus_) {
      problem_ = error ? error->message : "no bus";
      return;
    }
    // With exit-on-close set, GLib would end the whole test process when the bus goes away.
    g_dbus_connection_set_exit_on_close(bus_.get(), FALSE);
    // The filter goes in before Embed makes this client known to the registry, so no GetChildren
    // call can arrive uncounted.
    filter_ = g_dbus_connection_add_filter(bus_.get(), swallow, this, nullptr);
    // Embedded in the registry, it is one of the registry root's children.
    glib::Variant embedded(
        g_dbus_connection_call_sync(bus_.get(), "org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root",
                                    "org.a11y.atspi.Socket", "Embed",
                                    g_variant_new("((so))", g_dbus_connection_get_unique_name(bus_.get()),
                                                  "/org/a11y/atspi/accessible/root"),
                                    G_VARIANT_TYPE("((so))"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &raw));
    error.reset(raw);
    if (!embedded) problem_ = error ? error->message : "Embed failed";
  }
  ~DeadApplication() {
    if (!bus_) return;
    // The filter holds a bare pointer to this object, so it is taken off before the connection
    // closes and the members are destroyed.
    g_dbus_connection_remove_filter(bus_.get(), filter_);
    g_dbus_connection_close_sync(bus_.get(), nullptr, nullptr);
  }
  const std::string& problem() const { return problem_; }
  int calls() {
    // GLib runs filters on its own worker thread, so the count is shared between threads and is
    // read under the lock.
    std::lock_guard guard(mutex_);
    return calls_;
  }
  // Waits (a few seconds of real time at most, against a broken test) until
  // `count` calls came.
  bool wait_for_calls(int count) {
    std::unique_lock lock(mutex_);
    // The predicate is tested before the first wait, so calls that came earlier count too, and a
    // wakeup without enough calls goes back to waiting. False means the time ran out.
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return calls_ >= count; });
  }

 private:
  static GDBusMessage* swallow(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
    // Replies, signals and outgoing messages pass through. The constructor needs this, since the
    // reply to its own Embed call comes in through the same filter.
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
      return message;
    auto* self = static_cast<DeadApplication*>(data);
    if (std::string_view(g_dbus_message_get_member(message) ? g_dbus_message_get_member(message) : "") ==
        "GetChildren") {
      std::lock_guard guard(self->mutex_);
      ++self->calls_;
      self->changed_.notify_all();
    }
    // A filter owns the message it is given. Returning null drops it, so the reference must be
    // released here, and the caller gets neither a reply nor an error.
    g_object_unref(message);
    return nullptr;
  }

  glib::Ref<GDBusConnection> bus_;
  guint filter_ = 0;
  std::string problem_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int calls_ = 0;
};

// The real accessibility bus of a private session with a GTK window built
// with the tests, under openbox so that the window is active.
class AccessibilityTree : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // An early return leaves the static pointers null, which SetUp takes as the sign to skip.
    if (!XSession::available() || !find_program("openbox") ||
        !std::filesystem::exists("/usr/libexec/at-spi-bus-launcher"))
      return;
    x_ = XSession::start(true).release();
    if (!x_) return;
    launcher_ =
        Child::start({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"}, x_->env()).release();
  }
  static void TearDownTestSuite() {
    // The launcher runs on the session's display and bus, so it is ended before the session.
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
    // Returns the window even when it never became readable; `listing` then stays as it was, and
    // callers test it for being empty before they go on.
    Env env = x_->env();
    // GTK stays off the accessibility bus when NO_AT_BRIDGE is set, so the form must not inherit a
    // value for it.
    env["NO_AT_BRIDGE"] = std::nullopt;
    auto window =
        Child::start({std::string(QUIB_BUILD_DIR) + "/quib-a11y-window", std::to_string(buttons)}, env);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    ComputerContext context;
    std::string last;
    while (std::chrono::steady_clock::now() < deadline) {
      const Result<std::string> read = read_ui_listing(context, json{{"max_items", 400}});
      last = read ? *read : read.error().display();
      // The title alone can appear before the keyboard focus has been published, so both are
      // awaited; the tests look for the focused entry.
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

  // The accessibility bus's address, from org.a11y.Bus on the session bus.
  std::string accessibility_address() {
    GError* raw = nullptr;
    glib::Ref<GDBusConnection> session(g_dbus_connection_new_for_address_sync(
        x_->bus_address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &raw));
    // Frees the error and sets raw back to null, ready for the next call. The failure itself shows
    // as an empty address.
    g_clear_error(&raw);
    if (!session) return {};
    glib::Variant reply(g_dbus_connection_call_sync(
        session.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
        G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &raw));
    g_clear_error(&raw);
    g_dbus_connection_close_sync(session.get(), nullptr, nullptr);
    if (!reply) return {};
    const gchar* address = nullptr;
    // "&s" borrows the string from the reply; the return copies it into a std::string before the
    // reply is freed.
    g_variant_get(reply.get(), "(&s)", &address);
    return address;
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
  // The header and at least the four items looked up below.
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
    // The pattern demands a centre at the end, so an item listed without one fails here. The
    // states are optional and come out as an empty string.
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
  // A button without a name is still listed, unlike a blank label, which the last check of this
  // listing rules out.
  const auto nameless = find("push button", "");
  ASSERT_NE(label, seen.end()) << listing;
  ASSERT_NE(entry, seen.end()) << listing;
  ASSERT_NE(check, seen.end()) << listing;
  ASSERT_NE(nameless, seen.end()) << listing;
  // These are iterators into one vector, so comparing them compares the order of the lines.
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
  // std::stoi stops at the first character that isn't a digit, so the rest of the listing behind
  // each number does no harm.
  const int x = std::stoi(rest), y = std::stoi(rest.substr(rest.find(", ") + 2));
  // Rounding can cost half a pixel: a centre of 125 halves to 62.5 and is listed as 63. The tiny
  // extra allows for floating-point error.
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
  // The header, 25 items and the closing note.
  ASSERT_EQ(lines.size(), 27u) << *cut;
  EXPECT_EQ(lines.back(), "(list cut short \u2014 ask for fewer items or zoom in)");
}

// The dead application comes first in the registry, so every listing asks
// it once for its windows; that request ends at its time limit (the clock
// moves only when the test moves it) and the listing goes on.
TEST_F(AccessibilityTree, AnAppThatNeverAnswersCostsOneTimeOutPerListing) {
  DeadApplication dead(accessibility_address());
  ASSERT_EQ(dead.problem(), "");
  Env env = x_->env();
  env["NO_AT_BRIDGE"] = std::nullopt;
  // open_form won't do here: it polls with whole listings, and each would put its question to the
  // dead application.
  auto window = Child::start({std::string(QUIB_BUILD_DIR) + "/quib-a11y-window"}, env);
  // Until the form is the registry's second application with an active
  // window (asked of the form only: the dead one would never answer).
  Result<std::unique_ptr<AccessibilityBus>> bus =
      AccessibilityBus::open(claude::system_clock(), std::nullopt);
  ASSERT_TRUE(bus) << bus.error().display();
  bool ready = false;
  for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !ready && std::chrono::steady_clock::now() < deadline;) {
    const std::vector<AccessibleRef> apps = (*bus)->children(accessibility_registry_root());
    if (apps.size() >= 2) {
      const std::vector<AccessibleRef> windows = (*bus)->children(apps[1]);
      ready = !windows.empty() && (*bus)->state(windows[0]).has(kActive);
    }
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(ready) << "the form never became active";
  // Starting from zero makes the count equal to the number of listings in the loop below.
  EXPECT_EQ(dead.calls(), 0);

  auto clock = std::make_shared<ManualClock>();
  for (int listing = 1; listing <= 2; ++listing) {
    SCOPED_TRACE(listing);
    std::optional<Result<std::string>> read;
    // The listing blocks until the clock moves, and this thread is the one that moves it, so the
    // reading needs a thread of its own.
    std::thread reader([&] { read = read_ui_listing(ComputerContext{}, json::object(), clock); });
    // Two things must have happened before the clock moves: the request reached the dead
    // application, and the reader is waiting on the clock. Moved earlier, the clock could pass
    // before the time limit was set, and nothing would end the wait.
    const bool asked = dead.wait_for_calls(listing) && clock->wait_for_timed_waiter();
    clock->advance(kAccessibilityCallLimit);
    // Joined before any assertion, because a failed ASSERT returns from the test, and destroying a
    // thread that is still joinable terminates the process.
    reader.join();
    ASSERT_TRUE(asked);
    ASSERT_TRUE(read && *read) << (read ? read->error().display() : "");
    EXPECT_TRUE((*read)->starts_with("Active window: QuibOS test form (")) << **read;
    EXPECT_NE((*read)->find("check box \u201cRemember me\u201d"), std::string::npos) << **read;
  }
  // One call per listing: a retry, or a second question within the same listing, would raise this
  // count.
  EXPECT_EQ(dead.calls(), 2);
  EXPECT_EQ(clock->now() - clock->start(), 2 * kAccessibilityCallLimit);
}

}  // namespace
}  // namespace quib::test
