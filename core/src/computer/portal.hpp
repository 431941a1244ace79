// The remote-desktop portal session: one RemoteDesktop + ScreenCast session
// of the XDG desktop portal that grants the pointer and the keyboard, opened
// with the user's approval (or a restore token of an earlier approval), and
// the errors of the portal's requests.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "glib/handles.hpp"

namespace quib {

struct StreamRect {
  double x = 0, y = 0, width = 0, height = 0;
  std::uint32_t node_id = 0;
  friend bool operator==(const StreamRect&, const StreamRect&) = default;
};

// How a portal request failed: the user dismissed the dialog, or anything
// else, with the client's description.
struct PortalFailure {
  bool cancelled = false;
  std::string description;
};

// "Screen control was declined in the system dialog." (Plain) for a
// cancelled request, else Unavailable "desktop portal: {}".
CoreError portal_error(const PortalFailure& failure);

class PortalSession {
 public:
  PortalSession(glib::Ref<GDBusConnection> bus, std::string portal_owner, std::string session_path,
                std::vector<StreamRect> streams, bool pointer, bool keyboard);
  ~PortalSession();
  PortalSession(const PortalSession&) = delete;
  PortalSession& operator=(const PortalSession&) = delete;

  const std::vector<StreamRect>& streams() const { return streams_; }
  const std::string& session_path() const { return session_path_; }
  GDBusConnection* bus() const { return bus_.get(); }
  bool pointer() const { return pointer_; }
  bool keyboard() const { return keyboard_; }

  // The desktop ended the session (its Closed signal came) or the bus is
  // gone.
  bool closed();
  // Calls Close on the session and waits for the reply; errors are ignored.
  void close();

  std::optional<std::pair<std::uint32_t, std::uint32_t>> desktop_size() const;
  void set_desktop_size(std::pair<std::uint32_t, std::uint32_t> size);
  std::optional<std::pair<std::int32_t, std::int32_t>> last_pointer() const;
  void set_last_pointer(std::pair<std::int32_t, std::int32_t> point);

 private:
  glib::Ref<GDBusConnection> bus_;
  std::string session_path_;
  std::vector<StreamRect> streams_;
  bool pointer_, keyboard_;
  // The Closed signal is delivered to a context of the session's own, which
  // closed() drains.
  std::mutex closed_mutex_;
  glib::MainContext context_;
  guint closed_subscription_ = 0;
  bool closed_ = false;
  mutable std::mutex size_mutex_, pointer_mutex_;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> desktop_size_;
  std::optional<std::pair<std::int32_t, std::int32_t>> last_pointer_;
};

std::optional<std::pair<std::int32_t, std::int32_t>> portal_last_pointer(const PortalSession& session);

struct OpenedPortal {
  std::unique_ptr<PortalSession> session;
  std::optional<std::string> restore_token;  // the new one from Start
};

// Opens the session on the session bus, offering the saved restore token;
// waits as long as the desktop's dialog stays open.
Result<OpenedPortal> open_portal_session(const std::optional<std::string>& restore_token);
// The same on a given bus connection.
Result<OpenedPortal> open_portal_session(GDBusConnection* bus,
                                         const std::optional<std::string>& restore_token);

// A private connection to the session bus for portal calls.
Result<glib::Ref<GDBusConnection>> portal_bus();
// Asks the Screenshot portal for a picture without a dialog and waits for
// its answer; the answer's uri.
Result<std::string> portal_screenshot_uri(GDBusConnection* bus);

// The Start reply's streams (a(ua{sv})) as rectangles, in reply order.
std::vector<StreamRect> stream_rects(GVariant* streams);

}  // namespace quib
