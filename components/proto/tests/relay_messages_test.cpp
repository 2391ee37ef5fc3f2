// The relay handshake messages: the viewer's join messages as written, the relay's answers as read
// from one plain frame, and the debug text that error messages quote.
#include "pv/proto/relay_messages.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "wire_roundtrip.h"

namespace {

using pv::proto::PeerHello;
using pv::proto::RelayHello;
using pv::test::Row;
namespace peer = pv::proto::peer_hello;
namespace relay = pv::proto::relay_hello;

// Views the text's characters as bytes and reads them as one relay frame, so each case comes back
// as the line "OK <compact JSON of the value>" or "ERR <error text>".
std::string relay_frame(std::string_view text) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  return pv::test::outcome(RelayHello::deserialize({p, text.size()}));
}

// Joins `count` consecutive integers with commas. For example, numbers(49, 9) gives
// "49,50,51,52,53,54,55,56,57".
std::string numbers(int from, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += (i ? "," : "") + std::to_string(from + i);
  return out;
}

// The JSON form of counting_key(): the values 0 through 31 in one array.
const std::string key32 = "[" + numbers(0, 32) + "]";
// The JSON form of a key left value-initialised, which a default RegisterHost writes.
const std::string zeros32 = [] {
  std::string out = "[0";
  for (int i = 1; i < 32; ++i) out += ",0";
  return out + "]";
}();
// The JSON form of the code 123-456-789. Each byte is the ASCII code of its digit, so '1' is 49
// and '9' is 57.
const std::string code_digits = "[" + numbers(49, 9) + "]";

// Byte i holds i. Its JSON is therefore key32, and its debug text lists 0 through 31.
pv::proto::RelayPublicKey counting_key() {
  pv::proto::RelayPublicKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i);
  return k;
}

// The expected text shows several rules. A code is written as its byte array. An unset optional
// member (viewer_user_id) still appears, as null. The quote inside the password is escaped as \".
TEST(PeerHello, JoinMessagesAreWrittenWithEveryMemberInDeclaredOrder) {
  peer::JoinViewer join;
  join.protocol_version = 4;
  join.code = *pv::proto::parse_session_code("123-456-789");
  join.password = "pa\"ss";
  join.viewer_org_id = *pv::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
  join.e2e_pubkey = counting_key();
  join.local_addrs = {"10.0.0.5:50000", "[2001:db8::5]:50000"};
  EXPECT_EQ(pv::json::to_json(PeerHello(join)),
            R"({"type":"JoinViewer","protocol_version":4,"code":)" + code_digits +
                R"(,"password":"pa\"ss","viewer_user_id":null,"viewer_org_id":"67e55044-10b1-426f-9247-bb680e5fe0c8",)"
                R"("e2e_pubkey":)" +
                key32 + R"(,"local_addrs":["10.0.0.5:50000","[2001:db8::5]:50000"]})");

  // Members left unset keep their defaults. Here local_addrs is still written, as [].
  peer::JoinViewerWithTicket ticket;
  ticket.protocol_version = 4;
  ticket.ticket = "tkt-1";
  ticket.e2e_pubkey = counting_key();
  EXPECT_EQ(pv::json::to_json(PeerHello(ticket)),
            R"({"type":"JoinViewerWithTicket","protocol_version":4,"ticket":"tkt-1","e2e_pubkey":)" + key32 +
                R"(,"local_addrs":[]})");

  // A default RegisterHost writes protocol_version 0, null for every optional member, and an
  // all-zero key.
  peer::RegisterHost host;
  EXPECT_EQ(pv::json::to_json(PeerHello(host)),
            R"({"type":"RegisterHost","protocol_version":0,"desired_code":null,"password":null,)"
            R"("owner_device_id":null,"e2e_pubkey":)" +
                zeros32 + R"(,"code_mode_access":null,"display_name":null,"local_addrs":[],"host_fingerprint":null})");
  // A variant with no members writes only its "type" tag.
  EXPECT_EQ(pv::json::to_json(PeerHello(peer::Unknown{})), R"({"type":"Unknown"})");
}

