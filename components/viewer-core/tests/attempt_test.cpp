// One connection attempt end to end against the loopback test peers (relay, host, direct peer):
// joining by code and by ticket, every way the join can fail, input and file traffic, the move to
// the direct path and back, the probe's outcomes, statistics, a tampered frame and cancellation.
// Every attempt must leave nothing behind: the viewer's runtime has to run out of work once the
// attempt has ended.

#include "pv/viewer_core/attempt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "loopback_peers.h"
#include "pv/base/log_capture.h"
#include "pv/proto/session_code.h"
#include "pv/runtime/channel.h"
#include "pv/runtime/task.h"
#include "pv/viewer_core/direct_probe.h"
#include "pv/viewer_core/sinks_fake.h"
#include "relay_script.h"
#include "test_host.h"
#include "wait.h"

namespace pv::viewer_core {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;
using log::CapturedLog;
using test::DirectMode;
using test::eventually;
using test::LoopbackPeers;
using test::PeersOptions;

AttemptTiming fast_timing() {
  AttemptTiming t;
  t.stats_period = 100ms;
  t.probe_side_limit = 1500ms;
  t.direct_stream_accept_limit = 2000ms;
  return t;
}

conductor::JoinData code_join(std::string_view digits, std::optional<std::string> password = std::nullopt) {
  conductor::JoinCode join;
  join.code = *proto::parse_session_code(digits);
  join.password = std::move(password);
  return join;
}

proto::InputEvent mouse_move(float x) { return proto::InputEvent(proto::input_event::MouseMove{x, 2.0f}); }

// What the host received of the session's own input: its record without the path-switch marker.
std::vector<test::ReceivedInput> session_input(test::TestHost& host) {
  std::vector<test::ReceivedInput> out;
  for (auto& in : host.inputs()) {
    if (!std::holds_alternative<proto::input_event::SwapMarker>(in.event.base())) out.push_back(std::move(in));
  }
  return out;
}

template <class V>
std::size_t count_events(const std::vector<SessionEvent>& events) {
  std::size_t n = 0;
  for (const auto& e : events) n += e.template get_if<V>() != nullptr ? 1 : 0;
  return n;
}

// The viewer side: a four-thread runtime running one attempt at a time, its sinks and the
// session's two channels.
class Attempt : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  void TearDown() override {
    if (task_ && !task_->is_finished()) {
      task_->abort();
      (void)finish(10s);
    }
    input_tx_.reset();
    file_tx_.reset();
    work_.reset();
    // Everything the attempts started (tasks, connections, sockets) must end by itself.
    const bool idle = eventually([this] { return io_.stopped(); }, 10s);
    EXPECT_TRUE(idle) << "the viewer's runtime still had work after the attempt ended";
    if (!idle) io_.stop();
    for (auto& t : threads_) t.join();
    peers_.reset();
  }

  void start_peers(PeersOptions options = {}) {
    auto p = LoopbackPeers::start(std::move(options));
    ASSERT_TRUE(p) << p.error().to_string();
    peers_ = std::move(*p);
  }

  void start(conductor::JoinData join, AttemptTiming timing = fast_timing(),
             std::optional<RelayFingerprint> fingerprint = std::nullopt, std::optional<udp::endpoint> relay = {}) {
    if (!fingerprint) fingerprint = peers_->relay().fingerprint();
    if (!relay) relay = peers_->relay().address();
    auto body = run_viewer_session(events_, video_, input_rx_, file_rx_, std::move(join), *relay, fingerprint, timing);
    task_ = rt::spawn(io_.get_executor(), std::move(body));
  }

  // The attempt's result, once it has ended; nullopt (and a failure) when it runs past `limit`.
  std::optional<rt::JoinResult<Result<void>>> finish(std::chrono::milliseconds limit = 10s) {
    if (!eventually([this] { return task_->is_finished(); }, limit)) {
      ADD_FAILURE() << "the attempt did not end within " << limit.count() << " ms";
      return std::nullopt;
    }
    auto joined = asio::co_spawn(io_, task_->join(), asio::use_future);
    return joined.get();
  }

  // The attempt's error; nullopt (and a failure) when it succeeded or did not end.
  std::optional<Error> attempt_error(std::chrono::milliseconds limit = 10s) {
    auto r = finish(limit);
    if (!r) return std::nullopt;
    if (!*r) {
      ADD_FAILURE() << "join error: " << r->error().to_string();
      return std::nullopt;
    }
    if (**r) {
      ADD_FAILURE() << "the attempt ended without an error";
      return std::nullopt;
    }
    return (*r)->error();
  }

