// The conductor client on libcurl: one easy handle per client, configured afresh for each request.

#include "pv/conductor/conductor_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cstdlib>
#include <mutex>
#include <utility>

#ifndef PV_BUILTIN_CONDUCTOR_URL
#error "PV_BUILTIN_CONDUCTOR_URL must be defined by the build"
#endif
#ifndef PV_CA_BUNDLE
#error "PV_CA_BUNDLE must be defined by the build"
#endif

namespace pv::conductor {
namespace {

std::string_view strip_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

// The first of the two spellings that is set and not empty.
std::optional<std::string> env_either(const char* upper, const char* lower) {
  // The upper-case spelling is tried first. An empty value counts as unset, so the lower-case one
  // is then tried.
  for (const char* name : {upper, lower}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return std::string(value);
  }
  return std::nullopt;
}

// Folds only ASCII A to Z; every other byte is compared as it is.
bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

// The scheme and host are read from the same handle that is later given to libcurl for the
// request.
struct ParsedUrl {
  UrlPtr handle;
  std::string scheme;  // lower case
  std::string host;    // an IPv6 literal keeps its brackets
};

// Gives an empty text when the part is absent or cannot be read; libcurl's copy is released with
// curl_free.
std::string url_part(CURLU* u, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(u, part, &text, 0) != CURLUE_OK || text == nullptr) return {};
  std::string out(text);
  curl_free(text);
  return out;
}

// Parsed once with libcurl's own parser, and the same parsed URL is what libcurl then requests,
// so the host checked here is the host connected to.
tl::expected<ParsedUrl, std::string> parse_conductor_url(std::string_view url) {
  UrlPtr u(curl_url());
  if (!u) return tl::unexpected(std::string("could not allocate a URL handle"));
  const std::string text(url);
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK)
    return tl::unexpected(fmt::format("invalid request URL \"{}\": {}", text, curl_url_strerror(rc)));
  ParsedUrl parsed{std::move(u), {}, {}};
  parsed.scheme = url_part(parsed.handle.get(), CURLUPART_SCHEME);
  parsed.host = url_part(parsed.handle.get(), CURLUPART_HOST);
  if (parsed.scheme == "https") return parsed;
  if (parsed.scheme == "http") {
    if (parsed.host == "127.0.0.1" || parsed.host == "[::1]" || equals_ignore_case(parsed.host, "localhost"))
      return parsed;
    return tl::unexpected(fmt::format(
        "refusing plain http to {}: the conductor must be reached over https (plain http is allowed only to "
        "127.0.0.1, [::1] and localhost)",
        parsed.host));
  }
  return tl::unexpected(
      fmt::format("unsupported URL scheme \"{}\": the conductor must be reached over https", parsed.scheme));
}

// What a header value may hold: visible ASCII, space, tab and bytes above 0x7f. A control
// character (a line break above all) would let a value add lines to the request.
bool header_line_ok(std::string_view line) {
  // The whole line is checked, name included. Tab is allowed, while DEL and every other byte below
  // 0x20 are refused.
  for (unsigned char c : line) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// The text before the first colon, or the whole line if it has none. It is used for the error text
// and for the content-type check.
std::string header_name(std::string_view line) { return std::string(line.substr(0, line.find(':'))); }

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// State of one transfer, touched only by libcurl's callbacks on the calling thread.
struct Transfer {
  CURL* easy = nullptr;
  bool stop_on_success_body = false;  // the caller does not want a 2xx body
  std::stop_token stop;
  std::string body;
  // Set by on_body when the limit would be passed; after the transfer it chooses the error text.
  bool body_too_large = false;
  bool headers_done = false;  // the final (non-1xx) status line and its headers have arrived
  // Set by on_progress on a stop request; it takes precedence over every other failure text.
  bool abandoned = false;
};

long response_code(CURL* easy) {
  long code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  // Interim 1xx responses also end with a blank line, but their code is below 200, so only the
  // final header block sets headers_done.
  if ((line == "\r\n" || line == "\n") && response_code(t->easy) >= 200) t->headers_done = true;
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t->stop_on_success_body) {
    const long code = response_code(t->easy);
    if (code >= 200 && code <= 299) return 0;  // ends the transfer: the body is of no interest
  }
  // The limit is checked before appending, so body never exceeds max_answer_body. Returning a
  // count other than n makes libcurl end the transfer with a write error.
  if (t->body.size() + n > max_answer_body) {
    t->body_too_large = true;
    return 0;
  }
  t->body.append(data, n);
  return n;
}

