// The host's graphical session as its environment describes it, and the
// control back end a computer task uses for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host/child_env.hpp"

namespace quib {

struct DesktopSession {
  std::string kind;                      // "x11", "wayland" or "unknown"
  std::optional<std::string> desktop;    // XDG_CURRENT_DESKTOP
  std::optional<std::string> x_display;  // DISPLAY
  friend bool operator==(const DesktopSession&, const DesktopSession&) = default;
};

// The kinds of control back end, in this order.
enum class ControlBackend : std::uint8_t { X11, Portal, Wlroots, None };

// Reads the session from an environment; a variable counts only when it is
// present, valid UTF-8 and not empty.
DesktopSession detect_desktop_session(const EnvMap& env);
// The same over the host's environment (what the host set, not this program).
DesktopSession detect_desktop_session();

ControlBackend control_backend(const DesktopSession& session);

// "x11", "portal", "wlroots", "none".
std::string_view control_backend_word(ControlBackend backend);

}  // namespace quib
