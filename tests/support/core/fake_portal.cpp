/*
 * Serves a scripted desktop portal over D-Bus from a thread of its own, so that a client under
 * test can make blocking calls to it. The constructor opens two connections, registers the objects
 * and asks for the portal's name on the first, then starts the thread that runs the main loop.
 * Each incoming call goes through on_call() to call(), which records it, returns a request handle
 * where the method has one, and sends the outcome as a Response signal on that handle's path. The
 * second connection only sends forged responses. The lists of calls and sessions are shared with
 * the test's thread under a mutex.
 */
#include "fake_portal.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>

#include <fmt/format.h>

#include "glib/handles.hpp"

namespace quib::test {

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";

// GDBus checks incoming calls against this description, so a call with other argument types is
// refused before it reaches call(). The Session interface is registered for each new session's
// path, not on the portal's own path.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.portal.RemoteDesktop">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="SelectDevices"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="o" direction="out"/></method>
    <method name="Start"><arg type="o" direction="in"/><arg type="s" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
  </interface>
  <interface name="org.freedesktop.portal.ScreenCast">
    <method name="SelectSources"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="o" direction="out"/></method>
  </interface>
  <interface name="org.freedesktop.host.portal.Registry">
    <method name="Register"><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/></method>
  </interface>
  <interface name="org.freedesktop.portal.Screenshot">
    <method name="Screenshot"><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="o" direction="out"/></method>
  </interface>
  <interface name="org.freedesktop.portal.Session">
    <method name="Close"/>
  </interface>
</node>)";

// Builds an a{sv} dictionary. The builder takes over the floating references of the values, and
// the result is floating too, so the call it is passed to takes ownership and nothing here is
// unreferenced by hand.
GVariant* vardict(std::initializer_list<std::pair<const char*, GVariant*>> entries) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  for (const auto& [key, value] : entries) g_variant_builder_add(&builder, "{sv}", key, value);
  return g_variant_builder_end(&builder);
}

}  // namespace

// Holds all that the service thread works with. on_call() gets a raw pointer to it, so it has to
// stay at one address and outlive the thread; the destructor joins the thread before this is
// freed.
struct FakePortal::Impl {
  Script script;
  Shot shot;
  glib::MainContext context{g_main_context_new()};
  GMainLoop* loop = nullptr;
  glib::Ref<GDBusConnection> bus, forger;
  GDBusNodeInfo* node = nullptr;
  std::vector<guint> registrations;
  std::thread thread;

  // Guards calls and sessions, which the service thread fills while the test's thread reads them.
  // The session counter needs no lock, as only call() touches it.
  mutable std::mutex mutex;
  std::vector<std::string> calls;
  std::vector<std::string> sessions;
  int session_count = 0;

