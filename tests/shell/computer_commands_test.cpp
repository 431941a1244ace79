// The capability report and the screenshot thumbnails, through quib-cmd as
// a real process with the environment of each kind of desktop.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "process.hpp"
#include "temp_dir.hpp"
#include "x_session.hpp"

namespace quib::test {
namespace {

using nlohmann::json;

const std::string kQuibCmd = std::string(QUIB_BUILD_DIR) + "/quib-cmd";

// The reply of one command run by quib-cmd with the environment `env`.
json quib_cmd(const std::string& root, const std::string& name, const std::string& args, const Env& env) {
  ProcessOptions options;
  // Nothing of this machine's own desktop reaches the report.
  options.env = {{"DISPLAY", std::nullopt},
                 {"WAYLAND_DISPLAY", std::nullopt},
                 {"XDG_SESSION_TYPE", std::nullopt},
                 {"XDG_CURRENT_DESKTOP", std::nullopt},
                 {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}};
  // Applied after the defaults, so that a case can replace them. QUIBOS_HOME comes last and
  // therefore wins over both.
  for (const auto& [key, value] : env) options.env[key] = value;
  options.env["QUIBOS_HOME"] = root;
  const ProcessResult run = run_process({kQuibCmd, name, args}, options);
  // Without exceptions, bad output becomes a discarded value, and the check below can print what
  // the process wrote.
  const json reply = json::parse(run.out, nullptr, false);
  EXPECT_FALSE(reply.is_discarded()) << run.out << run.err;
  return reply;
}

// The row ids in the order of the report, since the order is compared too.
std::vector<std::string> ids(const json& report) {
  std::vector<std::string> out;
  for (const json& item : report["items"]) out.push_back(item["id"]);
  return out;
}

// The rows expected even without a usable back end. Accessibility is unavailable because quib_cmd
// points the session bus at a path that does not exist. The raw string needs its own delimiter, as
// the label ending in "(always asks)" contains the characters that would close a plain one.
const json kCommonRows = json::parse(R"json([
  {"id": "accessibility", "label": "Read buttons and fields", "available": false, "via": "AT-SPI2 accessibility bus",
   "note": "No accessibility bus. Some apps only expose UI details when accessibility is turned on in your system settings."},
  {"id": "apps", "label": "Open applications", "available": true, "via": "installed .desktop apps", "note": null},
  {"id": "commands", "label": "Run terminal commands (always asks)", "available": true,
   "via": "your shell, your permissions", "note": null}])json");

TEST(ComputerCommands, TheReportSaysWhatEachDesktopAllows) {
  TempDir root;
  // No graphical session, and a relative portable root (the core can't
  // start there; the report needs no core).
  for (const std::string& home : {root.path().string(), std::string("relative/root")}) {
    // The trace names the root, because both rounds make the same checks and would otherwise fail
    // alike.
    SCOPED_TRACE(home);
    const json none = quib_cmd(home, "computer_report", "{}", {});
    ASSERT_TRUE(none.contains("ok")) << none;
    EXPECT_EQ(none["ok"]["supported"], false);
    EXPECT_EQ(none["ok"]["session"],
              (json{{"kind", "unknown"}, {"desktop", nullptr}, {"xDisplay", nullptr}}));
    EXPECT_EQ(none["ok"]["backend"], "none");
    EXPECT_EQ(none["ok"]["backendLabel"], "Not available");
    EXPECT_EQ(none["ok"]["items"], kCommonRows);
    EXPECT_EQ(none["ok"]["notes"],
              json::array({"QuibOS couldn't find a graphical X11 or Wayland session to control."}));
  }

  // An X display nobody serves: no back-end rows, one note.
  const json dead = quib_cmd(root.path().string(), "computer_report", "{}",
                             {{"XDG_SESSION_TYPE", "x11"}, {"DISPLAY", ":4093"}});
  ASSERT_TRUE(dead.contains("ok")) << dead;
  EXPECT_EQ(dead["ok"]["supported"], false);
  // The back end is still named although it cannot be used: the choice follows the session type,
  // and supported tells whether it works.
  EXPECT_EQ(dead["ok"]["backend"], "x11");
  EXPECT_EQ(dead["ok"]["items"], kCommonRows);
  // Stops the test if the note is missing, because the next check reads the first element.
  ASSERT_EQ(dead["ok"]["notes"].size(), 1u);
  // Just the opening words are compared, which leaves the reason after the colon free to vary.
  EXPECT_TRUE(
      dead["ok"]["notes"][0].get<std::string>().starts_with("QuibOS couldn't connect to the X server: "))
      << dead["ok"]["notes"][0];

  // A Wayland desktop whose bus has no portal.
  const json portal = quib_cmd(root.path().string(), "computer_report", "{}",
                               {{"XDG_SESSION_TYPE", "wayland"}, {"XDG_CURRENT_DESKTOP", "GNOME"}});
  ASSERT_TRUE(portal.contains("ok")) << portal;
  EXPECT_EQ(portal["ok"]["supported"], false);
  EXPECT_EQ(portal["ok"]["backendLabel"], "Desktop portal (Wayland)");
  // Unlike the dead X display, a missing portal keeps the back end's rows. Five of them come
  // before the three common ones.
  EXPECT_EQ(ids(portal["ok"]), (std::vector<std::string>{"screenshot", "pointer", "keyboard", "windows",
                                                         "userInput", "accessibility", "apps", "commands"}));
  // The first three rows are screenshot, pointer and keyboard, the ones that depend on the portal.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(portal["ok"]["items"][i]["available"], false) << i;
  EXPECT_EQ(portal["ok"]["notes"],
            json::array(
                {"This desktop has no RemoteDesktop portal (xdg-desktop-portal-gnome or -kde provide it)."}));

  // River: wlroots without grim.
  const json river =
      quib_cmd(root.path().string(), "computer_report", "{}",
               {{"XDG_SESSION_TYPE", "wayland"}, {"XDG_CURRENT_DESKTOP", "river"}, {"PATH", "/nonexistent"}});
  ASSERT_TRUE(river.contains("ok")) << river;
  EXPECT_EQ(river["ok"]["supported"], false);
  // The PATH given above holds no programs, so the result is the same on a computer that has grim
  // installed.
  EXPECT_EQ(river["ok"]["items"][0]["note"], "Install \u201cgrim\u201d to enable screenshots.");
  // Row 3 is the one for windows, in the order checked for the portal above.
  EXPECT_EQ(river["ok"]["items"][3]["note"], "Available on Sway and Hyprland.");
  EXPECT_EQ(river["ok"]["notes"], json::array({"Dragging isn't possible with wlrctl (it can only click)."}));

  // The cases above have already run by now, and their failures still count. The skip leaves out
  // just the live X11 part.
  if (!XSession::available() || !find_program("openbox")) GTEST_SKIP() << "needs Xvfb and openbox";
  auto x = XSession::start(true);
  ASSERT_TRUE(x);
  const json x11 = quib_cmd(root.path().string(), "computer_report", "{}",
                            {{"XDG_SESSION_TYPE", "x11"}, {"DISPLAY", x->display()}});
  ASSERT_TRUE(x11.contains("ok")) << x11;
  EXPECT_EQ(x11["ok"]["supported"], true);
  EXPECT_EQ(x11["ok"]["session"]["xDisplay"], x->display());
  EXPECT_EQ(x11["ok"]["backendLabel"], "X11 (XTEST)");
  // The whole row is compared, including the screen size in "via", so the X server started above
  // must have a screen of 1920 by 1080.
  EXPECT_EQ(x11["ok"]["items"][0], (json{{"id", "screenshot"},
                                         {"label", "See the screen"},
                                         {"available", true},
                                         {"via", "X11 GetImage (1920\u00d71080)"},
                                         {"note", nullptr}}));
  // Row 3 is windows again, this time available.
  EXPECT_EQ(x11["ok"]["items"][3]["available"], true);
  EXPECT_EQ(ids(x11["ok"]), (std::vector<std::string>{"screenshot", "pointer", "keyboard", "windows",
                                                      "userInput", "accessibility", "apps", "commands"}));
  // A desktop where everything needed was found has no notes, and the list is empty rather than
  // null.
  EXPECT_EQ(x11["ok"]["notes"], json::array());
}

TEST(ComputerCommands, ThumbnailsAreDataUrlsOfStoredShots) {
  TempDir root;
  // The layout the command reads from: a folder for the conversation, shots inside it, and the
  // shot id as the file name with .jpg added.
  const std::filesystem::path shots = root / "conversations" / "c0ffee" / "shots";
  std::filesystem::create_directories(shots);
  // The six bytes FF D8 6A 70 65 67 encode to "/9hqcGVn" without padding, as six is a multiple of
  // three. The hex escape ends at the "j", which is not a hex digit.
  write_file(shots / "0123456789abcdef.jpg", std::string("\xff\xd8jpeg", 6));
  struct Case {
    std::string conversation, shot;
    json reply;
  };
  // Ids with a path separator are refused by their form, each with its own message. A well-formed
  // id without a file gets past that check and fails on reading, with the system's error.
  const Case cases[] = {
      {"c0ffee", "0123456789abcdef", json{{"ok", "data:image/jpeg;base64,/9hqcGVn"}}},
      {"c0ffee", "a/b", json{{"err", "invalid screenshot id"}}},
      {"../x", "0123456789abcdef", json{{"err", "invalid conversation id"}}},
      {"c0ffee", "fedcba9876543210", json{{"err", "I/O error: No such file or directory (os error 2)"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shot);
    // No extra environment is passed, so thumbnails must work without a graphical session.
    EXPECT_EQ(quib_cmd(root.path().string(), "computer_thumb",
                       json{{"conversationId", c.conversation}, {"shotId", c.shot}}.dump(), {}),
              c.reply);
  }
}

// Between tasks the controls reach nothing: the status is idle, and no
// decision, pause or stop is delivered; a decision outside the four words
// (case counts) is an argument error.
TEST(ComputerCommands, TaskControlsWithNoTaskAnswerFalse) {
  TempDir root;
  struct Case {
    std::string name, args;
    json reply;
  };
  // With no task, the status still carries every field, with null for what does not apply. The
  // controls answer with a successful false and not an error, and a deny is accepted with or
  // without a reason. "Allow" fails on its spelling, before it could matter that no task is there.
  const Case cases[] = {
      {"computer_state", "{}",
       json{{"ok",
             {{"active", false},
              {"conversationId", nullptr},
              {"state", "idle"},
              {"step", 0},
              {"current", nullptr},
              {"approval", nullptr},
              {"backend", nullptr},
              {"note", nullptr}}}}},
      {"computer_decide", R"({"requestId":"ask1","decision":"allowTask"})", json{{"ok", false}}},
      {"computer_decide", R"({"requestId":"ask1","decision":"deny","reason":"no"})", json{{"ok", false}}},
      {"computer_decide", R"({"requestId":"ask1","decision":"Allow"})",
       json{{"err",
             "invalid args `decision` for command `computer_decide`: unknown variant `Allow`, expected one "
             "of `allow`, `allowTask`, `deny`, `stop`"}}},
      {"computer_pause", R"({"paused":true})", json{{"ok", false}}},
      {"computer_stop", "{}", json{{"ok", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args);
    // Each case is a new process on the same root, so nothing carries over in memory from one to
    // the next.
    EXPECT_EQ(quib_cmd(root.path().string(), c.name, c.args, {}), c.reply);
  }
}

}  // namespace
}  // namespace quib::test
