/*
 * Checks for and downloads application updates over HTTP(S) through libcurl. check_for_update
 * tries each configured endpoint in turn with its placeholders filled, fetches a manifest of at
 * most 1 MiB, and passes it to read_update_manifest. That function offers an update only when the
 * manifest's version ranks above the running one under semantic-version ordering. download_update
 * parses the minisign key and signature first, streams the package into memory under
 * max_update_size, and verifies the signature over the whole bytes before returning them. Both go
 * through http_get, which checks the URL, applies proxy settings and the build's CA bundle,
 * enforces the size limit and honours the stop token.
 */
#include "pv/viewer_app/plugins/updater.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "pv/conductor/conductor_client.h"
#include "pv/json/codec.h"
#include "pv/json/parse.h"
#include "pv/viewer_app/plugins/minisign.h"

#ifndef PV_CA_BUNDLE
#error "PV_CA_BUNDLE must be defined by the build"
#endif

namespace pv::viewer_app::plugins {
namespace {

// 1024 * 1024 = 1048576 bytes; a larger manifest fails the check at that endpoint.
constexpr std::size_t max_manifest_size = 1024 * 1024;

// Scanning resumes after the inserted text, so a replacement that contains `from` is not replaced
// again and the loop always ends.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Result<std::uint64_t> numeric(std::string_view s) {
  // Leading zeros such as "01" are refused, and so are more than 19 digits, so the value fits in
  // 64 bits: nineteen nines is below 2^64, about 1.8e19.
  if (!all_digits(s) || (s.size() > 1 && s.front() == '0') || s.size() > 19) return fail("bad number");
  std::uint64_t v = 0;
  for (char c : s) v = v * 10 + static_cast<std::uint64_t>(c - '0');
  return v;
}

// Null when the key is absent or its value is not a text.
const std::string* string_member(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.find(key);
  return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// State of one transfer, shared with the curl callbacks through their user pointer: the limit and
// byte count, the status read at the first body chunk, the stop token polled during progress, and
// the caller's callbacks.
struct Transfer {
  std::stop_token stop;
  std::uint64_t limit = 0;
  std::uint64_t received = 0;
  bool too_large = false;
  bool started = false;
  long status = 0;
  CURL* easy = nullptr;
  std::function<void(std::optional<std::uint64_t>)> on_start;
  std::function<void(std::span<const std::uint8_t>)> on_data;
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  // Status and announced length are read once, on the first body chunk.
  if (!t->started) {
    t->started = true;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &t->status);
    curl_off_t length = -1;
    curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    // A 2xx answer announcing more bytes than the limit is refused before any body is taken;
    // returning 0 makes curl abort the transfer with a write error.
    if (t->status >= 200 && t->status <= 299 && length > 0 && static_cast<std::uint64_t>(length) > t->limit) {
      t->too_large = true;
      return 0;
    }
    const bool success = t->status >= 200 && t->status <= 299;
    // on_start runs only for 2xx answers and gets the length only when one was announced; curl
    // reports -1 when it is unknown.
    if (success && t->on_start) t->on_start(length >= 0 ? std::optional<std::uint64_t>(length) : std::nullopt);
  }
  t->received += len;
  // The running count includes bodies of non-2xx answers, so an oversized error page also fails as
  // too large.
  if (t->received > t->limit) {
    t->too_large = true;
    return 0;
  }
  if (t->on_data) t->on_data(std::span(reinterpret_cast<const std::uint8_t*>(data), len));
  return len;
}

// Returning nonzero aborts the transfer with CURLE_ABORTED_BY_CALLBACK, which http_get reports as
// "request abandoned".
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->stop.stop_requested() ? 1 : 0;
}

struct GetResult {
  long status = 0;
};

