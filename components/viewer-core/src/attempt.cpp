/*
 * Runs one viewer connection attempt, from the relay connect to the end of the session.
 * run_viewer_session connects through a pinned endpoint, joins the host on the primary relay
 * stream, derives one key per stream, opens the file-op and audio streams, and spawns the reader
 * and writer tasks under one AttemptTaskGuard. It then hands a Session to main_loop, which waits
 * on file requests, input events, the video task's end, the direct probe's result and a stats
 * timer. Input goes out on whichever send stream is active: it moves to a direct connection when
 * the probe finds one, and back to the relay if a direct send fails.
 */
#include "pv/viewer_core/attempt.h"

#include <array>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "pv/base/log.h"
#include "pv/proto/e2e.h"
#include "pv/proto/e2e_labels.h"
#include "pv/runtime/interval.h"
#include "pv/runtime/select.h"
#include "pv/runtime/task.h"
#include "pv/transport/encrypted.h"
#include "pv/transport/p2p_probe.h"
#include "pv/transport/pinning.h"
#include "pv/transport/relay_hello.h"
#include "pv/viewer_core/audio_reader.h"
#include "pv/viewer_core/connection_tasks.h"
#include "pv/viewer_core/direct_handoff.h"
#include "pv/viewer_core/direct_probe.h"
#include "pv/viewer_core/file_op_tasks.h"
#include "pv/viewer_core/host_frame.h"
#include "pv/viewer_core/video_reader.h"

