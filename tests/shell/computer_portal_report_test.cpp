// The capability report of a Wayland desktop through quib-cmd, with a
// stand-in portal on a private bus that answers the probe at once or only
// after the report's time limit.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "glib/handles.hpp"
#include "process.hpp"
#include "session_bus.hpp"
#include "temp_dir.hpp"

namespace quib::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const std::string kQuibCmd = std::string(QUIB_BUILD_DIR) + "/quib-cmd";

// Owns the portal's name and answers every call with the device types
// keyboard and pointer (3), each `delay` after it arrived.
class SlowPortal {
 public:
  // Connects, installs the filter and starts the replier before asking for the name, so that a
  // call sent as soon as the name is owned is already handled. If connecting fails, the object
  // stays without a bus and owned() is false.
  SlowPortal(const std::string& address, std::chrono::milliseconds delay) : delay_(delay) {
    GError* raw = nullptr;
    bus_.reset(g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &raw));
    g_clear_error(&raw);
    if (!bus_) return;
    // Losing the bus must not end the whole test process.
    g_dbus_connection_set_exit_on_close(bus_.get(), FALSE);
    filter_ = g_dbus_connection_add_filter(bus_.get(), take, this, nullptr);
    replier_ = std::thread([this] { answer(); });
    // Flag 4 asks the bus not to queue the request. If another connection holds the name, the
    // answer is then a refusal and not a place in line, and owned_ stays false.
    glib::Variant owned(g_dbus_connection_call_sync(
        bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &raw));
    g_clear_error(&raw);
    guint32 primary = 0;
    if (owned) g_variant_get(owned.get(), "(u)", &primary);
    owned_ = primary == 1;  // the primary owner
  }
  // Without a bus no thread was started, so there is nothing to join. Otherwise the replier is
  // stopped first, since it uses the connection. Calls still waiting for their time are not
  // answered, and their references are released at the end.
  ~SlowPortal() {
    if (!bus_) return;
    {
      std::lock_guard guard(mutex_);
      // Set under the mutex so that the replier cannot miss it between checking the flag and
      // starting to wait.
      stopping_ = true;
    }
    changed_.notify_all();
    replier_.join();
    g_dbus_connection_remove_filter(bus_.get(), filter_);
    g_dbus_connection_close_sync(bus_.get(), nullptr, nullptr);
    for (const Call& call : calls_) g_object_unref(call.message);
  }
  SlowPortal(const SlowPortal&) = delete;
  SlowPortal& operator=(const SlowPortal&) = delete;

  bool owned() const { return owned_; }
  int asked() {
    // The count is raised on the connection's worker thread, so reading it needs the lock as well.
    std::lock_guard guard(mutex_);
    return asked_;
  }

 private:
  struct Call {
    // An owned reference, released by answer() after the reply or by the destructor.
    GDBusMessage* message;
    std::chrono::steady_clock::time_point due;
  };

  // Runs on the connection's worker thread: keeps the call for the replier.
  static GDBusMessage* take(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
    // Everything but incoming method calls passes through untouched. That includes the bus's
    // answer to RequestName, which the constructor is waiting for.
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
      return message;
    auto* self = static_cast<SlowPortal*>(data);
    {
      std::lock_guard guard(self->mutex_);
      ++self->asked_;
      // The delay is the same for every call, so the queue stays sorted by due time and the front
      // is the next one to answer.
      self->calls_.push_back({message, std::chrono::steady_clock::now() + self->delay_});
    }
    self->changed_.notify_all();
    return nullptr;  // the filter's reference now belongs to calls_
  }

  // The replier's loop. It holds the mutex except while waiting and while sending, and after each
  // wake-up it starts over by checking stopping_ and the queue, which makes spurious wake-ups
  // harmless.
  void answer() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (stopping_) return;
      if (calls_.empty()) {
        changed_.wait(lock);
        continue;
      }
      // Reaching the due time is what lets a call through. A notification, from a new call or from
      // the destructor, goes back to the top. With a delay of 0 ms the time has already passed, so
      // the wait ends at once.
      if (changed_.wait_until(lock, calls_.front().due) == std::cv_status::no_timeout) continue;
      GDBusMessage* call = calls_.front().message;
      calls_.pop_front();
      // The call has left the queue and belongs to this thread alone, so the lock can be dropped.
      // Sending then holds up neither the filter nor asked().
      lock.unlock();
      GDBusMessage* reply = g_dbus_message_new_method_reply(call);
      // The value is wrapped in a variant, the form in which D-Bus returns a property. The message
      // takes over the new, floating body, so it needs no release here.
      g_dbus_message_set_body(reply, g_variant_new("(v)", g_variant_new_uint32(3)));
      g_dbus_connection_send_message(bus_.get(), reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
      g_object_unref(reply);
      g_object_unref(call);
      lock.lock();
    }
  }

  const std::chrono::milliseconds delay_;
  glib::Ref<GDBusConnection> bus_;
  guint filter_ = 0;
  bool owned_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Call> calls_;
  int asked_ = 0;
  bool stopping_ = false;
  // Started in the constructor's body, when the other members it uses already exist.
  std::thread replier_;
};

