/*
 * Works out from environment variables whether the session is X11 or Wayland, then chooses the
 * control back end for it. Detection fills a DesktopSession, and control_backend decides from that
 * struct alone, without reading the environment again.
 */
#include "computer/session.hpp"

#include <array>

#include "base/utf8.hpp"

namespace quib {

namespace {

std::optional<std::string> variable(const EnvMap& env, const char* name) {
  const auto it = env.find(name);
  if (it == env.end() || it->second.empty() || !is_valid_utf8(it->second)) return std::nullopt;
  return it->second;
}

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

}  // namespace

DesktopSession detect_desktop_session(const EnvMap& env) {
  DesktopSession session;
  // An explicit "x11" wins even when WAYLAND_DISPLAY is set; DISPLAY alone counts only after both
  // Wayland signs are absent.
  const std::optional<std::string> type = variable(env, "XDG_SESSION_TYPE");
  if (type == "x11")
    session.kind = "x11";
  else if (variable(env, "WAYLAND_DISPLAY") || type == "wayland")
    session.kind = "wayland";
  else if (variable(env, "DISPLAY"))
    session.kind = "x11";
  else
    session.kind = "unknown";
  session.desktop = variable(env, "XDG_CURRENT_DESKTOP");
  session.x_display = variable(env, "DISPLAY");
  return session;
}

DesktopSession detect_desktop_session() {
  return detect_desktop_session(host_environment());
}

ControlBackend control_backend(const DesktopSession& session) {
  if (session.kind == "wayland") {
    static constexpr std::array<std::string_view, 6> kWlroots = {"sway",  "hyprland", "river",
                                                                 "labwc", "wayfire",  "wlroots"};
    // Matches any part of the name, so "Hyprland" is found as "hyprland". An unset desktop matches
    // nothing and gets Portal.
    const std::string name = ascii_lower(session.desktop.value_or(""));
    for (std::string_view wlroots : kWlroots)
      if (name.find(wlroots) != std::string::npos) return ControlBackend::Wlroots;
    return ControlBackend::Portal;
  }
  if (session.kind == "x11") return session.x_display ? ControlBackend::X11 : ControlBackend::None;
  return ControlBackend::None;
}

std::string_view control_backend_word(ControlBackend backend) {
  // Indexed by the enum's value, so the words must stay in the order of ControlBackend.
  static constexpr std::string_view kWords[] = {"x11", "portal", "wlroots", "none"};
  return kWords[static_cast<std::size_t>(backend)];
}

}  // namespace quib