TEST(RelayHello, ReadsRelayFrames) {
  const std::string pc_head = R"({"type":"PeerCandidate","addr":"192.168.1.20:4433","peer_e2e_pubkey":)";
  const std::string pc_out = R"(OK {"type":"PeerCandidate","addr":"192.168.1.20:4433","peer_e2e_pubkey":)" + key32;
  const std::string code_out = R"(OK {"type":"HostRegistered","code":)" + code_digits;
  const std::string key31 = "[" + numbers(0, 31) + "]";
  const std::string key33 = "[" + numbers(0, 33) + "]";
  // The array runs 225 through 256 (225 + 31). Its last element is one past the byte range, so the
  // read fails and names that value.
  const std::string key_256 = "[" + numbers(225, 32) + "]";  // ends with 256
  const std::string rows[][2] = {
      // member-less variants ignore whatever else they carry
      {R"({"type":"ViewerJoined","relay_build":"x","n":[1,2]})", R"(OK {"type":"ViewerJoined"})"},
      {R"( ["ViewerJoined"] )", R"(OK {"type":"ViewerJoined"})"},
      {R"(["ViewerJoined",1])", "ERR invalid length 1, expected 0 elements in sequence"},
      {R"({"type":"WaitingForViewer"})", R"(OK {"type":"WaitingForViewer"})"},
      {R"({"type":"PeerConnected"})", R"(OK {"type":"PeerConnected"})"},
      // a peer's own message names, a wrong case and new names are all Unknown
      {R"({"type":"JoinViewer","protocol_version":4})", R"(OK {"type":"Unknown"})"},
      {R"({"type":"RegisterHost"})", R"(OK {"type":"Unknown"})"},
      {R"({"type":"viewerjoined"})", R"(OK {"type":"Unknown"})"},
      {R"({"type":"Relocate","to":"x"})", R"(OK {"type":"Unknown"})"},
      // the tag
      {R"({"joined":true})", "ERR missing field `type`"},
      {R"({"type":3})", "ERR invalid type: integer `3`, expected variant identifier"},
      {R"({"type":"ViewerJoined","type":"ViewerJoined"})", "ERR duplicate field `type`"},
      {R"("ViewerJoined")", R"(ERR invalid type: string "ViewerJoined", expected internally tagged enum RelayHello)"},
      {R"({"type":"ViewerJoined"}x)", "ERR trailing characters at line 1 column 24"},
      {"{\"type\":\"ViewerJoined\"}\r\n\t ", R"(OK {"type":"ViewerJoined"})"},
      // PeerCandidate
      {pc_head + key32 + R"(,"local_addrs":["10.0.0.7:1"]})", pc_out + R"(,"local_addrs":["10.0.0.7:1"]})"},
      {pc_head + key32 + "}", pc_out + R"(,"local_addrs":[]})"},
      {pc_head + key32 + R"(,"local_addrs":null})", "ERR invalid type: null, expected a sequence"},
      {R"({"type":"PeerCandidate","addr":"192.168.1.20:4433"})", "ERR missing field `peer_e2e_pubkey`"},
      {R"({"type":"PeerCandidate","peer_e2e_pubkey":)" + key32 + "}", "ERR missing field `addr`"},
      {pc_head + "null}", "ERR invalid type: null, expected an array of length 32"},
      {pc_head + key31 + "}", "ERR invalid length 31, expected an array of length 32"},
      {pc_head + key33 + "}", "ERR invalid length 33, expected an array of length 32"},
      {pc_head + key_256 + "}", "ERR invalid value: integer `256`, expected u8"},
      {R"(["PeerCandidate","192.168.1.20:4433",)" + key32 + "]", pc_out + R"(,"local_addrs":[]})"},
      {R"(["PeerCandidate","192.168.1.20:4433"])",
       "ERR invalid length 1, expected struct variant RelayHello::PeerCandidate with 3 elements"},
      {R"({"type":"PeerCandidate","addr":1})", "ERR invalid type: integer `1`, expected a string"},
      // HostRegistered
      {R"({"type":"HostRegistered","code":)" + code_digits + "}", code_out + R"(,"requested_was":null})"},
      {R"({"type":"HostRegistered","requested_was":null,"code":)" + code_digits + "}",
       code_out + R"(,"requested_was":null})"},
      {R"({"type":"HostRegistered","requested_was":)" + code_digits + "}", "ERR missing field `code`"},
      {R"(["HostRegistered",)" + code_digits + "]", code_out + R"(,"requested_was":null})"},
      {R"(["HostRegistered"])",
       "ERR invalid length 0, expected struct variant RelayHello::HostRegistered with 2 elements"},
      // ViewerInfo and Error
      {R"({"type":"ViewerInfo"})", R"(OK {"type":"ViewerInfo","display_name":null,"phone":null,"avatar":null})"},
      {R"(["ViewerInfo","Ann"])", R"(OK {"type":"ViewerInfo","display_name":"Ann","phone":null,"avatar":null})"},
      {R"({"type":"ViewerInfo","phone":7})", "ERR invalid type: integer `7`, expected a string"},
      {R"({"type":"Error","message":"session full"})", R"(OK {"type":"Error","message":"session full"})"},
      {R"({"type":"Error"})", "ERR missing field `message`"},
      {R"(["Error"])", "ERR invalid length 0, expected struct variant RelayHello::Error with 1 element"},
      {R"({"type":"Error","message":null})", "ERR invalid type: null, expected a string"},
      {R"(["Error",{"message":"x"}])", "ERR invalid type: map, expected a string"},
  };
  // Streams the input beside a failure, so the failing row can be identified in the table.
  for (const auto& [in, out] : rows) EXPECT_EQ(relay_frame(in), out) << in;
}