  // The attempt's error text; empty when it succeeded or did not end.
  std::string error_text(std::chrono::milliseconds limit = 10s) {
    auto r = finish(limit);
    if (!r) return "";
    if (!*r) return "join error: " + r->error().to_string();
    return **r ? "" : (*r)->error().to_string();
  }

  // Whether the host's record of its first pairing satisfies `pred`; false while it has none (the
  // host records a pairing on its own thread, possibly just after the viewer has paired).
  bool host_first_session(const std::function<bool(const test::HostSessionRecord&)>& pred) const {
    const auto sessions = peers_->host().sessions();
    return !sessions.empty() && pred(sessions.front());
  }

  bool paired(std::chrono::milliseconds limit = 5s) {
    return eventually([this] { return count_events<SessionEvent::Paired>(events_->events()) > 0; }, limit);
  }

  void send_input(const proto::InputEvent& e) { ASSERT_TRUE(input_tx_->send(e)); }

  asio::io_context io_{4};
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  std::unique_ptr<LoopbackPeers> peers_;
  std::shared_ptr<RecordingEventSink> events_ = std::make_shared<RecordingEventSink>();
  std::shared_ptr<RecordingVideoSink> video_ = std::make_shared<RecordingVideoSink>();
  std::pair<rt::Sender<proto::InputEvent>, rt::Receiver<proto::InputEvent>> input_ =
      rt::unbounded_channel<proto::InputEvent>();
  std::optional<rt::Sender<proto::InputEvent>> input_tx_{std::move(input_.first)};
  rt::Receiver<proto::InputEvent> input_rx_{std::move(input_.second)};
  std::pair<rt::Sender<proto::FileStreamClient>, rt::Receiver<proto::FileStreamClient>> files_ =
      rt::unbounded_channel<proto::FileStreamClient>();
  std::optional<rt::Sender<proto::FileStreamClient>> file_tx_{std::move(files_.first)};
  rt::Receiver<proto::FileStreamClient> file_rx_{std::move(files_.second)};
  std::optional<rt::Task<Result<void>>> task_;
};

