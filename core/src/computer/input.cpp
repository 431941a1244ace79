/*
 * Moves the pointer and presses buttons and keys on the connected desktop, and sends scroll steps
 * through the portal. The public functions ask the connection for its back end and hand over to
 * that kind's helper, or fail with the stored reason when there is no desktop. X11 gets fake input
 * events followed by a sync, wlroots gets runs of the external programs wlrctl and wtype, and the
 * portal gets D-Bus calls whose replies are awaited. Press and release are separate calls, so a
 * caller that presses something must also release it.
 */
#include "computer/input.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "computer/connection.hpp"
#include "computer/programs.hpp"
#include "computer/wlroots.hpp"
#include "computer/x11.hpp"
#include "glib/handles.hpp"

namespace quib {
namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";

// Valid only for the NoDesktop alternative, as std::get throws on another one; the callers
// therefore try the other three kinds first.
CoreError no_desktop(const DesktopConnection& connection) {
  return CoreError::unavailable(std::get<NoDesktop>(connection.value).reason);
}

// Calls a RemoteDesktop method with the session handle, empty options and
// the given trailing arguments, and waits for its reply.
Result<void> notify(const PortalSession& session, const char* method,
                    GVariant* (*arguments)(const char*, GVariant*, const void*), const void* data) {
  // The builder's result is a floating reference. The arguments callback packs it into the
  // parameter tuple, which takes it over, and the D-Bus call in turn consumes the tuple, so
  // nothing is released by hand here.
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  GVariant* parameters = arguments(session.session_path().c_str(), g_variant_builder_end(&builder), data);
  GError* raw = nullptr;
  glib::Variant reply(g_dbus_connection_call_sync(session.bus(), kPortalName, kPortalPath, kRemoteDesktop,
                                                  method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                                                  nullptr, &raw));
  glib::Error error(raw);
  if (error) return fail(portal_error(PortalFailure{false, error->message}));
  return {};
}

// Carries the arguments of a move through the untyped data pointer of notify(). It may live on the
// caller's stack because notify() uses the pointer before it returns.
struct Motion {
  std::uint32_t node;
  double x, y;
};
// Two integers for notify(), whose meaning depends on the caller: value and pressed state for
// buttons and keys, steps and axis for scrolling.
struct Pair {
  std::int32_t value;
  std::uint32_t state;
};

// Clamps before narrowing to 16 bits: on a screen 1920 wide an x of 70000 becomes 1919, where the
// bare cast would wrap it to 4464. The inner max keeps the upper bound at 0 or more, as clamp
// requires.
Result<void> x11_move(X11Backend& x11, std::int32_t x, std::int32_t y) {
  const auto cx = std::clamp<std::int32_t>(x, 0, std::max<std::int32_t>(0, x11.width() - 1));
  const auto cy = std::clamp<std::int32_t>(y, 0, std::max<std::int32_t>(0, x11.height() - 1));
  TRY(xtest_fake_input(x11, kMotionNotify, 0, static_cast<std::int16_t>(cx), static_cast<std::int16_t>(cy)));
  return x11_sync(x11);
}

// A keysym that needs Shift gets it wrapped around the key: Shift goes down before the key and
// comes up after it. In the other order the key would arrive without Shift. The keycodes are
// looked up before the first event is sent, so a failed lookup sends nothing.
Result<void> x11_key(X11Backend& x11, Keysym keysym, bool down) {
  const auto [keycode, shift] = TRY(keycode_for_keysym(x11, keysym));
  std::uint8_t shift_code = 0;
  if (shift) shift_code = TRY(keycode_for_keysym(x11, 0xFFE1)).first;
  if (down) {
    if (shift) TRY(xtest_fake_input(x11, kKeyPress, shift_code, 0, 0));
    TRY(xtest_fake_input(x11, kKeyPress, keycode, 0, 0));
    return x11_sync(x11);
  }
  TRY(xtest_fake_input(x11, kKeyRelease, keycode, 0, 0));
  if (shift) TRY(xtest_fake_input(x11, kKeyRelease, shift_code, 0, 0));
  TRY(x11_sync(x11));
  // Runs on release only, and after the sync; a press returns earlier and leaves the keycode as it
  // is for the release to come.
  restore_spare_keycode(x11);
  return {};
}

// wlrctl moves the pointer relative to where it is. The first run pushes it far up and left, so
// that it stops at the corner, and the second then moves it by x and y from there.
Result<void> wlr_move(WlrootsTools& tools, std::int32_t x, std::int32_t y) {
  const auto wlrctl = TRY(require_program(tools.wlrctl, "wlrctl", "Moving the pointer"));
  (void)TRY(run_program(wlrctl, {"pointer", "move", "-100000", "-100000"}, tools.limits));
  (void)TRY(run_program(wlrctl, {"pointer", "move", decimal_text(x), decimal_text(y)}, tools.limits));
  // Noted only after both runs succeeded, so a failed move leaves the earlier position in place.
  tools.set_last_pointer({x, y});
  return {};
}

// Checks the grant first, then translates the desktop point into a stream and a position inside
// it, since the portal addresses the pointer per stream. The position noted afterwards is the
// desktop point as given, not the translated one.
Result<void> portal_move(PortalSession& session, std::int32_t x, std::int32_t y) {
  if (!session.pointer())
    return fail(CoreError::unavailable("pointer control wasn't granted in the system dialog"));
  const auto target = portal_stream_point(session.streams(), session.desktop_size(), x, y);
  if (!target) return fail(CoreError::unavailable("no screen to point at"));
  const Motion motion{target->node_id, target->x, target->y};
  TRY(notify(
      session, "NotifyPointerMotionAbsolute",
      [](const char* handle, GVariant* options, const void* data) {
        const auto* m = static_cast<const Motion*>(data);
        return g_variant_new("(o@a{sv}udd)", handle, options, m->node, m->x, m->y);
      },
      &motion));
  session.set_last_pointer({x, y});
  return {};
}

// Shared by buttons and keys, whose portal methods both take a signed code and then a state, 1 for
// pressed and 0 for released.
Result<void> portal_pair(const PortalSession& session, const char* method, std::int32_t value, bool down) {
  const Pair pair{value, down ? 1u : 0u};
  return notify(
      session, method,
      [](const char* handle, GVariant* options, const void* data) {
        const auto* p = static_cast<const Pair*>(data);
        return g_variant_new("(o@a{sv}iu)", handle, options, p->value, p->state);
      },
      &pair);
}

}  // namespace