  // Adds one line for a call. The map sorts the options, so the text doesn't depend on the order
  // the client sent them in. Values are printed with their types: an option "types" holding an
  // unsigned 3 becomes " types=uint32 3". A null options pointer gives the method text alone.
  void record(const std::string& method, GVariant* options) {
    // "key=value" of each option in key order; the handle tokens are new
    // each time, so they are left out.
    std::map<std::string, std::string> entries;
    if (options) {
      GVariantIter iter;
      g_variant_iter_init(&iter, options);
      const gchar* key = nullptr;
      GVariant* value = nullptr;
      while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
        // The iterator hands out a new reference to each value, which this releases on every path,
        // the continue below included. The key is only borrowed from the dictionary.
        glib::Variant owned(value);
        if (std::string(key) == "handle_token" || std::string(key) == "session_handle_token") continue;
        glib::String printed(g_variant_print(value, TRUE));
        entries[key] = printed.get();
      }
    }
    std::string text = method;
    for (const auto& [key, value] : entries) text += " " + key + "=" + value;
    std::lock_guard guard(mutex);
    calls.push_back(text);
  }

  // Derives the request path from the caller's unique name and token, as the portal's convention
  // has it, so a client can subscribe before it calls. Sender ":1.42" with token "abc" gives
  // ".../request/1_42/abc": the colon is skipped and dots become underscores. Without a
  // handle_token the lookup leaves "t" in place.
  std::string request_path(const gchar* sender, GVariant* options) {
    std::string name = sender + 1;
    for (char& c : name)
      if (c == '.') c = '_';
    const gchar* token = "t";
    g_variant_lookup(options, "handle_token", "&s", &token);
    return fmt::format("{}/request/{}/{}", kPortalPath, name, token);
  }

  // Sends the signal with no destination, so it reaches the peers that subscribed to it. The flush
  // hands it to the bus before the next step, which keeps a forged response ahead of the real one.
  // The floating results are taken over by the message.
  void respond(GDBusConnection* from, const std::string& path, std::uint32_t code, GVariant* results) {
    g_dbus_connection_emit_signal(from, nullptr, path.c_str(), "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(u@a{sv})", code, results), nullptr);
    g_dbus_connection_flush_sync(from, nullptr, nullptr);
  }

  void call(const gchar* sender, const gchar* path, const gchar* interface, const gchar* method,
            GVariant* parameters, GDBusMethodInvocation* invocation) {
    const std::string iface(interface);
    const std::string name = fmt::format("{}.{}", iface.substr(iface.rfind('.') + 1), method);
    if (std::string(interface) == "org.freedesktop.portal.Session") {
      record(fmt::format("{} {}", name, path), nullptr);
      g_dbus_method_invocation_return_value(invocation, nullptr);
      return;
    }
    if (std::string(method) == "Register") {
      // The refusal looks like that of a desktop without this interface. It returns before
      // record(), so such an attempt doesn't show up in calls().
      if (!script.registry) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                                   "No such interface org.freedesktop.host.portal.Registry");
        return;
      }
      const gchar* app = nullptr;
      GVariant* options = nullptr;
      g_variant_get(parameters, "(&s@a{sv})", &app, &options);
      glib::Variant owned(options);
      record(fmt::format("{} {}", name, app), options);
      g_dbus_method_invocation_return_value(invocation, nullptr);
      return;
    }
    GVariant* options = nullptr;
    const gchar* session = nullptr;
    if (std::string(method) == "Screenshot") {
      g_variant_get(parameters, "(&s@a{sv})", &session, &options);
      glib::Variant owned(options);
      record(name, options);
      const std::string handle = request_path(sender, options);
      // The handle is returned before the Response is sent, the order in which a portal client
      // expects them.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", handle.c_str()));
      if (shot.forged_uri)
        respond(forger.get(), handle, 0, vardict({{"uri", g_variant_new_string(shot.forged_uri->c_str())}}));
      respond(bus.get(), handle, shot.response, vardict({{"uri", g_variant_new_string(shot.uri.c_str())}}));
      return;
    }
    // The methods differ in what precedes the options, so each needs its own format. Start's
    // window argument is skipped with a null pointer.
    if (std::string(method) == "CreateSession")
      g_variant_get(parameters, "(@a{sv})", &options);
    else if (std::string(method) == "Start")
      g_variant_get(parameters, "(&o&s@a{sv})", &session, nullptr, &options);
    else
      g_variant_get(parameters, "(&o@a{sv})", &session, &options);
    glib::Variant owned(options);
    record(name, options);
    const std::string handle = request_path(sender, options);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", handle.c_str()));

    if (std::string(method) == "CreateSession") {
      // Counting up first makes the paths end in s1, s2 and so on, so no two sessions of one
      // portal share a path.
      const std::string session_path = fmt::format("{}/session/fake/s{}", kPortalPath, ++session_count);
      GDBusInterfaceInfo* info = g_dbus_node_info_lookup_interface(node, "org.freedesktop.portal.Session");
      static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
      // The session object is registered before its path is announced, so a client can call Close
      // as soon as it has the handle. This runs on the service thread, whose context then also
      // receives the session's calls.
      registrations.push_back(g_dbus_connection_register_object(bus.get(), session_path.c_str(), info,
                                                                &vtable, this, nullptr, nullptr));
      {
        std::lock_guard guard(mutex);
        sessions.push_back(session_path);
      }
      respond(bus.get(), handle, 0,
              vardict({{"session_handle", g_variant_new_string(session_path.c_str())}}));
      return;
    }
    if (std::string(method) != "Start") {
      respond(bus.get(), handle, 0, vardict({}));
      return;
    }
    // The forged answer claims success with no devices and a token of its own. It has the right
    // path and differs from a real one by its sender, so a client that checks only the path would
    // accept it.
    if (script.forge_start)
      respond(
          forger.get(), handle, 0,
          vardict({{"devices", g_variant_new_uint32(0)}, {"restore_token", g_variant_new_string("forged")}}));
    GVariantBuilder streams;
    // One stream has a position and the other only a size, so clients meet both forms.
    g_variant_builder_init(&streams, G_VARIANT_TYPE("a(ua{sv})"));
    g_variant_builder_add(
        &streams, "(u@a{sv})", 44u,
        vardict({{"position", g_variant_new("(ii)", 0, 0)}, {"size", g_variant_new("(ii)", 1920, 1080)}}));
    g_variant_builder_add(&streams, "(u@a{sv})", 45u, vardict({{"size", g_variant_new("(ii)", 800, 600)}}));
    // A declined start carries no results, so the streams gathered so far are released with the
    // builder.
    if (script.start_response != 0) {
      g_variant_builder_clear(&streams);
      respond(bus.get(), handle, script.start_response, vardict({}));
      return;
    }
    std::vector<std::pair<const char*, GVariant*>> results = {
        {"devices", g_variant_new_uint32(script.devices)}, {"streams", g_variant_builder_end(&streams)}};
    GVariantBuilder dict;
    g_variant_builder_init(&dict, G_VARIANT_TYPE_VARDICT);
    for (const auto& [key, value] : results) g_variant_builder_add(&dict, "{sv}", key, value);
    // With no token in the script the key is left out altogether, not sent as an empty string.
    if (script.restore_token)
      g_variant_builder_add(&dict, "{sv}", "restore_token",
                            g_variant_new_string(script.restore_token->c_str()));
    respond(bus.get(), handle, 0, g_variant_builder_end(&dict));
  }

  static void on_call(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* interface,
                      const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                      gpointer data) {
    static_cast<Impl*>(data)->call(sender, path, interface, method, parameters, invocation);
  }
};

