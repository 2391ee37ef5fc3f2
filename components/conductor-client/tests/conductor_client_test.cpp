// The conductor client against the stub conductor: the requests on the wire, each error form and
// the transport rules.

#include "pv/conductor/conductor_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace pv::conductor {
namespace {

using pv::test::ScriptedResponse;
using testing::StubFixture;
using testing::with_stop;
using testing::with_timeout;
using namespace std::chrono_literals;

const std::string kUserJson =
    R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","email":"a@b.c","email_verified":true,"is_admin":true,)"
    R"("default_org_id":"1b4e28ba-2fa1-11d2-883f-0016d3cca427"})";
const std::string kReadyJson =
    R"({"status":"ready","relay_addr":"relay:4433","ticket":"t1","session_id":"67e55044-10b1-426f-9247-bb680e5fe0c8",)"
    R"("expires_at":"2026-12-12T18:00:00Z","relay":{"display_name":"R","region":"eu"}})";

ConductorClient client_for(const std::string& base, ClientOptions options = {}) {
  auto client = new_conductor_client(base, std::move(options));
  EXPECT_TRUE(client);
  return std::move(*client);
}

std::set<std::string> names_of(const pv::test::RecordedRequest& r) {
  auto names = r.header_names();
  return {names.begin(), names.end()};
}

class ConductorClientTest : public StubFixture {};

// Signup and login both post their JSON bodies exactly as given: the email keeps its leading space
// and its capitals, and the quote in the password is escaped rather than altered.
TEST_F(ConductorClientTest, JsonPostsOnTheWire) {
  stub_->push_response(ScriptedResponse::json(201, kUserJson));
  stub_->push_response(
      ScriptedResponse::json(200, R"({"token":"tok","expires_at":"2026-12-12T18:00:00Z","user":)" + kUserJson + "}"));
  auto client = client_for(stub_->base_url());
  auto user = client.signup(" Who@Example.com", "pa\"ss");
  ASSERT_TRUE(user) << conductor_error_text(user.error());
  EXPECT_EQ(user->email, "a@b.c");
  EXPECT_TRUE(user->is_admin);
  // A second client is used for login, yet the same stub records both requests in order. The stub
  // serves pushed answers first in, first out, so signup gets the 201 user record and login gets
  // the token answer.
  auto login = client_for(stub_->base_url()).login("x@y", "p");
  ASSERT_TRUE(login) << conductor_error_text(login.error());
  EXPECT_EQ(login->token, "tok");

  const auto requests = stub_->requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"/auth/signup", R"({"email":" Who@Example.com","password":"pa\"ss"})"},
      {"/auth/login", R"({"email":"x@y","password":"p"})"},
  };
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& r = requests[i];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, expected[i].first);
    EXPECT_EQ(r.version, "HTTP/1.1");
    EXPECT_EQ(r.body, expected[i].second);
    // The set comparison ignores order but would hide a header sent twice, so the raw count is
    // checked as well.
    EXPECT_EQ(names_of(r), (std::set<std::string>{"host", "content-type", "content-length", "accept"}));
    EXPECT_EQ(r.header_names().size(), 4u) << "a header was sent twice";
    EXPECT_EQ(r.header("content-type"), "application/json");
    // The content-length is the body's byte length. For example, the login body
    // {"email":"x@y","password":"p"} is 30 bytes, so the header is "30".
    EXPECT_EQ(r.header("content-length"), std::to_string(expected[i].second.size()));
    EXPECT_EQ(r.header("accept"), "*/*");
    EXPECT_EQ(r.header("host"), "127.0.0.1:" + std::to_string(stub_->port()));
  }
}