std::uint8_t x11_button(MouseButton button) {
  switch (button) {
    case MouseButton::Left:
      return 1;
    case MouseButton::Middle:
      return 2;
    case MouseButton::Right:
      return 3;
  }
  // Reached only by a value outside the enumerators, which counts as the left button.
  return 1;
}

// Right comes before middle in these codes, the reverse of the X11 numbering above, so one can't
// be derived from the other by an offset.
std::int32_t linux_button_code(MouseButton button) {
  switch (button) {
    case MouseButton::Left:
      return 272;
    case MouseButton::Middle:
      return 274;
    case MouseButton::Right:
      return 273;
  }
  return 272;
}

std::string_view button_name(MouseButton button) {
  switch (button) {
    case MouseButton::Left:
      return "left";
    case MouseButton::Middle:
      return "middle";
    case MouseButton::Right:
      return "right";
  }
  return "left";
}

// Maps a desktop point to a stream and a position relative to that stream's corner. With two
// 1920x1080 streams side by side and no desktop size, (2000, 500) falls into the second at (80,
// 500). With a desktop of 1920x1080 over a single stream of 3840x2160, x = 960 is scaled to 1920.
std::optional<StreamPoint> portal_stream_point(std::vector<StreamRect> streams,
                                               std::optional<std::pair<std::uint32_t, std::uint32_t>> desktop,
                                               std::int32_t x, std::int32_t y) {
  if (streams.empty()) return std::nullopt;
  // One stream without a usable size makes the layout useless, so a single rectangle at the origin
  // replaces them all, with the first stream's node and the desktop size, or 1920x1080 when that
  // is unknown. The negated comparison also catches NaN.
  if (std::any_of(streams.begin(), streams.end(),
                  [](const StreamRect& s) { return !(s.width > 0) || !(s.height > 0); })) {
    const auto size = desktop.value_or(std::pair<std::uint32_t, std::uint32_t>{1920, 1080});
    streams = {StreamRect{0, 0, static_cast<double>(size.first), static_cast<double>(size.second),
                          streams[0].node_id}};
  }
  // The bounding box of the streams; its corner may differ from (0, 0), which is why left and top
  // are added back after scaling.
  double left = streams[0].x, top = streams[0].y, right = streams[0].x + streams[0].width,
         bottom = streams[0].y + streams[0].height;
  for (const StreamRect& s : streams) {
    left = std::min(left, s.x);
    top = std::min(top, s.y);
    right = std::max(right, s.x + s.width);
    bottom = std::max(bottom, s.y + s.height);
  }
  const double total_width = right - left, total_height = bottom - top;
  const double reference_width = desktop ? desktop->first : total_width;
  const double reference_height = desktop ? desktop->second : total_height;
  const double gx = x * total_width / reference_width + left;
  const double gy = y * total_height / reference_height + top;
  const StreamRect* target = nullptr;
  for (const StreamRect& s : streams)
    if (s.x <= gx && gx < s.x + s.width && s.y <= gy && gy < s.y + s.height) {
      target = &s;
      break;
    }
  // A point in a gap or outside the layout goes to the stream with the nearest centre, the earlier
  // one on a tie. Squared distances are enough for comparing.
  if (!target) {
    double best = 0;
    for (const StreamRect& s : streams) {
      const double dx = s.x + s.width * 0.5 - gx, dy = s.y + s.height * 0.5 - gy;
      const double distance = dx * dx + dy * dy;
      if (!target || distance < best) {
        target = &s;
        best = distance;
      }
    }
  }
  // Pulls a point from outside onto the stream's edge, at most width - 1 and height - 1.
  return StreamPoint{target->node_id, std::clamp(gx - target->x, 0.0, target->width - 1),
                     std::clamp(gy - target->y, 0.0, target->height - 1)};
}

