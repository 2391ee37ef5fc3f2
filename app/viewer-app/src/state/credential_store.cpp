/*
 * Reads, writes and deletes the single auth-token secret through whichever CredentialStore it is
 * given, building a fresh entry for the fixed service and account names on each call. Each
 * failure, whether from building the entry or from the operation itself, carries a context naming
 * that step.
 */
#include "pv/viewer_app/state/credential_store.h"

#include <utility>

namespace pv::viewer_app {
namespace {

constexpr const char* kBuildContext = "build keyring entry for auth-token";

Result<std::unique_ptr<CredentialEntry>> auth_token_entry(CredentialStore& store) {
  return with_context(store.entry(credential_service, auth_token_account), kBuildContext);
}

}  // namespace

Result<void> store_auth_token(CredentialStore& store, std::string_view token) {
  // An empty token deletes the entry instead of storing an empty secret.
  if (token.empty()) return delete_auth_token(store);
  auto entry = auth_token_entry(store);
  if (!entry) return fail(std::move(entry.error()));
  return with_context((*entry)->write(token), "write auth-token to keychain");
}

Result<void> delete_auth_token(CredentialStore& store) {
  auto entry = auth_token_entry(store);
  if (!entry) return fail(std::move(entry.error()));
  return with_context((*entry)->remove(), "delete auth-token from keychain");
}

Result<std::optional<std::string>> read_auth_token(CredentialStore& store) {
  auto entry = auth_token_entry(store);
  if (!entry) return fail(std::move(entry.error()));
  return with_context((*entry)->read(), "read auth-token from keychain");
}

}  // namespace pv::viewer_app