// Logout and session creation post with no body. They send content-length 0 and an authorization
// header in place of content-type, and still send exactly four headers.
TEST_F(ConductorClientTest, BodylessPostsWithBearer) {
  stub_->push_response(ScriptedResponse::answer(204));
  stub_->push_response(ScriptedResponse::json(200, kReadyJson));
  // The token goes into the Bearer header verbatim, spaces, slash, plus and equals sign included,
  // with no encoding.
  auto logout = client_for(stub_->base_url()).logout("tok en/+=");
  ASSERT_TRUE(logout) << conductor_error_text(logout.error());
  auto client = client_for(stub_->base_url());
  // Ids parse from upper case and from the unhyphenated form. The request path then holds both in
  // lower-case hyphenated form, as the expected target shows.
  auto session = create_viewer_session(client, "t0k", *Uuid::parse("1B4E28BA-2FA1-11D2-883F-0016D3CCA427"),
                                       *Uuid::parse("67e5504410b1426f9247bb680e5fe0c8"));
  ASSERT_TRUE(session) << conductor_error_text(session.error());
  EXPECT_EQ(session->ready().ticket, "t1");

  const auto requests = stub_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/auth/logout");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer tok en/+=");
  EXPECT_EQ(requests[1].target,
            "/api/v1/orgs/1b4e28ba-2fa1-11d2-883f-0016d3cca427/devices/67e55044-10b1-426f-9247-bb680e5fe0c8/session");
  EXPECT_EQ(requests[1].header("authorization"), "Bearer t0k");
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.version, "HTTP/1.1");
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(names_of(r), (std::set<std::string>{"host", "authorization", "content-length", "accept"}));
    EXPECT_EQ(r.header_names().size(), 4u);
    EXPECT_EQ(r.header("content-length"), "0");
  }
}

TEST_F(ConductorClientTest, BaseLosesTrailingSlashesOnly) {
  // Only trailing slashes are dropped from the base. The request below must reach "/auth/logout"
  // without a doubled slash.
  auto client = client_for(stub_->base_url() + "///");
  EXPECT_EQ(client.base(), stub_->base_url());
  (void)client.logout("t");
  ASSERT_EQ(stub_->requests().size(), 1u);
  EXPECT_EQ(stub_->requests()[0].target, "/auth/logout");

  // A base of only slashes, or an empty base, becomes "" and is still accepted at construction.
  // The failure comes only at request time, as a transport error.
  for (const char* base : {"///", ""}) {
    auto bare = client_for(base);
    EXPECT_EQ(bare.base(), "");
    auto r = bare.signup("a", "b");
    ASSERT_FALSE(r);
    EXPECT_EQ(conductor_error_text(r.error()).rfind("transport: ", 0), 0u) << conductor_error_text(r.error());
  }
  // Surrounding spaces are kept. Because a space follows the final slash, that slash is not
  // trailing and stays too.
  EXPECT_EQ(new_conductor_client(" https://x.example/ ")->base(), " https://x.example/ ");
}

// Each scripted answer is served twice, to signup and then to logout, so both error paths are
// checked against the same response.
TEST_F(ConductorClientTest, ErrorAnswers) {
  struct Case {
    ScriptedResponse response;
    std::string signup_text;  // what read_json_answer makes of it
    std::string logout_text;  // what expect_success makes of it; empty: success
  };
  const std::string html = "<html><body>Bad gateway</body></html>";
  // Error text is the status code, its reason phrase (or "<unknown status code>"), a colon, then
  // the "error" string when the body is JSON carrying one as a string; otherwise the raw body
  // follows. For example, {"error":7} and {"detail":"x"} appear whole.
  const std::vector<Case> cases = {
      {ScriptedResponse::json(404, R"({"error":"no such user"})"), "404 Not Found: no such user",
       "404 Not Found: no such user"},
      {ScriptedResponse::answer(502, html, {{"content-type", "text/html"}}), "502 Bad Gateway: " + html,
       "502 Bad Gateway: " + html},
      {ScriptedResponse::answer(401), "401 Unauthorized: ", "401 Unauthorized: "},
      {ScriptedResponse::json(401, R"({"detail":"x"})"), R"(401 Unauthorized: {"detail":"x"})",
       R"(401 Unauthorized: {"detail":"x"})"},
      {ScriptedResponse::json(403, R"({"error":""})"), "403 Forbidden: ", "403 Forbidden: "},
      {ScriptedResponse::json(403, R"({"error":7})"), R"(403 Forbidden: {"error":7})", R"(403 Forbidden: {"error":7})"},
      {ScriptedResponse::json(599, R"({"error":"odd"})"), "599 <unknown status code>: odd",
       "599 <unknown status code>: odd"},
      {ScriptedResponse::json(500, "bad \xFF byte"), "500 Internal Server Error: bad \xEF\xBF\xBD byte",
       "500 Internal Server Error: bad \xEF\xBF\xBD byte"},
      // Redirections are not followed: a 3xx is an error answer like any other.
      {ScriptedResponse::answer(301, "moved", {{"location", "/elsewhere"}}), "301 Moved Permanently: moved",
       "301 Moved Permanently: moved"},
      // 2xx bodies that are not the record: decode errors for a JSON answer, success for logout.
      {ScriptedResponse::answer(200), "decode: ", ""},
      {ScriptedResponse::json(200, kUserJson + " x"), "decode: trailing characters", ""},
      {ScriptedResponse::json(200, R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","email":"a"})"),
       "decode: missing field `email_verified`", ""},
  };
  for (const auto& c : cases) {
    // Two answers are pushed because each case makes two requests, one per client.
    stub_->push_response(c.response);
    stub_->push_response(c.response);
    auto signup = client_for(stub_->base_url()).signup("a", "b");
    ASSERT_FALSE(signup);
    const std::string text = conductor_error_text(signup.error());
    // Decode texts are matched by prefix only, since what follows the prefix is detail from the
    // decoder; every other text must match exactly.
    if (c.signup_text.rfind("decode: ", 0) == 0) {
      EXPECT_EQ(text.rfind(c.signup_text, 0), 0u) << text;
    } else {
      EXPECT_EQ(text, c.signup_text);
    }
    auto logout = client_for(stub_->base_url()).logout("t");
    if (c.logout_text.empty()) {
      EXPECT_TRUE(logout) << conductor_error_text(logout.error());
    } else {
      ASSERT_FALSE(logout);
      EXPECT_EQ(conductor_error_text(logout.error()), c.logout_text);
    }
  }
  // Exactly two requests per case reached the stub. Following the 301 to /elsewhere would have
  // added a third.
  EXPECT_EQ(stub_->requests().size(), 2 * cases.size()) << "a redirection was followed";
}

