// The test relay against the viewer's own join over QUIC on loopback: pinning by the fingerprint
// the relay reports, the recorded join message, pairing with the test host, and each relay fault
// the viewer must turn into its error.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "loopback_peers.h"
#include "pv/transport/socket_addr.h"
#include "viewer_side.h"

namespace pv::test {
namespace {

using testing::MiniViewer;
using testing::ViewerThread;
using namespace std::chrono_literals;

// Each test gets newly started loopback peers and one viewer; members are destroyed in reverse
// order, so the viewer thread, declared first, is joined after the viewer and the peers are gone.
class RelayHandshake : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = LoopbackPeers::start();
    ASSERT_TRUE(p) << p.error().to_string();
    peers_ = std::move(*p);
  }
  void TearDown() override { viewer_.close(); }

  // Connects and joins with a code; the join's outcome.
  Result<transport::RelayPairing> join(std::optional<std::string> password = std::nullopt,
                                       std::string_view code = "123-456-789") {
    // Runs connect and join as one coroutine on the viewer thread, and returns a connect failure
    // as the join's error.
    auto r = thread_.run<Result<transport::RelayPairing>>([&]() -> testing::awaitable<Result<transport::RelayPairing>> {
      auto c = co_await viewer_.connect(peers_->relay().address(), peers_->relay().fingerprint());
      if (!c) co_return fail(c.error());
      co_return co_await viewer_.join(viewer_.code_join(code, password));
    });
    // An empty optional means the 10 s limit of ViewerThread::run passed, which has already failed
    // the test; it becomes an error so callers can still check the Result.
    if (!r) return fail("viewer did not finish");
    return std::move(*r);
  }

  ViewerThread thread_;
  std::unique_ptr<LoopbackPeers> peers_;
  MiniViewer viewer_;
};

TEST_F(RelayHandshake, PairsAndRecordsTheJoinAndHandsTheViewerToTheHost) {
  auto pairing = join("secret");
  ASSERT_TRUE(pairing) << pairing.error().to_string();

  // The host records sessions on the peers' own thread, so the count is polled until it reaches 1
  // or 10 s pass.
  ASSERT_TRUE(eventually([&] { return peers_->host().sessions().size() == 1; }, 10s));
  const auto session = peers_->host().sessions()[0];
  EXPECT_EQ(pairing->host_public_key, session.host_key);
  EXPECT_EQ(session.viewer_key, viewer_.pair.public_key);
  ASSERT_TRUE(pairing->host_addr);
  // The host address handed to the viewer is the direct peer's address.
  EXPECT_EQ(*pairing->host_addr, peers_->direct().address());

  const auto joins = peers_->relay().joins();
  ASSERT_EQ(joins.size(), 1u);
  // read_error explains a hello the relay could not parse, and text is printed when it parsed as
  // another kind of hello.
  ASSERT_TRUE(joins[0].hello) << joins[0].read_error;
  const auto* j = std::get_if<proto::peer_hello::JoinViewer>(&joins[0].hello->base());
  ASSERT_NE(j, nullptr) << joins[0].text;
  EXPECT_EQ(j->protocol_version, 4u);
  EXPECT_EQ(j->code.display(), "123-456-789");
  EXPECT_EQ(j->password, std::optional<std::string>("secret"));
  EXPECT_EQ(j->e2e_pubkey, viewer_.pair.public_key);
  EXPECT_TRUE(peers_->relay().connections()[0].paired);
}

TEST_F(RelayHandshake, ViewerPinnedToAnotherFingerprintCannotConnect) {
  auto other = peers_->relay().fingerprint();
  // Flipping every bit of the first byte gives a pin that no longer matches the relay's
  // fingerprint.
  other[0] ^= 0xff;
  auto r = thread_.run<Result<void>>([&]() -> testing::awaitable<Result<void>> {
    co_return co_await viewer_.connect(peers_->relay().address(), other);
  });
  // The outer optional shows that connect finished in time; the inner Result must be the failure.
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_NE(r->error().to_string().find("fingerprint mismatch"), std::string::npos) << r->error().to_string();
  EXPECT_EQ(peers_->relay().fingerprint_hex().size(), 64u);
}

