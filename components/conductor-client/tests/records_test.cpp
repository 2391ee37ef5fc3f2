// Reading the conductor's answers and writing the request bodies.

#include "pv/conductor/records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pv/conductor/conductor_client.h"

namespace pv::conductor {
namespace {

// This is a member fragment without braces, so the tests can splice it into larger bodies.
const std::string kRelay = R"("relay":{"display_name":"Relay One","region":"eu-west","tls_fingerprint":"ab"})";
// It holds every member of a ready answer except status, and ends without a comma. Callers can
// therefore put status before or after it and then close the object. The +01:00 offset is
// converted to UTC seconds, as checked below.
const std::string kReadyMembers = R"("relay_addr":"relay.example.com:4433","ticket":"tkt-1",)"
                                  R"("session_id":"67e55044-10b1-426f-9247-bb680e5fe0c8",)"
                                  R"("expires_at":"2026-12-12T19:00:00+01:00",)" +
                                  kRelay;

// The variant reader scans the whole object for the tag key before it reads the members, and skips
// that key when reading them. The tag is therefore found in either position.
TEST(DeviceSessionResp, ReadsReadyWithTagAnywhere) {
  for (const std::string& text :
       {R"({"status":"ready",)" + kReadyMembers + "}", "{" + kReadyMembers + R"(,"status":"ready"})"}) {
    auto r = json::from_frame<DeviceSessionResp>(text);
    ASSERT_TRUE(r) << r.error().to_string();
    const auto& ready = r->ready();
    EXPECT_EQ(ready.relay_addr, "relay.example.com:4433");
    EXPECT_EQ(ready.ticket, "tkt-1");
    EXPECT_EQ(ready.session_id.to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
    EXPECT_EQ(ready.expires_at.unix_seconds, 1797098400);  // 2026-12-12T18:00:00Z
    EXPECT_EQ(ready.relay, (RelayBriefInfo{"Relay One", "eu-west", "ab"}));
    // An effective_policy that is missing reads as absent.
    EXPECT_FALSE(ready.effective_policy.has_value());
  }
}

// A null or missing optional reads as absent, and undeclared members are skipped at any depth:
// "extra", "more" and "later".
TEST(DeviceSessionResp, OptionalPartsAndSkippedMembers) {
  // base leaves the object open after a trailing comma, and each case appends relay and
  // effective_policy.
  const std::string base = R"({"status":"ready","relay_addr":"r:1","ticket":"t","extra":[1,{"x":2}],)"
                           R"("session_id":"67e55044-10b1-426f-9247-bb680e5fe0c8",)"
                           R"("expires_at":"2026-12-12T18:00:00Z",)";
  auto null_policy = json::from_frame<DeviceSessionResp>(
      base + R"("relay":{"display_name":"d","region":"r","tls_fingerprint":null},"effective_policy":null})");
  ASSERT_TRUE(null_policy) << null_policy.error().to_string();
  EXPECT_FALSE(null_policy->ready().effective_policy.has_value());
  EXPECT_FALSE(null_policy->ready().relay.tls_fingerprint.has_value());

  // An object holding only unknown members gives a policy that is present with every flag absent,
  // which is not the same as a missing policy.
  auto empty_policy = json::from_frame<DeviceSessionResp>(
      base + R"("relay":{"display_name":"d","region":"r","more":true},"effective_policy":{"later":1}})");
  ASSERT_TRUE(empty_policy) << empty_policy.error().to_string();
  EXPECT_EQ(empty_policy->ready().effective_policy, ViewerPolicySnapshot{});
  EXPECT_FALSE(empty_policy->ready().relay.tls_fingerprint.has_value());

  // Each flag is read on its own: null gives absent, while true and false are kept as written.
  auto flags = json::from_frame<DeviceSessionResp>(
      base +
      R"("relay":{"display_name":"d","region":"r"},"effective_policy":)"
      R"({"remove_remote_wallpaper":true,"show_remote_cursor":false,"allow_audio":null,"allow_clipboard":true}})");
  ASSERT_TRUE(flags) << flags.error().to_string();
  const auto& policy = *flags->ready().effective_policy;
  EXPECT_EQ(policy.remove_remote_wallpaper, true);
  EXPECT_EQ(policy.show_remote_cursor, false);
  EXPECT_FALSE(policy.allow_audio.has_value());
  EXPECT_EQ(policy.allow_clipboard, true);
}

TEST(DeviceSessionResp, UnreadableAnswers) {
  // The object is left unclosed so that a case can append one more member.
  const std::string ready = R"({"status":"ready",)" + kReadyMembers;
  struct Case {
    std::string text;
    std::string error;  // the reader's message
  };
  // Tag names are matched case-sensitively. An integer tag is refused because from_frame reads
  // without buffering. The array form is refused outright, not read by position. Duplicates are
  // refused both for the tag and for ordinary members. Errors from nested records, such as the
  // missing region, carry no path. The date without a time fails inside the timestamp parser.
  std::vector<Case> cases = {
      {R"({"status":"Ready",)" + kReadyMembers + "}", "unknown variant `Ready`, expected `ready`"},
      {R"({"status":"pending",)" + kReadyMembers + "}", "unknown variant `pending`, expected `ready`"},
      {"{" + kReadyMembers + "}", "missing field `status`"},
      {R"({"status":1,)" + kReadyMembers + "}", "invalid type: integer `1`, expected variant identifier"},
      {R"({"status":"ready","status":"ready",)" + kReadyMembers + "}", "duplicate field `status`"},
      {ready + R"(,"ticket":"again"})", "duplicate field `ticket`"},
      {R"(["ready","r:1","t"])", "invalid type: sequence, expected internally tagged enum DeviceSessionResp"},
      {R"({"status":"ready","relay_addr":"r:1","ticket":"t","session_id":"67e55044-10b1-426f-9247-bb680e5fe0c8",)" +
           kRelay + "}",
       "missing field `expires_at`"},
      {R"({"status":"ready","relay_addr":"r:1","ticket":"t","session_id":"not-a-uuid",)"
       R"("expires_at":"2026-12-12T18:00:00Z",)" +
           kRelay + "}",
       R"(UUID parsing failed: string "not-a-uuid" is not a UUID in text form)"},
      {R"({"status":"ready","relay_addr":"r:1","ticket":"t","session_id":"67e55044-10b1-426f-9247-bb680e5fe0c8",)"
       R"("expires_at":"2026-12-12","relay":{"display_name":"d","region":"r"}})",
       "invalid date-time separator"},
      {R"({"status":"ready","relay_addr":"r:1","ticket":"t",)"
       R"("session_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","expires_at":"2026-12-12T18:00:00Z",)"
       R"("relay":{"display_name":"d"}})",
       "missing field `region`"},
  };
  // A policy flag of the wrong type makes the answer unreadable, also for the flags that are dropped.
  for (const char* flag : {"remove_remote_wallpaper", "show_remote_cursor", "allow_input_blocking", "allow_audio",
                           "allow_blackout", "allow_clipboard", "allow_file_transfer"}) {
    // The "}}" closes both the policy and the whole answer.
    cases.push_back(
        {ready + R"(,"effective_policy":{")" + flag + R"(":1}})", "invalid type: integer `1`, expected a boolean"});
  }
  // The failing text is printed with each check so the case can be identified.
  for (const auto& c : cases) {
    auto r = json::from_frame<DeviceSessionResp>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().to_string(), c.error) << c.text;
  }
}

// A missing is_admin reads as false and a missing default_org_id as absent. Writing the record
// back gives the declared members in declared order, drops the undeclared "nick", writes null for
// the absent id and keeps the email's case.
TEST(UserViewAnswer, AdminFlagDefaultsAndRequiredMembers) {
  auto user = json::from_frame<proto::UserView>(
      R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","email":"A@b.c","email_verified":true,"nick":"x"})");
  ASSERT_TRUE(user) << user.error().to_string();
  EXPECT_FALSE(user->is_admin);
  EXPECT_FALSE(user->default_org_id.has_value());
  EXPECT_EQ(user->to_json_string(),
            R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","email":"A@b.c","email_verified":true,)"
            R"("is_admin":false,"default_org_id":null})");

  // The cases are refused for these reasons: email_verified is missing; is_admin is null, since a
  // default covers only a missing member and null is not a boolean; and the array form is used.
  for (const char* text : {
           R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","email":"a@b"})",
           R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","email":"a@b","email_verified":true,"is_admin":null})",
           R"(["67e55044-10b1-426f-9247-bb680e5fe0c8","a@b",true])",
       }) {
    EXPECT_FALSE(json::from_frame<proto::UserView>(text)) << text;
  }
}

TEST(LoginResp, ReadsWithExtraMembersAndRefusesBadTimes) {
  const std::string user =
      R"("user":{"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","email":"a@b","email_verified":false})";
  // The unknown "mfa" member is ignored, and a fractional second with a negative offset is
  // accepted.
  auto ok = json::from_frame<LoginResp>(R"({"mfa":null,"token":"tok","expires_at":"2026-01-02T03:04:05.5-02:00",)" +
                                        user + "}");
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->token, "tok");
  EXPECT_EQ(ok->user.email, "a@b");

