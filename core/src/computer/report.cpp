/*
 * Builds the JSON report of which screen-control abilities this computer offers. computer_report
 * detects the session, lets it choose a back end, probes that back end in its own way and adds one
 * row per ability, then appends the rows that don't depend on the back end. The portal probe makes
 * blocking D-Bus calls, so it goes through run_within, which puts them on a worker thread and
 * cancels them at the deadline. A failed probe shows up as unavailable rows or a note, not as an
 * error to the caller.
 */
#include "computer/report.hpp"

#include <gio/gio.h>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <thread>

#include "computer/atspi.hpp"
#include "computer/session.hpp"
#include "computer/wlroots.hpp"
#include "computer/x11.hpp"
#include "glib/handles.hpp"

namespace quib {

namespace {

using nlohmann::ordered_json;

// Each row carries the same five keys in this order; a missing note becomes an explicit null
// instead of a missing key.
ordered_json item(const char* id, const char* label, bool available, std::string via,
                  std::optional<std::string> note) {
  ordered_json row;
  row["id"] = id;
  row["label"] = label;
  row["available"] = available;
  row["via"] = std::move(via);
  row["note"] = note ? ordered_json(*note) : ordered_json(nullptr);
  return row;
}

// Gives the note only when the ability is missing, so an available row isn't shown with advice on
// how to enable it.
std::optional<std::string> unless(bool available, const char* note) {
  return available ? std::nullopt : std::optional<std::string>(note);
}

// AvailableDeviceTypes of the RemoteDesktop portal, read within the limit.
std::optional<std::uint32_t> portal_device_types(claude::Clock& clock) {
  std::optional<std::uint32_t> types;
  // The lambda writes to types on the worker thread. That needs no lock, because run_within joins
  // the worker before it returns. Every early return leaves types empty, which the caller takes as
  // an unreachable portal.
  const bool in_time = run_within(clock, kPortalProbeLimit, [&](GCancellable* cancel) {
    GError* raw = nullptr;
    glib::String address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancel, &raw));
    glib::Error error(raw);
    if (!address) return;
    // A connection of its own, not the process-wide shared one, so the probe can close it at the
    // end without disturbing other users of the bus.
    glib::Ref<GDBusConnection> bus(g_dbus_connection_new_for_address_sync(
        address.get(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancel, nullptr));
    if (!bus) return;
    // With exit-on-close set, GIO would end the whole process when the bus goes away; a probe must
    // not cause that.
    g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
    // G_MAXINT means no D-Bus timeout, so the cancellable alone bounds this call and run_within's
    // limit is the one that counts.
    glib::Variant reply(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
        "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.freedesktop.portal.RemoteDesktop", "AvailableDeviceTypes"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, G_MAXINT, cancel, nullptr));
    // Properties.Get wraps its value in a variant. Unpacking with "v" returns a new reference,
    // which value takes over and releases. A value of another type than uint32 is ignored, since
    // reading it as one would be invalid.
    if (reply) {
      GVariant* inner = nullptr;
      g_variant_get(reply.get(), "(v)", &inner);
      glib::Variant value(inner);
      if (value && g_variant_is_of_type(value.get(), G_VARIANT_TYPE_UINT32))
        types = g_variant_get_uint32(value.get());
    }
    // No cancellable is passed, as one already cancelled by the time-out would make this close
    // fail at once.
    g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
  });
  // An answer that came in after the limit is discarded, even if types was filled.
  return in_time ? types : std::nullopt;
}

}  // namespace

// The limit bounds the waiting, not the work: after a time-out the join still blocks until the
// work returns. Work must therefore pass the cancellable to each call that can block for long.
bool run_within(claude::Clock& clock, std::chrono::milliseconds limit,
                const std::function<void(GCancellable*)>& work) {
  const claude::Clock::TimePoint deadline = clock.now() + limit;
  auto wakeup = std::make_shared<claude::Wakeup>();
  glib::Ref<GCancellable> cancel(g_cancellable_new());
  bool done = false;
  // Capturing locals by reference and the bare cancellable pointer is valid only because the
  // worker is joined before this function returns.
  std::thread worker([&, cancellable = cancel.get()] {
    work(cancellable);
    // Setting done under the mutex keeps the wake-up from slipping in between the waiter's check
    // of done and its going to sleep.
    std::lock_guard guard(wakeup->mutex);
    done = true;
    wakeup->cv.notify_all();
  });
  bool in_time;
  {
    std::unique_lock lock(wakeup->mutex);
    in_time = clock.wait_until(wakeup, lock, deadline, [&] { return done; });
  }
  if (!in_time) g_cancellable_cancel(cancel.get());
  worker.join();
  // The clock is read again because the work may be seen as done only past the deadline. With a
  // limit of 3000 ms, work noticed as finished at 3001 ms counts as late.
  return in_time && clock.now() <= deadline;
}