namespace pv::viewer_core {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::udp;
using transport::QuicConnection;
using transport::QuicSendStream;

namespace {

constexpr auto kTarget = log::target::core;

// The host learns of the audio stream from this frame: a header with the audio bit and no payload.
std::array<std::uint8_t, kHostFrameHeaderLen> audio_wake_frame() {
  // Zero-filled, so every header field other than the flags word reads as zero.
  std::array<std::uint8_t, kHostFrameHeaderLen> frame{};
  const std::uint32_t flags = host_flag::kAudio;
  // Writes the 32-bit flags little-endian into header bytes 8 to 11: byte 8 gets bits 0–7 and byte
  // 11 gets bits 24–31.
  for (int i = 0; i < 4; ++i) frame[8 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(flags >> (8 * i));
  return frame;
}

// No connection outlives its attempt: the relay close watcher holds a handle of the relay
// connection for as long as the connection lives, so the attempt closes it itself on every way out
// (an error, the end of the loop, or the cancellation of the awaiting task).
class RelayConnectionCloser {
 public:
  explicit RelayConnectionCloser(QuicConnection conn) : conn_(std::move(conn)) {}
  RelayConnectionCloser(const RelayConnectionCloser&) = delete;
  RelayConnectionCloser& operator=(const RelayConnectionCloser&) = delete;
  // Runs whenever run_viewer_session leaves its frame, so each co_return after the handshake
  // closes the relay, the early failures before the main loop included.
  ~RelayConnectionCloser() { conn_.close(0, "session end"); }

 private:
  QuicConnection conn_;
};

// One key per stream and direction, each derived from a direction key with a stream label;
// audio_direct has only an h2v key, for the direct audio reader.
struct StreamKeys {
  proto::FrameKey primary_v2h;
  proto::FrameKey primary_h2v;
  proto::FrameKey fileop_v2h;
  proto::FrameKey fileop_h2v;
  proto::FrameKey audio_v2h;
  proto::FrameKey audio_h2v;
  proto::FrameKey audio_direct_h2v;
};

// Wraps derive_stream_key so the error names the subkey that failed, e.g. "derive fileop h2v
// subkey: …".
Result<proto::FrameKey> derive_one(const proto::FrameKey& parent, std::string_view label, std::string_view what) {
  auto key = proto::derive_stream_key(parent, label);
  if (!key) return fail(fmt::format("derive {} subkey: {}", what, key.error().text()));
  return std::move(*key);
}

Result<StreamKeys> derive_stream_keys(proto::E2eSecret secret, const proto::E2ePublicKey& own_public,
                                      const proto::E2ePublicKey& host_public) {
  // The transcript covers the relay protocol version and both public keys; derive_session_keys
  // consumes it with our secret to give the v2h and h2v direction keys.
  auto transcript = proto::transcript_hasher(transport::kRelayProtocolVersion, own_public, host_public);
  auto session = proto::derive_session_keys(std::move(secret), host_public, std::move(transcript));
  if (!session) return fail(fmt::format("E2E handshake finish: {}", session.error().text()));
  namespace label = proto::e2e_labels;
  auto primary_v2h = derive_one(session->v2h, label::primary, "primary v2h");
  // The first derivation that fails returns its error, and the remaining ones are skipped.
  if (!primary_v2h) return tl::unexpected(std::move(primary_v2h.error()));
  auto primary_h2v = derive_one(session->h2v, label::primary, "primary h2v");
  if (!primary_h2v) return tl::unexpected(std::move(primary_h2v.error()));
  auto fileop_v2h = derive_one(session->v2h, label::fileop, "fileop v2h");
  if (!fileop_v2h) return tl::unexpected(std::move(fileop_v2h.error()));
  auto fileop_h2v = derive_one(session->h2v, label::fileop, "fileop h2v");
  if (!fileop_h2v) return tl::unexpected(std::move(fileop_h2v.error()));
  auto audio_v2h = derive_one(session->v2h, label::audio, "audio v2h");
  if (!audio_v2h) return tl::unexpected(std::move(audio_v2h.error()));
  auto audio_h2v = derive_one(session->h2v, label::audio, "audio h2v");
  if (!audio_h2v) return tl::unexpected(std::move(audio_h2v.error()));
  auto audio_direct_h2v = derive_one(session->h2v, label::audio_direct, "audio-direct h2v");
  if (!audio_direct_h2v) return tl::unexpected(std::move(audio_direct_h2v.error()));
  // The direction keys are only parents; nothing is sealed with them.
  proto::wipe_frame_key(session->v2h);
  proto::wipe_frame_key(session->h2v);
  return StreamKeys{std::move(*primary_v2h), std::move(*primary_h2v), std::move(*fileop_v2h),
                    std::move(*fileop_h2v),  std::move(*audio_v2h),   std::move(*audio_h2v),
                    std::move(*audio_direct_h2v)};
}

// Builds the hello for whichever form `join` holds: a code with its password and viewer ids, or a
// ticket. Both carry our public key and the gathered local candidates.
proto::PeerHello join_message(conductor::JoinData join, const proto::E2ePublicKey& own_public,
                              const std::vector<udp::endpoint>& local) {
  if (auto* code = std::get_if<conductor::JoinCode>(&join)) {
    return transport::join_viewer_hello(code->code, std::move(code->password), code->viewer_user_id,
                                        code->viewer_org_id, own_public, local);
  }
  return transport::join_viewer_with_ticket_hello(std::move(std::get<conductor::JoinTicket>(join).ticket), own_public,
                                                  local);
}

// Everything the main loop owns once the streams are open and the tasks run.
struct Session {
  EventSinkPtr event_sink;
  // References to the caller's receivers; the caller must keep them alive for the whole session.
  SessionInputReceiver& input;
  SessionFileReceiver& files;
  AttemptTiming timing;
  QuicConnection relay;
  proto::FrameKey primary_v2h;
  // The stream input is written to: the relay primary send half at first, and the direct one after
  // move_to_direct.
  QuicSendStream active;
  // The relay send half, kept open while input goes direct, so send_input has somewhere to fall
  // back to.
  std::optional<QuicSendStream> standby;
  std::optional<QuicConnection> direct;
  bool on_direct = false;
  DirectHandoffKit kit;
  // Set only when the Session is built and cleared once its result is taken, so the probe and
  // move_to_direct happen at most once per attempt.
  std::optional<ProbeTask> probe;
  rt::Task<Result<void>> video;
  FileOpQueueSender file_queue;
  AttemptTaskGuard& guard;
  // Path counters at the previous stats tick; loss is reported per interval from the differences.
  std::uint64_t prev_lost = 0;
  std::uint64_t prev_sent = 0;
  bool first_tick_seen = false;
};

// The move to the direct connection the probe found; on any failure the attempt stays on the relay.
awaitable<void> move_to_direct(Session& s, QuicConnection direct) {
  // The direct receive stream has already been handed to the video reader before any marker is
  // sent. On failure, accept_direct_primary has closed `direct` and released the hand-off.
  auto send = co_await accept_direct_primary(direct, s.kit, s.timing.direct_stream_accept_limit);
  if (!send) co_return;  // logged, closed and the hand-off released
  // The marker goes out on the still-active relay stream before the swap, so it is the last input
  // the host reads there.
  const proto::InputEvent marker{proto::input_event::SwapMarker{}};
  if (auto written = co_await transport::encrypted::send_encrypted_json(s.active, s.primary_v2h, marker); !written) {
    log::warn(kTarget, "failed to write encrypted input SwapMarker; staying on relay",
              {log::field("error", written.error())});
    direct.close(0, "marker write failed");
    co_return;
  }
  // The relay half becomes the standby instead of being released, so send_input can return to it.
  s.standby = std::exchange(s.active, std::move(*send));
  // The audio-direct key can be taken once; if it is, a task reads audio from the direct
  // connection and is registered with the guard.
  if (auto key = s.kit.take_audio_direct_key()) {
    auto audio = rt::spawn(co_await asio::this_coro::executor,
                           direct_audio_accept_task(direct, std::move(*key), s.event_sink));
    s.guard.add(audio.abort_handle());
  }
  s.direct = std::move(direct);
  s.on_direct = true;
}

// One input event on the active path; on a direct failure, back to the relay for good.
awaitable<std::optional<Result<void>>> send_input(Session& s, const proto::InputEvent& event) {
  // Returns nullopt to keep the loop running, or a result that ends the attempt. The event that
  // failed on direct is not resent on the relay.
  auto sent = co_await transport::encrypted::send_encrypted_json(s.active, s.primary_v2h, event);
  if (sent) co_return std::nullopt;
  // On the relay, a send error ends the attempt.
  if (!s.on_direct) co_return fail(fmt::format("encrypted input send_json: {}", sent.error().to_string()));
  log::warn(kTarget, "direct input send failed; falling back to relay", {log::field("error", sent.error())});
  if (s.direct) s.direct->close(0, "direct failed");
  s.direct.reset();
  // On direct: the direct connection is closed and the standby becomes active again. on_direct
  // stays false after this, because the probe never reports a second time.
  if (!s.standby) co_return fail(fmt::format("no relay standby during fallback: {}", sent.error().to_string()));
  s.active = std::move(*s.standby);  // releases the direct send half
  s.standby.reset();
  s.on_direct = false;
  co_return std::nullopt;
}

awaitable<void> report_stats(Session& s) {
  // Stats come from the connection input is actually using.
  QuicConnection& source = (s.on_direct && s.direct) ? *s.direct : s.relay;
  const transport::PathStats stats = co_await source.stats();
  // The first tick only records the counters, because there is no earlier sample to diff against.
  if (!s.first_tick_seen) {
    s.first_tick_seen = true;
  } else {
    const auto rtt = stats.rtt;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(rtt);
    // Whole seconds plus the remainder's count over 1e9, times 1000. A 1.5 s rtt held in
    // nanoseconds gives (1 + 500000000/1e9) × 1000 = 1500 ms.
    const double rtt_ms =
        (static_cast<double>(secs.count()) + static_cast<double>((rtt - secs).count()) / 1'000'000'000.0) * 1000.0;
    // Per-interval deltas, clamped at 0 if a counter goes backwards. With sent going from 100 to
    // 150 and lost from 2 to 3, loss is 1/50 × 100 = 2%.
    const std::uint64_t lost = stats.lost_packets > s.prev_lost ? stats.lost_packets - s.prev_lost : 0;
    const std::uint64_t sent = stats.sent_packets > s.prev_sent ? stats.sent_packets - s.prev_sent : 0;
    const double loss_pct = sent > 0 ? static_cast<double>(lost) / static_cast<double>(sent) * 100.0 : 0.0;
    s.event_sink->on_event(SessionEvent::NetStats{rtt_ms, loss_pct});
  }
  s.prev_lost = stats.lost_packets;
  s.prev_sent = stats.sent_packets;
}

awaitable<Result<void>> main_loop(Session& s) {
  const auto ex = co_await asio::this_coro::executor;
  // Ticks every stats_period; the first tick only sets the baseline.
  rt::Interval stats(ex, s.timing.stats_period);
  for (;;) {
    // The result's index follows the argument order: 0 files, 1 input, 2 video task join, 3 probe
    // join, 4 stats tick.
    auto ready = co_await rt::select(s.files, s.input, s.video, s.probe, stats);
    switch (ready.index()) {
      case 0: {
        auto& message = std::get<0>(ready);
        if (message) {
          // A file request is forwarded to the writer task's queue. If the queue is gone, this is
          // only logged and the session goes on.
          if (auto queued = co_await s.file_queue.send(std::move(*message)); !queued) {
            log::warn(kTarget, "file-op bridge send failed; writer task gone", {log::field("error", queued.error())});
          }
        } else {
          // The branch stays enabled and reports the closed channel again after the wait.
          log::warn(kTarget, "file_op_rx closed mid-session; file ops disabled");
          co_await rt::sleep(s.timing.file_channel_closed_wait);
        }
        break;
      }
      case 1: {
        auto& event = std::get<1>(ready);
        // A closed input channel is the normal end of the attempt, with success.
        if (!event) {
          log::info(kTarget, "input channel closed; ending viewer session");
          co_return Result<void>();
        }
        if (auto ended = co_await send_input(s, *event)) co_return std::move(*ended);
        break;
      }
      case 2: {
        auto& joined = std::get<2>(ready);
        // Any finish of the video task ends the attempt. The result is either a join error or the
        // reader's own result passed up.
        if (!joined) co_return fail(fmt::format("video task join error: {}", joined.error().to_string()));
        co_return std::move(*joined);
      }
      case 3: {
        auto joined = std::move(std::get<3>(ready));
        // Cleared before the result is acted on, so the probe is waited on only once.
        s.probe.reset();
        if (!joined) {
          log::warn(kTarget, "probe task join error", {log::field("error", joined.error().to_string())});
          // Releasing the hand-off tells the video reader that no direct stream will come, so a
          // host that switches anyway ends the attempt instead of stalling it.
          s.kit.release_handoff();
        } else if (!*joined) {
          log::info(kTarget, "probe: direct path unavailable; staying on relay");
          s.kit.release_handoff();
        } else {
          co_await move_to_direct(s, std::move(**joined));
        }
        break;
      }
      case 4:
        co_await report_stats(s);
        break;
    }
  }
}

// The orderly end once the loop has ended; a cancelled attempt skips it.
awaitable<void> end_session(Session& s) {
  // The video reader is stopped first; once the loop has ended, nothing uses its result.
  s.video.abort();
  (void)co_await s.active.finish();
  if (s.standby) {
    (void)co_await s.standby->finish();
    s.standby.reset();
  }
  if (s.direct) {
    s.direct->close(0, "session end");
    s.direct.reset();
  }
  // Gives the finishes time to go out before the relay closer runs on return.
  co_await rt::sleep(s.timing.end_grace);
}

}  // namespace

awaitable<Result<void>> run_viewer_session(EventSinkPtr event_sink, VideoSinkPtr video_sink, SessionInputReceiver& input,
                                           SessionFileReceiver& files, conductor::JoinData join, udp::endpoint relay_addr,
                                           std::optional<RelayFingerprint> fingerprint, AttemptTiming timing) {
  // Reported before any network step, so even a failed bind comes after Connecting.
  event_sink->on_event(SessionEvent::Connecting{});
  const auto ex = co_await asio::this_coro::executor;

  const udp::endpoint bind(asio::ip::address_v4::any(), 0);
  // Binds any IPv4 address on an OS-chosen port. The same endpoint later dials and accepts the
  // direct probe's connections.
  auto endpoint = transport::peer_endpoint_pinned(ex, bind, fingerprint);
  if (!endpoint) co_return tl::unexpected(std::move(endpoint.error()));

  if (const auto* code = std::get_if<conductor::JoinCode>(&join)) {
    log::info(kTarget, "connecting to relay",
              {log::field("relay_addr", fmt::format("{}:{}", relay_addr.address().to_string(), relay_addr.port())),
               log::field("code", code->code.display())});
  } else {
    log::info(kTarget, "connecting to relay (ticket mode)",
              {log::field("relay_addr", fmt::format("{}:{}", relay_addr.address().to_string(), relay_addr.port()))});
  }

  auto connecting = endpoint->connect(relay_addr, "localhost");
  if (!connecting) co_return fail(std::move(connecting.error()).context("connect"));
  auto relay = co_await connecting->handshake();
  if (!relay) co_return fail(std::move(relay.error()).context("await connect"));
  // Created right after the handshake, so every later failure still closes the relay.
  const RelayConnectionCloser relay_closer(*relay);
  {
    // Detached on purpose: it reports the relay connection's end even after the attempt.
    auto watcher = relay_close_watcher(*relay);
    (void)rt::spawn(ex, std::move(watcher));
  }

  // The primary stream carries the join exchange, then input out and video in.
  auto primary = co_await relay->open_bi();
  if (!primary) co_return fail(std::move(primary.error()).context("open_bi"));
  log::info(kTarget, "QUIC handshake complete; joining session");

  // A fresh key pair for each attempt; its secret is consumed by derive_stream_keys.
  proto::E2eKeyPair own = proto::generate_e2e_keypair();
  const auto local = transport::gather_local_candidates(*endpoint);
  log::info(kTarget, "gathered viewer LAN candidates", {log::field("local_candidates", local.size())});
  const proto::PeerHello hello = join_message(std::move(join), own.public_key, local);
  auto pairing = co_await transport::join_relay(primary->send, primary->recv, hello);
  if (!pairing) co_return tl::unexpected(std::move(pairing.error()));

  // Keys come from our secret and the host public key that the relay pairing returned.
  auto keys = derive_stream_keys(std::move(own.secret), own.public_key, pairing->host_public_key);
  if (!keys) co_return tl::unexpected(std::move(keys.error()));
  event_sink->on_event(SessionEvent::Paired{});
  log::info(kTarget, "paired; deriving E2E keys + running video+input loops");

  AttemptTaskGuard guard;
  // Spawned right after pairing, so it runs while the other streams are set up. It is empty when
  // pairing gave no host address.
  auto probe = spawn_direct_probe(ex, pairing->host_addr, *endpoint, pairing->host_candidates, guard,
                                  timing.probe_side_limit);

  auto fileop = co_await relay->open_bi();
  if (!fileop) co_return fail(std::move(fileop.error()).context("open_bi for file-op stream"));
  const proto::FileStreamClient file_hello{proto::file_stream_client::Hello{}};
  if (auto sent = co_await transport::encrypted::send_encrypted_json(fileop->send, keys->fileop_v2h, file_hello); !sent) {
    co_return fail(std::move(sent.error()).context("file-op stream initial Hello write (encrypted)"));
  }
  log::info(kTarget, "file-op stream open + encrypted Hello sent");

  auto audio = co_await relay->open_bi();
  if (!audio) co_return fail(std::move(audio.error()).context("open_bi for audio stream"));
  const auto wake = audio_wake_frame();
  // The wake frame is sealed with the audio v2h key like any other frame.
  if (auto sent = co_await transport::encrypted::send_encrypted_frame(audio->send, keys->audio_v2h, wake); !sent) {
    co_return fail(std::move(sent.error()).context("audio stream wake frame write (encrypted)"));
  }
  proto::wipe_frame_key(keys->audio_v2h);  // it seals nothing else
  log::info(kTarget, "audio stream open + wake frame sent");
  // Never written again, but held: releasing it would end the host's receiving side early.
  QuicSendStream audio_send = std::move(audio->send);

  {
    // The relay audio reader owns the audio receive half and the audio h2v key.
    auto body = audio_reader_task(event_sink, "relay", std::move(keys->audio_h2v),
                                  std::make_unique<transport::QuicRecvStream>(std::move(audio->recv)));
    guard.add(rt::spawn(ex, std::move(body)).abort_handle());
  }
  // The kit keeps the audio-direct key and the hand-off sender; the video reader gets the
  // receiving end.
  auto [kit, handoff_rx] = make_direct_handoff(std::move(keys->audio_direct_h2v));
  rt::Task<Result<void>> video;
  {
    // The video reader owns the primary receive half and the primary h2v key.
    auto body = video_reader_task(std::move(video_sink), event_sink, std::move(keys->primary_h2v),
                                  std::make_unique<transport::QuicRecvStream>(std::move(primary->recv)),
                                  std::move(handoff_rx));
    video = rt::spawn(ex, std::move(body));
    guard.add(video.abort_handle());
  }
  {
    auto body = file_op_reader_task(event_sink, std::move(keys->fileop_h2v),
                                    std::make_unique<transport::QuicRecvStream>(std::move(fileop->recv)));
    guard.add(rt::spawn(ex, std::move(body)).abort_handle());
  }
  // File requests from main_loop reach the writer task through this queue.
  auto [queue_tx, queue_rx] = make_file_op_queue();
  {
    auto body = file_op_writer_task(std::move(keys->fileop_v2h),
                                    std::make_unique<QuicSendStream>(std::move(fileop->send)), std::move(queue_rx));
    guard.add(rt::spawn(ex, std::move(body)).abort_handle());
  }
  // Without a probe there will be no direct stream to hand over: a host that switches anyway must
  // end the attempt, not leave the reader waiting.
  if (!probe) kit.release_handoff();

  // Built with the relay primary send half active and no standby or direct connection.
  Session s{event_sink,
            input,
            files,
            timing,
            *relay,
            std::move(keys->primary_v2h),
            std::move(primary->send),
            std::nullopt,
            std::nullopt,
            false,
            std::move(kit),
            std::move(probe),
            std::move(video),
            std::move(queue_tx),
            guard};
  Result<void> outcome = co_await main_loop(s);
  // end_session runs whatever the loop returned; the attempt still returns the loop's outcome.
  co_await end_session(s);
  co_return outcome;
}

}  // namespace pv::viewer_core