// One GET. The body goes to `on_data` only for a 2xx answer; other answers' bodies are dropped.
Result<GetResult> http_get(const std::string& url, std::uint64_t limit, const HttpOptions& options,
                           std::function<void(std::optional<std::uint64_t>)> on_start,
                           std::function<void(std::span<const std::uint8_t>)> on_data) {
  // The URL is checked before any handle or global curl state is touched.
  if (auto ok = conductor::check_conductor_url(url); !ok) return fail(ok.error());
  static std::once_flag once;
  // curl_global_init runs once per process, before the first handle; call_once makes concurrent
  // first callers wait until it finishes.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, CurlFree> easy(curl_easy_init());
  if (!easy) return fail("could not make an HTTP handle");
  const conductor::ProxyEnv proxies = conductor::read_proxy_env();
  // The scheme is the text before the first ":" and selects the proxy; an unset no_proxy becomes
  // an empty text.
  const std::string scheme = url.substr(0, url.find(':'));
  const std::string proxy = conductor::proxy_for_scheme(proxies, scheme);
  const std::string no_proxy = proxies.no_proxy.value_or("");

  Transfer t;
  t.stop = options.stop;
  t.limit = limit;
  t.easy = easy.get();
  t.on_start = std::move(on_start);
  // This wrapper drops bodies of answers outside 2xx. It relies on on_body having set t.status
  // before the first chunk, and on t living until perform returns.
  t.on_data = [&t, data = std::move(on_data)](std::span<const std::uint8_t> bytes) {
    if (t.status >= 200 && t.status <= 299 && data) data(bytes);
  };
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // A package may live behind a redirection to a download host; only https is followed.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 5L);
  // Only http and https are fetched at all, redirects are followed only to https, and at most five
  // of them.
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  // A stalled transfer (under 1 byte/s for 30 s) is abandoned rather than waited on forever.
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, 30L);
  // Timeouts use no signals, as libcurl requires when it runs on threads other than the main one.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_CAINFO, PV_CA_BUNDLE);
  curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, PV_CA_BUNDLE);
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, no_proxy.c_str());
  curl_easy_setopt(e, CURLOPT_USERAGENT, "pellwick-viewer-updater");
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  const CURLcode rc = curl_easy_perform(e);
  // The size check comes first because the abort it causes also leaves rc as an error code.
  if (t.too_large) return fail("answer larger than " + std::to_string(limit) + " bytes");
  if (rc == CURLE_ABORTED_BY_CALLBACK) return fail("request abandoned");
  if (rc != CURLE_OK) return fail(errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
  GetResult r;
  // The status after any redirects is returned, and each caller decides what a non-2xx status
  // means.
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &r.status);
  return r;
}

}  // namespace

Result<UpdaterConfig> read_updater_config(const json::Value& settings) {
  // Settings need a non-empty `endpoints` array of texts and a non-empty `pubkey` text; a single
  // non-text endpoint fails the whole config.
  if (!settings.is_object()) return fail("the updater has no settings");
  UpdaterConfig c;
  const json::Value* endpoints = settings.find("endpoints");
  if (endpoints == nullptr || !endpoints->is_array() || endpoints->as_array().empty()) {
    return fail("the updater has no endpoints");
  }
  for (const json::Value& e : endpoints->as_array()) {
    if (!e.is_string()) return fail("an updater endpoint is not a text");
    c.endpoints.push_back(e.as_string());
  }
  const std::string* pubkey = string_member(settings, "pubkey");
  if (pubkey == nullptr || pubkey->empty()) return fail("the updater has no public key");
  c.pubkey = *pubkey;
  return c;
}

std::string_view update_target() { return "linux"; }

std::string_view update_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__arm__)
  return "armv7";
#elif defined(__i386__)
  return "i686";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
#error "no updater name for this processor"
#endif
}

std::string fill_endpoint(std::string_view endpoint, std::string_view target, std::string_view arch,
                          std::string_view current_version, std::string_view bundle_type) {
  std::string out(endpoint);
  replace_all(out, "{{target}}", target);
  replace_all(out, "{{arch}}", arch);
  replace_all(out, "{{current_version}}", current_version);
  replace_all(out, "{{bundle_type}}", bundle_type);
  return out;
}

