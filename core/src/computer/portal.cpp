/*
 * Opens a remote-control session with the desktop portal over D-Bus and asks the portal for
 * screenshots. A portal method replies with just a request handle and sends its result later as a
 * Response signal, so `request` subscribes, calls and then runs a private main context until the
 * signal arrives. `open_session` chains CreateSession, SelectDevices, SelectSources and Start,
 * each needing the one before, and wraps the outcome in a PortalSession. That session listens for
 * its Closed signal on its own context, which `closed` pumps on demand. Failures travel as
 * PortalFailure inside and become CoreError in the public functions.
 */
#include "computer/portal.hpp"

#include <fmt/format.h>

#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>

#include "base/logging.hpp"

namespace quib {

namespace {

constexpr std::string_view kTarget = "quib_core::computer::portal";
constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr const char* kRequest = "org.freedesktop.portal.Request";
constexpr const char* kSession = "org.freedesktop.portal.Session";
constexpr const char* kScreenshot = "org.freedesktop.portal.Screenshot";
constexpr const char* kAppId = "io.quibos.desktop";

template <class T>
using Portal = std::expected<T, PortalFailure>;

// The first field is the cancelled flag, so a D-Bus error is reported as a failure and not as the
// user's refusal. The message is copied, which lets the caller free the GError.
PortalFailure failure_of(const GError* error) {
  return {false, error ? error->message : "unknown error"};
}

// A new handle token for one request or session.
std::string new_token() {
  // Gives "quibos_" and 16 hex digits. The token becomes the last element of an object path, where
  // D-Bus allows just letters, digits and underscores.
  return fmt::format("quibos_{:08x}{:08x}", g_random_int(), g_random_int());
}

// The unique bus name of the portal service: every Response must come from it.
Portal<std::string> portal_owner(GDBusConnection* bus) {
  GError* raw = nullptr;
  glib::Variant reply(g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
      g_variant_new("(s)", kPortalName), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &raw));
  glib::Error error(raw);
  if (!reply) return std::unexpected(failure_of(error.get()));
  const gchar* owner = nullptr;
  // "&s" borrows the string from `reply`, so it is copied before the reply is released.
  g_variant_get(reply.get(), "(&s)", &owner);
  return std::string(owner);
}

// Pushes a context of its own as the thread's default while it lives, so
// that signal subscriptions made meanwhile are delivered only to it.
class OwnContext {
 public:
  // GLib keeps the default contexts as a stack per thread: the object must be destroyed on the
  // thread that made it, and nested ones in reverse order.
  OwnContext() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_.get()); }
  ~OwnContext() { g_main_context_pop_thread_default(context_.get()); }
  OwnContext(const OwnContext&) = delete;
  OwnContext& operator=(const OwnContext&) = delete;
  GMainContext* get() const { return context_.get(); }

 private:
  glib::MainContext context_;
};

