// The credential store on the freedesktop Secret Service, through libsecret's synchronous calls.
// Each call runs its own private main context, so it is safe on any thread, the GTK main thread
// included, and never needs the application's event loop.

#include <glib.h>
#include <libsecret/secret.h>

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

// Attribute values travel as D-Bus strings: UTF-8 without NUL.
bool valid_attribute(std::string_view value) {
  return !value.empty() && value.find('\0') == std::string_view::npos &&
         g_utf8_validate(value.data(), static_cast<gssize>(value.size()), nullptr);
}

class SecretServiceEntry final : public CredentialEntry {
 public:
  SecretServiceEntry(std::string service, std::string account)
      : service_(std::move(service)), account_(std::move(account)) {}

  Result<std::optional<std::string>> read() override {
    GError* raw = nullptr;
    AttributesPtr attrs = attributes();
    SecretValuePtr value(secret_password_lookupv_binary_sync(credential_schema(), attrs.get(), nullptr, &raw));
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
    GError* raw = nullptr;
    const gboolean ok = secret_password_storev_binary_sync(credential_schema(), attrs.get(), SECRET_COLLECTION_DEFAULT,
                                                           label.c_str(), value.get(), nullptr, &raw);
    if (raw != nullptr || !ok) return fail(from_gerror(raw));
    return {};
  }

  Result<void> remove() override {
    GError* raw = nullptr;
    AttributesPtr attrs = attributes();
    // FALSE without an error means nothing matched: already removed.
    secret_password_clearv_sync(credential_schema(), attrs.get(), nullptr, &raw);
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
};

class SecretServiceStore final : public CredentialStore {
 public:
  Result<std::unique_ptr<CredentialEntry>> entry(std::string_view service, std::string_view account) override {
    if (!valid_attribute(service)) return fail("invalid credential service name");
    if (!valid_attribute(account)) return fail("invalid credential account name");
    return std::unique_ptr<CredentialEntry>(
        std::make_unique<SecretServiceEntry>(std::string(service), std::string(account)));
  }
};

}  // namespace

std::shared_ptr<CredentialStore> make_secret_service_store() { return std::make_shared<SecretServiceStore>(); }

}  // namespace pv::viewer_app
