/*
 * Keeps API keys in the desktop's Secret Service, one entry per drive id, behind functions that
 * block the caller for a limited time. Each operation builds a Call, which owns the time limit,
 * opens a Session on it, and then runs libsecret's asynchronous start and finish pairs through
 * Call::await(). Errors become a Failure, but only remember_in_keyring() passes its text on; the
 * other operations answer false, nothing, or stay silent. The Call has to outlive every step made
 * with it, because its context delivers their callbacks.
 */
#include "key/keyring.hpp"

#include <gio/gio.h>
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <expected>
#include <memory>
#include <vector>

#include "glib/handles.hpp"

// A Secret Service client class that turns every prompt the service asks for
// (unlocking a collection, creating one) into an error, so that no call ever
// opens a dialog on the host or waits for one.
struct QuibSecretService {
  // GObject casts between a type and its parent by address, so the parent has to stay the first
  // member, here and in the class struct.
  SecretService parent;
};
struct QuibSecretServiceClass {
  SecretServiceClass parent_class;
};

G_DEFINE_TYPE(QuibSecretService, quib_secret_service, SECRET_TYPE_SERVICE)

namespace {

// An owned string, because the GLib calls below need a terminated C string.
const std::string kPromptRefusedText(quib::keyring_text::kPromptRefused);

// Reports the refusal through a GTask, so the callback still arrives and libsecret's pending
// operation ends with an error. Without that callback, the await() that led to the prompt would
// keep waiting until its time limit.
void refuse_prompt_async(SecretService* self, SecretPrompt*, const GVariantType*, GCancellable*,
                         GAsyncReadyCallback callback, gpointer user_data) {
  g_task_report_new_error(self, callback, user_data, reinterpret_cast<gpointer>(&refuse_prompt_async),
                          G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "%s", kPromptRefusedText.c_str());
}

// The task holds only the error set by refuse_prompt_async(), so this returns null and moves that
// error into `error`.
GVariant* refuse_prompt_finish(SecretService*, GAsyncResult* result, GError** error) {
  return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
}

GVariant* refuse_prompt_sync(SecretService*, SecretPrompt*, GCancellable*, const GVariantType*,
                             GError** error) {
  g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, kPromptRefusedText.c_str());
  return nullptr;
}

}  // namespace

static void quib_secret_service_init(QuibSecretService*) {}

// Replaces the three prompt handlers of the parent class. The asynchronous pair must be replaced
// together, since the finish function reads the GTask that its partner creates.
static void quib_secret_service_class_init(QuibSecretServiceClass* klass) {
  SecretServiceClass* service = SECRET_SERVICE_CLASS(klass);
  service->prompt_async = refuse_prompt_async;
  service->prompt_finish = refuse_prompt_finish;
  service->prompt_sync = refuse_prompt_sync;
}

