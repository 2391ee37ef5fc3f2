#pragma once
// The account record the conductor returns on sign-up and sign-in, handed to the page as JSON.

#include <optional>
#include <string>

#include "pv/json/codec.h"

namespace pv::proto {

struct UserView {
  Uuid id;
  std::string email;
  bool email_verified = false;
  bool is_admin = false;  // absent means false
  std::optional<Uuid> default_org_id;

  static constexpr std::string_view json_name = "UserView";
  // The conductor writes it as an object; an array is not an account record.
  static constexpr bool json_object_only = true;
  static constexpr auto json_members = std::tuple{
      json::member("id", &UserView::id),
      json::member("email", &UserView::email),
      json::member("email_verified", &UserView::email_verified),
      json::member("is_admin", &UserView::is_admin).defaulted(),
      json::member("default_org_id", &UserView::default_org_id),
  };

  // One compact JSON object, members in declared order, an absent organisation as null.
  [[nodiscard]] std::string to_json_string() const { return json::to_json(*this); }
  friend bool operator==(const UserView&, const UserView&) = default;
};

}  // namespace pv::proto
