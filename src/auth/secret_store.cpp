// The secret store on the freedesktop Secret Service, through libsecret's asynchronous
// API. Every operation runs on the calling worker thread with a main context of its own
// and a fresh service proxy, and is bounded in time: when no service answers (a hung
// keyring, a prompt nobody can see) the call is cancelled and counts as failed, so the
// caller falls back to its file copy instead of blocking a worker for good.

// The session path (secret-paths.h) is only declared with libsecret's "unstable" API,
// unchanged since 0.7.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <gio/gio.h>
#include <libsecret/secret.h>

#include <memory>
#include <utility>

#include "auth/auth.h"
#include "core/env.h"  // kProductName

namespace tessaryn {
namespace {

constexpr const char* kSecretsBusName = "org.freedesktop.secrets";
constexpr const char* kSecretsPath = "/org/freedesktop/secrets";
constexpr const char* kSecretsInterface = "org.freedesktop.Secret.Service";
// After cancelling, how long an operation may take to wind down before we stop waiting.
constexpr std::chrono::milliseconds kCancelGrace{1000};

// One item per (service, account). Items are matched on these two attributes only, so
// entries written by other clients under the same pair are found too.
const SecretSchema* credential_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "com.tessaryn.app.Credential";
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

struct HashTableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct SecretValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};

// Releases a service proxy of ours. libsecret leaves its transfer session open on the
// service, which would then keep one per operation until we leave the bus; close it.
struct ServiceRelease {
  void operator()(SecretService* service) const {
    if (const gchar* session = secret_service_get_session_dbus_path(service)) {
      GDBusProxy* proxy = G_DBUS_PROXY(service);
      g_dbus_connection_call(g_dbus_proxy_get_connection(proxy), g_dbus_proxy_get_name(proxy),
                             session, "org.freedesktop.Secret.Session", "Close", nullptr, nullptr,
                             G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
    }
    g_object_unref(service);
  }
};
using ServicePtr = std::unique_ptr<SecretService, ServiceRelease>;

// Errors only tell us that the store failed; the caller falls back either way.
void drop_error(GError* error) {
  if (error != nullptr) g_error_free(error);
}

// Carries one asynchronous result back to the waiting thread. Heap-allocated: should an
// operation ignore its cancellation, its pending callback keeps the slot.
struct Slot {
  GAsyncResult* result = nullptr;
};

void on_ready(GObject*, GAsyncResult* result, gpointer data) {
  static_cast<Slot*>(data)->result = G_ASYNC_RESULT(g_object_ref(result));
}

gboolean on_deadline(gpointer cancellable) {
  g_cancellable_cancel(G_CANCELLABLE(cancellable));
  return G_SOURCE_REMOVE;
}

gboolean on_give_up(gpointer expired) {
  *static_cast<bool*>(expired) = true;
  return G_SOURCE_REMOVE;
}

// A private main context, thread-default while this object lives, in which the steps of
// one store operation run. At the deadline the shared cancellable is cancelled; a grace
// period later we stop waiting altogether.
class BoundedCall {
 public:
  explicit BoundedCall(std::chrono::milliseconds bound)
      : context_(g_main_context_new()), cancellable_(g_cancellable_new()) {
    g_main_context_push_thread_default(context_);
    deadline_ = g_timeout_source_new(static_cast<guint>(bound.count()));
    g_source_set_callback(deadline_, on_deadline, g_object_ref(cancellable_), g_object_unref);
    g_source_attach(deadline_, context_);
    give_up_ = g_timeout_source_new(static_cast<guint>((bound + kCancelGrace).count()));
    g_source_set_callback(give_up_, on_give_up, &expired_, nullptr);
    g_source_attach(give_up_, context_);
  }

  ~BoundedCall() {
    g_source_destroy(deadline_);
    g_source_unref(deadline_);
    g_source_destroy(give_up_);
    g_source_unref(give_up_);
    // Let released proxies finish their clean-up callbacks, which run in this context.
    for (int i = 0; i < 100 && g_main_context_iteration(context_, FALSE); ++i) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
    g_object_unref(cancellable_);
  }

  BoundedCall(const BoundedCall&) = delete;
  BoundedCall& operator=(const BoundedCall&) = delete;