struct Answer {
  bool done = false;
  // Neither 0 (success) nor 1 (cancelled), so an answer whose code was not filled in would count
  // as failed.
  guint32 code = 2;
  glib::Variant results;
};

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                 GVariant* parameters, gpointer data) {
  auto* answer = static_cast<Answer*>(data);
  // The first well-formed Response wins. The type is checked because g_variant_get needs a value
  // that matches its format string.
  if (answer->done || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
  GVariant* results = nullptr;
  // "@a{sv}" hands out a new reference, which `results` then owns, so the dictionary outlives the
  // signal's parameters.
  g_variant_get(parameters, "(u@a{sv})", &answer->code, &results);
  answer->results.reset(results);
  answer->done = true;
}

// Does nothing but keep its timer repeating; the timer serves to make a blocking main-context
// iteration return.
gboolean wake(gpointer) {
  return G_SOURCE_CONTINUE;
}

struct Requests {
  GDBusConnection* bus;
  std::string owner;
  std::string sender;  // our unique name as request paths write it
};

// One portal request: subscribes to its Response on the exact request path
// from the portal's owner before the call, calls, and waits for the answer.
// `call` gets the handle token and makes the call; it answers the handle.
Portal<glib::Variant> request(const Requests& portal, const char* what,
                              const std::function<glib::Variant(const std::string&, GError**)>& call) {
  const std::string token = new_token();
  // With sender "1_42" and token T this is "/org/freedesktop/portal/desktop/request/1_42/T", the
  // path the portal derives from the same two parts.
  const std::string path = fmt::format("{}/request/{}/{}", kPortalPath, portal.sender, token);
  // Declared ahead of the answer and the subscriptions so that it is destroyed last: the signals
  // are unsubscribed while the context and the answer they point to still exist.
  OwnContext context;
  Answer answer;
  std::vector<guint> subscriptions;
  const auto subscribe = [&](const std::string& on) {
    subscriptions.push_back(
        g_dbus_connection_signal_subscribe(portal.bus, portal.owner.c_str(), kRequest, "Response", on.c_str(),
                                           nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_response, &answer, nullptr));
  };
  // Done before the call, since a portal that answers quickly could send the Response before a
  // later subscription was in place.
  subscribe(path);
  struct Unsubscribe {
    GDBusConnection* bus;
    std::vector<guint>& ids;
    ~Unsubscribe() {
      // The vector is held by reference, so an id added after the call for a different handle path
      // is unsubscribed too.
      for (guint id : ids) g_dbus_connection_signal_unsubscribe(bus, id);
    }
  } unsubscribe{portal.bus, subscriptions};

  GError* raw = nullptr;
  glib::Variant reply = call(token, &raw);
  glib::Error error(raw);
  if (!reply) return std::unexpected(failure_of(error.get()));
  const gchar* handle = nullptr;
  g_variant_get(reply.get(), "(&o)", &handle);
  // A portal older than the request-path rule answers another path.
  if (path != handle) subscribe(handle);

  // The loop has no deadline of its own, as a system dialog may stay open for as long as the user
  // thinks. This tick wakes it every 500 ms so that a closed bus connection, which can bring no
  // Response, ends the wait.
  glib::Source tick(g_timeout_source_new(500));
  g_source_set_callback(tick.get(), wake, nullptr, nullptr);
  g_source_attach(tick.get(), context.get());
  while (!answer.done) {
    if (g_dbus_connection_is_closed(portal.bus)) {
      g_source_destroy(tick.get());
      return std::unexpected(PortalFailure{false, "the session bus connection was closed"});
    }
    g_main_context_iteration(context.get(), TRUE);
  }
  g_source_destroy(tick.get());
  // Code 1 is the user's refusal and is kept apart from the other non-zero codes, because
  // portal_error words it differently.
  if (answer.code == 1) return std::unexpected(PortalFailure{true, fmt::format("{} was cancelled", what)});
  if (answer.code != 0)
    return std::unexpected(PortalFailure{false, fmt::format("{} failed (response {})", what, answer.code)});
  return std::move(answer.results);
}

// Builds an a{sv} dictionary and skips null values, so a caller can list an optional entry inline.
// The result is a floating reference that the enclosing g_variant_new takes over; an empty list
// gives an empty dictionary.
GVariant* options(std::initializer_list<std::pair<const char*, GVariant*>> entries) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  for (const auto& [key, value] : entries)
    if (value) g_variant_builder_add(&builder, "{sv}", key, value);
  return g_variant_builder_end(&builder);
}

glib::Variant call_portal(GDBusConnection* bus, const char* interface, const char* method,
                          GVariant* parameters, GError** error) {
  // Requiring the reply type "(o)" makes GLib report any other reply as an error, so `request` can
  // read the handle without a check. A timeout of -1 means GLib's default, and it covers this
  // reply, not the later Response.
  return glib::Variant(g_dbus_connection_call_sync(bus, kPortalName, kPortalPath, interface, method,
                                                   parameters, G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
                                                   -1, nullptr, error));
}

// Inside a Flatpak or Snap sandbox the portal knows the application already.
bool sandboxed() {
  // The error_code overload keeps a file system error from throwing; it then counts as no such
  // file.
  std::error_code ec;
  if (std::filesystem::exists("/.flatpak-info", ec)) return true;
  std::ifstream cgroup("/proc/self/cgroup");
  std::string line;
  while (std::getline(cgroup, line)) {
    // "hierarchy:controllers:path"
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    // For "0::/user.slice/snap.app.scope" the colons are at 1 and 2, so the controllers are empty,
    // as on the unified cgroup hierarchy, and the line is examined. Lines of other controllers,
    // such as "cpu", are skipped.
    if (controllers != "freezer" && controllers != "name=systemd" && !controllers.empty()) continue;
    const std::string path = line.substr(second + 1);
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is taken.
    const std::string last = path.substr(path.rfind('/') + 1);
    if (last.starts_with("snap.")) return true;
  }
  return false;
}

