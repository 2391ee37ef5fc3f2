// The viewer's relay handshake on an in-memory primary stream: the join message bytes, and relay
// scripts that pair or end the join.
#include "pv/transport/relay_hello.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "pv/base/log_capture.h"
#include "pv/transport/endpoint.h"
#include "pv/transport/frame.h"
#include "pv/transport/memory_stream.h"
#include "pv/transport/p2p_probe.h"
#include "pv/transport/pinning.h"
#include "pv/transport/quic.h"
#include "pv/transport/socket_addr.h"
#include "quic_test_support.h"
#include "run_async.h"

namespace pv::transport {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using pv::log::CapturedLog;
using testing::run_until_blocked;

// Byte i is from + i; the cast to uint8_t wraps past 255, so counting_key(200) rolls over to 0
// partway through.
proto::RelayPublicKey counting_key(std::uint8_t from) {
  proto::RelayPublicKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(from + i);
  return k;
}

// Renders a key as a JSON array of decimal byte values, the form both the join message and
// PeerCandidate use.
std::string key_json(const proto::RelayPublicKey& k) {
  std::string out = "[";
  for (std::size_t i = 0; i < k.size(); ++i) out += (i ? "," : "") + std::to_string(k[i]);
  return out + "]";
}

// Different start values keep the two keys apart, so a pairing that returned the viewer's key
// would fail the host-key checks.
const proto::RelayPublicKey kViewerKey = counting_key(0);
const proto::RelayPublicKey kHostKey = counting_key(200);
// One IPv4 and one IPv6 candidate; the IPv6 one appears in bracketed form in the join JSON.
const std::vector<ip::udp::endpoint> kViewerCandidates = {{ip::make_address("10.0.0.5"), 50000},
                                                          {ip::make_address("2001:db8::5"), 50000}};

const std::string kViewerJoined = R"({"type":"ViewerJoined"})";

// Builds a PeerCandidate message with the host address, the host key and local_addrs quoted as a
// JSON string array.
std::string peer_candidate(std::string_view addr, const std::vector<std::string>& local_addrs) {
  std::string locals = "[";
  for (std::size_t i = 0; i < local_addrs.size(); ++i) locals += (i ? ",\"" : "\"") + local_addrs[i] + "\"";
  locals += "]";
  return R"({"type":"PeerCandidate","addr":")" + std::string(addr) + R"(","peer_e2e_pubkey":)" + key_json(kHostKey) +
         R"(,"local_addrs":)" + locals + "}";
}
const std::string kPeerCandidate = peer_candidate("192.0.2.10:4433", {"10.0.0.7:4433"});

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// A code join with a fixed session code and org id, no user id, and an optional password that is
// serialized as null when absent.
proto::PeerHello code_join(std::optional<std::string> password = std::nullopt) {
  return join_viewer_hello(*proto::parse_session_code("123-456-789"), std::move(password), std::nullopt,
                           Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8"), kViewerKey, kViewerCandidates);
}
proto::PeerHello ticket_join() { return join_viewer_with_ticket_hello("tkt-secret-1", kViewerKey, kViewerCandidates); }

// The viewer and relay ends of one in-memory duplex. run_until_blocked runs io_ until nothing can
// make progress and gives back an empty value when the coroutine is still waiting, which lets a
// test tell a failed join from a stalled one.
class RelayJoin : public ::testing::Test {
 protected:
  MemoryDuplexEnd& viewer() { return ends_.first; }
  MemoryDuplexEnd& relay() { return ends_.second; }

  // The relay's side of the script: each text in one frame, all queued before the viewer reads.
  void relay_sends(const std::vector<std::string>& payloads) {
    // Every frame is written before the join starts, so the viewer reads the whole script from
    // buffered bytes.
    for (const auto& p : payloads) {
      auto r = run_until_blocked(io_, write_frame(relay().send, bytes(p)));
      ASSERT_TRUE(r && *r);
    }
  }
  // Raw bytes skip write_frame, so a test can send a length prefix that write_frame would not
  // produce.
  void relay_sends_raw(const std::vector<std::uint8_t>& raw) {
    auto r = run_until_blocked(io_, relay().send.write_all(raw));
    ASSERT_TRUE(r && *r);
  }
  Result<RelayPairing> join(const proto::PeerHello& hello) {
    auto r = run_until_blocked(io_, join_relay(viewer().send, viewer().recv, hello));
    // A join that stalls is turned into an error so tests can compare it like any other failure.
    if (!r) return fail("join is still waiting for the relay");
    return std::move(*r);
  }
  // The one frame the viewer sent, as text.
  std::string viewer_sent() {
    // Reads with the same size limit the viewer applies to relay frames.
    auto r = run_until_blocked(io_, read_frame(relay().recv, kRelayHandshakeMaxLen));
    if (!r || !*r) return "<no frame>";
    return std::string((*r)->begin(), (*r)->end());
  }
  static std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

  asio::io_context io_;
  // Declared after io_ because members are built in declaration order, and the duplex needs io_'s
  // executor.
  std::pair<MemoryDuplexEnd, MemoryDuplexEnd> ends_ = make_memory_duplex(io_.get_executor());
};

TEST_F(RelayJoin, JoinMessagesGoOutAsOnePlainFrameInBothModes) {
  const std::string candidates = R"(["10.0.0.5:50000","[2001:db8::5]:50000"])";
  // The expected JSON for each mode: the code goes out as an array of numbers, absent ids and
  // password as null, and candidates in the order given.
  const std::pair<proto::PeerHello, std::string> cases[] = {
      {code_join(), R"({"type":"JoinViewer","protocol_version":4,"code":[49,50,51,52,53,54,55,56,57],"password":null,)"
                    R"("viewer_user_id":null,"viewer_org_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","e2e_pubkey":)" +
                        key_json(kViewerKey) + R"(,"local_addrs":)" + candidates + "}"},
      {code_join("pw"),
       R"({"type":"JoinViewer","protocol_version":4,"code":[49,50,51,52,53,54,55,56,57],"password":"pw",)"
       R"("viewer_user_id":null,"viewer_org_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","e2e_pubkey":)" +
           key_json(kViewerKey) + R"(,"local_addrs":)" + candidates + "}"},
      {ticket_join(), R"({"type":"JoinViewerWithTicket","protocol_version":4,"ticket":"tkt-secret-1","e2e_pubkey":)" +
                          key_json(kViewerKey) + R"(,"local_addrs":)" + candidates + "}"},
  };
  for (const auto& [hello, json] : cases) {
    asio::io_context io;
    MemoryPipe pipe = make_memory_pipe(io.get_executor());
    // A separate pipe captures exactly what send_relay_hello writes, with no reply involved.
    auto sent = run_until_blocked(io, send_relay_hello(pipe.send, hello));
    ASSERT_TRUE(sent && *sent);
    std::vector<std::uint8_t> wire(pipe.recv.buffered());
    ASSERT_TRUE(run_until_blocked(io, pipe.recv.read_exact(wire)));
    ASSERT_EQ(wire.size(), 4 + json.size());
    // A 4-byte big-endian length precedes the JSON: for example, a 300-byte payload has the prefix
    // 00 00 01 2C.
    const std::uint32_t len = (std::uint32_t{wire[0]} << 24) | (std::uint32_t{wire[1]} << 16) |
                              (std::uint32_t{wire[2]} << 8) | std::uint32_t{wire[3]};
    EXPECT_EQ(len, json.size());
    EXPECT_EQ(std::string(wire.begin() + 4, wire.end()), json);
  }
}

TEST_F(RelayJoin, PairsOnViewerJoinedThenPeerCandidate) {
  CapturedLog log;
  // The unknown "Relocate" type is skipped with one warning, and a second ViewerJoined is accepted
  // before the candidate ends the join.
  relay_sends({kViewerJoined, R"({"type":"Relocate","to":"x"})", kViewerJoined,
               peer_candidate("192.0.2.10:4433", {"10.0.0.7:4433", "[fd00::2]:4434"})});
  auto paired = join(code_join("hunter2-password"));
  ASSERT_TRUE(paired) << paired.error().to_string();
  EXPECT_EQ(paired->host_public_key, kHostKey);
  ASSERT_TRUE(paired->host_addr);
  EXPECT_EQ(socket_addr_text(*paired->host_addr), "192.0.2.10:4433");
  ASSERT_EQ(paired->host_candidates.size(), 2u);
  EXPECT_EQ(socket_addr_text(paired->host_candidates[0]), "10.0.0.7:4433");
  EXPECT_EQ(socket_addr_text(paired->host_candidates[1]), "[fd00::2]:4434");
  // Pairing must consume every scripted frame, leaving nothing buffered.
  EXPECT_EQ(viewer().recv.buffered(), 0u);
  EXPECT_NE(viewer_sent().find(R"("password":"hunter2-password")"), std::string::npos);

  // The info line shows the session code in dashed form, while the password in the join message
  // stays out of the log.
  EXPECT_EQ(log.matching({" INFO pellwick_viewer_core: sent JoinViewer; awaiting ViewerJoined + PeerCandidate",
                          "code=123-456-789"})
                .size(),
            1u);
  EXPECT_EQ(log.matching({" WARN pellwick_viewer_core: ignoring unknown RelayHello variant from relay"}).size(), 1u);
  EXPECT_EQ(log.matching({" INFO pellwick_viewer_core: PeerCandidate carried host LAN candidates count=2"}).size(), 1u);
  // The join message carries the secret; no line may show it.
  EXPECT_TRUE(log.matching({"hunter2"}).empty());
}

TEST_F(RelayJoin, TicketJoinPairsWithoutLoggingTheTicket) {
  CapturedLog log;
  relay_sends({kViewerJoined, kPeerCandidate});
  auto paired = join(ticket_join());
  ASSERT_TRUE(paired) << paired.error().to_string();
  EXPECT_EQ(
      log.matching({" INFO pellwick_viewer_core: sent JoinViewerWithTicket; awaiting ViewerJoined + PeerCandidate"})
          .size(),
      1u);
  EXPECT_TRUE(log.matching({"tkt-secret"}).empty());
}

TEST_F(RelayJoin, ScriptsThatEndTheJoin) {
  struct Script {
    const char* name;
    std::vector<std::string> frames;
    std::string error;
    std::size_t left_unread;  // frames of the script the viewer must not have read
  };
  const std::string unknown = R"({"type":"JoinViewer","protocol_version":4})";
  // left_unread counts frames at the end of the script that must stay buffered after the join
  // ends. The join reads at most eight frames: with ViewerJoined and seven unknown messages, the
  // ninth frame, the candidate, is never read and the join ends with the error shown. An error
  // from the relay ends the join as soon as it is read, whether or not ViewerJoined came first.
  const Script scripts[] = {
      {"relay refuses",
       {R"({"type":"Error","message":"session not found"})", kViewerJoined},
       "relay error: session not found",
       1},
      {"refusal after joining",
       {kViewerJoined, R"({"type":"Error","message":"host is full"})"},
       "relay error: host is full",
       0},
      {"host message: waiting", {R"({"type":"WaitingForViewer"})"}, "unexpected relay message: WaitingForViewer", 0},
      {"host message: connected",
       {kViewerJoined, R"({"type":"PeerConnected"})"},
       "unexpected relay message: PeerConnected",
       0},
      {"host message: viewer info",
       {R"({"type":"ViewerInfo"})"},
       "unexpected relay message: ViewerInfo { display_name: None, phone: None, avatar: None }",
       0},
      {"host message: registered",
       {R"({"type":"HostRegistered","code":[49,50,51,52,53,54,55,56,57]})"},
       "unexpected relay message: HostRegistered { code: SessionCode([49, 50, 51, 52, 53, 54, 55, 56, 57]), "
       "requested_was: None }",
       0},
      {"candidate before joined",
       {kPeerCandidate, kViewerJoined},
       "relay did not send ViewerJoined before PeerCandidate",
       1},
      {"eight messages without a candidate",
       {kViewerJoined, unknown, unknown, unknown, unknown, unknown, unknown, unknown, kPeerCandidate},
       "relay PeerCandidate did not include peer_e2e_pubkey (host on incompatible build?)",
       1},
      {"eight unknown messages",
       {unknown, unknown, unknown, unknown, unknown, unknown, unknown, unknown},
       "relay did not send ViewerJoined before PeerCandidate",
       0},
      {"candidate without a key",
       {kViewerJoined, R"({"type":"PeerCandidate","addr":"192.0.2.10:4433"})"},
       "recv relay messages: missing field `peer_e2e_pubkey`",
       0},
      {"candidate with a short key",
       {kViewerJoined, R"({"type":"PeerCandidate","addr":"192.0.2.10:4433","peer_e2e_pubkey":[1,2]})"},
       "recv relay messages: invalid length 2, expected an array of length 32",
       0},
      {"candidate with null local_addrs",
       {kViewerJoined, R"({"type":"PeerCandidate","addr":"1.2.3.4:5","local_addrs":null,"peer_e2e_pubkey":)" +
                           key_json(kHostKey) + "}"},
       "recv relay messages: invalid type: null, expected a sequence",
       0},
      {"text after the message",
       {kViewerJoined + " x"},
       "recv relay messages: trailing characters at line 1 column 25",
       0},
      {"message without a type", {R"({"message":"hi"})"}, "recv relay messages: missing field `type`", 0},
      {"type as a number",
       {R"({"type":6})"},
       "recv relay messages: invalid type: integer `6`, expected variant identifier",
       0},
      {"not JSON", {"\x01\x02"}, "recv relay messages: ", 0},
  };
  for (const auto& s : scripts) {
    SCOPED_TRACE(s.name);
    asio::io_context io;
    auto [v, r] = make_memory_duplex(io.get_executor());
    std::vector<std::size_t> sizes;
    for (const auto& f : s.frames) {
      ASSERT_TRUE(run_until_blocked(io, write_frame(r.send, bytes(f))));
      sizes.push_back(4 + f.size());
    }
    // The outer value says the join finished; the inner Result carries the failure.
    auto joined = run_until_blocked(io, join_relay(v.send, v.recv, code_join()));
    ASSERT_TRUE(joined) << "still waiting";
    ASSERT_FALSE(*joined);
    // Only the prefix is compared here, so scripts whose text comes from the JSON parser can list
    // just the step name.
    EXPECT_EQ(joined->error().to_string().substr(0, s.error.size()), s.error);
    // A script whose expected text ends in a blank names only the step; the cause is the parser's.
    if (s.error.back() != ' ') {
      EXPECT_EQ(joined->error().to_string(), s.error);
    }
    std::size_t unread = 0;
    // Each frame takes 4 + payload bytes. In "relay refuses", the unread ViewerJoined frame is 4 +
    // 23 = 27 bytes, which must still be buffered.
    for (std::size_t i = sizes.size() - s.left_unread; i < sizes.size(); ++i) unread += sizes[i];
    EXPECT_EQ(v.recv.buffered(), unread);
  }
}

TEST_F(RelayJoin, UnknownMessagesAreLoggedAndCounted) {
  CapturedLog log;
  // RegisterHost is not a message the viewer handles: the seven copies after ViewerJoined each log
  // a warning, and the eight-frame limit is reached before the candidate is read.
  const std::string unknown = R"({"type":"RegisterHost"})";
  relay_sends({kViewerJoined, unknown, unknown, unknown, unknown, unknown, unknown, unknown, kPeerCandidate});
  auto joined = join(code_join());
  ASSERT_FALSE(joined);
  EXPECT_EQ(log.matching({" WARN pellwick_viewer_core: ignoring unknown RelayHello variant from relay"}).size(), 7u);
}

TEST_F(RelayJoin, BadHostAddressesAreSkippedWithWarnings) {
  CapturedLog log;
  // A host name is not accepted as an address, so host_addr stays empty, and "garbage" is skipped.
  // The two good local addresses are kept in their original order.
  relay_sends({kViewerJoined, peer_candidate("host.example:4433", {"10.0.0.7:9000", "garbage", "[fd00::2]:9001"})});
  auto paired = join(code_join());
  ASSERT_TRUE(paired) << paired.error().to_string();
  EXPECT_FALSE(paired->host_addr);
  ASSERT_EQ(paired->host_candidates.size(), 2u);
  EXPECT_EQ(socket_addr_text(paired->host_candidates[0]), "10.0.0.7:9000");
  EXPECT_EQ(socket_addr_text(paired->host_candidates[1]), "[fd00::2]:9001");
  EXPECT_EQ(log.matching({" WARN pellwick_viewer_core: bad PeerCandidate addr", R"(addr="host.example:4433")",
                          "error=invalid socket address syntax"})
                .size(),
            1u);
  EXPECT_EQ(log.matching({" WARN pellwick_viewer_core: bad PeerCandidate local_addr; skipping", R"(la="garbage")",
                          "error=invalid socket address syntax"})
                .size(),
            1u);
  EXPECT_EQ(log.matching({"PeerCandidate carried host LAN candidates count=2"}).size(), 1u);
}

TEST_F(RelayJoin, NeverKeepsUndialableOrMoreThanEightHostAddresses) {
  CapturedLog log;
  // Multicast, broadcast, unspecified and IPv4-mapped multicast addresses are each skipped with a
  // warning. Ten dialable addresses follow, and only the first kMaxHostCandidates of them are
  // kept.
  std::vector<std::string> locals = {"224.0.0.1:5", "255.255.255.255:5",    "[ff02::1]:5",
                                     "[::]:5",      "[::ffff:239.1.1.1]:5", "0.0.0.0:5"};
  for (int i = 1; i <= 10; ++i) locals.push_back("10.0.1." + std::to_string(i) + ":5");
  relay_sends({kViewerJoined, peer_candidate("0.0.0.0:4433", locals)});
  auto paired = join(code_join());
  ASSERT_TRUE(paired) << paired.error().to_string();
  EXPECT_FALSE(paired->host_addr);
  ASSERT_EQ(paired->host_candidates.size(), kMaxHostCandidates);
  for (std::size_t i = 0; i < kMaxHostCandidates; ++i) {
    EXPECT_EQ(socket_addr_text(paired->host_candidates[i]), "10.0.1." + std::to_string(i + 1) + ":5");
  }
  EXPECT_EQ(log.matching({"PeerCandidate addr not dialable; ignoring", R"(addr="0.0.0.0:4433")"}).size(), 1u);
  EXPECT_EQ(log.matching({"PeerCandidate local_addr not dialable; skipping"}).size(), 6u);
  EXPECT_EQ(log.matching({"too many host LAN candidates", "total=10", "cap=8"}).size(), 1u);
  EXPECT_EQ(log.matching({"PeerCandidate carried host LAN candidates count=8"}).size(), 1u);
}

TEST_F(RelayJoin, RelayFramesUpToTheLimitAreRead) {
  // A payload of exactly kRelayHandshakeMaxLen bytes is accepted; the trailing spaces are JSON
  // whitespace, so it still parses as ViewerJoined.
  std::string padded = kViewerJoined;
  padded.resize(kRelayHandshakeMaxLen, ' ');
  relay_sends({padded, kPeerCandidate});
  EXPECT_TRUE(join(code_join()));
}

TEST_F(RelayJoin, AnOverLongFrameFailsBeforeItsPayloadIsRead) {
  // The limit is checked on the length prefix alone, so the error comes after 4 bytes and all
  // 65,537 payload bytes stay buffered.
  std::vector<std::uint8_t> raw = {0x00, 0x01, 0x00, 0x01};  // 65,537
  raw.resize(4 + 65'537, ' ');
  relay_sends_raw(raw);
  auto joined = join(code_join());
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().to_string(), "recv relay messages: frame exceeds max_len: 65537 > 65536");
  EXPECT_EQ(viewer().recv.buffered(), 65'537u);
}

TEST_F(RelayJoin, StreamFailuresEndTheJoinWithTheirStep) {
  {
    // After the one frame, finishing the stream makes the next length-prefix read find end of
    // stream with 0 bytes.
    relay_sends({kViewerJoined});
    ASSERT_TRUE(run_until_blocked(io_, relay().send.finish()));
    auto joined = join(code_join());
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().to_string(),
              "recv relay messages: read length prefix: stream finished early (0 bytes read)");
  }
  const std::pair<proto::PeerHello, std::string> sends[] = {
      {code_join("pw"), "send JoinViewer: connection lost"},
      {ticket_join(), "send JoinViewerWithTicket: connection lost"},
  };
  for (const auto& [hello, error] : sends) {
    asio::io_context io;
    auto [v, r] = make_memory_duplex(io.get_executor());
    // A failed send ends the join with the name of the message it tried to send, before any relay
    // frame is read.
    v.send.fail_writes(Error("connection lost"));
    ASSERT_TRUE(run_until_blocked(io, write_frame(r.send, bytes(kViewerJoined))));
    auto joined = run_until_blocked(io, join_relay(v.send, v.recv, hello));
    ASSERT_TRUE(joined);
    ASSERT_FALSE(*joined);
    EXPECT_EQ(joined->error().to_string(), error);
    EXPECT_EQ(v.recv.buffered(), 4 + kViewerJoined.size()) << "nothing is read after a failed send";
  }
}

TEST_F(RelayJoin, WaitsWhileTheRelayIsSilent) {
  relay_sends({kViewerJoined});
  // ViewerJoined alone leaves the join waiting for PeerCandidate, so run_until_blocked comes back
  // empty.
  EXPECT_FALSE(run_until_blocked(io_, join_relay(viewer().send, viewer().recv, code_join())));
}

// The relay's side of one join over QUIC: takes the viewer's connection and primary stream, checks
// the join message and pairs it. Holds the connection until the viewer closes it.
asio::awaitable<void> loopback_relay(PeerEndpoint& relay, std::string expected_join) {
  using namespace std::chrono_literals;
  // Each wait is bounded; within gives nullopt on timeout, and the inner Result gives the accept
  // failure.
  auto incoming = co_await testing::within(5s, relay.accept());
  if (!incoming || !*incoming) {
    ADD_FAILURE() << "no incoming connection";
    co_return;
  }
  auto conn = co_await testing::within(5s, (*incoming)->accept());
  if (!conn || !*conn) {
    ADD_FAILURE() << "relay handshake failed";
    co_return;
  }
  auto primary = co_await testing::within(5s, (*conn)->accept_bi());
  if (!primary || !*primary) {
    ADD_FAILURE() << "no primary stream";
    co_return;
  }
  // This read has no bound of its own; it relies on the time limit of run_network_test.
  auto join = co_await read_frame((*primary)->recv, kRelayHandshakeMaxLen);
  if (!join) {
    ADD_FAILURE() << join.error().to_string();
    co_return;
  }
  EXPECT_EQ(std::string(join->begin(), join->end()), expected_join);
  // Replies with the two messages that make the viewer pair.
  for (const auto& text : {kViewerJoined, kPeerCandidate}) {
    auto sent = co_await write_frame((*primary)->send, bytes_of(text));
    EXPECT_TRUE(sent) << sent.error().to_string();
  }
  (void)co_await testing::within(10s, (*conn)->closed());
}

TEST(RelayJoinOverQuic, ViewerJoinsAPinnedLoopbackRelay) {
  testing::run_network_test([]() -> asio::awaitable<void> {
    using namespace std::chrono_literals;
    auto ex = co_await asio::this_coro::executor;
    // Bound to loopback port 0, so the system picks the port that local_addr reports later.
    auto relay = peer_endpoint_pinned(ex, {ip::make_address("127.0.0.1"), 0}, Fingerprint{});
    if (!relay) {
      ADD_FAILURE() << relay.error().to_string();
      co_return;
    }
    // As the attempt builds it: any IPv4 address, a port the system picks.
    auto viewer =
        peer_endpoint_pinned(ex, {ip::address_v4::any(), 0}, certificate_fingerprint(relay->certificate_der()));
    if (!viewer) {
      ADD_FAILURE() << viewer.error().to_string();
      co_return;
    }
    // The expected join text is built from the same hello the viewer sends, so the candidates
    // gathered here appear in both.
    const auto candidates = gather_local_candidates(*viewer);
    const auto hello = join_viewer_hello(*proto::parse_session_code("123456789"), "pw", std::nullopt, std::nullopt,
                                         kViewerKey, candidates);
    asio::co_spawn(ex, loopback_relay(*relay, json::to_json(hello)), asio::detached);

    // "localhost" is not the exempt name, so the certificate goes through the pin check.
    auto conn = co_await testing::within(5s, viewer->dial(*relay->local_addr(), "localhost"));
    EXPECT_TRUE(conn && *conn) << (conn ? conn->error().to_string() : "timeout");
    if (conn && *conn) {
      auto primary = co_await (*conn)->open_bi();
      EXPECT_TRUE(primary) << primary.error().to_string();
      if (primary) {
        auto paired = co_await testing::within(5s, join_relay(primary->send, primary->recv, hello));
        EXPECT_TRUE(paired && *paired) << (paired ? paired->error().to_string() : "timeout");
        if (paired && *paired) {
          EXPECT_EQ((*paired)->host_public_key, kHostKey);
          // This address comes from kPeerCandidate's addr field.
          EXPECT_EQ((*paired)->host_addr, ip::udp::endpoint(ip::make_address("192.0.2.10"), 4433));
        }
      }
      (*conn)->close(0, "done");
    }
    // Closing both endpoints removes their work, so the io_context can stop, which
    // run_network_test checks afterwards.
    viewer->close(0, "done");
    relay->close(0, "done");
  }());
}

}  // namespace
}  // namespace pv::transport
