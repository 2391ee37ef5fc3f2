// Proxy selection from the environment, and requests through a recording loopback proxy.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "pv/conductor/conductor_client.h"
#include "test_support.h"

namespace pv::conductor {
namespace {

using pv::test::ScriptedResponse;
using pv::test::StubConductor;
using testing::StubFixture;

// A scheme's own variable wins over all_proxy, and all_proxy fills in only for a scheme without
// one. The result is empty when nothing is set.
TEST(ProxyForScheme, OwnVariableBeforeAllProxy) {
  using Opt = std::optional<std::string>;
  struct Case {
    Opt http_var, https_var, all_var;
    std::string http, https;  // the proxies chosen
  };
  const std::vector<Case> cases = {
      {{}, {}, {}, "", ""},          {"h:1", {}, {}, "h:1", ""},       {{}, "s:2", {}, "", "s:2"},
      {{}, {}, "a:3", "a:3", "a:3"}, {"h:1", {}, "a:3", "h:1", "a:3"}, {"h:1", "s:2", "a:3", "h:1", "s:2"},
  };
  for (const auto& c : cases) {
    ProxyEnv env;
    env.http_proxy = c.http_var;
    env.https_proxy = c.https_var;
    env.all_proxy = c.all_var;
    EXPECT_EQ(proxy_for_scheme(env, "http"), c.http);
    EXPECT_EQ(proxy_for_scheme(env, "https"), c.https);
  }
}

class ProxyEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every proxy variable is unset first, so settings in the host environment do not reach these
    // tests.
    for (const auto& name : testing::proxy_variables()) env_.unset(name);
  }
  testing::ScopedEnv env_;
};

TEST_F(ProxyEnvTest, UpperCaseFirstThenLowerCase) {
  env_.set("HTTP_PROXY", "upper:1");
  env_.set("http_proxy", "lower:1");
  // An empty upper-case value falls through to the lower-case one, while a set upper-case value
  // wins. no_proxy is passed through unparsed.
  env_.set("HTTPS_PROXY", "");  // empty counts as unset
  env_.set("https_proxy", "lower:2");
  env_.set("all_proxy", "lower:3");
  env_.set("no_proxy", "a.example,10.0.0.0/8");
  const ProxyEnv env = read_proxy_env();
  EXPECT_EQ(env.http_proxy, "upper:1");
  EXPECT_EQ(env.https_proxy, "lower:2");
  EXPECT_EQ(env.all_proxy, "lower:3");
  EXPECT_EQ(env.no_proxy, "a.example,10.0.0.0/8");
}

TEST_F(ProxyEnvTest, HttpProxyIgnoredUnderCgi) {
  env_.set("HTTP_PROXY", "attacker:1");
  env_.set("http_proxy", "attacker:2");
  env_.set("HTTPS_PROXY", "s:2");
  // Setting REQUEST_METHOD, even to an empty value, makes both spellings of the http proxy
  // variable ignored. The https proxy is still read.
  env_.set("REQUEST_METHOD", "");
  const ProxyEnv env = read_proxy_env();
  EXPECT_FALSE(env.http_proxy.has_value());
  EXPECT_EQ(env.https_proxy, "s:2");
}

// A second stub stands in for the proxy: it records the request line it gets and answers it.
class ThroughProxyTest : public StubFixture {
 protected:
  void SetUp() override {
    StubFixture::SetUp();
    auto proxy = StubConductor::start();
    ASSERT_TRUE(proxy) << proxy.error().to_string();
    proxy_ = std::move(*proxy);
    // Both stubs answer 200 to anything unscripted, so logout succeeds whichever one receives it.
    proxy_->set_default_response(ScriptedResponse::answer(200));
    stub_->set_default_response(ScriptedResponse::answer(200));
  }

  // Logs out against the stub conductor; where the request went shows in the two recordings.
  void logout_direct_or_proxied() {
    auto client = new_conductor_client(stub_->base_url());
    ASSERT_TRUE(client);
    auto r = client->logout("t");
    EXPECT_TRUE(r) << conductor_error_text(r.error());
  }
  // A request through a proxy names the full absolute URL as its target, not just the path.
  [[nodiscard]] std::string absolute_target() const { return stub_->base_url() + "/auth/logout"; }

  std::unique_ptr<StubConductor> proxy_;
};

TEST_F(ThroughProxyTest, HttpProxyVariables) {
  // Each of the four variables alone sends the plain http request through the proxy, with the
  // Bearer header forwarded. The stub conductor receives none of them.
  for (const char* variable : {"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
    SCOPED_TRACE(variable);
    testing::ScopedEnv scoped;
    scoped.set(variable, proxy_->base_url());
    const std::size_t before = proxy_->requests().size();
    logout_direct_or_proxied();
    const auto seen = proxy_->requests();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().method, "POST");
    EXPECT_EQ(seen.back().target, absolute_target());
    EXPECT_EQ(seen.back().header("authorization"), "Bearer t");
  }
  EXPECT_TRUE(stub_->requests().empty());
}

TEST_F(ThroughProxyTest, DirectWhenExcludedOrNotForThisScheme) {
  // Each case: variables to set, "@" standing for the proxy's address.
  using Vars = std::vector<std::pair<std::string, std::string>>;
  // A proxy is bypassed for an exact no_proxy host, for a comma list with a CIDR range and spaces,
  // for the "*" wildcard, under REQUEST_METHOD, and when only an https proxy is set for an http
  // URL.
  const std::vector<Vars> cases = {
      {{"HTTP_PROXY", "@"}, {"NO_PROXY", "127.0.0.1"}},
      {{"HTTP_PROXY", "@"}, {"no_proxy", "example.com, 127.0.0.0/8"}},
      {{"ALL_PROXY", "@"}, {"NO_PROXY", "*"}},
      {{"HTTP_PROXY", "@"}, {"REQUEST_METHOD", "GET"}},
      {{"HTTPS_PROXY", "@"}},
  };
  for (const auto& vars : cases) {
    testing::ScopedEnv scoped;
    for (const auto& [name, value] : vars) scoped.set(name, value == "@" ? proxy_->base_url() : value);
    logout_direct_or_proxied();
  }
  EXPECT_TRUE(proxy_->requests().empty());
  // Every case reached the stub conductor directly, one request each.
  EXPECT_EQ(stub_->requests().size(), cases.size());
}

TEST_F(ThroughProxyTest, HttpsGoesThroughATunnelFromHttpsProxy) {
  env_.set("HTTPS_PROXY", proxy_->base_url());
  // The request is https, so only HTTPS_PROXY may apply, and HTTP_PROXY must be ignored.
  env_.set("HTTP_PROXY", stub_->base_url());  // the wrong one for https: must not be used
  proxy_->push_response(ScriptedResponse::answer(403));
  auto client = new_conductor_client("https://conductor.example.invalid");
  ASSERT_TRUE(client);
  auto r = client->signup("a", "b");
  ASSERT_FALSE(r);
  EXPECT_EQ(conductor_error_text(r.error()).rfind("transport: ", 0), 0u);
  const auto seen = proxy_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "CONNECT");
  // The tunnel is opened with CONNECT to the host and the default https port 443. The proxy's 403
  // to it ends the request as a transport error, and the credentials are never sent to the proxy.
  EXPECT_EQ(seen[0].target, "conductor.example.invalid:443");
  EXPECT_FALSE(seen[0].header("authorization").has_value());
  EXPECT_TRUE(stub_->requests().empty());
}

}  // namespace
}  // namespace pv::conductor