ordered_json computer_report(std::shared_ptr<claude::Clock> clock) {
  const DesktopSession session = detect_desktop_session();
  const ControlBackend backend = control_backend(session);
  bool supported = false;
  ordered_json items = ordered_json::array();
  std::vector<std::string> notes;

  switch (backend) {
    case ControlBackend::X11: {
      Result<std::unique_ptr<X11Backend>> connected = X11Backend::connect(session.x_display);
      if (!connected) {
        // Leaves supported false and adds no rows for screen, pointer or keyboard; the common rows
        // after the switch still follow.
        notes.push_back(
            fmt::format("QuibOS couldn't connect to the X server: {}", connected.error().display()));
        break;
      }
      supported = true;
      // Only whether the listing succeeds matters here; the windows themselves are dropped.
      const bool windows = x11_list_windows(**connected).has_value();
      const unsigned width = (*connected)->width(), height = (*connected)->height();
      // Ends the probe's X connection as soon as it has served, which is why the width and height
      // were copied out first.
      connected->reset();
      items.push_back(item("screenshot", "See the screen", true,
                           fmt::format("X11 GetImage ({}\u00d7{})", width, height), std::nullopt));
      items.push_back(item("pointer", "Move, click, drag and scroll", true, "XTEST extension", std::nullopt));
      items.push_back(item("keyboard", "Type and press keys", true, "XTEST extension", std::nullopt));
      items.push_back(item("windows", "List and switch windows", windows, "EWMH window manager hints",
                           unless(windows, "Your window manager doesn't publish a window list.")));
      items.push_back(
          item("userInput", "Pause when you touch the mouse", true, "pointer position", std::nullopt));
      break;
    }
    case ControlBackend::Wlroots: {
      const WlrootsTools tools = WlrootsTools::detect(session.desktop.value_or(""));
      // Screenshots alone decide support. With grim present but wlrctl and wtype missing, the
      // report says supported while the pointer and keyboard rows are unavailable.
      supported = tools.grim.has_value();
      const bool grim = tools.grim.has_value(), wlrctl = tools.wlrctl.has_value(),
                 wtype = tools.wtype.has_value(), windows = tools.window_tool.has_value();
      items.push_back(item("screenshot", "See the screen", grim, "grim",
                           unless(grim, "Install \u201cgrim\u201d to enable screenshots.")));
      items.push_back(item("pointer", "Move, click and scroll", wlrctl, "wlrctl",
                           unless(wlrctl, "Install \u201cwlrctl\u201d to enable the pointer.")));
      items.push_back(item("keyboard", "Type and press keys", wtype, "wtype",
                           unless(wtype, "Install \u201cwtype\u201d to enable the keyboard.")));
      items.push_back(item("windows", "List and switch windows", windows, "swaymsg / hyprctl",
                           unless(windows, "Available on Sway and Hyprland.")));
      items.push_back(item("userInput", "Pause when you touch the mouse", false, "\u2014",
                           "Not available on wlroots. Use the Stop button."));
      notes.emplace_back("Dragging isn't possible with wlrctl (it can only click).");
      break;
    }
    case ControlBackend::Portal: {
      // Any uint32 answer counts as reachable, even 0, which leaves the pointer and keyboard rows
      // unavailable but supported true. The screenshot row follows this same answer; the
      // Screenshot portal isn't asked.
      const std::optional<std::uint32_t> types = portal_device_types(*clock);
      const bool reachable = types.has_value();
      supported = reachable;
      items.push_back(item("screenshot", "See the screen", reachable, "Screenshot portal",
                           "Your desktop may ask once whether QuibOS can take screenshots."));
      // Bit 2 stands for the pointer and bit 1 for the keyboard: 3 enables both rows, 1 only the
      // keyboard. Testing reachable first keeps an empty types from being dereferenced.
      items.push_back(item(
          "pointer", "Move, click, drag and scroll", reachable && (*types & 2) != 0, "RemoteDesktop portal",
          "Your desktop asks once to allow remote control; QuibOS can remember that approval on "
          "the drive."));
      items.push_back(item("keyboard", "Type and press keys", reachable && (*types & 1) != 0,
                           "RemoteDesktop portal", std::nullopt));
      items.push_back(
          item("windows", "List and switch windows", false, "\u2014",
               "Wayland doesn't let apps list or switch other windows. Claude uses Alt+Tab and the "
               "overview instead."));
      items.push_back(item("userInput", "Pause when you touch the mouse", false, "\u2014",
                           "Wayland hides the pointer position from apps. Use the Stop button."));
      if (!reachable)
        notes.emplace_back(
            "This desktop has no RemoteDesktop portal (xdg-desktop-portal-gnome or -kde provide it).");
      break;
    }
    case ControlBackend::None:
      notes.emplace_back("QuibOS couldn't find a graphical X11 or Wayland session to control.");
      break;
  }

  // Checked for every back end, also when none was found, so these last three rows are present in
  // each report.
  const bool accessibility = connect_accessibility_bus(clock);
  items.push_back(
      item("accessibility", "Read buttons and fields", accessibility, "AT-SPI2 accessibility bus",
           unless(accessibility,
                  "No accessibility bus. Some apps only expose UI details when accessibility is turned "
                  "on in your system settings.")));
  items.push_back(item("apps", "Open applications", true, "installed .desktop apps", std::nullopt));
  items.push_back(item("commands", "Run terminal commands (always asks)", true,
                       "your shell, your permissions", std::nullopt));

  // Indexed by the numeric value of ControlBackend, so the order must match its enumerators; a new
  // back end needs its label at the same position.
  static constexpr const char* kLabels[] = {"X11 (XTEST)", "Desktop portal (Wayland)", "wlroots tools",
                                            "Not available"};
  ordered_json report;
  report["supported"] = supported;
  ordered_json described;
  described["kind"] = session.kind;
  described["desktop"] = session.desktop ? ordered_json(*session.desktop) : ordered_json(nullptr);
  described["xDisplay"] = session.x_display ? ordered_json(*session.x_display) : ordered_json(nullptr);
  report["session"] = std::move(described);
  report["backend"] = control_backend_word(backend);
  report["backendLabel"] = kLabels[static_cast<int>(backend)];
  report["items"] = std::move(items);
  report["notes"] = notes;
  return report;
}

}  // namespace quib
