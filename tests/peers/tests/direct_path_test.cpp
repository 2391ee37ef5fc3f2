// The direct peer and the host's move to the direct path, against the viewer's own endpoint and
// sealed frames: the host opens the direct primary stream writing first, sends the swap marker on
// the relay, opens the direct audio stream after the viewer's marker, and goes back to the relay
// when told to fail the path; the direct peer records how each connection ended.
#include <gtest/gtest.h>

#include "loopback_peers.h"
#include "viewer_side.h"

namespace pv::test {
namespace {

using testing::awaitable;
using testing::MiniViewer;
using testing::ViewerThread;
using namespace std::chrono_literals;

class DirectPath : public ::testing::TestWithParam<DirectMode> {
 protected:
  void SetUp() override {
    PeersOptions options;
    options.direct = GetParam();
    auto p = LoopbackPeers::start(std::move(options));
    ASSERT_TRUE(p) << p.error().to_string();
    peers_ = std::move(*p);
    auto r = run<Result<void>>([&]() -> awaitable<Result<void>> {
      co_return co_await viewer_.pair_and_open(peers_->relay().address(), peers_->relay().fingerprint());
    });
    ASSERT_TRUE(r && *r) << (r ? r->error().to_string() : "timeout");
  }
  void TearDown() override { viewer_.close(); }

  template <class T>
  std::optional<T> run(std::function<awaitable<T>()> body) {
    return thread_.run<T>(std::move(body));
  }

  // The viewer's half of the probe for the mode under test: dial the host, or take its dial.
  Result<transport::QuicConnection> direct_connection() {
    auto r = run<Result<transport::QuicConnection>>([&]() -> awaitable<Result<transport::QuicConnection>> {
      if (GetParam() == DirectMode::accept) {
        const std::string name = "peer";
        co_return co_await viewer_.endpoint.dial(*viewer_.pairing.host_addr, name);
      }
      auto incoming = co_await viewer_.endpoint.accept();
      if (!incoming) co_return fail("endpoint closed");
      co_return co_await incoming->accept();
    });
    return r ? std::move(*r) : fail("timeout");
  }

  ViewerThread thread_;
  std::unique_ptr<LoopbackPeers> peers_;
  MiniViewer viewer_;
};

TEST_P(DirectPath, HostMovesToTheDirectPathAndBackToTheRelayWhenItFails) {
  ASSERT_TRUE(viewer_.pairing.host_addr);
  EXPECT_EQ(*viewer_.pairing.host_addr, peers_->direct().address());
  auto direct = direct_connection();
  ASSERT_TRUE(direct) << direct.error().to_string();

  // On the relay: the swap marker. On the direct connection: the host's stream, writing first.
  auto marker = run<Result<HostFrame>>([&]() { return viewer_.read_primary(); });
  ASSERT_TRUE(marker && *marker);
  EXPECT_EQ((*marker)->flags, host_flag::swap_marker);
  auto primary = run<Result<transport::BiStream>>([&]() { return direct->accept_bi(); });
  ASSERT_TRUE(primary && *primary);
  auto opener = run<Result<HostFrame>>([&]() { return viewer_.read_primary(&(*primary)->recv); });
  ASSERT_TRUE(opener && *opener) << (opener ? opener->error().to_string() : "timeout");
  EXPECT_EQ((*opener)->flags, 0u);
  EXPECT_TRUE((*opener)->payload.empty());

  // The viewer's own marker on the relay moves its input; the host then opens direct audio.
  const proto::InputEvent swap(proto::input_event::SwapMarker{});
  ASSERT_TRUE(run<Result<void>>([&]() { return viewer_.send_input(viewer_.primary.send, swap); }));
  auto audio = run<Result<transport::BiStream>>([&]() { return direct->accept_bi(); });
  ASSERT_TRUE(audio && *audio);
  peers_->host().send_audio({7}, 20, HostStream::direct_audio);
  auto first_audio = run<Result<std::vector<std::uint8_t>>>([&]() {
    return transport::encrypted::recv_encrypted_frame((*audio)->recv, viewer_.keys->audio_direct_h2v,
                                                      transport::encrypted::kAudioPlaintextLimit);
  });
  ASSERT_TRUE(first_audio && *first_audio);
  EXPECT_EQ((*first_audio)->size(), kHostHeaderLen);  // the opener: no packet
  auto packet = run<Result<std::vector<std::uint8_t>>>([&]() {
    return transport::encrypted::recv_encrypted_frame((*audio)->recv, viewer_.keys->audio_direct_h2v,
                                                      transport::encrypted::kAudioPlaintextLimit);
  });
  ASSERT_TRUE(packet && *packet);
  EXPECT_EQ((*packet)->back(), 7);

  const proto::InputEvent key(proto::input_event::TypeChar{.text = "d"});
  ASSERT_TRUE(run<Result<void>>([&]() { return viewer_.send_input((*primary)->send, key); }));
  peers_->host().send_video({1}, true);
  auto on_direct = run<Result<HostFrame>>([&]() { return viewer_.read_primary(&(*primary)->recv); });
  ASSERT_TRUE(on_direct && *on_direct);
  EXPECT_EQ((*on_direct)->payload, std::vector<std::uint8_t>{1});
  ASSERT_TRUE(eventually([&] { return peers_->host().inputs().size() == 2; }, 10s));
  EXPECT_EQ(peers_->host().inputs()[0].path, Path::relay);
  EXPECT_EQ(peers_->host().inputs()[1].path, Path::direct);

  // Forced failure: the viewer sees the close, and the next frame comes on the relay.
  peers_->direct().fail(9, "forced by test");
  auto closed = run<transport::CloseReason>([&]() { return direct->closed(); });
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->code, 9u);
  EXPECT_EQ(closed->reason, "forced by test");
  peers_->host().send_video({2}, false);
  auto on_relay = run<Result<HostFrame>>([&]() { return viewer_.read_primary(); });
  ASSERT_TRUE(on_relay && *on_relay) << (on_relay ? on_relay->error().to_string() : "timeout");
  EXPECT_EQ((*on_relay)->payload, std::vector<std::uint8_t>{2});