// One relay fault: name labels the case through SCOPED_TRACE, and script is what the relay plays
// against the viewer's join.
struct FaultCase {
  const char* name;
  std::vector<RelayStep> script;
  std::string outer;  // the viewer's outermost error text
};

TEST_F(RelayHandshake, EveryRelayFaultEndsTheJoinWithTheViewersError) {
  // Nine messages: ViewerJoined, seven unknown Mystery messages, then a PeerCandidate; this case
  // expects the missing-key error.
  std::vector<RelayStep> eight_unknown = {viewer_joined()};
  for (int i = 0; i < 7; ++i) eight_unknown.push_back(unknown_message("Mystery"));
  eight_unknown.push_back(peer_candidate());
  // Three faults end with the same outer text, recv relay messages: a 65,537-byte frame, trailing
  // text after the JSON object, and a finished stream. So only message() is compared, and
  // to_string() is printed for the full chain.
  const std::vector<FaultCase> cases = {
      {"relay error", {viewer_joined(), relay_error("session not found")}, "relay error: session not found"},
      {"unexpected", {waiting_for_viewer()}, "unexpected relay message: WaitingForViewer"},
      {"host message", {viewer_joined(), peer_connected()}, "unexpected relay message: PeerConnected"},
      {"no ViewerJoined", {peer_candidate(), viewer_joined()}, "relay did not send ViewerJoined before PeerCandidate"},
      {"over-long frame", {viewer_joined(), oversize_frame(65'537)}, "recv relay messages"},
      {"trailing text", {raw_message(R"({"type":"ViewerJoined"} x)")}, "recv relay messages"},
      {"no key in eight", eight_unknown,
       "relay PeerCandidate did not include peer_e2e_pubkey (host on incompatible build?)"},
      {"stream ended", {viewer_joined(), finish_stream()}, "recv relay messages"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peers_->relay().push_script(c.script);
    MiniViewer fresh;
    // A new MiniViewer is swapped in and the old one closed, so each case dials with a new
    // connection, stream and key pair.
    std::swap(viewer_, fresh);
    fresh.close();
    auto r = join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.outer) << r.error().to_string();
  }
  // The relay pairs whenever its script says so, whatever the viewer makes of it: the two scripts
  // with a PeerCandidate started host sessions although the viewer refused them.
  EXPECT_TRUE(eventually([&] { return peers_->host().sessions().size() == 2; }, 10s))
      << peers_->host().sessions().size() << " host sessions";
}

TEST_F(RelayHandshake, MessageOfExactlyTheLimitIsReadAndPairingGoesOn) {
  // The JSON object is padded with spaces to exactly 65,536 bytes. Together with the 65,537-byte
  // fault, this pins the limit at 65,536 and shows that trailing spaces pass where a trailing x
  // does not.
  std::string padded = R"({"type":"ViewerJoined"})";
  padded.resize(65'536, ' ');
  peers_->relay().push_script({raw_message(padded), peer_candidate()});
  auto r = join();
  EXPECT_TRUE(r) << r.error().to_string();
}

TEST_F(RelayHandshake, CandidateOverridesReachTheViewer) {
  // An unparsable addr leaves host_addr empty without failing the join; the local address that
  // does not parse is dropped, the others keep their order, and IPv6 is printed in brackets.
  peers_->relay().push_script(
      {viewer_joined(), peer_candidate({.addr = "not an address",
                                        .local_addrs = std::vector<std::string>{"10.0.0.7:4433", "bad", "[::1]:9"},
                                        .peer_e2e_pubkey = std::nullopt})});
  auto r = join();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_FALSE(r->host_addr);
  ASSERT_EQ(r->host_candidates.size(), 2u);
  EXPECT_EQ(transport::socket_addr_text(r->host_candidates[0]), "10.0.0.7:4433");
  EXPECT_EQ(transport::socket_addr_text(r->host_candidates[1]), "[::1]:9");
}

TEST_F(RelayHandshake, RequireJoinRefusesAnotherCodeAndAcceptsItsOwn) {
  // The relay requires code 111222333 with password pw; a join with another code is answered with
  // relay error session not found.
  peers_->relay().script({require_join("111222333", "pw"), viewer_joined(), peer_candidate()});
  auto wrong = join("pw", "123-456-789");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "relay error: session not found");

  MiniViewer fresh;
  std::swap(viewer_, fresh);
  fresh.close();
  // The code typed with spaces parses to the same code and is accepted; the relay records both
  // joins, the refused one included.
  auto right = join("pw", "111 222 333");
  EXPECT_TRUE(right) << right.error().to_string();
  EXPECT_EQ(peers_->relay().joins().size(), 2u);
}

TEST_F(RelayHandshake, RequireCodeOrTicketAcceptsEitherJoinAndRefusesAnotherTicket) {
  // Each case dials with a new viewer and differs only in its hello; the relay accepts its own
  // ticket, or its own code with the matching password.
  peers_->relay().script({require_code_or_ticket("111222333", "pw", "ticket-7"), viewer_joined(), peer_candidate()});
  struct Case {
    std::string name;
    std::function<proto::PeerHello(const MiniViewer&)> hello;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"its ticket", [](const MiniViewer& v) { return transport::join_viewer_with_ticket_hello("ticket-7", v.pair.public_key, {}); }, true},
      {"another ticket", [](const MiniViewer& v) { return transport::join_viewer_with_ticket_hello("ticket-8", v.pair.public_key, {}); }, false},
      {"its code", [](const MiniViewer& v) { return v.code_join("111-222-333", "pw"); }, true},
      {"its code, another password", [](const MiniViewer& v) { return v.code_join("111-222-333", "nope"); }, false},
  };
  for (const auto& c : cases) {
    MiniViewer viewer;
    auto r = thread_.run<Result<transport::RelayPairing>>([&]() -> testing::awaitable<Result<transport::RelayPairing>> {
      auto connected = co_await viewer.connect(peers_->relay().address(), peers_->relay().fingerprint());
      if (!connected) co_return fail(connected.error());
      co_return co_await viewer.join(c.hello(viewer));
    });
    ASSERT_TRUE(r) << c.name << ": viewer did not finish";
    EXPECT_EQ(static_cast<bool>(*r), c.accepted) << c.name;
    // The refusal text is checked only when a refusal was expected and did happen, since the line
    // above already reports a mismatch.
    if (!c.accepted && !*r) {
      EXPECT_EQ(r->error().message(), "relay error: session not found") << c.name;
    }
    viewer.close();
  }
}

TEST_F(RelayHandshake, RelayClosesWithCodeAndReasonTheViewerSees) {
  // The relay pairs, waits 50 ms, then closes the connection with application code 7 and a reason.
  peers_->relay().push_script(
      {viewer_joined(), peer_candidate(), pause(50ms), close_connection(7, "relay going away")});
  ASSERT_TRUE(join());
  // relay.closed() completes when the connection ends and reports how, here with the relay's code
  // and reason.
  auto reason = thread_.run<transport::CloseReason>(
      [&]() -> testing::awaitable<transport::CloseReason> { co_return co_await viewer_.relay.closed(); });
  ASSERT_TRUE(reason);
  EXPECT_EQ(reason->kind, transport::CloseReason::Kind::application_closed);
  EXPECT_EQ(reason->code, 7u);
  EXPECT_EQ(reason->reason, "relay going away");
  // The end of the relay connection ends the host's session too.
  EXPECT_TRUE(eventually([&] { return peers_->host().sessions().at(0).ended; }, 10s));
}

TEST_F(RelayHandshake, ViewerCloseIsRecordedWithItsReason) {
  ASSERT_TRUE(join());
  // The viewer closes with code 3; the relay records the code and reason on its own thread, so the
  // test polls for them.
  viewer_.relay.close(3, "attempt ended");
  ASSERT_TRUE(eventually([&] { return peers_->relay().connections().at(0).closed.has_value(); }, 10s));
  const auto closed = *peers_->relay().connections()[0].closed;
  EXPECT_EQ(closed.code, 3u);
  EXPECT_EQ(closed.reason, "attempt ended");
}

}  // namespace
}  // namespace pv::test
