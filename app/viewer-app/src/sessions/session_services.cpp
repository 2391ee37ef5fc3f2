/*
 * Holds session helpers: a clipboard watcher coroutine that finishes as soon as it starts, a
 * mapping from an optional effective policy to feature allowances, and a resolver that turns a
 * "host:port" relay address into UDP endpoints through the system's getaddrinfo.
 */
#include "pv/viewer_app/sessions/session_services.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

namespace pv::viewer_app::sessions {

namespace asio = boost::asio;
using asio::ip::udp;

asio::awaitable<void> IdleClipboardWatcher::watch(bridge::AppHandle, SessionInputSender, SessionFileSender,
                                                  std::shared_ptr<const SessionPolicyGate>) {
  co_return;
}

// With no policy the result is PolicyAllowances' own defaults; with one, each feature is allowed
// unless its field is explicitly false.
PolicyAllowances allowances_of(const std::optional<conductor::EffectivePolicy>& policy) {
  if (!policy) return {};
  return PolicyAllowances{.clipboard = policy->allow_clipboard.value_or(true),
                          .file_transfer = policy->allow_file_transfer.value_or(true),
                          .blackout = policy->allow_blackout.value_or(true),
                          .input_blocking = policy->allow_input_blocking.value_or(true)};
}

Result<std::vector<udp::endpoint>> system_host_lookup(std::string_view relay_addr) {
  // The last colon splits host from port, so "[::1]:9000" gives host "[::1]" and port "9000".
  const auto colon = relay_addr.rfind(':');
  if (colon == std::string_view::npos) return fail("invalid socket address");
  std::string_view host = relay_addr.substr(0, colon);
  const std::string_view port_text = relay_addr.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The whole port text must be digits within 0..65535: "80x" fails the end check, and "" and
  // "70000" fail too.
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
    return fail("invalid socket address");
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;  // one entry per address
  addrinfo* found = nullptr;
  const std::string host_text(host);
  const std::string port_str = std::to_string(port);
  const int rc = ::getaddrinfo(host_text.c_str(), port_str.c_str(), &hints, &found);
  if (rc != 0) {
    // EAI_SYSTEM puts the real cause in errno.
    if (rc == EAI_SYSTEM) return fail(std::strerror(errno));
    return fail(::gai_strerror(rc));
  }
  std::vector<udp::endpoint> out;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    // Other families are skipped, so a successful lookup can still return an empty list.
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    udp::endpoint endpoint;
    std::memcpy(endpoint.data(), ai->ai_addr, ai->ai_addrlen);
    out.push_back(endpoint);
  }
  ::freeaddrinfo(found);
  return out;
}

}  // namespace pv::viewer_app::sessions