// Tells the portal the application id of a program outside a sandbox. A failure is just logged and
// the session goes on, since a portal may lack this interface.
void register_application(GDBusConnection* bus) {
  if (sandboxed()) return;
  GError* raw = nullptr;
  glib::Variant reply(g_dbus_connection_call_sync(
      bus, kPortalName, kPortalPath, "org.freedesktop.host.portal.Registry", "Register",
      g_variant_new("(s@a{sv})", kAppId, options({})), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &raw));
  glib::Error error(raw);
  if (!reply)
    log::info(kTarget, "portal host app registration unavailable: {}", failure_of(error.get()).description);
}

std::optional<std::string> text_result(GVariant* results, const char* key) {
  glib::Variant value(g_variant_lookup_value(results, key, nullptr));
  if (!value) return std::nullopt;
  // Both types are accepted because a handle can arrive as a plain string or as an object path. A
  // missing key or another type gives none.
  if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(value.get(), G_VARIANT_TYPE_OBJECT_PATH))
    return std::string(g_variant_get_string(value.get(), nullptr));
  return std::nullopt;
}

// Our unique name as request paths write it: ":1.42" → "1_42".
std::string request_sender(GDBusConnection* bus) {
  std::string sender = g_dbus_connection_get_unique_name(bus) ? g_dbus_connection_get_unique_name(bus) : "";
  if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
  for (char& c : sender)
    if (c == '.') c = '_';
  return sender;
}

Portal<OpenedPortal> open_session(GDBusConnection* bus, const std::optional<std::string>& restore_token) {
  register_application(bus);
  const Portal<std::string> owner = portal_owner(bus);
  if (!owner) return std::unexpected(owner.error());
  const Requests portal{bus, *owner, request_sender(bus)};

  const std::string session_token = new_token();
  Portal<glib::Variant> created = request(portal, "CreateSession", [&](const std::string& token, GError** e) {
    return call_portal(
        bus, kRemoteDesktop, "CreateSession",
        g_variant_new("(@a{sv})",
                      options({{"handle_token", g_variant_new_string(token.c_str())},
                               {"session_handle_token", g_variant_new_string(session_token.c_str())}})),
        e);
  });
  if (!created) return std::unexpected(created.error());
  const std::optional<std::string> session = text_result(created->get(), "session_handle");
  // The path is validated here because the calls below pack it as type "o", which GLib accepts
  // only for a well-formed object path.
  if (!session || !g_variant_is_object_path(session->c_str()))
    return std::unexpected(PortalFailure{false, "CreateSession gave no session handle"});
  // Points into `session`, which is declared before the guard below and so outlives it.
  const char* session_path = session->c_str();
  // A session abandoned on the way is closed again.
  struct Abandon {
    GDBusConnection* bus;
    const char* path;
    bool armed = true;
    ~Abandon() {
      // Still armed on each early return below, so a refused or failed step closes the session.
      // Reply and error of Close are ignored: the step's own failure is what the caller gets.
      if (!armed) return;
      glib::Variant(g_dbus_connection_call_sync(bus, kPortalName, path, kSession, "Close", nullptr, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
    }
  } abandon{bus, session_path};

  // Types 3 asks for both device bits that are read from the Start answer below: 1 for the
  // keyboard and 2 for the pointer. Without a saved token the null entry is dropped by `options`.
  Portal<glib::Variant> devices = request(portal, "SelectDevices", [&](const std::string& token, GError** e) {
    return call_portal(
        bus, kRemoteDesktop, "SelectDevices",
        g_variant_new("(o@a{sv})", session_path,
                      options({{"handle_token", g_variant_new_string(token.c_str())},
                               {"types", g_variant_new_uint32(3)},
                               {"persist_mode", g_variant_new_uint32(2)},
                               {"restore_token",
                                restore_token ? g_variant_new_string(restore_token->c_str()) : nullptr}})),
        e);
  });
  if (!devices) return std::unexpected(devices.error());
  // Goes to the ScreenCast interface but names the same session, so that screen and input are
  // granted together by one Start.
  Portal<glib::Variant> sources = request(portal, "SelectSources", [&](const std::string& token, GError** e) {
    return call_portal(bus, kScreenCast, "SelectSources",
                       g_variant_new("(o@a{sv})", session_path,
                                     options({{"handle_token", g_variant_new_string(token.c_str())},
                                              {"types", g_variant_new_uint32(1)}})),
                       e);
  });
  if (!sources) return std::unexpected(sources.error());
  // Must come after both selections. Its results carry the granted devices, the streams and, if
  // the portal gives one, a restore token.
  Portal<glib::Variant> started = request(portal, "Start", [&](const std::string& token, GError** e) {
    return call_portal(bus, kRemoteDesktop, "Start",
                       g_variant_new("(os@a{sv})", session_path, "",
                                     options({{"handle_token", g_variant_new_string(token.c_str())}})),
                       e);
  });
  if (!started) return std::unexpected(started.error());

  // Stays 0 when the answer has no "devices", which leaves both input flags false. A value of 1
  // gives the keyboard without the pointer, 3 gives both.
  guint32 granted = 0;
  g_variant_lookup(started->get(), "devices", "u", &granted);
  // Null when the key is absent or has another type; stream_rects turns that into an empty list.
  glib::Variant streams(g_variant_lookup_value(started->get(), "streams", G_VARIANT_TYPE("a(ua{sv})")));
  OpenedPortal opened;
  opened.restore_token = text_result(started->get(), "restore_token");
  // The session takes a reference of its own to the bus, so it stays usable after the caller drops
  // its reference.
  opened.session = std::make_unique<PortalSession>(
      glib::Ref<GDBusConnection>(G_DBUS_CONNECTION(g_object_ref(bus))), *owner, *session,
      stream_rects(streams.get()), (granted & 2) != 0, (granted & 1) != 0);
  // Disarmed once the PortalSession exists. From here on close() has to be called to send Close,
  // as the destructor sends none.
  abandon.armed = false;
  return opened;
}

void on_closed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
               gpointer data) {
  *static_cast<bool*>(data) = true;
}

}  // namespace

