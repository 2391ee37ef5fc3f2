// The account commands against the stub conductor and a fake account store.

#include "pv/conductor/account_requests.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <string>
#include <thread>

#include "pv/conductor/account_store_fake.h"
#include "test_support.h"

namespace pv::conductor {
namespace {

using pv::test::ScriptedResponse;
using pv::test::StubConductor;
using testing::StubFixture;
using testing::with_stop;
using namespace std::chrono_literals;

// The e-mail's mixed case lets tests tell the answered address from the lower-case one typed in.
const std::string kAccountUserJson =
    R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","email":"Real@Example.com","email_verified":true})";

// extra is placed inside the object, after user, to add members the reader must skip.
std::string login_answer(const std::string& expires_at, const std::string& extra = "") {
  return R"({"token":"tok-1","expires_at":")" + expires_at + R"(","user":)" + kAccountUserJson + extra + "}";
}

class AccountCommandsTest : public StubFixture {
 protected:
  void SetUp() override {
    StubFixture::SetUp();
    // The store starts with no token and with a recorded e-mail, so tests can see whether a
    // command changed either.
    store_ = std::make_unique<FakeAccountStore>(stub_->base_url(), std::nullopt, "before@example.com");
  }
  std::unique_ptr<FakeAccountStore> store_;
};

TEST_F(AccountCommandsTest, SignupReturnsTheUserAndStoresNothing) {
  stub_->push_response(ScriptedResponse::json(200, kAccountUserJson));
  auto user = signup(*store_, "real@example.com", "pw");
  ASSERT_TRUE(user) << user.error().to_string();
  // The answer had no is_admin or default_org_id, and the expected text shows them filled in as
  // false and null.
  EXPECT_EQ(user->to_json_string(),
            R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","email":"Real@Example.com","email_verified":true,)"
            R"("is_admin":false,"default_org_id":null})");
  EXPECT_EQ(store_->set_auth_token_calls(), 0);
  EXPECT_FALSE(store_->current_auth_token().has_value());
  ASSERT_EQ(stub_->requests().size(), 1u);
  EXPECT_EQ(stub_->requests()[0].target, "/auth/signup");
  EXPECT_EQ(stub_->requests()[0].body, R"({"email":"real@example.com","password":"pw"})");
}

TEST_F(AccountCommandsTest, LoginKeepsTheTokenAndTheAnsweredEmail) {
  // A full RFC 3339 time, plus an unknown "refresh" member that must be skipped.
  stub_->push_response(ScriptedResponse::json(200, login_answer("2026-12-12T18:00:00Z", R"(,"refresh":"x")")));
  auto user = login(*store_, "real@example.com", "pw");
  ASSERT_TRUE(user) << user.error().to_string();
  EXPECT_EQ(user->email, "Real@Example.com");
  EXPECT_EQ(store_->current_auth_token(), "tok-1");
  EXPECT_EQ(store_->recorded_email(), "Real@Example.com");
  ASSERT_EQ(stub_->requests().size(), 1u);
  EXPECT_EQ(stub_->requests()[0].target, "/auth/login");
  EXPECT_EQ(stub_->requests()[0].body, R"({"email":"real@example.com","password":"pw"})");
}

TEST_F(AccountCommandsTest, FailedSignupAndLoginChangeNothing) {
  struct Case {
    ScriptedResponse response;
    std::string error;  // the start of the error text
  };
  // The cases are a date without a time failing the form check, an error envelope, a non-JSON
  // error body, and a connection closed unanswered. Each is queued twice, once for login and once
  // for signup.
  const std::vector<Case> cases = {
      {ScriptedResponse::json(200, login_answer("2026-12-12")), "decode: "},
      {ScriptedResponse::json(401, R"({"error":"invalid credentials"})"), "401 Unauthorized: invalid credentials"},
      {ScriptedResponse::answer(502, "upstream down"), "502 Bad Gateway: upstream down"},
      {ScriptedResponse::close_unanswered(), "transport: "},
  };
  for (const auto& c : cases) {
    stub_->push_response(c.response);
    auto r = login(*store_, "a", "b");
    ASSERT_FALSE(r);
    // rfind with position 0 returns 0 only when the text starts with the expected prefix.
    EXPECT_EQ(r.error().to_string().rfind(c.error, 0), 0u) << r.error().to_string();
    stub_->push_response(c.response);
    auto s = signup(*store_, "a", "b");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().to_string().rfind(c.error, 0), 0u) << s.error().to_string();
  }
  EXPECT_EQ(store_->set_auth_token_calls(), 0);
  EXPECT_EQ(store_->recorded_email(), "before@example.com");

