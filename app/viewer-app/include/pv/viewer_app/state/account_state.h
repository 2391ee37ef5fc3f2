#pragma once
// The commands that change or report the sign-in token, the recorded e-mail and the stored
// conductor address. Plain functions over AppData: the command dispatcher runs each call as a task
// of its own on a runtime worker; they block on the credential store and the settings file and hold
// AppData's locks only for copies and replacements. A failure's error holds exactly one text, the
// command's error text for the page.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "pv/base/error.h"
#include "pv/json/codec.h"
#include "pv/viewer_app/state/app_data.h"
#include "pv/viewer_app/state/state_file.h"

namespace pv::viewer_app {

// What auth_state reports: compact JSON, members in this order.
struct AuthStateView {
  bool logged_in = false;            // whether a sign-in token is held in memory
  std::optional<std::string> email;  // the recorded e-mail
  std::string conductor_url;         // resolve_conductor_url at the moment of the call
  std::optional<std::string> token;  // the in-memory token

  static constexpr std::string_view json_name = "AuthStateView";
  static constexpr auto json_members = std::tuple{
      json::member("logged_in", &AuthStateView::logged_in),
      json::member("email", &AuthStateView::email),
      json::member("conductor_url", &AuthStateView::conductor_url),
      json::member("token", &AuthStateView::token),
  };
  friend bool operator==(const AuthStateView&, const AuthStateView&) = default;
};

// The one operation that changes the sign-in token and the recorded e-mail (sync_auth_token,
// login, logout). Credential store first: a token is stored, none (or the empty text, which
// counts as signed out) removes the entry; if that fails (the store's calls are bounded), the
// change goes on in memory only, with the WARN "couldn't store auth token in keychain; keeping it
// in memory only" (or "couldn't delete auth token from keychain; signed out in memory only") and
// the field `error`. Then the in-memory token, the e-mail (none clears it), and a save whose
// failure ("failed to save state: {}") does not undo the rest. The token never goes to the file.
Result<void> set_auth_token(const StateContext& context, AppData& app, std::optional<std::string> token,
                            std::optional<std::string> email);

// The page hands over its sign-in (or signs out with no token).
Result<void> sync_auth_token(const StateContext& context, AppData& app, std::optional<std::string> token,
                             std::optional<std::string> email);

// Stores the conductor address without its trailing "/"s ("URL is empty" when nothing is left)
// and saves; the address stays in memory even when the save fails.
Result<void> set_conductor_url(const StateContext& context, AppData& app, std::string_view url);

// What the core holds in memory; contacts nothing and never fails.
AuthStateView auth_state(const AppData& app);

}  // namespace pv::viewer_app
