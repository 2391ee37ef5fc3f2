#pragma once
// An in-memory AccountStore for tests: holds the token, the recorded e-mail and the conductor
// address, can be told to fail set_auth_token, and counts its calls.

#include <mutex>
#include <optional>
#include <string>

#include "pv/conductor/account_store.h"

namespace pv::conductor {

class FakeAccountStore final : public AccountStore {
 public:
  explicit FakeAccountStore(std::string conductor_url, std::optional<std::string> token = std::nullopt,
                            std::optional<std::string> email = std::nullopt);

  [[nodiscard]] std::optional<std::string> current_auth_token() const override;
  [[nodiscard]] std::string resolve_conductor_url() const override;
  Result<void> set_auth_token(std::optional<std::string> token, std::optional<std::string> email) override;

  // Test controls and observations.
  void set_conductor_url(std::string url);
  // The next set_auth_token calls fail with this text and change nothing; nullopt to succeed again.
  void fail_set_auth_token(std::optional<std::string> error_text);
  [[nodiscard]] std::optional<std::string> recorded_email() const;
  [[nodiscard]] int set_auth_token_calls() const;

 private:
  mutable std::mutex mu_;  // guards every field below: callers are any thread
  std::string conductor_url_;
  std::optional<std::string> token_;
  std::optional<std::string> email_;
  std::optional<std::string> set_error_;
  int set_calls_ = 0;
};

}  // namespace pv::conductor