  GCancellable* cancellable() const { return cancellable_; }

  // Starts one asynchronous step through start(callback, user_data) and waits for its
  // result; null when the time is up without one.
  template <class Start>
  GPtr<GAsyncResult> run(Start&& start) {
    if (expired_) return nullptr;
    auto* slot = new Slot;
    start(&on_ready, static_cast<gpointer>(slot));
    while (slot->result == nullptr && !expired_) g_main_context_iteration(context_, TRUE);
    if (slot->result == nullptr) return nullptr;  // the slot stays with the pending step
    GPtr<GAsyncResult> result(slot->result);
    delete slot;
    return result;
  }

 private:
  GMainContext* context_;
  GCancellable* cancellable_;
  GSource* deadline_ = nullptr;
  GSource* give_up_ = nullptr;
  bool expired_ = false;
};

class LibsecretStore final : public SecretStore {
 public:
  explicit LibsecretStore(LibsecretOptions options) : options_(std::move(options)) {}

  std::optional<std::string> read(const std::string& account) override {
    BoundedCall call(options_.timeout);
    auto service = open(call);
    if (!service) return std::nullopt;
    std::unique_ptr<GHashTable, HashTableUnref> attributes(attributes_for(account));
    auto result = call.run([&](GAsyncReadyCallback done, gpointer data) {
      secret_service_lookup(service.get(), credential_schema(), attributes.get(),
                            call.cancellable(), done, data);
    });
    if (!result) return std::nullopt;
    GError* error = nullptr;
    std::unique_ptr<SecretValue, SecretValueUnref> value(
        secret_service_lookup_finish(service.get(), result.get(), &error));
    drop_error(error);
    if (!value) return std::nullopt;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    return std::string(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0);
  }

  bool write(const std::string& account, const std::string& secret) override {
    BoundedCall call(options_.timeout);
    auto service = open(call);
    if (!service) return false;
    std::unique_ptr<GHashTable, HashTableUnref> attributes(attributes_for(account));
    std::unique_ptr<SecretValue, SecretValueUnref> value(
        secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    const std::string label = std::string(kProductName) + " " + account;
    auto result = call.run([&](GAsyncReadyCallback done, gpointer data) {
      // Storing under the same attributes replaces the existing item.
      secret_service_store(service.get(), credential_schema(), attributes.get(),
                           SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(),
                           call.cancellable(), done, data);
    });
    if (!result) return false;
    GError* error = nullptr;
    bool ok = secret_service_store_finish(service.get(), result.get(), &error);
    drop_error(error);
    return ok;
  }

  bool remove(const std::string& account) override {
    BoundedCall call(options_.timeout);
    auto service = open(call);
    if (!service) return false;
    std::unique_ptr<GHashTable, HashTableUnref> attributes(attributes_for(account));
    auto result = call.run([&](GAsyncReadyCallback done, gpointer data) {
      secret_service_clear(service.get(), credential_schema(), attributes.get(), call.cancellable(),
                           done, data);
    });
    if (!result) return false;
    GError* error = nullptr;
    bool removed = secret_service_clear_finish(service.get(), result.get(), &error);
    drop_error(error);
    return removed;
  }

 private:
  GHashTable* attributes_for(const std::string& account) const {
    return secret_attributes_build(credential_schema(), "service", options_.service.c_str(),
                                   "account", account.c_str(), nullptr);
  }

  // Opens a proxy for the Secret Service on the session bus. A proxy of our own per
  // operation (rather than libsecret's shared one) keeps every signal subscription in
  // this call's context and nothing alive after it.
  static ServicePtr open(BoundedCall& call) {
    auto result = call.run([&](GAsyncReadyCallback done, gpointer data) {
      secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, call.cancellable(),
                          done, data);
    });
    if (!result) return nullptr;
    GError* error = nullptr;
    ServicePtr service(secret_service_open_finish(result.get(), &error));
    drop_error(error);
    return service;
  }

  LibsecretOptions options_;
};

}  // namespace

std::unique_ptr<SecretStore> make_libsecret_store(LibsecretOptions options) {
  return std::make_unique<LibsecretStore>(std::move(options));
}

}  // namespace tessaryn
