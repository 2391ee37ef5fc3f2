/*
 * Renders relay handshake records as debug text and reads them from frames. Each member value is
 * formatted by an overload chosen by its type, and debug_alternative walks a record's declared
 * member list, joining those texts after the record's name. RelayHello::debug applies that to
 * whichever alternative the record currently holds, and deserialize leaves parsing and error
 * reporting to json::from_frame.
 */
#include "pv/proto/relay_messages.h"

#include <fmt/format.h>

#include <type_traits>
#include <variant>

#include "pv/base/log.h"

namespace pv::proto {
namespace {

// Debug texts of member values, as the record's debug text shows them.
std::string debug_value(const std::string& s) { return log::debug_quote(s); }
std::string debug_value(const SessionCode& c) { return c.debug(); }
std::string debug_value(const std::optional<SessionCode>& c) { return proto::debug(c); }
std::string debug_value(const std::optional<std::string>& s) {
  return s ? fmt::format("Some({})", log::debug_quote(*s)) : std::string("None");
}
std::string debug_value(const RelayPublicKey& key) { return fmt::format("[{}]", fmt::join(key, ", ")); }
std::string debug_value(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += log::debug_quote(items[i]);
  }
  out += "]";
  return out;
}

// "Name" for a member-less variant, else "Name { a: 1, b: \"x\" }" in declared order.
template <class A>
std::string debug_alternative(const A& alt) {
  std::string out(A::json_name);
  // Records with no members get only their name, so no empty braces appear. The fold visits
  // members in tuple order; `first` suppresses the separator before the first member, and each
  // member's ptr is a pointer to member read off `alt`.
  if constexpr (std::tuple_size_v < decltype(A::json_members) >> 0) {
    out += " { ";
    bool first = true;
    std::apply(
        [&](const auto&... m) {
          ((out += (first ? "" : ", "), first = false, out += m.name, out += ": ", out += debug_value(alt.*(m.ptr))),
           ...);
        },
        A::json_members);
    out += " }";
  }
  return out;
}

}  // namespace

Result<RelayHello> RelayHello::deserialize(std::span<const std::uint8_t> payload) {
  return json::from_frame<RelayHello>(payload);
}

std::string RelayHello::debug() const {
  // The generic lambda instantiates debug_alternative once per alternative type.
  return std::visit([](const auto& alt) { return debug_alternative(alt); }, base());
}

}  // namespace pv::proto
