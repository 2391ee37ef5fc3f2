#pragma once
// The OS credential store, reduced to what the viewer keeps there: one secret per (service,
// account) entry. A missing entry is an outcome of its own, never an error, so callers can tell
// "signed out" from "the store is unusable".
//
// Every call blocks until the store answers, at most credential_call_bound: past it the call
// fails with a clear error instead of waiting on a locked keyring nobody unlocks. Stores and
// entries may be used from any thread; the viewer calls them from the main thread at start and
// from runtime workers for commands, never while holding a lock of AppData.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pv/base/error.h"

namespace pv::viewer_app {

// One named entry. It names the place only: forming one neither reads nor writes anything.
class CredentialEntry {
 public:
  virtual ~CredentialEntry() = default;
  // The stored secret, or nullopt when the entry does not exist.
  virtual Result<std::optional<std::string>> read() = 0;
  // Creates or replaces the secret.
  virtual Result<void> write(std::string_view secret) = 0;
  // Removes the entry; removing one that does not exist succeeds.
  virtual Result<void> remove() = 0;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // Fails when the two names cannot form an entry in this store.
  virtual Result<std::unique_ptr<CredentialEntry>> entry(std::string_view service, std::string_view account) = 0;
};

// How long one credential-store call may take before it fails.
inline constexpr std::chrono::milliseconds credential_call_bound{5000};

// The desktop's Secret Service (gnome-keyring, KWallet) through libsecret, on the session bus.
// Connecting is deferred to the first read, write or removal. A call that gets no answer within
// `bound` (an unlock prompt nobody answers, a service that hangs) is cancelled and fails with "the
// Secret Service did not answer within 5 s (is the keyring locked?)".
std::shared_ptr<CredentialStore> make_secret_service_store(std::chrono::milliseconds bound = credential_call_bound);

// The sign-in token's entry.
inline constexpr std::string_view credential_service = "pellwick-viewer";
inline constexpr std::string_view auth_token_account = "auth-token";

// Writes the token into its entry; the empty text removes the entry instead. Errors (outermost
// context): "build keyring entry for auth-token", "write auth-token to keychain".
Result<void> store_auth_token(CredentialStore& store, std::string_view token);
// Removes the entry; a missing one counts as removed. Errors: "build keyring entry for
// auth-token", "delete auth-token from keychain".
Result<void> delete_auth_token(CredentialStore& store);
// The stored token, or nullopt when there is no entry. Errors: "build keyring entry for
// auth-token", "read auth-token from keychain".
Result<std::optional<std::string>> read_auth_token(CredentialStore& store);

}  // namespace pv::viewer_app