CoreError portal_error(const PortalFailure& failure) {
  if (failure.cancelled) return CoreError::plain("Screen control was declined in the system dialog.");
  return CoreError::unavailable(fmt::format("desktop portal: {}", failure.description));
}

PortalSession::PortalSession(glib::Ref<GDBusConnection> bus, std::string portal_owner,
                             std::string session_path, std::vector<StreamRect> streams, bool pointer,
                             bool keyboard)
    : bus_(std::move(bus)),
      session_path_(std::move(session_path)),
      streams_(std::move(streams)),
      pointer_(pointer),
      keyboard_(keyboard),
      context_(g_main_context_new()) {
  if (!bus_) return;  // a record without a bus, as tests build one
  // GLib ties a subscription to the context that is the thread's default when it is made. With the
  // private one pushed, on_closed runs only while this object pumps it, never from another main
  // loop.
  g_main_context_push_thread_default(context_.get());
  closed_subscription_ = g_dbus_connection_signal_subscribe(
      bus_.get(), portal_owner.c_str(), kSession, "Closed", session_path_.c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, on_closed, &closed_, nullptr);
  g_main_context_pop_thread_default(context_.get());
}

PortalSession::~PortalSession() {
  // Unsubscribed before the drain, while `closed_`, which the callback writes to, is still alive.
  if (bus_) g_dbus_connection_signal_unsubscribe(bus_.get(), closed_subscription_);
  // Pending deliveries of the signal are dropped with the context.
  while (g_main_context_iteration(context_.get(), FALSE)) {
  }
}

bool PortalSession::closed() {
  // Lets one thread at a time pump the context, and also guards `closed_`, which on_closed sets
  // during the pumping.
  std::lock_guard guard(closed_mutex_);
  while (g_main_context_iteration(context_.get(), FALSE)) {
  }
  // A broken connection can't deliver the Closed signal, so it is tested separately. A record
  // without a bus counts as closed.
  return closed_ || !bus_ || g_dbus_connection_is_closed(bus_.get());
}