  // These are refused: a date with no time, a time with no offset, a missing expires_at and a
  // repeated token.
  for (const std::string& text : {
           R"({"token":"tok","expires_at":"2026-01-02",)" + user + "}",
           R"({"token":"tok","expires_at":"2026-01-02T03:04:05",)" + user + "}",
           R"({"token":"tok",)" + user + "}",
           R"({"token":"tok","token":"tok","expires_at":"2026-01-02T03:04:05Z",)" + user + "}",
       }) {
    EXPECT_FALSE(json::from_frame<LoginResp>(text)) << text;
  }
}

TEST(ErrEnvelope, ObjectWithTextErrorOnly) {
  // An empty error text still reads, and the extra "code" member is ignored.
  EXPECT_EQ(json::from_frame<ErrEnvelope>(R"({"code":7,"error":""})")->error, "");
  // The error must be a string member of an object. Empty input fails at parsing because a frame
  // needs exactly one value.
  for (const char* text : {R"({"error":5})", R"(["oops"])", R"({"message":"x"})", "", "null", R"("oops")"}) {
    EXPECT_FALSE(json::from_frame<ErrEnvelope>(text)) << text;
  }
}

TEST(CredentialsReq, WrittenCompactWithStandardEscapes) {
  EXPECT_EQ(json::to_json(CredentialsReq{" Mixed@Case.Example ", "p\"w\\d\n\x01/é"}),
            "{\"email\":\" Mixed@Case.Example \",\"password\":\"p\\\"w\\\\d\\n\\u0001/é\"}");
}

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string in, out;
  };
  // This is U+FFFD, the replacement character, encoded in UTF-8.
  const std::string r = "\xEF\xBF\xBD";
  // A byte that cannot continue a valid sequence is replaced on its own, and so is each byte after
  // it. A valid prefix that is cut short, by the end or by a byte that is not a continuation,
  // becomes one replacement.
  const std::vector<Case> cases = {
      {"plain ascii", "plain ascii"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},  // é € 😀 kept
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xC0\xAF", r + r},  // overlong lead bytes are never valid
      {"\xE2\x82", r},      // truncated three-byte sequence: one replacement
      {"\xE2\x82"
       "x",
       r + "x"},
      {"\xED\xA0\x80", r + r + r},          // a surrogate: each byte on its own
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xF0\x9F\x98", r},                  // truncated four-byte sequence
      {"\x80\x80", r + r},                  // stray continuation bytes
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

// An Api error is written as its code, the reason phrase, ": " and then the body unchanged, even
// when the body is HTML or empty. Codes without a known phrase, such as 599 and 306, get "<unknown
// status code>".
TEST(ConductorErrorText, FormsAndReasonPhrases) {
  struct Case {
    ConductorError error;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{ConductorError::Transport{"Couldn't connect to server"}}, "transport: Couldn't connect to server"},
      {{ConductorError::Decode{"missing field `token`"}}, "decode: missing field `token`"},
      {{ConductorError::Api{"no such device", 404}}, "404 Not Found: no such device"},
      {{ConductorError::Api{"slow down", 429}}, "429 Too Many Requests: slow down"},
      {{ConductorError::Api{"<html>x</html>", 502}}, "502 Bad Gateway: <html>x</html>"},
      {{ConductorError::Api{"", 401}}, "401 Unauthorized: "},
      {{ConductorError::Api{"m", 599}}, "599 <unknown status code>: m"},
      {{ConductorError::Api{"m", 301}}, "301 Moved Permanently: m"},
      {{ConductorError::Api{"m", 413}}, "413 Content Too Large: m"},
      {{ConductorError::Api{"m", 422}}, "422 Unprocessable Content: m"},
      {{ConductorError::Api{"m", 511}}, "511 Network Authentication Required: m"},
      {{ConductorError::Api{"m", 306}}, "306 <unknown status code>: m"},
  };
  for (const auto& c : cases) EXPECT_EQ(conductor_error_text(c.error), c.text);
}

}  // namespace
}  // namespace pv::conductor