FakePortal::FakePortal(const std::string& address, Script script)
    : FakePortal(address, std::move(script), Shot()) {}

FakePortal::FakePortal(const std::string& address, Script script, Shot shot)
    : impl_(std::make_unique<Impl>()) {
  impl_->script = std::move(script);
  impl_->shot = std::move(shot);
  const auto connect = [&](glib::Ref<GDBusConnection>& to) {
    GError* error = nullptr;
    // Opening the address directly gives each call a connection of its own, where GLib's shared
    // session bus would give the same one twice. The message bus flag makes it register with the
    // bus, so bus and forger get different unique names.
    to.reset(g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error));
    if (!to) {
      problem_ = error ? error->message : "no bus";
      g_clear_error(&error);
      return false;
    }
    // Keeps the end of the private bus from ending the test process as well.
    g_dbus_connection_set_exit_on_close(to.get(), FALSE);
    return true;
  };
  // GDBus delivers method calls to the context that is the thread's default at registration.
  // Without this push they would go to the constructing thread's context, which the service thread
  // doesn't run.
  g_main_context_push_thread_default(impl_->context.get());
  const bool connected = connect(impl_->bus) && connect(impl_->forger);
  if (connected) {
    impl_->node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {Impl::on_call, nullptr, nullptr, {}};
    for (const char* name : {"org.freedesktop.portal.RemoteDesktop", "org.freedesktop.portal.ScreenCast",
                             "org.freedesktop.host.portal.Registry", "org.freedesktop.portal.Screenshot"})
      impl_->registrations.push_back(g_dbus_connection_register_object(
          impl_->bus.get(), kPortalPath, g_dbus_node_info_lookup_interface(impl_->node, name), &vtable,
          impl_.get(), nullptr, nullptr));
    GError* error = nullptr;
    // The name is requested after the objects are registered, so a client that sees it appear
    // finds them there.
    glib::Variant owned(g_dbus_connection_call_sync(
        impl_->bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", kPortalName, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        -1, nullptr, &error));
    if (!owned) {
      problem_ = error ? error->message : "couldn't own the portal's name";
      g_clear_error(&error);
    }
  }
  g_main_context_pop_thread_default(impl_->context.get());
  // The loop and thread are created even when connecting failed, so the destructor can stop them
  // the same way in both cases.
  impl_->loop = g_main_loop_new(impl_->context.get(), FALSE);
  impl_->thread = std::thread([impl = impl_.get()] {
    g_main_context_push_thread_default(impl->context.get());
    g_main_loop_run(impl->loop);
    g_main_context_pop_thread_default(impl->context.get());
  });
}

// The thread is joined first; after that no handler can add registrations or use the connections
// while they are taken down.
FakePortal::~FakePortal() {
  g_main_loop_quit(impl_->loop);
  impl_->thread.join();
  g_main_loop_unref(impl_->loop);
  // An id of 0 marks a registration that failed, so there is nothing to undo for it.
  for (guint id : impl_->registrations)
    if (id) g_dbus_connection_unregister_object(impl_->bus.get(), id);
  if (impl_->bus) g_dbus_connection_close_sync(impl_->bus.get(), nullptr, nullptr);
  if (impl_->forger) g_dbus_connection_close_sync(impl_->forger.get(), nullptr, nullptr);
  if (impl_->node) g_dbus_node_info_unref(impl_->node);
}

std::vector<std::string> FakePortal::calls() const {
  std::lock_guard guard(impl_->mutex);
  return impl_->calls;
}

// Matches the bare method or the method followed by a space, so a longer method name that starts
// the same isn't counted.
int FakePortal::count(const std::string& method) const {
  int n = 0;
  for (const std::string& call : calls())
    if (call == method || call.starts_with(method + " ")) ++n;
  return n;
}

// Copies the path under the lock and sends the signal outside it, so the service thread isn't held
// up by the flush. With no session yet it does nothing. A session the client closed stays in the
// list and can still be the newest.
void FakePortal::close_session_from_desktop() {
  std::string path;
  {
    std::lock_guard guard(impl_->mutex);
    if (impl_->sessions.empty()) return;
    path = impl_->sessions.back();
  }
  g_dbus_connection_emit_signal(impl_->bus.get(), nullptr, path.c_str(), "org.freedesktop.portal.Session",
                                "Closed", g_variant_new("(@a{sv})", vardict({})), nullptr);
  g_dbus_connection_flush_sync(impl_->bus.get(), nullptr, nullptr);
}

}  // namespace quib::test
