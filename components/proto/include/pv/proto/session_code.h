#pragma once
// The nine-digit code a waiting host is found by.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pv/json/codec.h"

namespace pv::proto {

struct SessionCode {
  // The digits' character codes in the order typed. A code read from JSON may hold any bytes.
  std::array<std::uint8_t, 9> bytes{};

  // "123-456-789"; "???-???-???" when the bytes are not valid UTF-8.
  [[nodiscard]] std::string display() const;
  // "SessionCode([49, 50, 51, 52, 53, 54, 55, 56, 57])"
  [[nodiscard]] std::string debug() const;
  friend bool operator==(const SessionCode&, const SessionCode&) = default;
};

// Keeps the ASCII digits of any text; a code only when exactly nine remain.
std::optional<SessionCode> parse_session_code(std::string_view text);

// "None", or "Some(SessionCode([...]))".
std::string debug(const std::optional<SessionCode>& code);

}  // namespace pv::proto

template <>
struct pv::json::Codec<pv::proto::SessionCode> {
  using Bytes9 = std::array<std::uint8_t, 9>;
  static bool read(const Value& v, pv::proto::SessionCode& out, ReadCtx& ctx) {
    return Codec<Bytes9>::read(v, out.bytes, ctx);
  }
  static void write(Writer& w, const pv::proto::SessionCode& c) { Codec<Bytes9>::write(w, c.bytes); }
};