namespace quib {

namespace {

using glib::Ref;
using Attributes = glib::HashTable;

struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

using ItemList = glib::ObjectList;

// Built once and shared by search, store and clear, which have to agree on it. With
// SECRET_SCHEMA_NONE the schema name takes part in matching, so changing it would make entries
// stored earlier impossible to find. The zeroed rest of `attributes` ends the list.
const SecretSchema& schema() {
  static const SecretSchema value = [] {
    SecretSchema s{};
    s.name = "org.quibos.Secret";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"username", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return value;
}

// The table owns duplicated keys and values and frees them with g_free, so it does not depend on
// the lifetime of `entry`.
Attributes attributes_of(const KeyringEntry& entry) {
  GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  g_hash_table_insert(table, g_strdup("service"), g_strdup(entry.service.c_str()));
  g_hash_table_insert(table, g_strdup("username"), g_strdup(entry.user.c_str()));
  return Attributes(table);
}

// Whether the environment names a session bus. libsecret reaches the bus
// through GLib, which would otherwise start one of its own (autolaunch).
bool has_session_bus() {
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  // With XDG_RUNTIME_DIR=/run/user/1000, for example, a bus counts as present only if
  // /run/user/1000/bus exists and is a socket.
  const std::string path = std::string(runtime) + "/bus";
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// One bounded secret-store call: a private main context on this thread runs
// the asynchronous steps, and a timer on it cancels whatever is pending when
// the time limit is reached.
class Call {
 public:
  // The limit covers the whole Call and not each await(): with 5000 ms, an opening that takes 3000
  // leaves 2000 for everything after it. Operations started while the context is the thread's
  // default deliver their callbacks to it, so the Call must be used and destroyed on the thread
  // that made it.
  explicit Call(std::chrono::milliseconds limit)
      : context_(g_main_context_new()), cancellable_(g_cancellable_new()) {
    g_main_context_push_thread_default(context_.get());
    // A negative limit becomes 0 and expires at once; cast to guint, -5 would instead wait
    // 4294967291 ms.
    const auto ms = limit.count() < 0 ? 0 : limit.count();
    timer_.reset(g_timeout_source_new(static_cast<guint>(ms)));
    g_source_set_callback(timer_.get(), &Call::on_timeout, this, nullptr);
    g_source_attach(timer_.get(), context_.get());
  }
  ~Call() {
    // The timer goes first, so that the draining loop below cannot run on_timeout() on an object
    // being destroyed.
    g_source_destroy(timer_.get());
    timer_.reset();
    // Let finished operations release what they hold.
    while (g_main_context_iteration(context_.get(), FALSE)) {
    }
    g_main_context_pop_thread_default(context_.get());
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  GCancellable* cancellable() const { return cancellable_.get(); }
  bool timed_out() const { return timed_out_; }

  // Starts an asynchronous operation with (callback, user data) and runs the
  // context until it has completed; cancelled operations complete too.
  template <class Start>
  Ref<GAsyncResult> await(Start&& start) {
    // The callback writes to this local through its address, so the loop may not give up early,
    // even after the time limit. It relies on `start` beginning exactly one operation that calls
    // back once. After a timeout, later operations get an already cancelled cancellable and so end
    // quickly with an error.
    GAsyncResult* result = nullptr;
    start(&Call::store_result, &result);
    while (!result) g_main_context_iteration(context_.get(), TRUE);
    return Ref<GAsyncResult>(result);
  }

 private:
  static gboolean on_timeout(gpointer self) {
    auto* call = static_cast<Call*>(self);
    // Set before cancelling, so that failure_of() can tell a timeout from other errors when the
    // cancelled operation completes.
    call->timed_out_ = true;
    g_cancellable_cancel(call->cancellable_.get());
    return G_SOURCE_REMOVE;
  }
  // Takes its own reference, since the operation may drop its result once the callback returns;
  // await() hands that reference to its Ref.
  static void store_result(GObject*, GAsyncResult* result, gpointer slot) {
    *static_cast<GAsyncResult**>(slot) = G_ASYNC_RESULT(g_object_ref(result));
  }

  glib::MainContext context_;
  Ref<GCancellable> cancellable_;
  glib::Source timer_;
  bool timed_out_ = false;
};

// `no_service` separates a missing service from a failed operation, which lets
// remember_in_keyring() choose between a fixed sentence and one that includes `reason`.
struct Failure {
  bool no_service = false;
  std::string reason;
};

// Takes over `raw`, which may be null. The timeout is tested first, because the error itself would
// then only say that the operation was cancelled.
Failure failure_of(const Call& call, GError* raw) {
  glib::Error error(raw);
  if (call.timed_out()) return {false, std::string(keyring_text::kTimedOut)};
  if (!error) return {false, "unknown error"};
  if (error->domain == G_DBUS_ERROR &&
      (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER))
    return {true, std::string(keyring_text::kNoService)};
  // Removes the D-Bus prefix, so "GDBus.Error:org.example.Failed: No space" leaves "No space".
  g_dbus_error_strip_remote_error(error.get());
  return {false, error->message};
}

// The Secret Service proxy of one call.
class Session {
 public:
  explicit Session(Ref<SecretService> service) : service_(std::move(service)) {}
  SecretService* service() const { return service_.get(); }

 private:
  Ref<SecretService> service_;
};

// The first step of every operation here. Passing the type of QuibSecretService is what puts the
// prompt refusal in force for all later calls on this session.
std::expected<Session, Failure> open_session(Call& call) {
  if (!has_session_bus()) return std::unexpected(Failure{true, std::string(keyring_text::kNoService)});
  auto opened = call.await([&](GAsyncReadyCallback callback, gpointer data) {
    secret_service_open(quib_secret_service_get_type(), nullptr, SECRET_SERVICE_NONE, call.cancellable(),
                        callback, data);
  });
  GError* error = nullptr;
  Ref<SecretService> service(secret_service_open_finish(opened.get(), &error));
  if (!service) {
    Failure failure = failure_of(call, error);
    // Any failure to open other than a timeout counts as a missing service, whatever reason
    // failure_of() found.
    if (!call.timed_out()) failure = {true, std::string(keyring_text::kNoService)};  // no bus to talk to
    return std::unexpected(std::move(failure));
  }
  return Session(std::move(service));
}

std::expected<ItemList, Failure> search(Call& call, const Session& session, const KeyringEntry& entry,
                                        SecretSearchFlags flags) {
  Attributes attributes = attributes_of(entry);
  auto searched = call.await([&](GAsyncReadyCallback callback, gpointer data) {
    secret_service_search(session.service(), &schema(), attributes.get(), flags, call.cancellable(), callback,
                          data);
  });
  GError* error = nullptr;
  ItemList items(secret_service_search_finish(session.service(), searched.get(), &error));
  // Tests the error and not the list, because a null list is also the answer when nothing matches:
  // an empty result is a success.
  if (error) return std::unexpected(failure_of(call, error));
  return items;
}

}  // namespace

// Reading, storing and forgetting all take their entry from here, so they address the same item
// for a given drive id.
KeyringEntry keyring_entry(std::string_view drive_id) {
  return {std::string(kKeyringService), std::string(kKeyringUserPrefix) + std::string(drive_id)};
}

// Answers true only when the service opens, a search succeeds and an unlocked default collection
// exists, all within one limit. Nothing is written to find this out.
bool keyring_available(std::chrono::milliseconds limit) {
  Call call(limit);
  auto session = open_session(call);
  if (!session) return false;
  const KeyringEntry probe{std::string(kKeyringService), std::string(kKeyringProbeUser)};
  // Only the success of the search matters; whether the probe entry exists makes no difference.
  if (!search(call, *session, probe, SECRET_SEARCH_NONE)) return false;

  // Storing goes to the default collection; without one, or while it is
  // locked, nothing could be stored without a prompt.
  auto found = call.await([&](GAsyncReadyCallback callback, gpointer data) {
    secret_collection_for_alias(session->service(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE,
                                call.cancellable(), callback, data);
  });
  GError* error = nullptr;
  Ref<SecretCollection> collection(secret_collection_for_alias_finish(found.get(), &error));
  // Frees the error, if there was one. A failed lookup and a missing default collection both leave
  // `collection` null and give false.
  const glib::Error dropped(error);
  return collection && !secret_collection_get_locked(collection.get());
}

// A missing service, a timeout, a failed search, no match and a locked item all give the same
// empty answer, so callers cannot tell them apart.
std::optional<Secret> keyring_api_key(std::string_view drive_id, std::chrono::milliseconds limit) {
  Call call(limit);
  auto session = open_session(call);
  if (!session) return std::nullopt;
  auto items = search(call, *session, keyring_entry(drive_id), SECRET_SEARCH_LOAD_SECRETS);
  if (!items) return std::nullopt;
  for (GList* it = items->get(); it; it = it->next) {
    auto* item = static_cast<SecretItem*>(it->data);
    if (secret_item_get_locked(item)) continue;  // would need an unlock prompt
    ValuePtr value(secret_item_get_secret(item));
    // An item whose secret was not loaded gives null here and is passed over.
    if (!value) continue;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    return Secret(std::string_view(bytes, length));
  }
  return std::nullopt;
}

Result<void> remember_in_keyring(std::string_view drive_id, std::string_view key,
                                 std::chrono::milliseconds limit) {
  // Both kinds of failure become an "unavailable" error; only the second carries the reason.
  auto unavailable = [](const Failure& failure) {
    if (failure.no_service) return CoreError::unavailable(std::string(keyring_text::kNoService));
    return CoreError::unavailable(std::string(keyring_text::kSaveFailed) + failure.reason);
  };
  Call call(limit);
  auto session = open_session(call);
  if (!session) return fail(unavailable(session.error()));

  const KeyringEntry entry = keyring_entry(drive_id);
  Attributes attributes = attributes_of(entry);
  const std::string label = "QuibOS API key (" + entry.user + ")";
  // The size is passed explicitly because `key` is a view and need not be terminated.
  ValuePtr value(secret_value_new(key.data(), static_cast<gssize>(key.size()), "text/plain"));
  // Storing with attributes that match an item already in the collection updates that item, so
  // setting a new key for the same drive leaves no second entry. If the collection is locked, the
  // unlock prompt is refused and the store fails.
  auto stored = call.await([&](GAsyncReadyCallback callback, gpointer data) {
    secret_service_store(session->service(), &schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                         label.c_str(), value.get(), call.cancellable(), callback, data);
  });
  GError* error = nullptr;
  if (!secret_service_store_finish(session->service(), stored.get(), &error))
    return fail(unavailable(failure_of(call, error)));
  return {};
}

// Makes one attempt and reports nothing: without a service, or when clearing fails, it simply
// returns, so callers cannot take its return as proof that the entry is gone.
void forget_keyring_entry(std::string_view drive_id, std::chrono::milliseconds limit) {
  Call call(limit);
  auto session = open_session(call);
  if (!session) return;
  Attributes attributes = attributes_of(keyring_entry(drive_id));
  auto cleared = call.await([&](GAsyncReadyCallback callback, gpointer data) {
    secret_service_clear(session->service(), &schema(), attributes.get(), call.cancellable(), callback, data);
  });
  GError* error = nullptr;
  secret_service_clear_finish(session->service(), cleared.get(), &error);
  // Takes over the error only to free it.
  const glib::Error dropped(error);
}

}  // namespace quib