  const auto s = peers_->host().sessions().at(0);
  EXPECT_TRUE(s.migrated && s.viewer_switched && s.direct_audio_open && s.fell_back);
  EXPECT_TRUE(s.faults.empty()) << s.faults.front();
  const auto conns = peers_->direct().connections();
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].dialed, GetParam() == DirectMode::dial);
}

TEST_P(DirectPath, RecordsTheReasonTheViewerClosesWith) {
  auto direct = direct_connection();
  ASSERT_TRUE(direct) << direct.error().to_string();
  ASSERT_TRUE(eventually([&] { return peers_->direct().connections().size() == 1; }, 10s));
  direct->close(0, "session end");
  ASSERT_TRUE(eventually([&] { return peers_->direct().connections()[0].closed.has_value(); }, 10s));
  const auto reason = *peers_->direct().connections()[0].closed;
  EXPECT_EQ(reason.kind, transport::CloseReason::Kind::application_closed);
  EXPECT_EQ(reason.reason, "session end");
}

INSTANTIATE_TEST_SUITE_P(Modes, DirectPath, ::testing::Values(DirectMode::accept, DirectMode::dial),
                         [](const auto& p) { return p.param == DirectMode::accept ? "Accept" : "Dial"; });

TEST(DirectPathRefused, ModeNoneRefusesTheViewersDial) {
  ViewerThread thread;
  PeersOptions options;
  options.direct = DirectMode::none;
  auto peers = LoopbackPeers::start(std::move(options));
  ASSERT_TRUE(peers);
  MiniViewer viewer;
  // Refused in the endpoint before any handshake reply: the dial itself fails, however late the
  // viewer gets to run.
  auto r = thread.run<Result<std::string>>([&]() -> awaitable<Result<std::string>> {
    auto p = co_await viewer.pair_and_open((*peers)->relay().address(), (*peers)->relay().fingerprint());
    if (!p) co_return fail(p.error());
    const std::string name = "peer";
    auto conn = co_await viewer.endpoint.dial(*viewer.pairing.host_addr, name);
    if (conn) co_return fail("the dial completed its handshake");
    co_return conn.error().to_string();
  });
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r) << r->error().to_string();
  EXPECT_EQ(**r, "aborted by peer: transport error 0x2 (connection refused)");
  EXPECT_TRUE((*peers)->direct().connections().empty());
  viewer.close();
}

}  // namespace
}  // namespace pv::test
