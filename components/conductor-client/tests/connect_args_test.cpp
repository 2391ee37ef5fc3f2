// Reading ConnectArgs from the page's JSON, and resolving it in both modes.

#include "pv/conductor/connect_args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pv/conductor/account_store_fake.h"
#include "test_support.h"

namespace pv::conductor {
namespace {

using pv::test::ScriptedResponse;
using testing::StubFixture;

// These fixed ids appear both in the parsed arguments and in the expected request path and log
// text.
constexpr const char* kOrg = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
constexpr const char* kDevice = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// As the command bridge reads an argument: from an already parsed value.
Result<ConnectArgs> from_arg(const std::string& text) {
  // Duplicate keys collapse here, the last one winning, before from_value sees the object. The
  // duplicate-field checks below use from_frame instead.
  auto v = json::parse(text, json::DuplicateKeys::last_wins);
  if (!v) return fail(v.error());
  return json::from_value<ConnectArgs>(*v);
}

// Object keys may come in any order, and unknown keys such as "other" are ignored. Re-encoding
// always writes mode first, then the fields in a fixed order, with absent optional code fields
// written as null. The array form is positional: ticket takes org then device, and code takes
// relay_addr, code, password, viewer_user_id, viewer_org_id, relay_tls_fingerprint.
TEST(ConnectArgsJson, AcceptedForms) {
  struct Case {
    std::string text;
    std::string reencoded;
  };
  const std::string org = kOrg, dev = kDevice;
  const std::vector<Case> cases = {
      {R"({"mode":"ticket","org_id":")" + org + R"(","device_id":")" + dev + R"("})",
       R"({"mode":"ticket","org_id":")" + org + R"(","device_id":")" + dev + R"("})"},
      {R"({"device_id":")" + dev + R"(","org_id":")" + org + R"(","other":[1],"mode":"ticket"})",
       R"({"mode":"ticket","org_id":")" + org + R"(","device_id":")" + dev + R"("})"},
      {R"({"mode":"code","relay_addr":"relay:4433","code":"123-456-789"})",
       R"({"mode":"code","relay_addr":"relay:4433","code":"123-456-789","password":null,"viewer_user_id":null,)"
       R"("viewer_org_id":null,"relay_tls_fingerprint":null})"},
      {R"({"mode":"code","relay_addr":"","code":" x ","password":null,"viewer_org_id":")" + org + R"("})",
       R"({"mode":"code","relay_addr":"","code":" x ","password":null,"viewer_user_id":null,)"
       R"("viewer_org_id":")" +
           org + R"(","relay_tls_fingerprint":null})"},
      {R"(["ticket",")" + org + R"(",")" + dev + R"("])",
       R"({"mode":"ticket","org_id":")" + org + R"(","device_id":")" + dev + R"("})"},
      {R"(["code","r:1","123456789","pw",null,null,"ab"])",
       R"({"mode":"code","relay_addr":"r:1","code":"123456789","password":"pw","viewer_user_id":null,)"
       R"("viewer_org_id":null,"relay_tls_fingerprint":"ab"})"},
  };
  for (const auto& c : cases) {
    auto args = from_arg(c.text);
    ASSERT_TRUE(args) << c.text << ": " << args.error().to_string();
    EXPECT_EQ(json::to_json(*args), c.reencoded);
  }
}

// The mode tag is case-sensitive. A positional array needs every field after the tag: ["ticket",
// org] has 1 of 2 and fails, and a code array with five values has 5 of 6 and fails.
TEST(ConnectArgsJson, RefusedForms) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"5", "invalid type: integer `5`, expected internally tagged enum ConnectArgs"},
      {R"("code")", R"(invalid type: string "code", expected internally tagged enum ConnectArgs)"},
      {R"({"relay_addr":"r","code":"1"})", "missing field `mode`"},
      {R"({"mode":"Code","relay_addr":"r","code":"1"})", "unknown variant `Code`, expected `ticket` or `code`"},
      {R"({"mode":"code","code":"1"})", "missing field `relay_addr`"},
      {R"({"mode":"code","relay_addr":"r"})", "missing field `code`"},
      {R"({"mode":"ticket","org_id":")" + std::string(kOrg) + R"("})", "missing field `device_id`"},
      {R"({"mode":"code","relay_addr":"r","code":123})", "invalid type: integer `123`, expected a string"},
      {R"({"mode":"code","relay_addr":"r","code":"1","password":5})", "invalid type: integer `5`, expected a string"},
      {R"({"mode":"ticket","org_id":"nope","device_id":")" + std::string(kDevice) + R"("})",
       R"(UUID parsing failed: string "nope" is not a UUID in text form)"},
      {R"(["ticket",")" + std::string(kOrg) + R"("])",
       "invalid length 1, expected struct variant ConnectArgs::Ticket with 2 elements"},
      {R"(["code","r","1","p",null,null])",
       "invalid length 5, expected struct variant ConnectArgs::Code with 6 elements"},
  };
  for (const auto& c : cases) {
    auto args = from_arg(c.text);
    ASSERT_FALSE(args) << c.text;
    EXPECT_EQ(args.error().to_string(), c.error) << c.text;
  }
  // Read as a frame, a repeated key is seen rather than collapsed.
  auto dup = json::from_frame<ConnectArgs>(R"({"mode":"code","mode":"code","relay_addr":"r","code":"1"})");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().to_string(), "duplicate field `mode`");
  auto dup_field = json::from_frame<ConnectArgs>(R"({"mode":"code","relay_addr":"r","code":"1","code":"2"})");
  ASSERT_FALSE(dup_field);
  EXPECT_EQ(dup_field.error().to_string(), "duplicate field `code`");
}

