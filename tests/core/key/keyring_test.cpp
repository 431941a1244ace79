#include "key/keyring.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "glib/handles.hpp"
#include "process.hpp"
#include "session_bus.hpp"
#include "temp_dir.hpp"

namespace quib {
namespace {

constexpr std::string_view kDriveA = "0123456789abcdef";
constexpr std::string_view kDriveB = "fedcba9876543210";
constexpr std::string_view kKeyA = "sk-test-aaaaaaaaaaaaaaaaaaaaaaaa";
constexpr std::string_view kKeyA2 = "sk-test-replacement-key-0000000";
constexpr std::string_view kKeyB = "sk-test-bbbbbbbbbbbbbbbbbbbbbbbb";

std::string program(const char* name) {
  const glib::String found(g_find_program_in_path(name));
  return found ? found.get() : name;
}

std::string key_or_none(std::string_view drive_id) {
  auto key = keyring_api_key(drive_id);
  return key ? std::string(key->view()) : std::string("(none)");
}

// Owns the secret service's name on a bus and never answers a call: a hung
// secret store.
class SilentSecretService {
 public:
  explicit SilentSecretService(const std::string& address) {
    GError* error = nullptr;
    connection_.reset(g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error));
    const glib::Error connect_error(error);
    if (!connection_) return;
    g_dbus_connection_add_filter(connection_.get(), &SilentSecretService::drop_calls, nullptr, nullptr);
    error = nullptr;
    const glib::Variant reply(g_dbus_connection_call_sync(
        connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", 0u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error));
    const glib::Error call_error(error);
    if (reply) {
      guint32 result = 0;
      g_variant_get(reply.get(), "(u)", &result);
      owned_ = result == 1;  // primary owner
    }
  }
  ~SilentSecretService() {
    if (connection_) g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
  }
  bool owned() const { return owned_; }

 private:
  static GDBusMessage* drop_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
      g_object_unref(message);
      return nullptr;
    }
    return message;
  }