// Blocks until the portal replies or the call times out; errors are dropped, so closing a session
// that is already gone does no harm.
void PortalSession::close() {
  if (!bus_) return;
  glib::Variant(g_dbus_connection_call_sync(bus_.get(), kPortalName, session_path_.c_str(), kSession, "Close",
                                            nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> PortalSession::desktop_size() const {
  std::lock_guard guard(size_mutex_);
  return desktop_size_;
}

void PortalSession::set_desktop_size(std::pair<std::uint32_t, std::uint32_t> size) {
  std::lock_guard guard(size_mutex_);
  desktop_size_ = size;
}

std::optional<std::pair<std::int32_t, std::int32_t>> PortalSession::last_pointer() const {
  // The pair is copied under the lock, so x and y come from the same set_last_pointer call.
  std::lock_guard guard(pointer_mutex_);
  return last_pointer_;
}

void PortalSession::set_last_pointer(std::pair<std::int32_t, std::int32_t> point) {
  std::lock_guard guard(pointer_mutex_);
  last_pointer_ = point;
}

std::optional<std::pair<std::int32_t, std::int32_t>> portal_last_pointer(const PortalSession& session) {
  return session.last_pointer();
}

std::vector<StreamRect> stream_rects(GVariant* streams) {
  std::vector<StreamRect> rects;
  if (!streams || !g_variant_is_of_type(streams, G_VARIANT_TYPE("a(ua{sv})"))) return rects;
  GVariantIter iter;
  g_variant_iter_init(&iter, streams);
  guint32 node = 0;
  GVariant* properties = nullptr;
  while (g_variant_iter_next(&iter, "(u@a{sv})", &node, &properties)) {
    // Each round yields a new reference to the dictionary, released here at the end of the round.
    glib::Variant owned(properties);
    StreamRect rect;
    rect.node_id = node;
    gint32 a = 0, b = 0;
    // A failed lookup leaves `a` and `b` as they were, so they are used only on success; otherwise
    // a position could end up as a size. Position (1920, 0) and size (2560, 1440) give x 1920, y
    // 0, width 2560 and height 1440, while an absent property keeps the default of StreamRect.
    if (g_variant_lookup(properties, "position", "(ii)", &a, &b)) {
      rect.x = a;
      rect.y = b;
    }
    if (g_variant_lookup(properties, "size", "(ii)", &a, &b)) {
      rect.width = a;
      rect.height = b;
    }
    rects.push_back(rect);
  }
  return rects;
}

Result<OpenedPortal> open_portal_session(GDBusConnection* bus,
                                         const std::optional<std::string>& restore_token) {
  Portal<OpenedPortal> opened = open_session(bus, restore_token);
  if (!opened) return fail(portal_error(opened.error()));
  // Moved out because the result holds its session in a unique_ptr, which can't be copied.
  return std::move(*opened);
}

Result<glib::Ref<GDBusConnection>> portal_bus() {
  // A connection of its own: the shared one would end the whole program when
  // the bus goes away.
  GError* raw = nullptr;
  glib::String address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  glib::Error error(raw);
  if (!address) return fail(portal_error(failure_of(error.get())));
  // The message-bus flag makes GLib say Hello to the bus and receive a unique name, which
  // request_sender needs for the request paths. `raw` is still null here, as a failed address
  // lookup has already returned.
  glib::Ref<GDBusConnection> bus(g_dbus_connection_new_for_address_sync(
      address.get(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw));
  error.reset(raw);
  if (!bus) return fail(portal_error(failure_of(error.get())));
  g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
  return bus;
}

Result<OpenedPortal> open_portal_session(const std::optional<std::string>& restore_token) {
  // This reference ends with the function; the opened session lives on through its own.
  const glib::Ref<GDBusConnection> bus = TRY(portal_bus());
  return open_portal_session(bus.get(), restore_token);
}

Result<std::string> portal_screenshot_uri(GDBusConnection* bus) {
  const Portal<std::string> owner = portal_owner(bus);
  if (!owner) return fail(portal_error(owner.error()));
  const Requests portal{bus, *owner, request_sender(bus)};
  // Needs no session, just the same request and Response exchange. The answer holds a URI of the
  // picture, not its bytes.
  Portal<glib::Variant> shot = request(portal, "Screenshot", [&](const std::string& token, GError** e) {
    return glib::Variant(g_dbus_connection_call_sync(
        bus, kPortalName, kPortalPath, kScreenshot, "Screenshot",
        g_variant_new("(s@a{sv})", "",
                      options({{"handle_token", g_variant_new_string(token.c_str())},
                               {"modal", g_variant_new_boolean(FALSE)},
                               {"interactive", g_variant_new_boolean(FALSE)}})),
        G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, e));
  });
  if (!shot) return fail(portal_error(shot.error()));
  const std::optional<std::string> uri = text_result(shot->get(), "uri");
  // A success code without a usable "uri" is still reported as a failure.
  if (!uri) return fail(portal_error(PortalFailure{false, "the Screenshot answer has no uri"}));
  return *uri;
}

}  // namespace quib