TEST_F(Attempt, JoinByCodeCarriesVideoAndInputUntilTheInputChannelCloses) {
  PeersOptions options;
  options.direct = DirectMode::none;
  start_peers(std::move(options));
  peers_->relay().script({test::require_join("123456789", "pw"), test::viewer_joined(), test::peer_candidate()});
  CapturedLog log;
  start(code_join("123-456-789", "pw"));
  ASSERT_TRUE(paired());

  peers_->host().send_video({1, 2, 3}, true, 40'000);
  ASSERT_TRUE(eventually([&] { return video_->frames().size() == 1; }, 5s));
  EXPECT_EQ(video_->frames()[0], (RecordedVideoFrame{{1, 2, 3}, 40'000, true}));

  for (int i = 0; i < 5; ++i) send_input(mouse_move(static_cast<float>(i)));
  ASSERT_TRUE(eventually([&] { return peers_->host().inputs().size() == 5; }, 5s));
  const auto inputs = peers_->host().inputs();
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    EXPECT_EQ(inputs[i].event, mouse_move(static_cast<float>(i)));
    EXPECT_EQ(inputs[i].path, test::Path::relay);
  }

  // The probe finds nothing (the host takes no dial and makes none) and says so once, when its
  // 1.5 s sides have run out; a loaded machine may take a while longer.
  EXPECT_TRUE(eventually(
      [&] { return log.count({"INFO", "direct QUIC path unavailable \u2014 staying on relay", "candidates=1"}) == 1; },
      15s));
  input_tx_.reset();
  auto r = finish();
  ASSERT_TRUE(r && *r);
  EXPECT_TRUE(**r) << (*r)->error().to_string();

  const auto events = events_->events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_TRUE(events[0].get_if<SessionEvent::Connecting>() != nullptr);
  EXPECT_TRUE(events[1].get_if<SessionEvent::Paired>() != nullptr);
  const auto session = peers_->host().sessions().at(0);
  EXPECT_TRUE(session.file_op_hello && session.audio_wake);
  EXPECT_TRUE(session.faults.empty()) << session.faults.front();
  // No connection outlives its attempt.
  EXPECT_TRUE(eventually([&] { return peers_->relay().connections().at(0).closed.has_value(); }, 5s));
  EXPECT_EQ(log.count({"INFO", "connecting to relay", "code=123-456-789"}), 1u);
  EXPECT_EQ(log.count({"INFO", "input channel closed; ending viewer session"}), 1u);
}

TEST_F(Attempt, JoinByTicketSendsTheTicketAndPairs) {
  start_peers();
  CapturedLog log;
  start(conductor::JoinTicket{"ticket-abc"});
  ASSERT_TRUE(paired());
  const auto joins = peers_->relay().joins();
  ASSERT_EQ(joins.size(), 1u);
  ASSERT_TRUE(joins[0].hello);
  const auto* ticket = std::get_if<proto::peer_hello::JoinViewerWithTicket>(&joins[0].hello->base());
  ASSERT_NE(ticket, nullptr) << joins[0].text;
  EXPECT_EQ(ticket->ticket, "ticket-abc");
  EXPECT_EQ(ticket->protocol_version, 4u);
  EXPECT_EQ(log.count({"INFO", "connecting to relay (ticket mode)"}), 1u);
  EXPECT_EQ(log.count({"ticket-abc"}), 0u) << "the ticket reached the log";
  input_tx_.reset();
  EXPECT_EQ(error_text(), "");
}

TEST_F(Attempt, JoinFailuresEndTheAttemptWithTheirText) {
  start_peers();
  struct Case {
    std::vector<test::RelayStep> script;
    std::string error;  // the whole text, or its start when `prefix`
    bool prefix = false;
  };
  std::vector<test::RelayStep> seven_unknown{test::viewer_joined()};
  for (int i = 0; i < 7; ++i) seven_unknown.push_back(test::unknown_message());
  const std::vector<Case> cases = {
      {{test::relay_error("session not found")}, "relay error: session not found"},
      {{test::viewer_joined(), test::waiting_for_viewer()}, "unexpected relay message: WaitingForViewer", true},
      {{test::peer_connected()}, "unexpected relay message: PeerConnected", true},
      {{test::peer_candidate(), test::viewer_joined()}, "relay did not send ViewerJoined before PeerCandidate"},
      {seven_unknown, "relay PeerCandidate did not include peer_e2e_pubkey (host on incompatible build?)"},
      {{test::viewer_joined(), test::oversize_frame(65'537)}, "recv relay messages: frame exceeds max_len: 65537 > 65536"},
      {{test::raw_message(R"({"type":"ViewerJoined"} x)")}, "recv relay messages: ", true},
      {{test::viewer_joined(), test::finish_stream()}, "recv relay messages: ", true},
      // The pause lets ViewerJoined leave whole before the close, which could otherwise cut it short.
      {{test::viewer_joined(), test::pause(200ms), test::close_connection(42, "relay shutting down")},
       "recv relay messages: read length prefix: closed by peer: 42 (relay shutting down)"},
  };
  for (const auto& c : cases) {
    events_ = std::make_shared<RecordingEventSink>();
    peers_->relay().push_script(c.script);
    start(code_join("111222333"));
    const auto error = attempt_error();
    ASSERT_TRUE(error) << c.error;
    const auto text = error->to_string();
    if (c.prefix) {
      EXPECT_EQ(text.rfind(c.error, 0), 0u) << text;
    } else {
      EXPECT_EQ(text, c.error);
    }
    // "recv relay messages" is a context over the read's own error; every other text is the
    // error itself, and the innermost cause is what the runner reports.
    constexpr std::string_view kContext = "recv relay messages: ";
    const std::string_view want_cause =
        std::string_view(c.error).starts_with(kContext) ? std::string_view(c.error).substr(kContext.size()) : c.error;
    EXPECT_EQ(error->root_cause().rfind(want_cause, 0), 0u) << error->root_cause();
    const auto events = events_->events();
    ASSERT_EQ(events.size(), 1u) << c.error;
    EXPECT_TRUE(events[0].get_if<SessionEvent::Connecting>() != nullptr);
  }

  // Before any relay message: the pin and the dial.
  RelayFingerprint wrong{};
  wrong[0] = 1;
  start(code_join("111222333"), fast_timing(), wrong);
  EXPECT_EQ(error_text().rfind("await connect: ", 0), 0u);
  start(code_join("111222333"), fast_timing(), std::nullopt,
        udp::endpoint(asio::ip::make_address("::1"), peers_->relay().address().port()));
  EXPECT_EQ(error_text().rfind("connect: ", 0), 0u);
}

TEST_F(Attempt, WithoutAFingerprintNothingIsDialled) {
  start_peers();
  auto body = run_viewer_session(events_, video_, input_rx_, file_rx_, code_join("111222333"),
                                 peers_->relay().address(), std::nullopt, fast_timing());
  task_ = rt::spawn(io_.get_executor(), std::move(body));
  const auto text = error_text();
  EXPECT_NE(text.find("fingerprint"), std::string::npos) << text;
  EXPECT_TRUE(peers_->relay().connections().empty());
}

TEST_F(Attempt, FileTrafficGoesToTheHostAndItsAnswersComeBackAsEvents) {
  PeersOptions options;
  options.direct = DirectMode::none;
  start_peers(std::move(options));
  start(code_join("123456789"));
  ASSERT_TRUE(paired());
  proto::FileOpRequest request;
  request.request_id = 7;
  request.op = proto::FileOp(proto::file_op::ListDir{peers_->host().files().home(), false});
  ASSERT_TRUE(file_tx_->send(proto::FileStreamClient(proto::file_stream_client::Request{request})));
  ASSERT_TRUE(eventually([&] { return count_events<SessionEvent::FileOpResponse>(events_->events()) == 1; }, 5s));
  for (const auto& e : events_->events()) {
    if (const auto* r = e.get_if<SessionEvent::FileOpResponse>()) {
      EXPECT_EQ(r->resp.request_id, 7u);
    }
  }
  ASSERT_EQ(peers_->host().file_messages().size(), 1u);
  EXPECT_EQ(peers_->host().file_messages()[0].message,
            proto::FileStreamClient(proto::file_stream_client::Request{request}));
}

TEST_F(Attempt, MovesToTheDirectPathAndFallsBackToTheRelayWhenItFails) {
  start_peers();  // the direct peer takes our dial
  CapturedLog log;
  start(code_join("123456789"));
  ASSERT_TRUE(paired());
  ASSERT_TRUE(eventually([&] { return host_first_session([](const auto& h) { return h.viewer_switched; }); }, 5s));
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& e : events_->events()) {
          if (const auto* p = e.get_if<SessionEvent::PathChanged>(); p && p->direct) return true;
        }
        return false;
      },
      5s));
  EXPECT_EQ(log.count({"INFO", "direct QUIC path established (multi-candidate)", "picked=dialed-only"}), 1u);

  send_input(mouse_move(1));
  ASSERT_TRUE(eventually([&] { return session_input(peers_->host()).size() == 1; }, 5s));
  EXPECT_EQ(session_input(peers_->host())[0].path, test::Path::direct);
  peers_->host().send_video({9}, true);
  ASSERT_TRUE(eventually([&] { return video_->frames().size() == 1; }, 5s));
  peers_->host().send_audio({5, 6}, 10, test::HostStream::direct_audio);
  ASSERT_TRUE(eventually([&] { return count_events<SessionEvent::AudioPacket>(events_->events()) == 1; }, 5s));

  // File traffic never leaves the relay connection.
  proto::FileOpRequest request;
  request.request_id = 1;
  request.op = proto::FileOp(proto::file_op::ListDir{peers_->host().files().home(), false});
  ASSERT_TRUE(file_tx_->send(proto::FileStreamClient(proto::file_stream_client::Request{request})));
  ASSERT_TRUE(eventually([&] { return count_events<SessionEvent::FileOpResponse>(events_->events()) == 1; }, 5s));

  peers_->direct().fail(9, "forced by test");
  ASSERT_TRUE(eventually([&] { return host_first_session([](const auto& h) { return h.fell_back; }); }, 5s));
  // The first event after the failure may be the one lost with the direct stream.
  ASSERT_TRUE(eventually(
      [&] {
        send_input(mouse_move(2));
        const auto in = session_input(peers_->host());
        return in.size() > 1 && in.back().path == test::Path::relay;
      },
      5s));
  peers_->host().send_video({10}, false);
  ASSERT_TRUE(eventually([&] { return video_->frames().size() == 2; }, 5s));
  EXPECT_EQ(video_->frames()[1].payload, std::vector<std::uint8_t>{10});
  EXPECT_EQ(log.count({"WARN", "direct input send failed; falling back to relay"}), 1u);
  const auto session = peers_->host().sessions().at(0);
  EXPECT_TRUE(session.faults.empty()) << session.faults.front();

  input_tx_.reset();
  EXPECT_EQ(error_text(), "");
}

TEST_F(Attempt, ProbeOutcomesAreLoggedOnceWithHowThePathWasFound) {
  struct Case {
    DirectMode mode;
    std::string line;
  };
  const std::vector<Case> cases = {
      {DirectMode::none, "direct QUIC path unavailable \u2014 staying on relay"},
      {DirectMode::accept, "picked=dialed-only"},
      {DirectMode::dial, "picked=fallback-accepted"},
      {DirectMode::both, "picked=dialed"},
  };
  for (const auto& c : cases) {
    PeersOptions options;
    options.direct = c.mode;
    start_peers(std::move(options));
    CapturedLog log;
    events_ = std::make_shared<RecordingEventSink>();
    // Both sides of the probe get long enough for a loaded machine to finish the handshakes.
    AttemptTiming timing = fast_timing();
    timing.probe_side_limit = 2000ms;
    start(code_join("123456789"), timing);
    ASSERT_TRUE(paired());
    const auto outcome = [&] { return log.matching({"INFO", "direct QUIC path"}); };
    ASSERT_TRUE(eventually([&] { return !outcome().empty(); }, 10s)) << c.line;
    const auto lines = outcome();
    ASSERT_EQ(lines.size(), 1u) << c.line;
    std::string line = lines[0];
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    EXPECT_TRUE(line.ends_with(c.line) || line.find(c.line + " ") != std::string::npos) << line;
    if (c.mode == DirectMode::none) {
      EXPECT_TRUE(eventually([&] { return log.count({"probe: direct path unavailable; staying on relay"}) == 1; }, 10s));
    } else {
      ASSERT_TRUE(eventually([&] { return host_first_session([](const auto& h) { return h.viewer_switched; }); }, 10s))
          << c.line;
    }
    if (c.mode == DirectMode::both) {
      // The host's own dial was not chosen and was closed so.
      EXPECT_TRUE(eventually(
          [&] {
            for (const auto& conn : peers_->direct().connections()) {
              if (conn.dialed && conn.closed && conn.closed->reason == "not chosen") return true;
            }
            return false;
          },
          5s));
    }
    input_tx_.reset();
    EXPECT_EQ(error_text(), "") << c.line;
    auto [tx, rx] = rt::unbounded_channel<proto::InputEvent>();
    input_tx_ = std::move(tx);
    input_rx_ = std::move(rx);
    peers_.reset();
  }
}

TEST_F(Attempt, StatisticsComeOncePerPeriodAfterTheFirstTick) {
  PeersOptions options;
  options.direct = DirectMode::none;
  start_peers(std::move(options));
  const auto before_start = std::chrono::steady_clock::now();
  start(code_join("123456789"));
  ASSERT_TRUE(paired());
  // 100 ms period: the first tick only records the counters, every later one reports.
  ASSERT_TRUE(eventually([&] { return count_events<SessionEvent::NetStats>(events_->events()) >= 5; }, 10s));
  const auto events = events_->events();
  const auto elapsed = std::chrono::steady_clock::now() - before_start;
  const auto stats = count_events<SessionEvent::NetStats>(events);
  // Missed ticks are skipped, never made up: no more reports than whole periods since the start.
  EXPECT_LE(stats, static_cast<std::size_t>(elapsed / 100ms)) << "over " << elapsed / 1ms << " ms";
  for (const auto& e : events) {
    if (const auto* s = e.get_if<SessionEvent::NetStats>()) {
      EXPECT_GT(s->rtt_ms, 0.0);
      EXPECT_GE(s->loss_pct, 0.0);
      EXPECT_LE(s->loss_pct, 100.0);
    }
  }
  input_tx_.reset();
  EXPECT_EQ(error_text(), "");
}

TEST_F(Attempt, ATamperedHostFrameEndsTheAttempt) {
  PeersOptions options;
  options.direct = DirectMode::none;
  start_peers(std::move(options));
  start(code_join("123456789"));
  ASSERT_TRUE(paired());
  peers_->host().send_tampered(test::HostStream::primary, std::vector<std::uint8_t>(16, 0));
  const auto error = attempt_error();
  ASSERT_TRUE(error);
  // The innermost cause is what the session runner reports: it names the stream and the opening.
  EXPECT_EQ(error->root_cause(),
            "video encrypted recv: AEAD open (tampering, wrong key, or out-of-order frame): AEAD open failed "
            "(tampering, wrong key, or out-of-order frame)")
      << error->to_string();
}

// A relay that drops a paired connection: the attempt ends with the text of whichever task met the
// closed connection first, the video reader or the input loop, each naming its stream.
TEST_F(Attempt, ARelayClosingAPairedConnectionEndsTheAttemptNamingTheStream) {
  PeersOptions options;
  options.direct = DirectMode::none;
  start_peers(std::move(options));
  start(code_join("123456789"));
  ASSERT_TRUE(paired());
  // The streams are opened after pairing; the cut comes once they are, when the stream tasks run.
  ASSERT_TRUE(eventually([&] { return host_first_session([](const auto& h) { return h.audio_wake; }); }, 5s));
  // Input keeps coming, so the loop may meet the closed connection before the reader does.
  std::atomic<bool> stop{false};
  std::thread typing([&] {
    for (int i = 0; !stop.load(); ++i) {
      (void)input_tx_->send(mouse_move(static_cast<float>(i)));
      std::this_thread::sleep_for(1ms);
    }
  });
  peers_->relay().close_all(0, "relay restarting");
  const auto error = attempt_error();
  stop = true;
  typing.join();
  ASSERT_TRUE(error);
  const std::string& cause = error->root_cause();
  const bool by_reader = cause.starts_with("video encrypted recv: ");
  const bool by_input = cause.starts_with("encrypted input send_json: ");
  EXPECT_TRUE(by_reader || by_input) << cause;
  EXPECT_NE(cause.find("closed by peer: 0 (relay restarting)"), std::string::npos) << cause;
}

TEST_F(Attempt, CancellingTheAttemptReleasesItsTasksAndConnections) {
  start_peers();
  start(code_join("123456789"));
  ASSERT_TRUE(paired());
  ASSERT_TRUE(eventually([&] { return host_first_session([](const auto& h) { return h.viewer_switched; }); }, 5s));
  task_->abort();
  auto r = finish();
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_TRUE(r->error().aborted());
  EXPECT_TRUE(eventually([&] { return peers_->relay().connections().at(0).closed.has_value(); }, 5s));
  EXPECT_TRUE(eventually([&] { return host_first_session([](const auto& h) { return h.ended; }); }, 5s));
  // TearDown checks that the viewer's runtime runs out of work.
}

TEST(DirectProbe, CandidatesAreSortedAndDeduplicated) {
  auto v4 = [](const char* a, std::uint16_t p) { return udp::endpoint(asio::ip::make_address(a), p); };
  const std::vector<udp::endpoint> in = {v4("::1", 5),       v4("10.0.0.2", 9), v4("10.0.0.1", 9),
                                         v4("10.0.0.2", 9),  v4("10.0.0.2", 1), v4("::1", 4),
                                         v4("192.168.1.1", 0)};
  const std::vector<udp::endpoint> want = {v4("10.0.0.1", 9), v4("10.0.0.2", 1), v4("10.0.0.2", 9),
                                           v4("192.168.1.1", 0), v4("::1", 4), v4("::1", 5)};
  EXPECT_EQ(normalise_candidates(in), want);
}

asio::awaitable<std::optional<transport::QuicConnection>> probe_then_close(transport::PeerEndpoint ep) {
  auto picked = co_await choose_direct_path(ep, {});
  ep.close(0, "");
  co_return picked;
}

TEST(DirectProbe, AnEmptyListEndsAtOnceWithoutALogLine) {
  asio::io_context io;
  CapturedLog log;
  const udp::endpoint any(asio::ip::make_address("127.0.0.1"), 0);
  auto ep = transport::peer_endpoint_pinned(io.get_executor(), any, transport::Fingerprint{});
  ASSERT_TRUE(ep);
  auto fut = asio::co_spawn(io, probe_then_close(std::move(*ep)), asio::use_future);
  io.run_for(5s);
  ASSERT_EQ(fut.wait_for(0s), std::future_status::ready);
  EXPECT_FALSE(fut.get().has_value());
  EXPECT_EQ(log.count({"direct QUIC path"}), 0u);
}

}  // namespace
}  // namespace pv::viewer_core
