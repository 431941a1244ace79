/*
 * Checks that the capability report gives up on a desktop portal that accepts calls and never
 * replies. SilentPortal owns the portal's bus name and swallows incoming method calls in a message
 * filter, counting them under a mutex. The report runs on a thread of its own with a manual clock.
 * The test waits for a call to arrive and for a timed wait to begin, moves the clock by the limit,
 * and reads the report after joining the thread.
 */
#include "computer/report.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "claude_stub.hpp"
#include "glib/handles.hpp"
#include "scoped_env.hpp"
#include "session_bus.hpp"

namespace quib::test {
namespace {

using nlohmann::ordered_json;

// Owns the portal's name on the bus and never answers a call.
class SilentPortal {
 public:
  // A failure leaves owned_ false instead of throwing, so the test has to check owned() before it
  // relies on the portal.
  explicit SilentPortal(const std::string& address) {
    GError* raw = nullptr;
    bus_.reset(g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &raw));
    g_clear_error(&raw);
    if (!bus_) return;
    g_dbus_connection_set_exit_on_close(bus_.get(), FALSE);
    // Installed before the name is requested, so that no call sent to the name can slip past the
    // filter.
    filter_ = g_dbus_connection_add_filter(bus_.get(), swallow, this, nullptr);
    glib::Variant owned(g_dbus_connection_call_sync(
        bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &raw));
    g_clear_error(&raw);
    owned_ = owned != nullptr;
  }
  ~SilentPortal() {
    if (!bus_) return;
    // The filter holds a bare pointer to this object, so it is removed before the members are
    // destroyed.
    g_dbus_connection_remove_filter(bus_.get(), filter_);
    g_dbus_connection_close_sync(bus_.get(), nullptr, nullptr);
  }
  bool owned() const { return owned_; }
  bool wait_for_call() {
    std::unique_lock lock(mutex_);
    // The predicate also covers a call that came before the wait began. The 20 s bound turns a
    // missing call into a failure instead of a hang.
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return calls_ > 0; });
  }

 private:
  // GDBus runs filters on its worker thread, hence the mutex. Replies and signals are passed on,
  // or RequestName would never get its answer. A swallowed message belongs to the filter, which
  // releases it and returns null.
  static GDBusMessage* swallow(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
      return message;
    auto* self = static_cast<SilentPortal*>(data);
    {
      std::lock_guard guard(self->mutex_);
      ++self->calls_;
    }
    self->changed_.notify_all();
    g_object_unref(message);
    return nullptr;
  }

  glib::Ref<GDBusConnection> bus_;
  guint filter_ = 0;
  bool owned_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  int calls_ = 0;
};

// A Wayland desktop whose portal does not answer within 3 seconds (the
// clock moves only when the test moves it) counts as having none.
TEST(CapabilityReport, APortalThatDoesNotAnswerInTimeIsUnreachable) {
  SessionBus bus{SessionBus::Secrets::None};
  if (!bus.problem().empty()) GTEST_SKIP() << "needs dbus-daemon: " << bus.problem();
  ScopedEnv address{"DBUS_SESSION_BUS_ADDRESS", bus.address()};
  ScopedEnv type{"XDG_SESSION_TYPE", "wayland"};
  ScopedEnv desktop{"XDG_CURRENT_DESKTOP", "GNOME"};
  ScopedEnv wayland{"WAYLAND_DISPLAY", std::nullopt};
  ScopedEnv display{"DISPLAY", std::nullopt};
  SilentPortal portal(bus.address());
  ASSERT_TRUE(portal.owned());

  auto clock = std::make_shared<ManualClock>();
  ordered_json report;
  std::thread reporter([&] { report = computer_report(clock); });
  // Time moved before the report is waiting might not end its wait, so both signs are awaited
  // first. The result is asserted after the join, because returning with the thread still joinable
  // would end the process.
  const bool asked = portal.wait_for_call() && clock->wait_for_timed_waiter();
  clock->advance(kPortalProbeLimit);
  reporter.join();
  ASSERT_TRUE(asked);
  EXPECT_EQ(report["supported"], false);
  EXPECT_EQ(report["backend"], "portal");
  ASSERT_EQ(report["items"].size(), 8u) << report.dump();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(report["items"][i]["available"], false) << report["items"][i].dump();
  EXPECT_EQ(report["items"][0]["note"], "Your desktop may ask once whether QuibOS can take screenshots.");
  EXPECT_EQ(report["notes"],
            ordered_json::array(
                {"This desktop has no RemoteDesktop portal (xdg-desktop-portal-gnome or -kde provide it)."}));
}

}  // namespace
}  // namespace quib::test
