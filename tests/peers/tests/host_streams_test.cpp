// The test host against the viewer's own sealed-frame operations and key schedule over QUIC: the
// first frames it checks, the input and file traffic it records and answers, the host frames it
// sends, and the stream faults it makes on demand.
#include <gtest/gtest.h>

#include "loopback_peers.h"
#include "viewer_side.h"

namespace pv::test {
namespace {

using testing::awaitable;
using testing::MiniViewer;
using testing::ViewerThread;
using namespace std::chrono_literals;

// Each test starts with one viewer paired through the relay, no direct peer, and a host whose
// first primary-stream frame is the lock-state greeting.
class HostStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    PeersOptions options;
    options.direct = DirectMode::none;
    // The greeting is the first frame read_primary returns; the frame tests read it before
    // anything else.
    options.host.greeting = {host_lock_state_frame(false)};
    auto p = LoopbackPeers::start(std::move(options));
    ASSERT_TRUE(p) << p.error().to_string();
    peers_ = std::move(*p);
    // A host address nobody dials keeps the direct path out of these tests.
    peers_->relay().script({viewer_joined(), peer_candidate({.addr = "0.0.0.0:0"})});
    // Pairing runs on the viewer thread. An empty optional from run means it timed out, not that
    // it failed.
    auto r = run<Result<void>>([&]() -> awaitable<Result<void>> {
      co_return co_await viewer_.pair_and_open(peers_->relay().address(), peers_->relay().fingerprint());
    });
    ASSERT_TRUE(r && *r) << (r ? r->error().to_string() : "timeout");
    // The host records the pairing on its own thread, possibly just after the viewer has paired.
    ASSERT_TRUE(eventually([&] { return !peers_->host().sessions().empty(); }, 10s));
  }
  void TearDown() override { viewer_.close(); }

  // Runs a coroutine on the viewer thread. The helpers below turn an empty optional into a
  // "timeout" failure.
  template <class T>
  std::optional<T> run(std::function<awaitable<T>()> body) {
    return thread_.run<T>(std::move(body));
  }
  Result<HostFrame> read_primary() {
    auto r = run<Result<HostFrame>>([&]() { return viewer_.read_primary(); });
    return r ? std::move(*r) : fail("timeout");
  }
  Result<proto::FileStreamServer> read_file() {
    auto r = run<Result<proto::FileStreamServer>>([&]() { return viewer_.read_file_message(); });
    return r ? std::move(*r) : fail("timeout");
  }
  void send_input(const proto::InputEvent& e) {
    auto r = run<Result<void>>([&]() { return viewer_.send_input(viewer_.primary.send, e); });
    ASSERT_TRUE(r && *r);
  }
  void send_file(const proto::FileStreamClient& m) {
    auto r = run<Result<void>>([&]() { return viewer_.send_file(m); });
    ASSERT_TRUE(r && *r);
  }
  // at(0) would throw without a session; SetUp waits until one exists.
  HostSessionRecord session() { return peers_->host().sessions().at(0); }

  ViewerThread thread_;
  std::unique_ptr<LoopbackPeers> peers_;
  MiniViewer viewer_;
};

TEST_F(HostStreams, ChecksTheViewersFirstFramesAndRecordsInputInOrder) {
  // file_op_hello and audio_wake are what the host records from the viewer's first frames on those
  // streams, so input is sent only after both have arrived.
  ASSERT_TRUE(eventually([&] { return session().file_op_hello && session().audio_wake; }, 10s));
  send_input(proto::input_event::MouseMove{.x = 0.25f, .y = 0.75f});
  // A multi-byte UTF-8 character checks that text survives the JSON and encryption round trip.
  send_input(proto::input_event::TypeChar{.text = "é"});
  auto first = peers_->host().expect_input(10s);
  auto second = peers_->host().expect_input(10s);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->event, proto::InputEvent(proto::input_event::MouseMove{.x = 0.25f, .y = 0.75f}));
  EXPECT_EQ(second->event, proto::InputEvent(proto::input_event::TypeChar{.text = "é"}));
  EXPECT_EQ(first->path, Path::relay);
  // A 50 ms wait that finds nothing confirms the host recorded exactly the two inputs sent.
  EXPECT_FALSE(peers_->host().expect_input(50ms));
  EXPECT_TRUE(session().faults.empty()) << session().faults.front();
}

