#pragma once
// The settings record kept in state.json across runs. Header-only so the developer tools can read
// and write it without pulling in the credential store.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "pv/json/codec.h"

namespace pv::viewer_app {

struct Persisted {
  // The conductor address chosen with set_conductor_url; absent until one is stored.
  std::optional<std::string> conductor_url;
  // A sign-in token left in state.json by an older build. Only ever read: start-up moves it into
  // the credential store, and the settings file is never written with it.
  std::optional<std::string> auth_token;
  // The e-mail passed with the latest sign-in token; absent when none was given.
  std::optional<std::string> user_email;

  // The array form may stop early: the fields it does not reach are absent.
  static constexpr std::string_view json_name = "Persisted";
  static constexpr auto json_members = std::tuple{
      json::member("conductor_url", &Persisted::conductor_url).defaulted(),
      json::member("auth_token", &Persisted::auth_token).defaulted().omitted_when_absent(),
      json::member("user_email", &Persisted::user_email).defaulted(),
  };

  friend bool operator==(const Persisted&, const Persisted&) = default;
};

}  // namespace pv::viewer_app