// buffered() parses the text into a value tree first and reads the record from that tree. It does
// not read the frame bytes directly.
TEST(RelayHello, WrongShapeForAVariantsMembersNamesTheVariant) {
  // A relay answering with the wrong shape inside an outer record reads as buffered content; the
  // error names the variant that was expected.
  EXPECT_EQ(pv::test::buffered<RelayHello>(R"(["PeerCandidate"])"),
            "ERR invalid length 0, expected struct variant RelayHello::PeerCandidate with 3 elements");
  // A bare number is neither an object nor an array, so the error names the enum rather than a
  // variant.
  EXPECT_EQ(pv::test::buffered<RelayHello>(R"(5)"),
            "ERR invalid type: integer `5`, expected internally tagged enum RelayHello");
}

// Debug text prints strings quoted and escaped, optionals as Some(...) or None, a session code as
// its bytes, and a variant with no members as its bare name.
TEST(RelayHello, DebugTextNamesTheVariantAndShowsItsMembers) {
  relay::PeerCandidate pc;
  pc.addr = "10.0.0.5:4433";
  pc.peer_e2e_pubkey = counting_key();
  pc.local_addrs = {"a\"b", "[fd00::1]:9"};
  // Two records that differ only in requested_was, to show both the None and the Some(...) forms.
  relay::HostRegistered reg{*pv::proto::parse_session_code("123456789"), std::nullopt};
  relay::HostRegistered reg2{*pv::proto::parse_session_code("123456789"), *pv::proto::parse_session_code("987654321")};
  const std::pair<RelayHello, std::string> cases[] = {
      {relay::ViewerJoined{}, "ViewerJoined"},
      {relay::WaitingForViewer{}, "WaitingForViewer"},
      {relay::Unknown{}, "Unknown"},
      {relay::Error{"no\nroom"}, R"(Error { message: "no\nroom" })"},
      {relay::ViewerInfo{"Ann", std::nullopt, std::nullopt},
       R"(ViewerInfo { display_name: Some("Ann"), phone: None, avatar: None })"},
      {reg, "HostRegistered { code: SessionCode([49, 50, 51, 52, 53, 54, 55, 56, 57]), requested_was: None }"},
      {reg2,
       "HostRegistered { code: SessionCode([49, 50, 51, 52, 53, 54, 55, 56, 57]), "
       "requested_was: Some(SessionCode([57, 56, 55, 54, 53, 52, 51, 50, 49])) }"},
      {pc, R"(PeerCandidate { addr: "10.0.0.5:4433", peer_e2e_pubkey: [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, )"
           R"(14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31], )"
           R"(local_addrs: ["a\"b", "[fd00::1]:9"] })"},
  };
  // Compares each message's debug() text with the expected string beside it.
  for (const auto& [msg, text] : cases) EXPECT_EQ(msg.debug(), text);
}

}  // namespace