// libcurl calls this repeatedly during the transfer, even while waiting for an answer. A nonzero
// return aborts the transfer, so a stop request also ends a request the server never answers.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->stop.stop_requested()) {
    t->abandoned = true;
    return 1;
  }
  return 0;
}

// curl_global_init must run before any easy handle is made; call_once runs it once even when
// several threads create their first clients together.
void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// The built-in address gets the same trailing-slash trim as a configured one.
std::string_view builtin_conductor_url() { return strip_trailing_slashes(PV_BUILTIN_CONDUCTOR_URL); }

// The variables are read once, when a client is created, and each request of that client uses this
// snapshot. With REQUEST_METHOD set, http_proxy stays empty, and an http URL falls back to
// ALL_PROXY.
ProxyEnv read_proxy_env() {
  ProxyEnv env;
  // Under CGI a client's "Proxy:" request header arrives as HTTP_PROXY, so it cannot be trusted.
  if (std::getenv("REQUEST_METHOD") == nullptr) env.http_proxy = env_either("HTTP_PROXY", "http_proxy");
  env.https_proxy = env_either("HTTPS_PROXY", "https_proxy");
  env.all_proxy = env_either("ALL_PROXY", "all_proxy");
  env.no_proxy = env_either("NO_PROXY", "no_proxy");
  return env;
}

// Example: for an https URL, HTTPS_PROXY is used if set, else ALL_PROXY. With neither set, the
// empty text means a direct connection.
std::string proxy_for_scheme(const ProxyEnv& env, std::string_view scheme) {
  const std::optional<std::string>& own = scheme == "https" ? env.https_proxy : env.http_proxy;
  if (own) return *own;
  if (env.all_proxy) return *env.all_proxy;
  return {};
}

// Runs the same parse and scheme check that exchange applies, so an address accepted here passes
// that check in a request.
tl::expected<void, std::string> check_conductor_url(std::string_view url) {
  auto parsed = parse_conductor_url(url);
  if (!parsed) return tl::unexpected(std::move(parsed.error()));
  return {};
}

// Returns the request itself so it chains after post_empty, as logout does.
Request& Request::bearer(std::string_view token) {
  headers.push_back(fmt::format("authorization: Bearer {}", token));
  return *this;
}