// Gives the option and name for one wtype call. Modifiers use -M and -m with a modifier name,
// other keys -P and -p with a key name. Known names come first, then the ranges below, and a
// keysym that fits none is passed as a hexadecimal number.
std::pair<std::string, std::string> wtype_key_args(Keysym keysym, bool down) {
  const char* modifier = nullptr;
  if (keysym == 0xFFE1 || keysym == 0xFFE2) modifier = "shift";
  if (keysym == 0xFFE3 || keysym == 0xFFE4) modifier = "ctrl";
  if (keysym == 0xFFE9 || keysym == 0xFFEA) modifier = "alt";
  if (keysym == 0xFFEB || keysym == 0xFFEC) modifier = "logo";
  if (modifier) return {down ? "-M" : "-m", modifier};
  std::string name;
  if (const auto known = key_name_of(keysym)) {
    name = *known;
  } else if (keysym >= 0xFFBE && keysym <= 0xFFD5) {
    // 0xFFBE gives F1 and 0xFFD5, the end of the range, F24.
    name = fmt::format("F{}", keysym - 0xFFBD);
  } else if (keysym >= 0xFFB0 && keysym <= 0xFFB9) {
    name = fmt::format("KP_{}", keysym - 0xFFB0);
  } else if ((keysym >= 0x21 && keysym <= 0x7E) || (keysym >= 0xA0 && keysym <= 0xFF)) {
    if (keysym < 0x80) {
      name = std::string(1, static_cast<char>(keysym));
    } else {
      // Latin-1 keysyms equal their code points and are written as two UTF-8 bytes: 0xE9 becomes
      // C3 A9.
      name = {static_cast<char>(0xC0 | (keysym >> 6)), static_cast<char>(0x80 | (keysym & 0x3F))};
    }
  } else if (keysym >= 0x1000000 && keysym <= 0x110FFFF) {
    // Unicode keysyms are the code point plus 0x1000000, so 0x10020AC gives U20AC.
    name = fmt::format("U{:04X}", keysym - 0x1000000);
  } else {
    name = fmt::format("0x{:x}", keysym);
  }
  return {down ? "-P" : "-p", name};
}

Result<void> move_pointer(const DesktopConnection& connection, std::int32_t x, std::int32_t y) {
  if (X11Backend* x11 = connection.x11()) return x11_move(*x11, x, y);
  if (WlrootsTools* tools = connection.wlroots()) return wlr_move(*tools, x, y);
  if (PortalSession* portal = connection.portal()) return portal_move(*portal, x, y);
  return fail(no_desktop(connection));
}

Result<void> press_mouse_button(const DesktopConnection& connection, MouseButton button, bool down) {
  if (X11Backend* x11 = connection.x11()) {
    TRY(xtest_fake_input(*x11, down ? kButtonPress : kButtonRelease, x11_button(button), 0, 0));
    return x11_sync(*x11);
  }
  if (connection.wlroots())
    return fail(CoreError::unavailable(
        "pressing and holding a mouse button isn't possible on this desktop (wlrctl can only click)"));
  if (PortalSession* portal = connection.portal())
    return portal_pair(*portal, "NotifyPointerButton", linux_button_code(button), down);
  return fail(no_desktop(connection));
}

Result<void> press_key(const DesktopConnection& connection, Keysym keysym, bool down) {
  if (X11Backend* x11 = connection.x11()) return x11_key(*x11, keysym, down);
  if (WlrootsTools* tools = connection.wlroots()) {
    const auto wtype = TRY(require_program(tools->wtype, "wtype", "Pressing keys"));
    auto [option, name] = wtype_key_args(keysym, down);
    (void)TRY(run_program(wtype, {std::move(option), std::move(name)}, tools->limits));
    return {};
  }
  if (PortalSession* portal = connection.portal()) {
    if (!portal->keyboard())
      return fail(CoreError::unavailable("keyboard control wasn't granted in the system dialog"));
    // The portal takes the keysym as a signed integer, hence the cast.
    return portal_pair(*portal, "NotifyKeyboardKeysym", static_cast<std::int32_t>(keysym), down);
  }
  return fail(no_desktop(connection));
}

// Here the pair's state holds the axis and its value the steps. This method expects the unsigned
// axis first, so the order is the reverse of portal_pair, and the type string must match it.
Result<void> scroll_portal(const PortalSession& session, ScrollAxis axis, std::int32_t steps) {
  const Pair pair{steps, static_cast<std::uint32_t>(axis)};
  return notify(
      session, "NotifyPointerAxisDiscrete",
      [](const char* handle, GVariant* options, const void* data) {
        const auto* p = static_cast<const Pair*>(data);
        return g_variant_new("(o@a{sv}ui)", handle, options, p->state, p->value);
      },
      &pair);
}

}  // namespace quib
