// The frame server's connection request: the bytes a local client sends before the upgrade, read
// as the server reads them (an HTTP request with no body), and its query checked for the session
// and the access token.
// Properties:
//   - a request the parser completes serialises and parses back to the same method, target,
//     version and fields;
//   - the query check admits a token only when the query holds "token=" and exactly the token,
//     names a session only when the query holds "session=" and that text, and reads a query it
//     builds from its own answer back to the same answer;
//   - nothing crashes, hangs or grows without bound (the parser's limits hold).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "fuzz_check.h"
#include "pv/viewer_app/native_ws/native_ws.h"

namespace {

namespace http = boost::beast::http;
constexpr std::string_view kToken = "3f1c2a4e-9b7d-4c55-8e21-0a6b5f3d9c10";

using pv::fuzzing::check;

// Feeds `bytes` to a fresh parser as a socket read would, in whatever pieces it takes.
bool parse(std::string_view bytes, http::request<http::empty_body>& out) {
  http::request_parser<http::empty_body> parser;
  parser.eager(true);
  boost::beast::error_code ec;
  std::size_t used = 0;
  while (used < bytes.size() && !parser.is_done()) {
    const std::size_t n = parser.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    if (ec == http::error::need_more) return false;
    if (ec) return false;
    if (n == 0) return false;
    used += n;
  }
  if (!parser.is_done()) return false;
  out = parser.release();
  return true;
}

void check_query(std::string_view target) {
  const auto query = pv::viewer_app::check_frame_query(target, kToken);
  const auto question = target.find('?');
  const std::string_view q = question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
  const std::string wrapped = "&" + std::string(q) + "&";
  if (query.token_ok) {
    check(wrapped.find("&token=" + std::string(kToken) + "&") != std::string::npos,
          "a token is admitted only when the query holds exactly it", target);
  }
  if (!query.session_id.empty()) {
    check(wrapped.find("&session=" + query.session_id) != std::string::npos, "a session is named by the query", target);
  }
  // The session id cannot hold "&", so a query built from the answer says the same again.
  std::string rebuilt = "/?session=" + query.session_id;
  if (query.token_ok) rebuilt += "&token=" + std::string(kToken);
  const auto again = pv::viewer_app::check_frame_query(rebuilt, kToken);
  check(again.token_ok == query.token_ok && again.session_id == query.session_id,
        "the query check reads its own answer back", target);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // Any text can arrive as a target; the check must hold for all of them.
  check_query(bytes);

  http::request<http::empty_body> request;
  if (!parse(bytes, request)) return 0;
  check_query(request.target());
  (void)boost::beast::websocket::is_upgrade(request);

  std::ostringstream written;
  written << request;
  const std::string text = written.str();
  http::request<http::empty_body> again;
  check(parse(text, again), "a parsed request parses again from its own serialisation", bytes);
  check(again.method_string() == request.method_string() && again.target() == request.target() &&
            again.version() == request.version(),
        "method, target and version read back", bytes);
  auto a = request.begin();
  auto b = again.begin();
  for (; a != request.end() && b != again.end(); ++a, ++b) {
    check(a->name_string() == b->name_string() && a->value() == b->value(), "every field reads back", bytes);
  }
  check(a == request.end() && b == again.end(), "no field is lost or added", bytes);
  return 0;
}