struct ConductorClient::Handle {
  CURL* easy = nullptr;
  ~Handle() {
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
};

ConductorClient::ConductorClient(std::string base, ClientOptions options, ProxyEnv proxies,
                                 std::unique_ptr<Handle> handle)
    : base_(std::move(base)), options_(std::move(options)), proxies_(std::move(proxies)), handle_(std::move(handle)) {}
ConductorClient::ConductorClient(ConductorClient&&) noexcept = default;
ConductorClient& ConductorClient::operator=(ConductorClient&&) noexcept = default;
ConductorClient::~ConductorClient() = default;

// The base address is not checked here; exchange checks every request URL. Creation fails only
// when libcurl cannot make an easy handle.
ConductorResult<ConductorClient> new_conductor_client(std::string_view base, ClientOptions options) {
  global_init_once();
  auto handle = std::make_unique<ConductorClient::Handle>();
  handle->easy = curl_easy_init();
  if (handle->easy == nullptr) return transport_error("could not create the HTTP client");
  return ConductorClient(std::string(strip_trailing_slashes(base)), std::move(options), read_proxy_env(),
                         std::move(handle));
}

Request ConductorClient::post_empty(std::string_view path) const {
  Request r;
  r.url = base_ + std::string(path);
  // The empty body's length is stated outright rather than left to libcurl.
  r.headers.emplace_back("content-length: 0");
  return r;
}

Request ConductorClient::post_json_text(std::string_view path, std::string body) const {
  Request r;
  r.url = base_ + std::string(path);
  r.headers.emplace_back("content-type: application/json");
  // The length is the byte count of the body text already encoded.
  r.headers.push_back(fmt::format("content-length: {}", body.size()));
  r.body = std::move(body);
  return r;
}

// Sends one POST and returns its status and body. A non-2xx status is not an error here; only a
// refused URL, a bad header or a failed transfer give a transport error. Calls on one client share
// its easy handle, so they must not overlap.
ConductorResult<ConductorClient::Answer> ConductorClient::exchange(const Request& request, Reading reading) {
  auto url = parse_conductor_url(request.url);
  if (!url) return transport_error(std::move(url.error()));

  SlistPtr headers;
  // On failure, curl_slist_append returns null and leaves the old list intact, still owned by
  // headers. The release must come first: for a non-empty list the returned head is the same
  // pointer, and reset would otherwise free the list being kept.
  auto add_header = [&headers](const std::string& line) -> bool {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown == nullptr) return false;
    (void)headers.release();
    headers.reset(grown);
    return true;
  };
  bool has_content_type = false;
  for (const auto& line : request.headers) {
    if (!header_line_ok(line)) return transport_error(fmt::format("invalid header value for {}", header_name(line)));
    // Only when the caller sent no content type is libcurl's own one removed below.
    has_content_type = has_content_type || equals_ignore_case(header_name(line), "content-type");
    if (!add_header(line)) return transport_error("out of memory building the request headers");
  }
  // libcurl's own defaults for a POST are replaced: an accept header in the same lower-case form,
  // no form content type on a bodyless POST, and no "Expect: 100-continue" round trip.
  std::vector<std::string> defaults = {"accept: */*", "Expect:"};
  // A header name with nothing after the colon tells libcurl to send no header of that name.
  if (!has_content_type) defaults.emplace_back("Content-Type:");
  for (const auto& line : defaults) {
    if (!add_header(line)) return transport_error("out of memory building the request headers");
  }

  CURL* easy = handle_->easy;
  // Options left by the previous request are cleared, while the handle keeps its live connections
  // for reuse.
  curl_easy_reset(easy);
  Transfer t;
  t.easy = easy;
  t.stop_on_success_body = reading == Reading::body_only_on_failure;
  t.stop = options_.stop;
  // libcurl writes its detailed error text here; it is read only when the transfer fails.
  char errbuf[CURL_ERROR_SIZE] = {};

  const std::string proxy = proxy_for_scheme(proxies_, url->scheme);
  const std::string no_proxy = proxies_.no_proxy.value_or("");
  curl_easy_setopt(easy, CURLOPT_CURLU, url->handle.get());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are not followed, so the host checked by parse_conductor_url is the only one
  // contacted.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  // libcurl then uses no signals for its timeouts, which matters when requests run on threads
  // other than the main one.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_CAINFO, PV_CA_BUNDLE);
  curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, PV_CA_BUNDLE);
  // Both always set, the empty text included: libcurl then reads no proxy variable of its own.
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, no_proxy.c_str());
  // The headers of a proxy's CONNECT answer are kept from on_header, so their closing blank line
  // cannot set headers_done before the conductor's own answer.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  // libcurl reads the body from request.body without copying it; request outlives perform. The
  // explicit size sends an empty body, or one with NUL bytes, by its length.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);

  // The whole transfer runs on this thread, with on_header, on_body and on_progress called with
  // &t.
  const CURLcode rc = curl_easy_perform(easy);
  // Read before the handle is cleared; it is 0 when no status line arrived.
  const auto status = static_cast<std::uint16_t>(response_code(easy));
  // Nothing of this request may outlive it inside the reused handle.
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(easy, CURLOPT_CURLU, nullptr);

  auto failure = [&]() -> std::string {
    if (t.abandoned) return "request abandoned";
    if (t.body_too_large) return fmt::format("answer body larger than {} bytes", max_answer_body);
    return errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  };

  // When on_body ended a 2xx transfer on purpose, rc reports a write error, yet the answer is
  // complete: the status alone is returned. An abandoned transfer always falls through to the
  // transport error.
  if (reading == Reading::body_only_on_failure && t.headers_done && !t.abandoned) {
    if (status >= 200 && status <= 299) return Answer{status, {}};
    // A body that cannot be read to its end counts as empty.
    if (rc != CURLE_OK) return Answer{status, {}};
    return Answer{status, utf8_lossy(t.body)};
  }
  // Example: a connection refused, with no abandonment and no oversized body, reports libcurl's
  // error text, or failing that the text for rc.
  if (rc != CURLE_OK) return transport_error(failure());
  return Answer{status, utf8_lossy(t.body)};
}