class ResolveTest : public StubFixture {
 protected:
  void SetUp() override {
    StubFixture::SetUp();
    // Every resolve in this fixture starts signed in with token "tok" against the stub, unless a
    // test replaces the store.
    store_ = std::make_unique<FakeAccountStore>(stub_->base_url(), "tok");
  }
  static ConnectArgs ticket_args() { return connect_args::Ticket{*Uuid::parse(kOrg), *Uuid::parse(kDevice)}; }
  // relay and policy are raw JSON fragments spliced in. policy must start with a comma, or be
  // empty to leave effective_policy out.
  static std::string ready_json(const std::string& ticket, const std::string& relay, const std::string& policy) {
    return R"({"status":"ready","relay_addr":"relay.example:4433","ticket":")" + ticket +
           R"(","session_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","expires_at":"2026-12-12T18:00:00Z","relay":)" +
           relay + policy + "}";
  }
  std::unique_ptr<FakeAccountStore> store_;
};

TEST_F(ResolveTest, CodeModeRepackagesWithoutNetworkOrLog) {
  // Code mode needs no token, so a signed-out store is enough.
  store_ = std::make_unique<FakeAccountStore>(stub_->base_url());  // signed out
  const auto user = *Uuid::parse(kDevice);
  // All three inputs resolve to the same code, displayed as 123-456-789. Dashes, spaces and the
  // interleaved letters are dropped, and the nine digits are grouped in threes.
  for (const char* typed : {"123-456-789", "123 456 789", "a1b2c3d4e5f6g7h8i9"}) {
    testing::LogCapture log;
    auto r = resolve_connect_args(*store_, connect_args::Code{"r:1", typed, "pw", user, std::nullopt, std::nullopt});
    ASSERT_TRUE(r) << typed << ": " << r.error().to_string();
    EXPECT_EQ(r->relay_addr, "r:1");
    EXPECT_FALSE(r->relay.has_value());
    EXPECT_FALSE(r->tls_fingerprint.has_value());
    // In code mode, relay, fingerprint and policy stay empty; only relay_addr and the join code
    // are filled.
    EXPECT_FALSE(r->effective_policy.has_value());
    const auto& join = std::get<JoinCode>(r->join);
    EXPECT_EQ(join.code.display(), "123-456-789");
    EXPECT_EQ(join.password, "pw");
    EXPECT_EQ(join.viewer_user_id, user);
    EXPECT_FALSE(join.viewer_org_id.has_value());
    EXPECT_TRUE(log.lines().empty());
  }
  // A relay_tls_fingerprint given in code mode passes through unchanged as tls_fingerprint.
  auto with_fp = resolve_connect_args(*store_, connect_args::Code{"r:1", "123456789", {}, {}, {}, "AB"});
  ASSERT_TRUE(with_fp);
  EXPECT_EQ(with_fp->tls_fingerprint, "AB");

  // Eight digits, ten digits and the third, non-ASCII input are all refused with the same message.
  for (const char* typed : {"12345678", "1234567890",
                            "\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93\xEF\xBC\x94\xEF\xBC\x95"
                            "\xEF\xBC\x96\xEF\xBC\x97\xEF\xBC\x98\xEF\xBC\x99"}) {
    auto r = resolve_connect_args(*store_, connect_args::Code{"r:1", typed, {}, {}, {}, {}});
    ASSERT_FALSE(r) << typed;
    EXPECT_EQ(r.error().to_string(), "invalid session code");
  }
  // No request is made in code mode, whether it succeeds or fails.
  EXPECT_TRUE(stub_->requests().empty());
}

