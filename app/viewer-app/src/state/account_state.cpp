#include "pv/viewer_app/state/account_state.h"

#include <utility>

#include "pv/base/log.h"

namespace pv::viewer_app {

Result<void> set_auth_token(const StateContext& context, AppData& app, std::optional<std::string> token,
                            std::optional<std::string> email) {
  if (token && token->empty()) token.reset();
  Result<void> stored =
      token ? store_auth_token(*context.credentials, *token) : delete_auth_token(*context.credentials);
  if (!stored) {
    // A store that is locked, gone or not answering must not undo a sign-in or a sign-out: the
    // change holds for this run, in memory only, and the next start does not see it.
    log::warn(log::target::state,
              token ? "couldn't store auth token in keychain; keeping it in memory only"
                    : "couldn't delete auth token from keychain; signed out in memory only",
              {log::field("error", stored.error().to_string())});
  }

  app.set_token(std::move(token));
  app.update_persisted([&](Persisted& p) {
    p.user_email = std::move(email);
    p.auth_token.reset();
  });
  return save_current_state(context, app);
}

Result<void> sync_auth_token(const StateContext& context, AppData& app, std::optional<std::string> token,
                             std::optional<std::string> email) {
  return set_auth_token(context, app, std::move(token), std::move(email));
}

Result<void> set_conductor_url(const StateContext& context, AppData& app, std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  if (url.empty()) return fail("URL is empty");
  app.update_persisted([&](Persisted& p) { p.conductor_url = std::string(url); });
  return save_current_state(context, app);
}

AuthStateView auth_state(const AppData& app) {
  // One after the other, each under its own lock: a concurrent change may fall in between.
  AuthStateView view;
  view.conductor_url = resolve_conductor_url(app);
  view.email = app.persisted().user_email;
  view.token = current_auth_token(app);
  view.logged_in = view.token.has_value();
  return view;
}

}  // namespace pv::viewer_app