TEST_F(HostStreams, HostFramesArriveWithTheirHeaderAfterTheGreeting) {
  // drain waits until the host has written these queued frames, and the reads below expect them in
  // order after the greeting.
  peers_->host().send_video({0, 0, 0, 1, 0x65}, /*keyframe=*/true, 40'000);
  peers_->host().send(cursor_position_frame(1.0f, 0.5f));
  peers_->host().send(monitor_list_frame({.monitors = {}}));
  ASSERT_TRUE(peers_->host().drain(10s));

  auto greeting = read_primary();
  ASSERT_TRUE(greeting) << greeting.error().to_string();
  EXPECT_EQ(greeting->flags, host_flag::host_lock_state);
  EXPECT_EQ(std::string(greeting->payload.begin(), greeting->payload.end()), R"({"locked":false})");

  auto video = read_primary();
  ASSERT_TRUE(video);
  EXPECT_EQ(video->flags, host_flag::keyframe);
  EXPECT_EQ(video->pts_us, 40'000u);
  EXPECT_EQ(video->payload, (std::vector<std::uint8_t>{0, 0, 0, 1, 0x65}));

  auto cursor = read_primary();
  ASSERT_TRUE(cursor);
  EXPECT_EQ(cursor->flags, host_flag::cursor_position);
  // The cursor position is sent as two big-endian IEEE-754 floats: 0x3F800000 is 1.0 and
  // 0x3F000000 is 0.5.
  EXPECT_EQ(cursor->payload, (std::vector<std::uint8_t>{0x3F, 0x80, 0, 0, 0x3F, 0, 0, 0}));

  auto monitors = read_primary();
  ASSERT_TRUE(monitors);
  EXPECT_EQ(monitors->flags, host_flag::monitor_list);
  EXPECT_TRUE(proto::MonitorList::from_json(monitors->payload));
}

TEST_F(HostStreams, AudioGoesOnTheAudioStreamUnderItsOwnKey) {
  // Audio arrives on its own stream under audio_h2v, not on the primary stream, and carries pts
  // 960.
  peers_->host().send_audio({1, 2, 3}, 960);
  auto r = run<Result<std::vector<std::uint8_t>>>([&]() -> awaitable<Result<std::vector<std::uint8_t>>> {
    co_return co_await transport::encrypted::recv_encrypted_frame(viewer_.audio->recv, viewer_.keys->audio_h2v,
                                                                  transport::encrypted::kAudioPlaintextLimit);
  });
  ASSERT_TRUE(r && *r);
  HostFrame f;
  ASSERT_TRUE(decode_host_frame(**r, f));
  EXPECT_EQ(f.flags, host_flag::audio);
  EXPECT_EQ(f.pts_us, 960u);
  EXPECT_EQ(f.payload, (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST_F(HostStreams, AnswersFileOperationsFromItsTree) {
  // "hello host" is 10 bytes, which is the size the listing must report.
  peers_->host().files().add_file("/home/test/notes.txt", bytes_of("hello host"));
  auto hello = read_file();
  ASSERT_TRUE(hello) << hello.error().to_string();
  EXPECT_TRUE(std::holds_alternative<proto::file_stream_server::Hello>(hello->base()));

  send_file(proto::file_stream_client::Request{
      .req = {.request_id = 7, .op = proto::file_op::ListDir{.path = "/home/test", .show_hidden = false}}});
  auto listing = read_file();
  ASSERT_TRUE(listing) << listing.error().to_string();
  const auto* resp = std::get_if<proto::file_stream_server::Response>(&listing->base());
  ASSERT_NE(resp, nullptr);
  EXPECT_EQ(resp->resp.request_id, 7u);
  const auto* dir = std::get_if<proto::file_op_result::ListDir>(&resp->resp.result.base());
  ASSERT_NE(dir, nullptr);
  ASSERT_EQ(dir->entries.size(), 1u);
  EXPECT_EQ(dir->entries[0].name, "notes.txt");
  EXPECT_EQ(dir->entries[0].size, 10u);

  // A download flows only as far as the viewer's credit reaches.
  send_file(proto::file_stream_client::Request{
      .req = {.request_id = 8,
              .op = proto::file_op::StartDownload{
                  .transfer_id = 3, .src_path = "/home/test/notes.txt", .resume_from_offset = std::nullopt}}});
  auto started = read_file();
  ASSERT_TRUE(started);
  // The two credits total 106 bytes, more than the file, so the loop below ends with eof. Each
  // chunk's offset must equal the bytes already received.
  send_file(proto::file_stream_client::DownloadCredit{.transfer_id = 3, .bytes = 6});
  send_file(proto::file_stream_client::DownloadCredit{.transfer_id = 3, .bytes = 100});
  std::string got;
  bool eof = false;
  while (!eof) {
    auto chunk = read_file();
    ASSERT_TRUE(chunk) << chunk.error().to_string();
    const auto* c = std::get_if<proto::file_stream_server::DownloadChunk>(&chunk->base());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->offset, got.size());
    got.append(c->bytes.data.begin(), c->bytes.data.end());
    eof = c->eof;
  }
  EXPECT_EQ(got, "hello host");
  // The viewer sent four file messages: two requests and two credits.
  EXPECT_TRUE(eventually([&] { return peers_->host().file_messages().size() == 4; }, 10s))
      << peers_->host().file_messages().size() << " file messages";
}

TEST_F(HostStreams, UploadLandsInTheTreeWithAcknowledgements) {
  ASSERT_TRUE(read_file());  // the host's Hello
  // A 4-byte upload in two 2-byte chunks, so the host acknowledges written_through 2 and then 4.
  send_file(proto::file_stream_client::Request{
      .req = {.request_id = 1,
              .op = proto::file_op::StartUpload{.transfer_id = 9,
                                                .dest_path = "/home/test/up.bin",
                                                .total_size = 4,
                                                .mtime_unix_seconds = -1,
                                                .resume_from_offset = std::nullopt}}});
  ASSERT_TRUE(read_file());
  send_file(proto::file_stream_client::UploadChunk{.transfer_id = 9, .offset = 0, .bytes = Bytes{{1, 2}}});
  send_file(proto::file_stream_client::UploadChunk{.transfer_id = 9, .offset = 2, .bytes = Bytes{{3, 4}}});
  for (std::uint64_t through : {2u, 4u}) {
    auto ack = read_file();
    ASSERT_TRUE(ack);
    const auto* a = std::get_if<proto::file_stream_server::UploadAck>(&ack->base());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->written_through, through);
  }
  EXPECT_EQ(peers_->host().files().file("/home/test/up.bin"), (std::vector<std::uint8_t>{1, 2, 3, 4}));
}

TEST_F(HostStreams, TamperedFrameFailsTheViewersOpen) {
  ASSERT_TRUE(read_primary());  // greeting
  // A tampered frame makes the viewer's AEAD open fail; the expected message carries the reason
  // twice, once from each layer.
  peers_->host().send_tampered(HostStream::primary, video_frame({9, 9}, false).encode());
  auto r = read_primary();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "AEAD open (tampering, wrong key, or out-of-order frame): AEAD open failed (tampering, wrong key, or "
            "out-of-order frame)");
}

TEST_F(HostStreams, OverlongLengthPrefixIsRefusedBeforeItsPayload) {
  ASSERT_TRUE(read_primary());
  // 16 MiB + 33: one byte above the primary stream's sealed frame limit.
  peers_->host().send_raw(HostStream::primary, {0x01, 0x00, 0x00, 0x21});
  auto r = read_primary();
  ASSERT_FALSE(r);
  // 0x01000021 is 16777249, one above the 16777248 limit, so the read fails on the prefix alone.
  EXPECT_EQ(r.error().to_string(), "frame exceeds max_len: 16777249 > 16777248");
}

TEST_F(HostStreams, TruncatedFrameThenFinishEndsTheRead) {
  ASSERT_TRUE(read_primary());
  // The prefix announces 40 bytes but only 3 follow before the stream is finished.
  peers_->host().send_raw(HostStream::primary, {0, 0, 0, 40, 1, 2, 3});
  peers_->host().cut(HostStream::primary, CutMode::finish);
  auto r = read_primary();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read payload (40 bytes): stream finished early (3 bytes read)");
}

TEST_F(HostStreams, ViewerInputUnderAWrongKeyIsAFaultTheHostReports) {
  // The frame is sealed with a key built from raw bytes instead of the session's key schedule, so
  // the host cannot open it.
  auto bogus = proto::FrameKey::from_raw(std::array<std::uint8_t, 32>{});
  ASSERT_TRUE(bogus);
  const proto::InputEvent marker(proto::input_event::SwapMarker{});
  auto r = run<Result<void>>(
      [&]() { return transport::encrypted::send_encrypted_json(viewer_.primary.send, *bogus, marker); });
  ASSERT_TRUE(r && *r);
  ASSERT_TRUE(eventually([&] { return !session().faults.empty(); }, 10s));
  EXPECT_EQ(session().faults[0],
            "input frame did not open: AEAD open failed (tampering, wrong key, or out-of-order frame)");
  // A frame that does not open is reported as a session fault and never recorded as input.
  EXPECT_TRUE(peers_->host().inputs().empty());
}

TEST_F(HostStreams, ANewPairingGetsFreshKeysAndTheQueuedCommands) {
  const auto first_key = session().host_key;
  // Closing the first viewer ends its session. The clipboard frame sent next has no session and
  // waits for the next pairing.
  viewer_.close();
  ASSERT_TRUE(eventually([&] { return session().ended; }, 10s));
  peers_->host().send(clipboard_text_frame("after reconnect"));  // queued until the next pairing

  MiniViewer next;
  // The swap lets TearDown close the new viewer; the old one was already closed.
  std::swap(viewer_, next);
  auto r = run<Result<void>>([&]() -> awaitable<Result<void>> {
    co_return co_await viewer_.pair_and_open(peers_->relay().address(), peers_->relay().fingerprint());
  });
  ASSERT_TRUE(r && *r);
  // The host records the pairing on its own thread, possibly just after the viewer has paired.
  ASSERT_TRUE(eventually([&] { return peers_->host().sessions().size() == 2; }, 10s));
  // Each pairing generates a new host key pair, so the second session's key differs from the
  // first.
  EXPECT_NE(peers_->host().sessions()[1].host_key, first_key);
  ASSERT_TRUE(read_primary());  // greeting
  auto text = read_primary();
  ASSERT_TRUE(text) << text.error().to_string();
  EXPECT_EQ(text->flags, host_flag::clipboard_text);
  EXPECT_EQ(std::string(text->payload.begin(), text->payload.end()), "after reconnect");
}

}  // namespace
}  // namespace pv::test