// The probe waits at most 3 seconds: a portal that answers later counts as
// none, one that answers at once offers the keyboard and the pointer.
TEST(ComputerCommands, APortalThatAnswersAfterTheLimitIsUnreachable) {
  SessionBus bus{SessionBus::Secrets::None};
  // No bus means no test, so this counts as a skip and not as a failure.
  if (!bus.problem().empty()) GTEST_SKIP() << "needs dbus-daemon: " << bus.problem();
  TempDir root;
  struct Case {
    const char* name;
    std::chrono::milliseconds delay;
    bool reachable;
  };
  const Case cases[] = {
      {"answering at once", 0ms, true},
      {"answering after 4 s", 4000ms, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new portal for each case. Its destructor closes the connection at the end of the round,
    // which frees the name for the next one.
    SlowPortal portal(bus.address(), c.delay);
    // Without the name, the probe would find no portal, and the 4 second case would pass for the
    // wrong reason.
    ASSERT_TRUE(portal.owned());
    ProcessOptions options;
    options.env = {{"DISPLAY", std::nullopt},
                   {"WAYLAND_DISPLAY", std::nullopt},
                   {"XDG_SESSION_TYPE", "wayland"},
                   {"XDG_CURRENT_DESKTOP", "GNOME"},
                   {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                   {"QUIBOS_HOME", root.path().string()}};
    // This blocks until quib-cmd has ended, while the portal answers from its own threads.
    const ProcessResult run = run_process({kQuibCmd, "computer_report", "{}"}, options);
    const json reply = json::parse(run.out, nullptr, false);
    ASSERT_TRUE(reply.contains("ok")) << run.out << run.err;
    const json& report = reply["ok"];
    // One call arrives in both cases: the probe is not repeated after the time limit, and the slow
    // case did reach the portal.
    EXPECT_EQ(portal.asked(), 1);
    EXPECT_EQ(report["backend"], "portal");
    EXPECT_EQ(report["supported"], c.reachable);
    // The number of rows does not depend on the portal's answer. It is asserted because the loop
    // below reads them by position.
    ASSERT_EQ(report["items"].size(), 8u) << report.dump();
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(report["items"][i]["id"], (std::array{"screenshot", "pointer", "keyboard"})[i]);
      // The screenshot row follows the probe too, together with the two devices that the reply
      // names.
      EXPECT_EQ(report["items"][i]["available"], c.reachable) << report["items"][i].dump();
    }
    EXPECT_EQ(report["notes"],
              c.reachable
                  ? json::array()
                  : json::array({"This desktop has no RemoteDesktop portal (xdg-desktop-portal-gnome or "
                                 "-kde provide it)."}));
  }
}

}  // namespace
}  // namespace quib::test
