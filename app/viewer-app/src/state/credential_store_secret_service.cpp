// The credential store on the freedesktop Secret Service, through libsecret's asynchronous calls,
// each run to its end on a private main context of its own, so it is safe on any thread, the GTK
// main thread included, and never needs the application's event loop. Each call is bounded: a
// locked keyring whose unlock prompt nobody answers, or a service that does not answer at all,
// would otherwise hold the command that asked for ever.

#include <glib.h>
#include <libsecret/secret.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "pv/viewer_app/state/credential_store.h"

namespace pv::viewer_app {
namespace {

// Entries are matched by their service and account attributes alone (the schema name is not
// matched), so an entry stored by another tool under the same two attributes is the same entry.
const SecretSchema* credential_schema() {
  static const SecretSchema* const schema =
      secret_schema_new("com.pellwick.viewer.Credential", SECRET_SCHEMA_DONT_MATCH_NAME, "service",
                        SECRET_SCHEMA_ATTRIBUTE_STRING, "account", SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);
  return schema;
}

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct HashTableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;

struct SecretValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using SecretValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

Error from_gerror(GError* raw) {
  ErrorPtr e(raw);
  return Error(e && e->message != nullptr ? e->message : "Secret Service call failed");
}

// One asynchronous call's outcome. Shared between the waiting thread and the callback, which may
// come after the waiter has given up.
struct Pending {
  GAsyncResult* result = nullptr;  // ours, once done
  bool done = false;
  ~Pending() {
    if (result != nullptr) g_object_unref(result);
  }
};

struct ResultUnref {
  void operator()(GAsyncResult* r) const { g_object_unref(r); }
};
using AsyncResultPtr = std::unique_ptr<GAsyncResult, ResultUnref>;

// Iterates `context` until `done` holds or `limit` has passed; true when `done` holds.
bool iterate_until(GMainContext* context, const bool& done, std::chrono::milliseconds limit) {
  bool expired = false;
  GSource* timer = g_timeout_source_new(static_cast<guint>(limit.count()));
  g_source_set_callback(
      timer,
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &expired, nullptr);
  g_source_attach(timer, context);
  while (!done && !expired) g_main_context_iteration(context, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
  return done;
}

// Starts one libsecret call (given the cancellable, the callback and its data) on a main context
// of its own and waits for its result at most `bound`. Past it the call is cancelled, which makes
// libsecret dismiss a prompt it is waiting on, and it fails.
Result<AsyncResultPtr> run_bounded(std::chrono::milliseconds bound,
                                   const std::function<void(GCancellable*, GAsyncReadyCallback, gpointer)>& start) {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GCancellable* cancellable = g_cancellable_new();
  auto pending = std::make_shared<Pending>();
  start(
      cancellable,
      [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Pending>> p(static_cast<std::shared_ptr<Pending>*>(data));
        (*p)->result = G_ASYNC_RESULT(g_object_ref(result));
        (*p)->done = true;
      },
      new std::shared_ptr<Pending>(pending));
  bool answered = iterate_until(context, pending->done, bound);
  if (!answered) {
    // Let the cancelled call finish (and dismiss its prompt) while we still run its context; a
    // call that does not even end then is left behind with what it holds.
    g_cancellable_cancel(cancellable);
    iterate_until(context, pending->done, std::chrono::seconds(1));
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  g_object_unref(cancellable);
  if (!answered) {
    return fail("the Secret Service did not answer within " + std::to_string(bound.count() / 1000) +
                " s (is the keyring locked?)");
  }
  GAsyncResult* result = pending->result;
  pending->result = nullptr;
  return AsyncResultPtr(result);
}

// Attribute values travel as D-Bus strings: UTF-8 without NUL.
bool valid_attribute(std::string_view value) {
  return !value.empty() && value.find('\0') == std::string_view::npos &&
         g_utf8_validate(value.data(), static_cast<gssize>(value.size()), nullptr);
}

class SecretServiceEntry final : public CredentialEntry {
 public:
  SecretServiceEntry(std::string service, std::string account, std::chrono::milliseconds bound)
      : service_(std::move(service)), account_(std::move(account)), bound_(bound) {}

  Result<std::optional<std::string>> read() override {
    AttributesPtr attrs = attributes();
    auto done = run_bounded(bound_, [&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
      secret_password_lookupv(credential_schema(), attrs.get(), cancellable, callback, data);
    });
    if (!done) return fail(std::move(done.error()));
    GError* raw = nullptr;
    SecretValuePtr value(secret_password_lookup_binary_finish(done->get(), &raw));
    if (raw != nullptr) return fail(from_gerror(raw));
    if (!value) return std::optional<std::string>{};
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    return std::optional<std::string>{std::string(bytes, length)};
  }

  Result<void> write(std::string_view secret) override {
    // The binary form keeps every byte of the secret, NUL included.
    SecretValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    AttributesPtr attrs = attributes();
    const std::string label = "Pellwick Viewer (" + account_ + ")";
    auto done = run_bounded(bound_, [&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
      secret_password_storev_binary(credential_schema(), attrs.get(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                    value.get(), cancellable, callback, data);
    });
    if (!done) return fail(std::move(done.error()));
    GError* raw = nullptr;
    const gboolean ok = secret_password_store_finish(done->get(), &raw);
    if (raw != nullptr || !ok) return fail(from_gerror(raw));
    return {};
  }

  Result<void> remove() override {
    AttributesPtr attrs = attributes();
    auto done = run_bounded(bound_, [&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
      secret_password_clearv(credential_schema(), attrs.get(), cancellable, callback, data);
    });
    if (!done) return fail(std::move(done.error()));
    GError* raw = nullptr;
    // FALSE without an error means nothing matched: already removed.
    secret_password_clear_finish(done->get(), &raw);
    if (raw != nullptr) return fail(from_gerror(raw));
    return {};
  }

 private:
  [[nodiscard]] AttributesPtr attributes() const {
    AttributesPtr attrs(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    g_hash_table_insert(attrs.get(), g_strdup("service"), g_strdup(service_.c_str()));
    g_hash_table_insert(attrs.get(), g_strdup("account"), g_strdup(account_.c_str()));
    return attrs;
  }

  std::string service_;
  std::string account_;
  std::chrono::milliseconds bound_;
};

class SecretServiceStore final : public CredentialStore {
 public:
  explicit SecretServiceStore(std::chrono::milliseconds bound) : bound_(bound) {}

  Result<std::unique_ptr<CredentialEntry>> entry(std::string_view service, std::string_view account) override {
    if (!valid_attribute(service)) return fail("invalid credential service name");
    if (!valid_attribute(account)) return fail("invalid credential account name");
    return std::unique_ptr<CredentialEntry>(
        std::make_unique<SecretServiceEntry>(std::string(service), std::string(account), bound_));
  }

 private:
  std::chrono::milliseconds bound_;
};

}  // namespace

std::shared_ptr<CredentialStore> make_secret_service_store(std::chrono::milliseconds bound) {
  return std::make_shared<SecretServiceStore>(bound);
}

}  // namespace pv::viewer_app
