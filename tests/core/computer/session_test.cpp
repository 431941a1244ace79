/*
 * Checks how the session kind, the desktop name and the control back end follow from environment
 * variables. Each case brings its own EnvMap, so nothing has to be set in the process itself.
 */
#include "computer/session.hpp"

#include <gtest/gtest.h>

namespace quib::test {
namespace {

TEST(DesktopSession, KindBackendAndNamesComeFromTheEnvironment) {
  struct Case {
    const char* name;
    EnvMap env;
    // In order: the kind, the desktop name and the X display, with nullopt for what is unset or
    // unusable.
    DesktopSession session;
    ControlBackend backend;
  };
  // A session type of x11 or wayland decides the kind. Otherwise a non-empty WAYLAND_DISPLAY comes
  // before DISPLAY, as in the row with "w" and ":2". X11 control also needs a DISPLAY; Wayland
  // goes to Wlroots for the Hyprland and sway names and to Portal for GNOME or no name.
  const Case cases[] = {
      {"x11 session type wins over a Wayland display",
       {{"XDG_SESSION_TYPE", "x11"}, {"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":1"}},
       {"x11", std::nullopt, ":1"},
       ControlBackend::X11},
      {"tty with only DISPLAY",
       {{"XDG_SESSION_TYPE", "tty"}, {"DISPLAY", ":0"}},
       {"x11", std::nullopt, ":0"},
       ControlBackend::X11},
      {"wayland session type without a display",
       {{"XDG_SESSION_TYPE", "wayland"}},
       {"wayland", {}, {}},
       ControlBackend::Portal},
      {"an empty WAYLAND_DISPLAY counts as unset",
       {{"WAYLAND_DISPLAY", ""}},
       {"unknown", {}, {}},
       ControlBackend::None},
      {"x11 without DISPLAY has no back end",
       {{"XDG_SESSION_TYPE", "x11"}},
       {"x11", {}, {}},
       ControlBackend::None},
      {"Hyprland, matched lower-cased",
       {{"WAYLAND_DISPLAY", "wayland-1"}, {"XDG_CURRENT_DESKTOP", "Hyprland"}},
       {"wayland", "Hyprland", {}},
       ControlBackend::Wlroots},
      {"sway:wlroots",
       {{"WAYLAND_DISPLAY", "w"}, {"XDG_CURRENT_DESKTOP", "sway:wlroots"}},
       {"wayland", "sway:wlroots", {}},
       ControlBackend::Wlroots},
      {"GNOME goes through the portal",
       {{"WAYLAND_DISPLAY", "w"}, {"XDG_CURRENT_DESKTOP", "GNOME"}},
       {"wayland", "GNOME", {}},
       ControlBackend::Portal},
      {"a desktop name that is not UTF-8 is absent",
       {{"WAYLAND_DISPLAY", "w"}, {"XDG_CURRENT_DESKTOP", "sway\xff"}, {"DISPLAY", ":2"}},
       {"wayland", {}, ":2"},
       ControlBackend::Portal},
      {"nothing set", {}, {"unknown", {}, {}}, ControlBackend::None},
      {"the session type is compared exactly",
       {{"XDG_SESSION_TYPE", "X11"}},
       {"unknown", {}, {}},
       ControlBackend::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DesktopSession session = detect_desktop_session(c.env);
    EXPECT_EQ(session, c.session);
    // Takes the detected session, not the expected one, so the two functions are tested as a
    // chain.
    EXPECT_EQ(control_backend(session), c.backend);
  }
}

}  // namespace
}  // namespace quib::test