TEST_F(ResolveTest, TicketModeSignedOut) {
  // A missing token and an empty token both count as signed out.
  for (std::optional<std::string> token : {std::optional<std::string>(), std::optional<std::string>("")}) {
    store_ = std::make_unique<FakeAccountStore>(stub_->base_url(), token);
    testing::LogCapture log;
    auto r = resolve_connect_args(*store_, ticket_args());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "not logged in");
    const auto lines = log.lines();
    // The request line is logged before the token check, so exactly one line appears even though
    // no request is sent.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("INFO viewer_app_lib: requesting viewer session ticket from conductor org_id=" +
                            std::string(kOrg) + " device_id=" + kDevice),
              std::string::npos)
        << lines[0];
  }
  EXPECT_TRUE(stub_->requests().empty());
}

TEST_F(ResolveTest, TicketModeResolvesFromTheAnswer) {
  stub_->push_response(ScriptedResponse::json(
      200,
      ready_json("t-one", R"({"display_name":"Relay A","region":"eu","tls_fingerprint":"ff"})",
                 R"(,"effective_policy":{"remove_remote_wallpaper":true,"allow_audio":false,"allow_clipboard":true,)"
                 R"("allow_input_blocking":false,"allow_blackout":true,"allow_file_transfer":false})")));
  // The first answer carries a relay fingerprint and a full policy; the second has neither, so
  // both come back as nullopt.
  stub_->push_response(
      ScriptedResponse::json(200, ready_json("t-two", R"({"display_name":"Relay B","region":"us"})", "")));
  testing::LogCapture log;
  auto first = resolve_connect_args(*store_, ticket_args());
  auto second = resolve_connect_args(*store_, ticket_args());
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_TRUE(second) << second.error().to_string();

  // tls_fingerprint is lifted from the relay object's own tls_fingerprint, and relay keeps only
  // the display name and region.
  EXPECT_EQ(*first, (ResolvedConnect{.relay_addr = "relay.example:4433",
                                     .relay = RelayDescription{"Relay A", "eu"},
                                     .tls_fingerprint = "ff",
                                     .join = JoinTicket{"t-one"},
                                     .effective_policy = EffectivePolicy{.remove_remote_wallpaper = true,
                                                                         .allow_audio = false,
                                                                         .allow_clipboard = true,
                                                                         .allow_input_blocking = false,
                                                                         .allow_blackout = true,
                                                                         .allow_file_transfer = false}}));
  EXPECT_EQ(*second, (ResolvedConnect{.relay_addr = "relay.example:4433",
                                      .relay = RelayDescription{"Relay B", "us"},
                                      .tls_fingerprint = std::nullopt,
                                      .join = JoinTicket{"t-two"},
                                      .effective_policy = std::nullopt}));

  const auto requests = stub_->requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.target, "/api/v1/orgs/" + std::string(kOrg) + "/devices/" + kDevice + "/session");
    // Both requests carry the store's token as the Bearer credential.
    EXPECT_EQ(r.header("authorization"), "Bearer tok");
  }
  const auto lines = log.lines();
  // Each resolve logs a request line and a returned line, so two resolves give four.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find("INFO viewer_app_lib: requesting viewer session ticket from conductor"), std::string::npos);
  EXPECT_NE(lines[1].find("INFO viewer_app_lib: conductor returned viewer session; dialing relay"), std::string::npos);
}

// A status error, a decode error and a transport error are each returned, and also logged as a
// WARN line carrying the same text after the request line.
TEST_F(ResolveTest, TicketModeFailuresAreWarnedAndReported) {
  struct Case {
    ScriptedResponse response;
    std::string error;  // the start of the error text
  };
  const std::vector<Case> cases = {
      {ScriptedResponse::json(403, R"({"error":"device not in your organisation"})"),
       "403 Forbidden: device not in your organisation"},
      {ScriptedResponse::json(200, R"({"status":"pending"})"), "decode: unknown variant `pending`"},
      {ScriptedResponse::close_unanswered(), "transport: "},
  };
  for (const auto& c : cases) {
    stub_->push_response(c.response);
    testing::LogCapture log;
    auto r = resolve_connect_args(*store_, ticket_args());
    ASSERT_FALSE(r);
    const std::string text = r.error().to_string();
    EXPECT_EQ(text.rfind(c.error, 0), 0u) << text;
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("WARN viewer_app_lib: create_viewer_session failed error=" + text), std::string::npos)
        << lines[1];
  }
}

}  // namespace
}  // namespace pv::conductor
