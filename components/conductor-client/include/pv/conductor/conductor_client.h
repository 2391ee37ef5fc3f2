#pragma once
// The core's HTTPS client for the conductor.
//
// A ConductorClient is made for one operation from the conductor address resolved for it, and
// dropped when the operation ends: nothing survives from one operation to the next (no
// connection, no address, no proxy setting). Every operation is a BLOCKING call: it returns when
// the answer has been read or the whole-request deadline (15 s) has passed. Run it on the
// runtime's blocking pool, never on a thread of the asynchronous runtime itself. A client belongs
// to the one thread running its operation and is not shared.
//
// The conductor is spoken to over https only; plain http is allowed to 127.0.0.1, [::1] and
// localhost alone, for local testing. Redirections are not followed: a 3xx answer is an API
// error like any other status outside 200 to 299.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "pv/conductor/conductor_error.h"
#include "pv/conductor/records.h"
#include "pv/json/codec.h"
#include "pv/proto/user_view.h"

namespace pv::conductor {

// One deadline covering connecting, sending, waiting for the answer and reading its body.
inline constexpr std::chrono::milliseconds request_timeout{15'000};
// An answer body longer than this is not read to its end (a transport error).
inline constexpr std::size_t max_answer_body = 16 * 1024 * 1024;

// The conductor origin built into this build (the PV_BUILTIN_CONDUCTOR_URL build setting),
// without a trailing "/"; the last fallback of the conductor address.
std::string_view builtin_conductor_url();

struct ClientOptions {
  // The whole-request deadline. Only tests shorten it.
  std::chrono::milliseconds timeout = request_timeout;
  // When a stop is requested, a request under way is abandoned within about a second and the
  // operation fails with a transport error. Lets an abandoned task give up its request.
  std::stop_token stop;
};

// The proxy variables of the environment, read anew for every client. Each variable is also
// looked for in lower case when the upper-case one is unset or empty.
struct ProxyEnv {
  std::optional<std::string> http_proxy;   // HTTP_PROXY; never read while REQUEST_METHOD is set (CGI)
  std::optional<std::string> https_proxy;  // HTTPS_PROXY
  std::optional<std::string> all_proxy;    // ALL_PROXY: for either scheme without its own proxy
  std::optional<std::string> no_proxy;     // NO_PROXY: hosts reached directly
};
ProxyEnv read_proxy_env();

// The proxy for a request URL's scheme ("http" or "https"); empty for a direct connection.
std::string proxy_for_scheme(const ProxyEnv& env, std::string_view scheme);

// Checks a request URL against the conductor transport rule: https, or http to a loopback name.
// The error is the description that follows "transport: ".
tl::expected<void, std::string> check_conductor_url(std::string_view url);

// A request ready to send.
struct Request {
  std::string url;
  std::vector<std::string> headers;  // "name: value" lines, lower-case names
  std::string body;

  // Adds `authorization: Bearer <token>`, the token exactly as stored.
  Request& bearer(std::string_view token);
};

class ConductorClient {
 public:
  ConductorClient(ConductorClient&&) noexcept;
  ConductorClient& operator=(ConductorClient&&) noexcept;
  ~ConductorClient();

  // The conductor address with every trailing "/" removed; may be empty.
  [[nodiscard]] const std::string& base() const { return base_; }

  // A POST without a body, sent with `content-length: 0` and no content type.
  [[nodiscard]] Request post_empty(std::string_view path) const;
  // A POST whose body is `record` as compact JSON, with `content-type: application/json`.
  template <class T>
  [[nodiscard]] Request post_json(std::string_view path, const T& record) const {
    return post_json_text(path, json::to_json(record));
  }

  // Sends the request and reads an answer that carries a record: a 2xx body must be exactly one
  // JSON value of T; any other status is an API error with the envelope's `error` or the body.
  template <class T>
  ConductorResult<T> read_json_answer(const Request& request) {
    auto answer = exchange(request, Reading::whole_answer);
    if (!answer) return tl::unexpected(std::move(answer.error()));
    if (answer->status < 200 || answer->status > 299) return tl::unexpected(api_error(answer->status, answer->body));
    auto record = json::from_frame<T>(answer->body);
    if (!record) return tl::unexpected(ConductorError{ConductorError::Decode{record.error().to_string()}});
    return std::move(*record);
  }
  // Sends the request; a 2xx status is success and its body is not read.
  ConductorResult<void> expect_success(const Request& request);

  // POST /auth/signup with the credentials; the answer is the new account.
  ConductorResult<proto::UserView> signup(std::string_view email, std::string_view password);
  // POST /auth/login with the credentials.
  ConductorResult<LoginResp> login(std::string_view email, std::string_view password);
  // POST /auth/logout for the token, without a body.
  ConductorResult<void> logout(std::string_view token);

 private:
  struct Handle;  // the HTTP client's handle
  enum class Reading : std::uint8_t { whole_answer, body_only_on_failure };
  struct Answer {
    std::uint16_t status = 0;
    std::string body;  // valid UTF-8: invalid sequences replaced by U+FFFD
  };

  ConductorClient(std::string base, ClientOptions options, ProxyEnv proxies, std::unique_ptr<Handle> handle);
  [[nodiscard]] Request post_json_text(std::string_view path, std::string body) const;
  ConductorResult<Answer> exchange(const Request& request, Reading reading);
  static ConductorError api_error(std::uint16_t status, std::string body);

  std::string base_;
  ClientOptions options_;
  ProxyEnv proxies_;
  std::unique_ptr<Handle> handle_;

  friend ConductorResult<ConductorClient> new_conductor_client(std::string_view base, ClientOptions options);
};

// Builds a client for `base` (trailing "/" removed, nothing else changed) with the proxies of the
// environment as they are now. Fails with a transport error when the HTTP client cannot be built.
ConductorResult<ConductorClient> new_conductor_client(std::string_view base, ClientOptions options = {});

// POST /api/v1/orgs/{org_id}/devices/{device_id}/session with the bearer token and no body.
ConductorResult<DeviceSessionResp> create_viewer_session(ConductorClient& client, std::string_view token,
                                                         const Uuid& org_id, const Uuid& device_id);

// The text with every byte sequence that is not valid UTF-8 replaced by U+FFFD (one per maximal
// invalid subpart).
std::string utf8_lossy(std::string_view bytes);

}  // namespace pv::conductor
