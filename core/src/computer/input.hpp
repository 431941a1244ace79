// The four primitive input operations of a computer task over its connected
// back end: moving the pointer, pressing a mouse button, pressing a key and
// scrolling through the portal. XTEST requests on X11, the helper programs
// wlrctl and wtype on wlroots, RemoteDesktop method calls on the portal.
// Clicks, drags, typing and key combinations are composed by the executor.
// Each call blocks briefly (one X round trip, one helper run or one portal
// reply).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "computer/keys.hpp"
#include "computer/portal.hpp"

namespace quib {

struct DesktopConnection;

enum class MouseButton : std::uint8_t { Left, Middle, Right };
enum class ScrollAxis : std::uint32_t { Vertical = 0, Horizontal = 1 };

// X11 button numbers 1, 2, 3; Linux input codes BTN_LEFT, BTN_MIDDLE, BTN_RIGHT.
std::uint8_t x11_button(MouseButton button);
std::int32_t linux_button_code(MouseButton button);
// "left", "middle", "right".
std::string_view button_name(MouseButton button);

Result<void> move_pointer(const DesktopConnection& connection, std::int32_t x, std::int32_t y);
Result<void> press_mouse_button(const DesktopConnection& connection, MouseButton button, bool down);
Result<void> press_key(const DesktopConnection& connection, Keysym keysym, bool down);
Result<void> scroll_portal(const PortalSession& session, ScrollAxis axis, std::int32_t steps);

// Where a screen point lands among the portal's streams: the stream's node
// and the point in that stream's coordinates.
struct StreamPoint {
  std::uint32_t node_id = 0;
  double x = 0, y = 0;
  friend bool operator==(const StreamPoint&, const StreamPoint&) = default;
};
std::optional<StreamPoint> portal_stream_point(std::vector<StreamRect> streams,
                                               std::optional<std::pair<std::uint32_t, std::uint32_t>> desktop,
                                               std::int32_t x, std::int32_t y);

// The option and key name with which wtype presses or releases the keysym
// ("-M" "ctrl", "-P" "Return", "-p" "U0416").
std::pair<std::string, std::string> wtype_key_args(Keysym keysym, bool down);

}  // namespace quib
