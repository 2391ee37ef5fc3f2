#pragma once
// The error of every conductor operation. It leaves the client only as its display text
// (conductor_error_text), which commands and the connect-argument resolution report unchanged.

#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <variant>

namespace pv::conductor {

struct ConductorError {
  // The request could not be made or its answer not read: client construction, an unusable or
  // refused URL, connecting, TLS, proxy, sending, reading the body, the deadline.
  struct Transport {
    std::string description;  // the HTTP client's own words
    friend bool operator==(const Transport&, const Transport&) = default;
  };
  // The conductor answered with a status outside 200 to 299.
  struct Api {
    std::string message;  // the envelope's `error`, or the whole body text
    std::uint16_t status = 0;
    friend bool operator==(const Api&, const Api&) = default;
  };
  // A 2xx answer whose body is not the expected record.
  struct Decode {
    std::string message;  // the JSON reader's message
    friend bool operator==(const Decode&, const Decode&) = default;
  };

  std::variant<Transport, Api, Decode> value;
  friend bool operator==(const ConductorError&, const ConductorError&) = default;
};

template <class T>
using ConductorResult = tl::expected<T, ConductorError>;

inline tl::unexpected<ConductorError> transport_error(std::string description) {
  return tl::unexpected(ConductorError{ConductorError::Transport{std::move(description)}});
}

// "transport: {}", "{code} {reason}: {message}" or "decode: {}".
std::string conductor_error_text(const ConductorError& error);

// The registered reason phrase of an HTTP status (RFC 9110 and the IANA status code registry),
// "<unknown status code>" for a code without one.
std::string_view reason_phrase(std::uint16_t status);

}  // namespace pv::conductor
