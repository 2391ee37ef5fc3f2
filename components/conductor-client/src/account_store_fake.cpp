/*
 * An in-memory account store for tests. It holds an address, a token and a recorded e-mail behind
 * one mutex, counts set_auth_token calls, and can be told to fail those calls so that callers'
 * handling of a failed store can be checked.
 */
#include "pv/conductor/account_store_fake.h"

#include <utility>

namespace pv::conductor {

FakeAccountStore::FakeAccountStore(std::string conductor_url, std::optional<std::string> token,
                                   std::optional<std::string> email)
    : conductor_url_(std::move(conductor_url)), token_(std::move(token)), email_(std::move(email)) {}

std::optional<std::string> FakeAccountStore::current_auth_token() const {
  std::lock_guard lock(mu_);
  return token_;
}

std::string FakeAccountStore::resolve_conductor_url() const {
  std::lock_guard lock(mu_);
  return conductor_url_;
}

Result<void> FakeAccountStore::set_auth_token(std::optional<std::string> token, std::optional<std::string> email) {
  std::lock_guard lock(mu_);
  // The call is counted before the failure check, so a refused write still shows in
  // set_auth_token_calls. On failure, token and e-mail stay as they were.
  ++set_calls_;
  if (set_error_) return fail(*set_error_);
  token_ = std::move(token);
  email_ = std::move(email);
  return {};
}

void FakeAccountStore::set_conductor_url(std::string url) {
  std::lock_guard lock(mu_);
  conductor_url_ = std::move(url);
}

void FakeAccountStore::fail_set_auth_token(std::optional<std::string> error_text) {
  std::lock_guard lock(mu_);
  set_error_ = std::move(error_text);
}

std::optional<std::string> FakeAccountStore::recorded_email() const {
  std::lock_guard lock(mu_);
  return email_;
}

int FakeAccountStore::set_auth_token_calls() const {
  std::lock_guard lock(mu_);
  return set_calls_;
}

}  // namespace pv::conductor