  // A plain-http, non-loopback address is refused before anything is sent.
  store_->set_conductor_url("http://conductor.example.invalid");
  auto refused = login(*store_, "a", "b");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string().rfind("transport: refusing plain http to conductor.example.invalid", 0), 0u);
}

TEST_F(AccountCommandsTest, LoginReportsAFailedStore) {
  stub_->push_response(ScriptedResponse::json(200, login_answer("2026-12-12T18:00:00Z")));
  store_->fail_set_auth_token("write auth-token to keychain");
  auto r = login(*store_, "a", "b");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "write auth-token to keychain");
}

TEST_F(AccountCommandsTest, LogoutSignsOutLocallyBeforeTellingTheConductor) {
  store_ = std::make_unique<FakeAccountStore>(stub_->base_url(), "tok-9", "me@example.com");
  stub_->push_response(ScriptedResponse::hang_up());
  std::optional<std::string> token_during_request = "unset";
  // The conductor never answers: once the request has arrived and the token has been looked at,
  // the request is abandoned (a deadline could pass before the request even left).
  std::stop_source stop;
  std::jthread watcher([&] {
    // Read while the conductor still holds the request, so it shows whether the local sign-out
    // came first; it should already be empty.
    if (stub_->wait_for_requests(1, 10s)) token_during_request = store_->current_auth_token();
    stop.request_stop();
  });
  auto r = logout(*store_, with_stop(stop.get_token()));
  watcher.join();
  EXPECT_TRUE(r) << r.error().to_string();  // the abandoned request is not reported
  EXPECT_FALSE(token_during_request.has_value());
  EXPECT_FALSE(store_->recorded_email().has_value());
  ASSERT_EQ(stub_->requests().size(), 1u);
  EXPECT_EQ(stub_->requests()[0].target, "/auth/logout");
  EXPECT_EQ(stub_->requests()[0].header("authorization"), "Bearer tok-9");
}

TEST_F(AccountCommandsTest, LogoutIgnoresTheConductorsAnswer) {
  store_ = std::make_unique<FakeAccountStore>(stub_->base_url(), "tok");
  stub_->push_response(ScriptedResponse::json(500, R"({"error":"boom"})"));
  // Both a 500 error answer and a port nobody listens on still leave logout successful.
  EXPECT_TRUE(logout(*store_));
  const testing::ClosedPort nobody_listens;
  store_ = std::make_unique<FakeAccountStore>(nobody_listens.url(), "tok");
  EXPECT_TRUE(logout(*store_));
  EXPECT_FALSE(store_->current_auth_token().has_value());
}

TEST_F(AccountCommandsTest, LogoutWithoutATokenSendsNothing) {
  // Neither an unset nor an empty token sends a request, yet each fresh store still sees exactly
  // one set_auth_token call.
  for (std::optional<std::string> token : {std::optional<std::string>(), std::optional<std::string>("")}) {
    store_ = std::make_unique<FakeAccountStore>(stub_->base_url(), token, "me@example.com");
    auto r = logout(*store_);
    EXPECT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(store_->set_auth_token_calls(), 1);
    EXPECT_FALSE(store_->recorded_email().has_value());
  }
  EXPECT_TRUE(stub_->requests().empty());
}

TEST_F(AccountCommandsTest, LogoutStopsWhenTheLocalSignOutFails) {
  store_ = std::make_unique<FakeAccountStore>(stub_->base_url(), "tok");
  // The failure text must be returned as it is, and the conductor must not be contacted.
  store_->fail_set_auth_token("delete auth-token from keychain");
  auto r = logout(*store_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "delete auth-token from keychain");
  EXPECT_TRUE(stub_->requests().empty());
}

TEST_F(AccountCommandsTest, EachCallResolvesTheAddressAnew) {
  auto other = StubConductor::start();
  ASSERT_TRUE(other);
  stub_->push_response(ScriptedResponse::json(200, kAccountUserJson));
  (*other)->push_response(ScriptedResponse::json(200, kAccountUserJson));
  ASSERT_TRUE(signup(*store_, "a", "b"));
  // The trailing slash is trimmed, so the request target stays "/auth/signup" rather than
  // "//auth/signup".
  store_->set_conductor_url((*other)->base_url() + "/");
  ASSERT_TRUE(signup(*store_, "a", "b"));
  EXPECT_EQ(stub_->requests().size(), 1u);
  ASSERT_EQ((*other)->requests().size(), 1u);
  EXPECT_EQ((*other)->requests()[0].target, "/auth/signup");
}

}  // namespace
}  // namespace pv::conductor
