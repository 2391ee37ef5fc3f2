/*
 * Downloads the bootstrapper into memory with libcurl, following at most max_redirects redirects.
 * It turns transport errors and HTTP 4xx or 5xx answers into failure texts that name the URL.
 * libcurl's global setup runs once per process, and each call creates and frees its own easy
 * handle.
 */
#include "pv/webview2_guard/installer_download.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <mutex>

namespace pv::webview2_guard {
namespace {

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

// libcurl's write callback appends each chunk to the string set as CURLOPT_WRITEDATA. It returns
// the full byte count, because any other return makes libcurl abort the transfer.
std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// The client's text for a failed transfer: libcurl's detailed message when it gave one.
std::string transfer_error(CURLcode rc, const char* detail, std::string_view url) {
  // detail is zero-filled before the transfer, so an empty buffer means libcurl wrote no message
  // and the generic text for rc is used.
  const std::string_view what = detail[0] != '\0' ? std::string_view(detail) : curl_easy_strerror(rc);
  return fmt::format("error sending request for url ({}): {}", url, what);
}

}  // namespace

Result<std::string> download_webview2_bootstrapper(std::string_view url) {
  static std::once_flag global_init;
  std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return fail("could not create an HTTP client");

  const std::string address(url);
  std::string body;
  char detail[CURL_ERROR_SIZE] = {};
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, address.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, max_redirects);
  // CURLOPT_NOSIGNAL keeps libcurl from using signals, for example for name-lookup timeouts.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, detail);

  const CURLcode rc = curl_easy_perform(e);
  if (rc != CURLE_OK) return fail(transfer_error(rc, detail, address));

  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  // A transfer that completes with an error status still fails. A 404, for example, gives "HTTP
  // status client error (404) for url (...)", naming the URL reached after redirects when libcurl
  // reports one. Any other status returns the body as it is.
  if (status >= 400 && status <= 599) {
    const char* final_url = nullptr;
    curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &final_url);
    return fail(fmt::format("HTTP status {} error ({}) for url ({})", status < 500 ? "client" : "server", status,
                            final_url != nullptr ? final_url : address.c_str()));
  }
  return body;
}

}  // namespace pv::webview2_guard
