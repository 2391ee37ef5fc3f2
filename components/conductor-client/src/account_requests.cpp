/*
 * The account commands run against the conductor. Each call builds a fresh client from the address
 * the account store resolves at that moment, so a changed address takes effect on the next call.
 * Conductor failures become text through conductor_error_text, while store failures keep their own
 * message. Signup hands back the user without touching the store; login and logout change it.
 */
#include "pv/conductor/account_requests.h"

#include <utility>

namespace pv::conductor {

Result<proto::UserView> signup(AccountStore& account, const std::string& email, const std::string& password,
                               const ClientOptions& options) {
  auto client = new_conductor_client(account.resolve_conductor_url(), options);
  if (!client) return fail(conductor_error_text(client.error()));
  auto user = client->signup(email, password);
  if (!user) return fail(conductor_error_text(user.error()));
  return std::move(*user);
}

Result<proto::UserView> login(AccountStore& account, const std::string& email, const std::string& password,
                              const ClientOptions& options) {
  auto client = new_conductor_client(account.resolve_conductor_url(), options);
  if (!client) return fail(conductor_error_text(client.error()));
  auto answer = client->login(email, password);
  if (!answer) return fail(conductor_error_text(answer.error()));
  // The token is kept with the e-mail the conductor answered, not the one typed in. A failed store
  // write fails the whole login even though the conductor accepted it.
  auto stored = account.set_auth_token(std::move(answer->token), answer->user.email);
  if (!stored) return fail(stored.error().message());
  return std::move(answer->user);
}

Result<void> logout(AccountStore& account, const ClientOptions& options) {
  // Token and address are read before the local sign-out clears them, so the request to the
  // conductor can still carry the old token.
  const std::optional<std::string> token = account.current_auth_token();
  const std::string url = account.resolve_conductor_url();
  auto signed_out = account.set_auth_token(std::nullopt, std::nullopt);
  if (!signed_out) return fail(signed_out.error().message());
  // An empty token was never a sign-in: there is nothing to end at the conductor.
  if (!token || token->empty()) return {};
  auto client = new_conductor_client(url, options);
  if (!client) return fail(conductor_error_text(client.error()));
  // The local sign-out stands whatever the conductor says, so its answer is not looked at.
  (void)client->logout(*token);
  return {};
}

}  // namespace pv::conductor
