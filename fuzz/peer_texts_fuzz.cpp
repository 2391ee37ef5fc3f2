// Texts that come from the relay and the conductor about a peer: its socket address
// ("a.b.c.d:port", "[IPv6]:port") and the certificate fingerprint a relay is pinned to.
//   byte 0   even: the text is a socket address; odd: a fingerprint
// Properties:
//   - an accepted address reads back as the same address from the text written for it (an IPv4
//     address as the same text, up to leading zeros of the port); an unspecified or multicast
//     address is never dialable;
//   - an accepted fingerprint is the text's 64 hex digits: written in lower case it is the text
//     in lower case;
//   - anything else is refused with an error, never a crash.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "pv/transport/pinning.h"
#include "pv/transport/socket_addr.h"

namespace {

using pv::fuzzing::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    auto addr = pv::transport::parse_socket_addr(text);
    if (!addr) return 0;
    const std::string written = pv::transport::socket_addr_text(*addr);
    auto again = pv::transport::parse_socket_addr(written);
    check(again.has_value() && *again == *addr, "an accepted address reads back from its text", text);
    // An IPv4 address has one form; its port may have had leading zeros ("10.0.0.5:0080"), and an
    // IPv6 text may be written shorter than it was read.
    if (addr->address().is_v4()) {
      check(written.substr(0, written.rfind(':')) == text.substr(0, text.rfind(':')),
            "an IPv4 address writes back as its text", text);
    }
    const auto ip = addr->address();
    if (ip.is_unspecified() || ip.is_multicast()) {
      check(!pv::transport::is_dialable(ip), "an unspecified or multicast address is never dialled", text);
    }
    return 0;
  }
  auto fingerprint = pv::transport::parse_tls_fingerprint(text);
  if (!fingerprint) return 0;
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  check(pv::transport::hex_lower(*fingerprint) == lower, "an accepted fingerprint is its text's hex digits", text);
  return 0;
}
