// The connected control back end of a computer task: one record over the
// three ways of driving the host's desktop, how it is opened for the
// detected session, what it can do, and the restore token of a portal
// approval as the settings keep it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "computer/portal.hpp"
#include "computer/session.hpp"
#include "computer/tools.hpp"
#include "computer/wlroots.hpp"
#include "computer/x11.hpp"
#include "store/db.hpp"

namespace quib {

// A connection without control of the screen; every operation on it fails
// with its reason.
struct NoDesktop {
  std::string reason;
};

// Shared by reference counting, never copied; the parts that change after
// connecting have locks of their own. The alternatives follow the order of
// ControlBackend.
struct DesktopConnection {
  std::variant<std::unique_ptr<X11Backend>, std::unique_ptr<PortalSession>, std::unique_ptr<WlrootsTools>,
               NoDesktop>
      value;

  ControlBackend kind() const { return static_cast<ControlBackend>(value.index()); }
  X11Backend* x11() const;
  PortalSession* portal() const;
  WlrootsTools* wlroots() const;
  // The X11 connection failed or the desktop closed the portal session: the
  // connection can do nothing more.
  bool dead() const;
};

// The capabilities of the X11 kind depend on nothing else; the portal's on
// the granted devices, wlroots' on the programs found.
BackendCapabilities backend_capabilities(const DesktopConnection& connection);
// "X11", "Wayland portal", "wlroots" or "unavailable".
std::string_view backend_label(const DesktopConnection& connection);

struct ConnectedDesktop {
  std::shared_ptr<DesktopConnection> connection;
  std::optional<std::string> new_restore_token;  // from a portal's Start only
};

// Detects the session and connects its back end, with no fallback to
// another kind. Blocks while it connects (the portal: while its dialog is
// open).
Result<ConnectedDesktop> connect_desktop(const std::optional<std::string>& saved_token);

// The saved restore token: computer.portalToken when it is a JSON string
// that is not blank (the string itself, untrimmed); none otherwise.
std::optional<std::string> saved_portal_token(Db& db);
// Stores the token (null when absent) in computer.portalToken; a failure is
// logged, never returned, and the token itself is never logged.
void save_portal_token(Db& db, const std::optional<std::string>& token);

}  // namespace quib