// Example: a 401 with {"error":"invalid credentials"} yields "invalid credentials", while a 502
// whose body "upstream down" is not an envelope keeps the raw body.
ConductorError ConductorClient::api_error(std::uint16_t status, std::string body) {
  auto envelope = json::from_frame<ErrEnvelope>(body);
  if (envelope) return ConductorError{ConductorError::Api{std::move(envelope->error), status}};
  return ConductorError{ConductorError::Api{std::move(body), status}};
}

// Only the status is looked at on success; a failure body is turned into an API error.
ConductorResult<void> ConductorClient::expect_success(const Request& request) {
  auto answer = exchange(request, Reading::body_only_on_failure);
  if (!answer) return tl::unexpected(std::move(answer.error()));
  if (answer->status >= 200 && answer->status <= 299) return {};
  return tl::unexpected(api_error(answer->status, std::move(answer->body)));
}

ConductorResult<proto::UserView> ConductorClient::signup(std::string_view email, std::string_view password) {
  return read_json_answer<proto::UserView>(
      post_json("/auth/signup", CredentialsReq{std::string(email), std::string(password)}));
}

ConductorResult<LoginResp> ConductorClient::login(std::string_view email, std::string_view password) {
  return read_json_answer<LoginResp>(
      post_json("/auth/login", CredentialsReq{std::string(email), std::string(password)}));
}

ConductorResult<void> ConductorClient::logout(std::string_view token) {
  return expect_success(post_empty("/auth/logout").bearer(token));
}

ConductorResult<DeviceSessionResp> create_viewer_session(ConductorClient& client, std::string_view token,
                                                         const Uuid& org_id, const Uuid& device_id) {
  // The ids are written into the path in their to_string form.
  const std::string path = fmt::format("/api/v1/orgs/{}/devices/{}/session", org_id.to_string(), device_id.to_string());
  return client.read_json_answer<DeviceSessionResp>(client.post_empty(path).bearer(token));
}

// Keeps valid UTF-8 byte for byte and puts U+FFFD in place of each invalid piece, so the result is
// always valid UTF-8 of at most three times the input's size.
std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  std::size_t i = 0;
  while (i < bytes.size()) {
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    // The length of the sequence the lead byte opens and the range its second byte must be in.
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    // Each lead byte fixes the sequence length and narrows its second byte. This excludes overlong
    // forms after E0 and F0, surrogates after ED, and code points above U+10FFFF after F4.
    if (lead >= 0xC2 && lead <= 0xDF) {
      len = 2;
    } else if (lead == 0xE0) {
      len = 3, lo = 0xA0;
    } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
      len = 3;
    } else if (lead == 0xED) {
      len = 3, hi = 0x9F;  // no surrogates
    } else if (lead == 0xF0) {
      len = 4, lo = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
      len = 4;
    } else if (lead == 0xF4) {
      len = 4, hi = 0x8F;  // nothing above U+10FFFF
    }
    // Example: a lone continuation byte such as 0x80, or one of C0, C1 or F5 to FF, becomes one
    // U+FFFD on its own.
    if (len == 0) {
      out += replacement;
      ++i;
      continue;
    }
    // The longest valid prefix of the sequence is replaced as one unit.
    std::size_t j = i + 1;
    for (; j < i + len; ++j) {
      if (j >= bytes.size()) break;
      const unsigned char c = byte(j);
      const unsigned char min = j == i + 1 ? lo : 0x80;
      const unsigned char max = j == i + 1 ? hi : 0xBF;
      if (c < min || c > max) break;
    }
    if (j == i + len) {
      out.append(bytes.substr(i, len));
    } else {
      out += replacement;
    }
    // i moves to the first byte not taken, so the byte that broke a sequence starts the next step;
    // a sequence cut short by the end of input stops there too.
    i = j;
  }
  return out;
}

}  // namespace pv::conductor