TEST_F(ConductorClientTest, TransportFailures) {
  // ClosedPort supplies a URL on which nothing accepts connections, so the connection is refused.
  const testing::ClosedPort nobody_listens;
  auto refused = client_for(nobody_listens.url()).signup("a", "b");
  ASSERT_FALSE(refused);
  EXPECT_EQ(conductor_error_text(refused.error()).rfind("transport: ", 0), 0u);

  // close_unanswered drops the connection before any status line is sent.
  stub_->push_response(ScriptedResponse::close_unanswered());
  auto closed = client_for(stub_->base_url()).login("a", "b");
  ASSERT_FALSE(closed);
  EXPECT_EQ(conductor_error_text(closed.error()).rfind("transport: ", 0), 0u);

  // The only failure logout reports is one before any status arrived.
  stub_->push_response(ScriptedResponse::close_unanswered());
  auto logout = client_for(stub_->base_url()).logout("t");
  ASSERT_FALSE(logout);
  EXPECT_EQ(conductor_error_text(logout.error()).rfind("transport: ", 0), 0u);
}

TEST_F(ConductorClientTest, DeadlineCoversTheWholeRequest) {
  // hang_up accepts the request but never answers, so only the client's deadline can end it.
  stub_->push_response(ScriptedResponse::hang_up());
  const auto start = std::chrono::steady_clock::now();
  auto r = client_for(stub_->base_url(), with_timeout(400ms)).signup("a", "b");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(conductor_error_text(r.error()).rfind("transport: ", 0), 0u);
  // The lower bound allows one millisecond of slack, because the deadline may fire just short of
  // 400ms. The upper bound shows the 400ms limit, not the 15s default, ended the request.
  EXPECT_GE(elapsed, 400ms - 1ms);
  EXPECT_LT(elapsed, 3s);
}

TEST_F(ConductorClientTest, DefaultDeadlineIsFifteenSeconds) {
  stub_->push_response(ScriptedResponse::hang_up());
  const auto start = std::chrono::steady_clock::now();
  // No timeout option is given here, so the default deadline applies.
  auto r = client_for(stub_->base_url()).logout("t");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(conductor_error_text(r.error()).rfind("transport: ", 0), 0u);
  // libcurl keeps its deadline in whole milliseconds and may end the request just short of it.
  EXPECT_GE(elapsed, 15s - 1ms);
  EXPECT_LT(elapsed, 18s);
}

