#pragma once
// What the conductor operations need from the application's account state: the in-memory sign-in
// token, the conductor address and the one operation that replaces the token and the recorded
// e-mail. The application's AppData implements it; tests use FakeAccountStore.
//
// Each method copies or updates under the implementation's own locks and holds none when it
// returns, so it may be called from any thread and never while a request is under way.

#include <optional>
#include <string>

#include "pv/base/error.h"

namespace pv::conductor {

class AccountStore {
 public:
  virtual ~AccountStore() = default;

  // A copy of the in-memory sign-in token; nullopt when there is none.
  [[nodiscard]] virtual std::optional<std::string> current_auth_token() const = 0;
  // The conductor address for the next operation: the environment override, else the stored
  // address, else the built-in one. Never fails.
  [[nodiscard]] virtual std::string resolve_conductor_url() const = 0;
  // Replaces the token (credential store first, then memory) and the recorded e-mail, and saves
  // the settings. The error's message is the text the calling command reports.
  virtual Result<void> set_auth_token(std::optional<std::string> token, std::optional<std::string> email) = 0;
};

}  // namespace pv::conductor