// Accepts a leading "v", drops build metadata after "+", and splits a pre-release after the first
// "-" into non-empty dot-separated identifiers. It then requires exactly three numeric core parts,
// so "v1.2.3-rc.1+abc" gives 1, 2, 3 with pre-release "rc", "1".
Result<Version> Version::parse(std::string_view text) {
  const std::string original(text);
  auto bad = [&] { return fail("invalid version " + original); };
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  if (auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  Version v;
  std::string_view core = text;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    std::string_view pre = text.substr(dash + 1);
    if (pre.empty()) return bad();
    std::size_t start = 0;
    while (true) {
      const std::size_t dot = pre.find('.', start);
      const std::string_view id = pre.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
      if (id.empty()) return bad();
      v.pre.emplace_back(id);
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  std::size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    const std::size_t dot = core.find('.', start);
    if ((i < 2) == (dot == std::string_view::npos)) return bad();
    auto n = numeric(core.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (!n) return bad();
    *parts[i] = *n;
    // After the third part dot is npos and start wraps to 0, which has no effect since the loop
    // then ends.
    start = dot + 1;
  }
  return v;
}

// Returns -1, 0 or 1, comparing core numbers first and pre-release identifiers only on a tie.
int compare_versions(const Version& a, const Version& b) {
  auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // A version without a pre-release ranks above the same version with one.
  if (a.pre.empty() || b.pre.empty()) return cmp(a.pre.empty() ? 1 : 0, b.pre.empty() ? 1 : 0);
  for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const bool an = all_digits(a.pre[i]);
    const bool bn = all_digits(b.pre[i]);
    if (an && bn) {
      // Between two numeric identifiers, length decides first and text second, so "9" against "10"
      // compares lengths 1 and 2 and gives -1.
      if (int c = cmp(a.pre[i].size(), b.pre[i].size())) return c;  // no leading zeros: longer is larger
      if (int c = a.pre[i].compare(b.pre[i])) return c < 0 ? -1 : 1;
    } else if (an != bn) {
      return an ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    } else if (int c = a.pre[i].compare(b.pre[i])) {
      return c < 0 ? -1 : 1;
    }
  }
  // When every shared identifier ties, the longer list ranks higher, so 1.0.0-rc is below
  // 1.0.0-rc.1.
  return cmp(a.pre.size(), b.pre.size());
}

Result<std::optional<UpdateOffer>> read_update_manifest(std::string_view manifest_json, std::string_view platform_key,
                                                        std::string_view current_version) {
  auto parsed = json::parse(manifest_json, json::DuplicateKeys::last_wins);
  if (!parsed) return fail(std::move(parsed.error()).context("read update manifest"));
  const json::Value& m = *parsed;
  if (!m.is_object()) return fail("read update manifest: not a JSON object");
  const std::string* version = string_member(m, "version");
  if (version == nullptr) return fail("read update manifest: missing `version`");
  auto offered = Version::parse(*version);
  if (!offered) return fail(std::move(offered.error()).context("read update manifest"));
  auto current = Version::parse(current_version);
  if (!current) return fail(std::move(current.error()).context("read the running version"));
  // An empty optional means no update; for example, offered 1.2.0 against running 1.2.0-beta
  // compares as 1 and yields an offer.
  if (compare_versions(*offered, *current) <= 0) return std::optional<UpdateOffer>();

  UpdateOffer offer;
  offer.current_version = std::string(current_version);
  offer.version = *version;
  if (const std::string* d = string_member(m, "pub_date")) offer.date = *d;
  if (const std::string* n = string_member(m, "notes")) offer.body = *n;
  // The manifest's whole text is kept alongside the fields read from it.
  offer.raw_json = std::string(manifest_json);
  const json::Value* entry = &m;
  // Without a `platforms` member, the top-level object itself is the entry. With one, the entry
  // for platform_key, for example "linux-x86_64", must exist and be an object.
  if (const json::Value* platforms = m.find("platforms"); platforms != nullptr) {
    if (!platforms->is_object()) return fail("read update manifest: `platforms` is not an object");
    entry = platforms->find(platform_key);
    if (entry == nullptr || !entry->is_object()) {
      return fail("read update manifest: no entry for platform " + std::string(platform_key));
    }
  }
  const std::string* url = string_member(*entry, "url");
  const std::string* signature = string_member(*entry, "signature");
  if (url == nullptr || signature == nullptr) {
    return fail("read update manifest: the entry for " + std::string(platform_key) + " lacks `url` or `signature`");
  }
  offer.url = *url;
  offer.signature = *signature;
  return std::optional<UpdateOffer>(std::move(offer));
}

Result<std::optional<UpdateOffer>> check_for_update(const UpdaterConfig& config, std::string_view current_version,
                                                    std::string_view bundle_type, const HttpOptions& options) {
  // The platform key joins target and arch with "-", matching the keys looked up under
  // `platforms`.
  const std::string platform = std::string(update_target()) + "-" + std::string(update_arch());
  std::optional<Error> last;
  for (const std::string& endpoint : config.endpoints) {
    const std::string url = fill_endpoint(endpoint, update_target(), update_arch(), current_version, bundle_type);
    std::string body;
    auto got = http_get(url, max_manifest_size, options, nullptr, [&](std::span<const std::uint8_t> bytes) {
      body.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    });
    if (!got) {
      last = std::move(got.error()).context("check for update at " + url);
      // A stop ends the loop with the last error; any other failure moves on to the next endpoint.
      if (options.stop.stop_requested()) break;
      continue;
    }
    // 204 means no update and answers at once, without trying the remaining endpoints.
    if (got->status == 204) return std::optional<UpdateOffer>();
    if (got->status < 200 || got->status > 299) {
      last = Error("check for update at " + url + ": HTTP " + std::to_string(got->status));
      continue;
    }
    // The first 2xx answer decides the result: a manifest error there is returned, not retried at
    // another endpoint.
    return read_update_manifest(body, platform, current_version);
  }
  // Reached without a recorded error only when there are no endpoints, because every other exit
  // from the loop records one.
  if (!last) return fail("the updater has no endpoints");
  return fail(std::move(*last));
}

Result<std::vector<std::uint8_t>> download_update(const UpdateOffer& offer, std::string_view pubkey,
                                                  const DownloadProgress& progress, const HttpOptions& options) {
  // Key and signature are read before any byte is fetched: a bad one never costs a download.
  auto key = parse_minisign_public_key(pubkey);
  if (!key) return fail(std::move(key.error()).context("verify update signature"));
  auto signature = parse_minisign_signature(offer.signature);
  if (!signature) return fail(std::move(signature.error()).context("verify update signature"));

  std::vector<std::uint8_t> bytes;
  bool started = false;
  auto got = http_get(
      offer.url, max_update_size, options,
      [&](std::optional<std::uint64_t> length) {
        started = true;
        // The announced length is reserved up front; on_body has already refused any 2xx length
        // above the limit.
        if (length && *length <= max_update_size) bytes.reserve(static_cast<std::size_t>(*length));
        if (progress.started) progress.started(length);
      },
      [&](std::span<const std::uint8_t> chunk) {
        bytes.insert(bytes.end(), chunk.begin(), chunk.end());
        if (progress.chunk) progress.chunk(chunk.size());
      });
  if (!got) return fail(std::move(got.error()).context("download update"));
  if (got->status < 200 || got->status > 299) {
    return fail("download update: HTTP " + std::to_string(got->status) + " from " + offer.url);
  }
  // No body chunk means on_start never ran, so progress still hears of a start, with length 0.
  if (!started && progress.started) progress.started(std::uint64_t{0});  // an empty body
  // The signature is checked over the complete bytes, and nothing is returned unless it verifies.
  if (auto ok = verify_minisign(*key, *signature, bytes); !ok) {
    return fail(std::move(ok.error()).context("verify update signature"));
  }
  return bytes;
}

}  // namespace pv::viewer_app::plugins
