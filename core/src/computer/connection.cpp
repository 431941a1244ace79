/*
 * Opens the link to the host's desktop, keeps it for reuse and reports what it can do.
 * connect_desktop picks a back end from the detected session and stores it in the
 * DesktopConnection variant, whose accessors return null for the alternatives it doesn't hold.
 * ComputerAgent::desktop hands out the kept connection under desktop_mutex_ until dead() reports
 * its end, and release_desktop drops it. A saved portal token goes into the opening, and a new one
 * comes back through the save callback.
 */
#include "computer/connection.hpp"

#include <fmt/format.h>

#include "base/logging.hpp"
#include "computer/mod.hpp"
#include "store/settings.hpp"

namespace quib {

// The pointer is borrowed: the variant's unique_ptr keeps ownership, so it is valid only while the
// connection lives and its value isn't replaced.
X11Backend* DesktopConnection::x11() const {
  const auto* held = std::get_if<std::unique_ptr<X11Backend>>(&value);
  return held ? held->get() : nullptr;
}

PortalSession* DesktopConnection::portal() const {
  const auto* held = std::get_if<std::unique_ptr<PortalSession>>(&value);
  return held ? held->get() : nullptr;
}

WlrootsTools* DesktopConnection::wlroots() const {
  const auto* held = std::get_if<std::unique_ptr<WlrootsTools>>(&value);
  return held ? held->get() : nullptr;
}

// Only X11 and the portal have a link that can end; wlroots tools and an empty connection count as
// alive.
bool DesktopConnection::dead() const {
  if (X11Backend* backend = x11()) return backend->broken();
  if (PortalSession* session = portal()) return session->closed();
  return false;
}

// The flags are positional and must follow the field order of BackendCapabilities. The portal's
// first two depend on what its session grants, those of wlroots on which programs were found.
BackendCapabilities backend_capabilities(const DesktopConnection& connection) {
  switch (connection.kind()) {
    case ControlBackend::X11:
      return {true, true, true, true, true};
    case ControlBackend::Portal: {
      const PortalSession* session = connection.portal();
      return {session && session->pointer(), session && session->keyboard(), false, false, true};
    }
    case ControlBackend::Wlroots: {
      const WlrootsTools* tools = connection.wlroots();
      if (!tools) return {};
      return {tools->wlrctl.has_value(), tools->wtype.has_value(), tools->window_tool.has_value(), false,
              false};
    }
    case ControlBackend::None:
      break;
  }
  return {};
}

std::string_view backend_label(const DesktopConnection& connection) {
  static constexpr std::string_view kLabels[] = {"X11", "Wayland portal", "wlroots", "unavailable"};
  // Indexed by the variant's alternative, so the labels must stay in the order of its types.
  return kLabels[connection.value.index()];
}

Result<ConnectedDesktop> connect_desktop(const std::optional<std::string>& saved_token) {
  const DesktopSession session = detect_desktop_session();
  auto connection = std::make_shared<DesktopConnection>();
  ConnectedDesktop connected;
  switch (control_backend(session)) {
    case ControlBackend::None:
      return fail(CoreError::unavailable("QuibOS couldn't find a graphical session to control."));
    case ControlBackend::Wlroots: {
      auto tools = std::make_unique<WlrootsTools>(WlrootsTools::detect(session.desktop.value_or("")));
      // grab can't take a picture on wlroots without grim, so its absence fails the connection
      // here rather than at the first screenshot.
      if (!tools->grim)
        return fail(CoreError::unavailable(
            "taking screenshots on this desktop needs \u201cgrim\u201d, which isn't installed"));
      connection->value = std::move(tools);
      break;
    }
    case ControlBackend::X11:
      // The computer task runs on a thread of its own, where the blocking
      // socket work of connecting does no harm.
      connection->value = TRY(X11Backend::connect(session.x_display));
      break;
    case ControlBackend::Portal: {
      OpenedPortal opened = TRY(open_portal_session(saved_token));
      connection->value = std::move(opened.session);
      // The token travels beside the connection because storing it is left to the caller.
      connected.new_restore_token = std::move(opened.restore_token);
      break;
    }
  }
  connected.connection = std::move(connection);
  return connected;
}

std::optional<std::string> saved_portal_token(Db& db) {
  return get_string_setting(db, "computer.portalToken");
}

void save_portal_token(Db& db, const std::optional<std::string>& token) {
  // No token is stored as JSON null, replacing an earlier value. A failed write is only logged, so
  // the current session goes on.
  const nlohmann::json value = token ? nlohmann::json(*token) : nlohmann::json(nullptr);
  if (Result<void> saved = set_setting(db, "computer.portalToken", value); !saved)
    log::warn("quib_core::runtime", "could not save the screen-sharing approval: {}",
              saved.error().display());
}

Result<ComputerAgent::Desktop> ComputerAgent::desktop(const std::optional<std::string>& saved_token,
                                                      const TokenSaver& save) {
  // Held while connecting too, so a second caller waits and then shares the new connection instead
  // of opening another. The save callback also runs under it and must not wait for a thread that
  // needs this lock.
  std::lock_guard guard(desktop_mutex_);
  if (desktop_ && desktop_->dead()) {
    log::info("quib_core::computer", "the kept desktop connection has ended; connecting again");
    desktop_.reset();
  }
  if (desktop_) return Desktop{desktop_, true};
  // A failure returns with desktop_ still empty, so the next call tries again.
  ConnectedDesktop connected = TRY(connect_desktop(saved_token));
  if (connected.new_restore_token) save(connected.new_restore_token);
  desktop_ = connected.connection;
  return Desktop{std::move(connected.connection), false};
}

void ComputerAgent::release_desktop() {
  std::lock_guard guard(desktop_mutex_);
  std::shared_ptr<DesktopConnection> kept = std::move(desktop_);
  desktop_.reset();
  // Closed explicitly because a task may still share the connection, and dropping this reference
  // alone wouldn't end the portal session.
  if (kept && kept->portal()) kept->portal()->close();
}

void release_screen_control(ComputerAgent& computer) {
  computer.release_desktop();
}

}  // namespace quib