TEST_F(ConductorClientTest, StopAbandonsTheRequest) {
  stub_->push_response(ScriptedResponse::hang_up());
  std::stop_source stop;
  // The stopper waits until the stub has recorded the request, so the stop lands mid-request
  // rather than before it. The jthread joins when the test ends.
  std::jthread stopper([&] {
    (void)stub_->wait_for_requests(1, 5s);
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = client_for(stub_->base_url(), with_stop(stop.get_token())).signup("a", "b");
  ASSERT_FALSE(r);
  EXPECT_EQ(conductor_error_text(r.error()), "transport: request abandoned");
  // Finishing well under the 15s default deadline shows the stop token, not a timeout, ended the
  // request.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(ConductorClientTest, OversizedAnswerIsNotReadToItsEnd) {
  // The body is one byte over max_answer_body. The client stops reading and reports a transport
  // error naming the limit instead of a decode error.
  stub_->push_response(ScriptedResponse::json(200, std::string(max_answer_body + 1, ' ')));
  auto r = client_for(stub_->base_url()).signup("a", "b");
  ASSERT_FALSE(r);
  EXPECT_EQ(conductor_error_text(r.error()), "transport: answer body larger than 16777216 bytes");
}

TEST_F(ConductorClientTest, HeaderValuesCannotAddLines) {
  // A CR/LF in the token is refused before any connection, so the stub records no request.
  auto r = client_for(stub_->base_url()).logout("tok\r\nx-injected: 1");
  ASSERT_FALSE(r);
  EXPECT_EQ(conductor_error_text(r.error()), "transport: invalid header value for authorization");
  EXPECT_TRUE(stub_->requests().empty());
}

TEST_F(ConductorClientTest, LoopbackNameReachesTheStub) {
  stub_->push_response(ScriptedResponse::answer(200));
  // The host name is matched without regard to case, so "LocalHost" counts as loopback and plain
  // http is allowed.
  auto r = client_for("http://LocalHost:" + std::to_string(stub_->port())).logout("t");
  EXPECT_TRUE(r) << conductor_error_text(r.error());
  EXPECT_EQ(stub_->requests().size(), 1u);
}

TEST(ConductorUrlRule, HttpsOrLoopbackHttpOnly) {
  struct Case {
    std::string url;
    std::string error;  // empty: allowed; else the start of the refusal
  };
  const std::vector<Case> cases = {
      {"https://conductor.example.com/auth/login", ""},
      {"HTTPS://Conductor.Example.com:8443/auth/login", ""},
      {"http://127.0.0.1:8080/auth/login", ""},
      {"http://[::1]:8080/auth/login", ""},
      {"http://localhost/auth/login", ""},
      {"http://example.com/auth/login", "refusing plain http to example.com"},
      {"http://127.0.0.1.nip.io/auth/login", "refusing plain http to 127.0.0.1.nip.io"},
      {"http://127.0.0.1@evil.example/auth/login", "refusing plain http to evil.example"},
      {"http://10.0.0.1/auth/login", "refusing plain http to 10.0.0.1"},
      {"ftp://conductor.example.com/auth/login", "unsupported URL scheme \"ftp\""},
      {"/auth/login", "invalid request URL \"/auth/login\""},
      {"conductor.example.com/auth/login", "invalid request URL"},
      {"https://conductor.example.com /auth/login", "invalid request URL"},
  };
  for (const auto& c : cases) {
    auto r = check_conductor_url(c.url);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.url << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.url;
      // Only the start of the refusal is compared, because the full text goes on to explain the
      // rule.
      EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << c.url << ": " << r.error();
    }
  }
}

TEST_F(ConductorClientTest, PlainHttpElsewhereIsRefusedBeforeAnyConnection) {
  // The .invalid host could not resolve. Getting the full refusal text, rather than a lookup
  // failure, shows the URL is checked before any connection.
  auto r = client_for("http://conductor.example.invalid").signup("a", "b");
  ASSERT_FALSE(r);
  EXPECT_EQ(conductor_error_text(r.error()),
            "transport: refusing plain http to conductor.example.invalid: the conductor must be reached over https "
            "(plain http is allowed only to 127.0.0.1, [::1] and localhost)");
}

}  // namespace
}  // namespace pv::conductor