  glib::Ref<GDBusConnection> connection_;
  bool owned_ = false;
};

// Sets or removes environment variables for the scope.
class EnvOverride {
 public:
  EnvOverride(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvOverride() {
    if (saved_) {
      setenv(name_, saved_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

TEST(Keyring, EntriesAreNamedByServiceAndDriveId) {
  const KeyringEntry entry = keyring_entry(kDriveA);
  EXPECT_EQ(entry.service, "QuibOS");
  EXPECT_EQ(entry.user, "anthropic-api-key:0123456789abcdef");
}

TEST(Keyring, RemembersReadsAndForgetsEachDrivesOwnEntry) {
  test::SessionBus bus(test::SessionBus::Secrets::GnomeKeyring);
  ASSERT_EQ(bus.problem(), "");

  EXPECT_TRUE(keyring_available());
  EXPECT_EQ(key_or_none(kDriveA), "(none)");
  ASSERT_TRUE(remember_in_keyring(kDriveA, kKeyA).has_value());
  ASSERT_TRUE(remember_in_keyring(kDriveB, kKeyB).has_value());
  EXPECT_EQ(key_or_none(kDriveA), kKeyA);
  EXPECT_EQ(key_or_none(kDriveB), kKeyB);

  // Remembering again replaces the drive's entry.
  ASSERT_TRUE(remember_in_keyring(kDriveA, kKeyA2).has_value());
  EXPECT_EQ(key_or_none(kDriveA), kKeyA2);

  // Any other client finds the entry under the service and user names.
  auto lookup = test::run_process({program("secret-tool"), "lookup", "service", "QuibOS", "username",
                                   "anthropic-api-key:" + std::string(kDriveB)});
  EXPECT_EQ(lookup.out, kKeyB);

  forget_keyring_entry(kDriveA);
  EXPECT_EQ(key_or_none(kDriveA), "(none)");
  EXPECT_EQ(key_or_none(kDriveB), kKeyB);
  forget_keyring_entry(kDriveA);  // nothing left to forget
  EXPECT_EQ(key_or_none(kDriveB), kKeyB);

  // The availability probe stored nothing.
  auto probe = test::run_process({program("secret-tool"), "search", "--all", "username", "quibos-probe"});
  EXPECT_EQ(probe.out, "");
}

TEST(Keyring, WithoutASecretServiceNothingIsAvailableAndNothingIsSaid) {
  test::SessionBus bus(test::SessionBus::Secrets::None);
  ASSERT_EQ(bus.problem(), "");

  test::StderrCapture stderr_capture;
  EXPECT_FALSE(keyring_available());
  EXPECT_EQ(key_or_none(kDriveA), "(none)");
  auto remembered = remember_in_keyring(kDriveA, kKeyA);
  forget_keyring_entry(kDriveA);
  EXPECT_EQ(stderr_capture.finish(), "");

  ASSERT_FALSE(remembered.has_value());
  EXPECT_EQ(remembered.error().kind(), CoreError::Kind::Unavailable);
  EXPECT_EQ(remembered.error().display(),
            "Not available on this system: this computer has no keyring service");
}

TEST(Keyring, WithoutASessionBusNothingIsAvailable) {
  test::TempDir runtime("quib-runtime");  // no bus socket in it
  EnvOverride address("DBUS_SESSION_BUS_ADDRESS", nullptr);
  EnvOverride runtime_dir("XDG_RUNTIME_DIR", runtime.path().c_str());
  EnvOverride display("DISPLAY", nullptr);

  test::StderrCapture stderr_capture;
  EXPECT_FALSE(keyring_available());
  EXPECT_EQ(key_or_none(kDriveA), "(none)");
  auto remembered = remember_in_keyring(kDriveA, kKeyA);
  forget_keyring_entry(kDriveA);
  EXPECT_EQ(stderr_capture.finish(), "");

  ASSERT_FALSE(remembered.has_value());
  EXPECT_EQ(remembered.error().display(),
            "Not available on this system: this computer has no keyring service");
}

TEST(Keyring, AServiceThatNeverAnswersIsCutOffAtTheTimeLimit) {
  test::SessionBus bus(test::SessionBus::Secrets::None);
  ASSERT_EQ(bus.problem(), "");
  SilentSecretService silent(bus.address());
  ASSERT_TRUE(silent.owned());

  // Far below the bus's own 25 s call timeout: the answers below can only
  // come from the time limit.
  constexpr std::chrono::milliseconds kLimit{200};
  EXPECT_FALSE(keyring_available(kLimit));
  EXPECT_FALSE(keyring_api_key(kDriveA, kLimit).has_value());
  forget_keyring_entry(kDriveA, kLimit);
  auto remembered = remember_in_keyring(kDriveA, kKeyA, kLimit);
  ASSERT_FALSE(remembered.has_value());
  EXPECT_EQ(
      remembered.error().display(),
      "Not available on this system: couldn't save to this computer's keyring: the keyring did not answer in "
      "time");
}

TEST(Keyring, ALockedKeyringReadsAsNothingStoredAndNeverPrompts) {
  test::SessionBus bus(test::SessionBus::Secrets::GnomeKeyring);
  ASSERT_EQ(bus.problem(), "");
  ASSERT_TRUE(remember_in_keyring(kDriveA, kKeyA).has_value());

  const glib::Variant alias =
      test::call_bus_method(bus.address(), "org.freedesktop.secrets", "/org/freedesktop/secrets",
                            "org.freedesktop.Secret.Service", "ReadAlias", g_variant_new("(s)", "default"));
  ASSERT_NE(alias, nullptr);
  const gchar* collection = nullptr;
  g_variant_get(alias.get(), "(&o)", &collection);
  GVariantBuilder objects;
  g_variant_builder_init(&objects, G_VARIANT_TYPE("ao"));
  g_variant_builder_add(&objects, "o", collection);
  std::string error;
  const glib::Variant locked = test::call_bus_method(
      bus.address(), "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
      "Lock", g_variant_new("(ao)", &objects), &error);
  ASSERT_NE(locked, nullptr) << error;

  EXPECT_FALSE(keyring_available());
  EXPECT_EQ(key_or_none(kDriveA), "(none)");
  auto remembered = remember_in_keyring(kDriveB, kKeyB);
  ASSERT_FALSE(remembered.has_value());
  EXPECT_EQ(remembered.error().display(),
            "Not available on this system: couldn't save to this computer's keyring: the keyring is locked");
  forget_keyring_entry(kDriveA);
  // No prompt was ever asked of the keyring.
  EXPECT_EQ(bus.keyring_log().find("prompt"), std::string::npos) << bus.keyring_log();
}

}  // namespace
}  // namespace quib
