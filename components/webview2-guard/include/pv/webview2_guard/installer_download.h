#pragma once
// The bootstrapper's download over libcurl: a blocking GET on the calling thread, so the guard
// needs no runtime of its own. The client keeps its defaults (no request or connect time-out, no
// header of its own, proxies from the environment as libcurl reads them) and follows up to 10
// redirects; an 11th is an error. A final status from 400 to 599 is a failure; any other final
// status is accepted with its body, which may be empty.

#include <string>
#include <string_view>

#include "pv/base/error.h"

namespace pv::webview2_guard {

inline constexpr long max_redirects = 10;

// The whole body of `url`. The error's message is the client's text: for a status failure it
// names the status and the final address.
Result<std::string> download_webview2_bootstrapper(std::string_view url);

}  // namespace pv::webview2_guard
