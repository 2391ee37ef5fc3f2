/*
 * Plays the host side of paired sessions in tests. start_session derives stream keys from the two
 * public keys and spawns, for each pairing, a Writer, an InputReader and a StreamAcceptor; the
 * StreamAcceptor in turn spawns a FileReader and an AudioReader for the viewer's next two streams.
 * The Writer alone writes host-to-viewer streams. It serves the session's internal channel (stream
 * readiness, file replies, direct-connection events, Stop) and the test's command queue, which the
 * writers of successive sessions read in turn, each joining its predecessor first. Readers record
 * what the viewer sends into Impl under its mutex and report protocol slips as faults on the
 * session's record. The issued and done counters let drain() wait for test commands.
 */
#include "test_host.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "peer_tasks.h"
#include "pv/base/log.h"
#include "pv/json/codec.h"
#include "pv/proto/e2e_labels.h"
#include "pv/runtime/channel.h"
#include "pv/runtime/oneshot.h"
#include "pv/runtime/select.h"
#include "pv/runtime/task.h"
#include "pv/transport/encrypted.h"
#include "pv/transport/frame.h"
#include "wait.h"

namespace pv::test {

namespace asio = boost::asio;
using asio::awaitable;
using transport::BiStream;
using transport::QuicConnection;
using transport::QuicRecvStream;
using transport::QuicSendStream;

namespace {

constexpr std::string_view kHostLogTarget = "pv_test_peers::host";

// One queued instruction for a session writer, which reads only the fields its kind uses: bytes
// for plaintext, tampered and raw; cut for cut; code and reason for fail_direct; and stream for
// every kind except migrate and fail_direct.
struct HostCommand {
  enum class Kind : std::uint8_t { plaintext, tampered, raw, cut, migrate, fail_direct };
  Kind kind = Kind::plaintext;
  HostStream stream = HostStream::primary;
  std::vector<std::uint8_t> bytes{};
  CutMode cut = CutMode::finish;
  std::uint64_t code = 0;
  std::string reason{};
  bool from_test = true;  // false for the host's own frames, which drain() does not wait for
};

// Messages from a session's own tasks to its writer, which alone writes the session's streams.
struct FileOpReady {
  QuicSendStream send;
};
struct AudioReady {
  QuicSendStream send;
};
struct FileReply {
  std::vector<std::uint8_t> plaintext{};  // one FileStreamServer record
};
struct DirectConnected {
  QuicConnection conn;
};
struct ViewerSwitched {};
// The generation lets the writer ignore the end of a direct connection it no longer holds.
struct DirectLost {
  std::uint64_t generation = 0;
};
struct Stop {};  // the session is over: close the direct connection and end
using Internal = std::variant<FileOpReady, AudioReady, FileReply, DirectConnected, ViewerSwitched, DirectLost, Stop>;

// Names streams only for fault texts. The trailing return covers values outside the enum.
std::string_view stream_name(HostStream s) {
  switch (s) {
    case HostStream::primary:
      return "primary";
    case HostStream::file_op:
      return "file-op";
    case HostStream::audio:
      return "audio";
    case HostStream::direct_audio:
      return "direct audio";
  }
  return "?";
}

std::vector<std::uint8_t> json_bytes(const proto::FileStreamServer& message) {
  return bytes_of(json::to_json(message));
}

// The empty video frame that opens the direct primary stream: the viewer learns of a stream with
// its first bytes, and drops a frame with no payload without a word.
std::vector<std::uint8_t> opener_frame(std::uint32_t flags) { return HostFrame{.flags = flags}.encode(); }

}  // namespace

// What all of one pairing's tasks share; fixed once the session has started. The readers end
// when the viewer's streams or connections end; the writer ends on Stop.
struct Session {
  // A 1-based position in records, assigned under the host mutex in start_session.
  std::size_t index = 0;
  std::size_t relay_id = 0;  // the relay's number for the viewer's connection
  QuicConnection relay;
  rt::Sender<Internal> internal_tx;  // copied into every task that talks to the writer

  // Stop travels on the same internal queue as the other messages and ends the writer when it is
  // read.
  void stop() { (void)internal_tx.send(Stop{}); }
};

struct TestHost::Impl : std::enable_shared_from_this<Impl> {
  // The command channel is made once per host. Its receiver is shared so that each session's
  // writer can read it, one writer at a time.
  Impl(asio::any_io_executor e, std::shared_ptr<TaskCount> c, HostOptions o)
      : ex(std::move(e)), count(std::move(c)), options(std::move(o)) {
    auto [tx, rx] = rt::unbounded_channel<HostCommand>();
    cmd_tx = std::move(tx);
    cmd_rx = std::make_shared<rt::Receiver<HostCommand>>(std::move(rx));
  }

  const asio::any_io_executor ex;
  const std::shared_ptr<TaskCount> count;

  mutable std::mutex mu;  // guards everything down to `last_writer`
  HostOptions options;
  std::vector<ReceivedInput> inputs{};
  std::size_t expect_cursor = 0;  // inputs already handed out by expect_input
  std::vector<ReceivedFileMessage> file_messages{};
  std::vector<HostSessionRecord> records{};
  std::shared_ptr<Session> current;
  std::uint64_t issued = 0;                     // commands given
  std::uint64_t done = 0;                       // commands carried out or dropped
  std::optional<rt::Task<void>> last_writer{};  // the newest session's writer; the next one waits for it
  bool stopped = false;

  MemoryFileTree tree;  // locks itself
  rt::Sender<HostCommand> cmd_tx;
  // Read by one session writer at a time: each writer joins its predecessor before it reads.
  std::shared_ptr<rt::Receiver<HostCommand>> cmd_rx;

  // issued is raised before the send, so drain() never sees done catch up with a command that is
  // already queued but not yet counted.
  void command(HostCommand c) {
    {
      std::lock_guard lock(mu);
      ++issued;
    }
    (void)cmd_tx.send(std::move(c));
  }
  void count_done(std::uint64_t n = 1) {
    std::lock_guard lock(mu);
    done += n;
  }
  // Ignores indices outside 1 to records.size(), so a task of a session without a record changes
  // nothing.
  template <class F>
  void with_record(std::size_t index, F&& f) {
    std::lock_guard lock(mu);
    if (index >= 1 && index <= records.size()) f(records[index - 1]);
  }
  // Logs every fault, even when no record matches; the record keeps its faults in the order they
  // were reported.
  void fault(std::size_t index, std::string text) {
    log::warn(kHostLogTarget, "test host: fault", {log::field("session", index), log::field("fault", text)});
    with_record(index, [&](HostSessionRecord& r) { r.faults.push_back(std::move(text)); });
  }
};

namespace {

using HostImpl = TestHost::Impl;

// Runs `task` (an object with `awaitable<void> run()`) as one of the host's counted tasks.
template <class T>
rt::Task<void> spawn_in(const std::shared_ptr<HostImpl>& host, std::shared_ptr<T> task) {
  // Creates the coroutine from the object first, then hands both to spawn_counted, which runs it
  // on the host's executor under the shared task count.
  auto work = task->run();
  return spawn_counted(host->ex, host->count, std::move(task), std::move(work));
}

// Opens the viewer's input on the primary stream: the relay stream first, the direct one after
// the viewer's SwapMarker, the relay again when the direct one fails. Owns the receive halves and
// the primary viewer-to-host key.
class InputReader {
 public:
  InputReader(std::shared_ptr<HostImpl> host, std::shared_ptr<Session> s, QuicRecvStream relay, proto::FrameKey key,
              rt::OneshotReceiver<QuicRecvStream> direct_rx)
      : host_(std::move(host)),
        s_(std::move(s)),
        relay_(std::move(relay)),
        key_(std::move(key)),
        direct_rx_(std::move(direct_rx)) {}

  // Reads from the direct stream while one is held, and otherwise from the relay. Every frame
  // opens with the one viewer-to-host primary key, whichever path it came on, so the key's counter
  // runs across both paths.
  awaitable<void> run() {
    while (true) {
      QuicRecvStream& recv = direct_ ? *direct_ : relay_;
      auto frame = co_await transport::read_frame(
          recv, transport::encrypted::sealed_frame_limit(transport::encrypted::kPrimaryPlaintextLimit));
      // A failed read on the direct stream does not end input: the reader drops that stream, arms
      // a counter resync and goes back to the relay.
      if (!frame) {
        if (direct_) {
          // The direct path died: the viewer goes back to its relay stream, where input continues.
          direct_.reset();
          resync_ = true;
          continue;
        }
        co_return;  // the viewer finished its stream or the connection ended
      }
      auto plain = open(*frame);
      // A frame that does not open ends the reader, and no later input of this session is read.
      if (!plain) {
        host_->fault(s_->index, "input frame did not open: " + std::string(proto::to_string(plain.error())));
        co_return;
      }
      auto event = json::from_frame<proto::InputEvent>(std::span<const std::uint8_t>(*plain));
      // A frame that opened but holds no valid InputEvent is recorded as a fault, and reading goes
      // on.
      if (!event) {
        host_->fault(s_->index, "malformed InputEvent: " + event.error().to_string());
        continue;
      }
      // Decided after opening, so an input counts as direct only while the direct stream is held.
      const Path path = direct_ ? Path::direct : Path::relay;
      {
        std::lock_guard lock(host_->mu);
        // Recorded before it is acted on, so a SwapMarker or FileOp itself appears among the
        // inputs.
        host_->inputs.push_back(ReceivedInput{.session = s_->index, .path = path, .event = *event});
      }
      if (std::holds_alternative<proto::input_event::SwapMarker>(event->base())) {
        co_await on_swap_marker();
      } else if (const auto* op = std::get_if<proto::input_event::FileOp>(&event->base())) {
        // A FileOp on the primary stream is answered on the file-op stream through the writer, in
        // the same way as a file-op Request.
        auto resp = host_->tree.answer(op->req);
        (void)s_->internal_tx.send(FileReply{json_bytes(proto::file_stream_server::Response{.resp = std::move(resp)})});
      }
    }
  }

 private:
  // Normally only the key's current counter is tried. During a resync, up to input_resync_window
  // further values are tried as well: with a window of 3 and a base of 10, counters 10, 11, 12 and
  // 13 are tried. On failure the counter goes back to base, so an unreadable frame does not move
  // it; a success ends the resync.
  proto::FrameResult<std::vector<std::uint8_t>> open(std::span<const std::uint8_t> frame) {
    const std::uint64_t base = key_.counter;
    const std::size_t tries = resync_ ? host_->options.input_resync_window + 1 : 1;
    auto r = proto::open_frame(key_, frame);
    for (std::size_t k = 1; !r && k < tries; ++k) {
      key_.counter = base + k;
      r = proto::open_frame(key_, frame);
    }
    if (!r) {
      key_.counter = base;
    } else {
      resync_ = false;
    }
    return r;
  }

  // Accepts one SwapMarker per session, and only on the relay. The writer learns of it through
  // ViewerSwitched and opens the direct audio stream.
  awaitable<void> on_swap_marker() {
    if (direct_) {
      host_->fault(s_->index, "SwapMarker on the direct stream");
      co_return;
    }
    if (marker_seen_) {
      host_->fault(s_->index, "second SwapMarker on the relay");
      co_return;
    }
    marker_seen_ = true;
    host_->with_record(s_->index, [](HostSessionRecord& r) { r.viewer_switched = true; });
    (void)s_->internal_tx.send(ViewerSwitched{});
    // Reading is held here until the writer's migrate() hands over the direct receive half. A
    // failed receive means the oneshot sender is gone without ever sending.
    auto d = co_await direct_rx_.recv();
    if (!d) {
      host_->fault(s_->index, "viewer moved its input to a direct stream the host never opened");
      co_return;
    }
    direct_ = std::move(*d);
  }

  std::shared_ptr<HostImpl> host_;
  std::shared_ptr<Session> s_;
  QuicRecvStream relay_;
  std::optional<QuicRecvStream> direct_{};  // set while the viewer's input comes on the direct stream
  proto::FrameKey key_;
  rt::OneshotReceiver<QuicRecvStream> direct_rx_;
  bool marker_seen_ = false;
  bool resync_ = false;  // the next relay frame may skip counter values sealed for the dead direct path
};

// Reads the viewer's file-operation stream: the Hello first, then requests, upload chunks,
// download credits and clipboard images; answers through the writer. Owns the receive half and
// the file-operation viewer-to-host key.
class FileReader {
 public:
  FileReader(std::shared_ptr<HostImpl> host, std::shared_ptr<Session> s, QuicRecvStream recv, proto::FrameKey key)
      : host_(std::move(host)), s_(std::move(s)), recv_(std::move(recv)), key_(std::move(key)) {}

  // first marks whether the Hello slot is still open. A malformed first frame also uses it up, so
  // a later Hello counts as a second one.
  awaitable<void> run() {
    bool first = true;
    while (true) {
      auto plain =
          co_await transport::encrypted::recv_encrypted_frame(recv_, key_, transport::encrypted::kFileOpPlaintextLimit);
      // Any failed read ends the reader. Only a failure before the first message is a fault.
      if (!plain) {
        if (first) host_->fault(s_->index, "no file-op Hello: " + plain.error().to_string());
        co_return;
      }
      auto msg = json::from_frame<proto::FileStreamClient>(std::span<const std::uint8_t>(*plain));
      if (!msg) {
        host_->fault(s_->index, "malformed FileStreamClient: " + msg.error().to_string());
        first = false;
        continue;
      }
      const bool hello = std::holds_alternative<proto::file_stream_client::Hello>(msg->base());
      // A first message that is not a Hello is reported and then still recorded and handled below.
      if (first) {
        first = false;
        if (hello) {
          host_->with_record(s_->index, [](HostSessionRecord& r) { r.file_op_hello = true; });
          continue;
        }
        host_->fault(s_->index, "first file-op message was not Hello: " + json::to_json(*msg));
      } else if (hello) {
        host_->fault(s_->index, "second file-op Hello");
        continue;
      }
      {
        std::lock_guard lock(host_->mu);
        // Every message except a Hello is recorded here, before it is answered.
        host_->file_messages.push_back(ReceivedFileMessage{.session = s_->index, .message = *msg});
      }
      handle(*msg);
    }
  }

 private:
  // Replies are plaintext. The writer seals them with the file-op host-to-viewer key.
  void reply(proto::FileStreamServer m) { (void)s_->internal_tx.send(FileReply{json_bytes(m)}); }

  // Sends the chunks that take_download_chunks returns, one DownloadChunk for each, sized by the
  // option read here. It is called after a download starts and after each credit.
  void send_chunks(std::uint64_t transfer_id) {
    for (auto& c : host_->tree.take_download_chunks(transfer_id, host_->options.download_chunk_size)) {
      reply(proto::file_stream_server::DownloadChunk{
          .transfer_id = transfer_id, .offset = c.offset, .bytes = Bytes{std::move(c.bytes)}, .eof = c.eof});
    }
  }

  void handle(const proto::FileStreamClient& msg) {
    namespace c = proto::file_stream_client;
    std::visit(
        [&](const auto& m) {
          using T = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<T, c::Request>) {
            auto resp = host_->tree.answer(m.req);
            // Chunks are pushed only for a DownloadStarted result, and only after the Response
            // that announces it is queued, so the viewer gets the transfer id first.
            const auto* started = std::get_if<proto::file_op_result::DownloadStarted>(&resp.result.base());
            const std::optional<std::uint64_t> download =
                started ? std::optional<std::uint64_t>(started->transfer_id) : std::nullopt;
            reply(proto::file_stream_server::Response{.resp = std::move(resp)});
            if (download) send_chunks(*download);
          } else if constexpr (std::is_same_v<T, c::UploadChunk>) {
            auto written = host_->tree.write_upload_chunk(m.transfer_id, m.offset, m.bytes.data);
            // An empty result means the chunk continues no upload. A fault is recorded and no
            // UploadAck is sent.
            if (!written) {
              host_->fault(s_->index, "upload chunk of transfer " + std::to_string(m.transfer_id) + " at offset " +
                                          std::to_string(m.offset) + " continues no upload");
              return;
            }
            // Acknowledges with the tree's own written_through figure.
            reply(proto::file_stream_server::UploadAck{.transfer_id = m.transfer_id, .written_through = *written});
          } else if constexpr (std::is_same_v<T, c::DownloadCredit>) {
            host_->tree.grant_download_credit(m.transfer_id, m.bytes);
            send_chunks(m.transfer_id);
          } else if constexpr (std::is_same_v<T, c::Unknown>) {
            host_->fault(s_->index, "file-op message of an unknown kind");
          }
          // ClipboardImage: recorded, nothing to answer.
        },
        msg.base());
  }

  std::shared_ptr<HostImpl> host_;
  std::shared_ptr<Session> s_;
  QuicRecvStream recv_;
  proto::FrameKey key_;
};

// Reads the viewer's audio stream, which carries exactly one 16-byte wake frame. Owns the receive
// half and the audio viewer-to-host key.
class AudioReader {
 public:
  AudioReader(std::shared_ptr<HostImpl> host, std::shared_ptr<Session> s, QuicRecvStream recv, proto::FrameKey key)
      : host_(std::move(host)), s_(std::move(s)), recv_(std::move(recv)), key_(std::move(key)) {}

  // The wake frame must match, byte for byte, an empty frame that carries only the audio flag,
  // which is the same opener this host writes on direct audio.
  awaitable<void> run() {
    auto wake =
        co_await transport::encrypted::recv_encrypted_frame(recv_, key_, transport::encrypted::kAudioPlaintextLimit);
    if (!wake) {
      host_->fault(s_->index, "no audio wake frame: " + wake.error().to_string());
      co_return;
    }
    const std::vector<std::uint8_t> expected = opener_frame(host_flag::audio);
    if (*wake != expected) {
      host_->fault(s_->index,
                   "audio wake frame is not a bare AUDIO header (" + std::to_string(wake->size()) + " bytes)");
    } else {
      host_->with_record(s_->index, [](HostSessionRecord& r) { r.audio_wake = true; });
    }
    // A second read that succeeds is a fault. One that fails, because the stream finished or the
    // connection ended, is the expected end.
    auto more =
        co_await transport::encrypted::recv_encrypted_frame(recv_, key_, transport::encrypted::kAudioPlaintextLimit);
    if (more) host_->fault(s_->index, "viewer wrote more than the wake frame on the audio stream");
  }

 private:
  std::shared_ptr<HostImpl> host_;
  std::shared_ptr<Session> s_;
  QuicRecvStream recv_;
  proto::FrameKey key_;
};

// Takes the viewer's further streams on the relay connection: the file-operation stream, then the
// audio stream; any other is a fault.
class StreamAcceptor {
 public:
  StreamAcceptor(std::shared_ptr<HostImpl> host, std::shared_ptr<Session> s, proto::FrameKey file_key,
                 proto::FrameKey audio_key)
      : host_(std::move(host)), s_(std::move(s)), file_key_(std::move(file_key)), audio_key_(std::move(audio_key)) {}

  // Streams are assigned by arrival order: the first is file-op, the second is audio. Each Ready
  // message is queued before its reader exists, so it is ahead of that reader's replies on the
  // writer's internal queue.
  awaitable<void> run() {
    QuicConnection relay = s_->relay;
    auto file = co_await relay.accept_bi();
    if (!file) co_return;
    (void)s_->internal_tx.send(FileOpReady{std::move(file->send)});
    spawn_in(host_,
             std::make_shared<FileReader>(host_, s_, std::move(file->recv), std::move(*std::exchange(file_key_, {}))));
    auto audio = co_await relay.accept_bi();
    if (!audio) co_return;
    (void)s_->internal_tx.send(AudioReady{std::move(audio->send)});
    spawn_in(host_, std::make_shared<AudioReader>(host_, s_, std::move(audio->recv),
                                                  std::move(*std::exchange(audio_key_, {}))));
    // Keeps accepting only to report extra streams, and ends when the connection does.
    while (true) {
      auto extra = co_await relay.accept_bi();
      if (!extra) co_return;
      host_->fault(s_->index, "viewer opened an unexpected fourth stream on the relay");
    }
  }

 private:
  std::shared_ptr<HostImpl> host_;
  std::shared_ptr<Session> s_;
  std::optional<proto::FrameKey> file_key_{};
  std::optional<proto::FrameKey> audio_key_{};
};

// Reports when a direct connection ends.
class DirectWatcher {
 public:
  DirectWatcher(std::shared_ptr<Session> s, QuicConnection conn, std::uint64_t generation)
      : s_(std::move(s)), conn_(std::move(conn)), generation_(generation) {}
  // The result of closed() is ignored: any end of the connection is reported as lost.
  awaitable<void> run() {
    (void)co_await conn_.closed();
    (void)s_->internal_tx.send(DirectLost{generation_});
  }

 private:
  std::shared_ptr<Session> s_;
  QuicConnection conn_;
  std::uint64_t generation_;
};

// The relay and direct audio streams have separate keys, so their counters advance independently.
struct SendKeys {
  proto::FrameKey primary;       // h2v, both paths, one counter
  proto::FrameKey file_op;       // h2v
  proto::FrameKey audio;         // h2v, relay audio stream
  proto::FrameKey audio_direct;  // h2v, direct audio stream
};

// The session's only writer: every host-to-viewer stream and every sending key belongs to it.
// Commands come from the test (shared queue) and from the session's own tasks (internal queue,
// served first).
class Writer {
 public:
  Writer(std::shared_ptr<HostImpl> host, std::shared_ptr<Session> s, QuicSendStream relay_primary, SendKeys keys,
         rt::Receiver<Internal> internal_rx, rt::OneshotSender<QuicRecvStream> direct_tx,
         std::optional<rt::Task<void>> previous)
      : host_(std::move(host)),
        s_(std::move(s)),
        relay_primary_(std::move(relay_primary)),
        keys_(std::move(keys)),
        internal_rx_(std::move(internal_rx)),
        direct_tx_(std::move(direct_tx)),
        previous_(std::move(previous)) {}

  // inflight_ is true only while execute is suspended, so a writer destroyed in the middle of a
  // command counts that command. Deferred host frames, whose from_test is false, were never issued
  // and are not counted.
  ~Writer() {
    // Commands this session took but never carried out still count as handled (dropped).
    std::uint64_t lost = inflight_ ? 1 : 0;
    for (const auto* q : {&deferred_file_, &deferred_audio_, &deferred_direct_audio_}) {
      for (const auto& c : *q) lost += c.from_test ? 1 : 0;
    }
    if (lost) host_->count_done(lost);
  }

  // Writes the greeting on the primary stream before reading any command. The file-op Hello is
  // queued as a deferred host frame, so it goes out first once the file-op stream is ready.
  awaitable<void> run() {
    if (previous_) {
      // The previous session's writer reads the same command queue: it must be gone first.
      (void)co_await previous_->join();
      previous_.reset();
    }
    std::vector<HostFrame> greeting{};
    bool hello = false;
    {
      std::lock_guard lock(host_->mu);
      // The greeting and Hello options are read once per session under the mutex, so set_greeting
      // affects later sessions. auto_migrate is read again at each DirectConnected.
      greeting = host_->options.greeting;
      hello = host_->options.send_file_op_hello;
    }
    for (const auto& f : greeting) {
      // Named first: GCC 12 mishandles temporaries in the arguments of a co_await'ed call.
      const std::vector<std::uint8_t> plaintext = f.encode();
      co_await write_primary(plaintext);
    }
    if (hello) {
      deferred_file_.push_back(HostCommand{
          .stream = HostStream::file_op, .bytes = json_bytes(proto::file_stream_server::Hello{}), .from_test = false});
    }
    auto& commands = *host_->cmd_rx;
    while (true) {
      // An empty optional from select means that queue's senders are all gone.
      auto next = co_await rt::select(internal_rx_, commands);
      if (next.index() == 0) {
        auto& m = std::get<0>(next);
        // Stop or a closed internal queue ends the writer. stopping() closes any held direct
        // connection first.
        if (!m || stopping(*m)) co_return;
        co_await handle_internal(std::move(*m));
      } else {
        auto& c = std::get<1>(next);
        if (!c) co_return;  // the host is shutting down
        inflight_ = true;
        const bool finished = co_await execute(std::move(*c));
        inflight_ = false;
        if (finished) host_->count_done();  // a deferred command is counted when it is flushed
      }
    }
  }

 private:
  // Carries out a command now, or keeps it until its stream exists. True when carried out.
  awaitable<bool> execute(HostCommand c) {
    // migrate and fail_direct act on the session, not a stream, and count as carried out even when
    // they only record a fault.
    switch (c.kind) {
      case HostCommand::Kind::migrate:
        co_await migrate();
        co_return true;
      case HostCommand::Kind::fail_direct:
        if (!direct_) {
          host_->fault(s_->index, "fail_direct: no direct connection");
        } else {
          direct_->close(c.code, c.reason);
          fall_back();
        }
        co_return true;
      default:
        break;
    }
    switch (c.stream) {
      case HostStream::file_op:
        // Commands for a stream the viewer has not opened yet wait in that stream's queue. They
        // are counted when flush sends them, or when the writer is destroyed.
        if (!file_op_) {
          deferred_file_.push_back(std::move(c));
          co_return false;
        }
        break;
      case HostStream::audio:
        if (!audio_) {
          deferred_audio_.push_back(std::move(c));
          co_return false;
        }
        break;
      case HostStream::direct_audio:
        if (!direct_audio_) {
          // Once the direct path has failed, direct audio frames are dropped and counted as done
          // instead of queued.
          if (fell_back_) {
            host_->fault(s_->index, "direct audio frame after the direct path failed; dropped");
            co_return true;
          }
          deferred_direct_audio_.push_back(std::move(c));
          co_return false;
        }
        break;
      case HostStream::primary:
        break;
    }
    co_await perform(c);
    co_return true;
  }

  proto::FrameKey& key_for(HostStream s) {
    switch (s) {
      case HostStream::primary:
        return keys_.primary;
      case HostStream::file_op:
        return keys_.file_op;
      case HostStream::audio:
        return keys_.audio;
      case HostStream::direct_audio:
        return keys_.audio_direct;
    }
    // Reached only for values outside the enum.
    return keys_.primary;
  }

  QuicSendStream& stream_for(HostStream s) {
    switch (s) {
      case HostStream::primary:
        // The primary stream follows migration: frames go to the direct stream while
        // primary_direct_ holds one.
        return primary_direct_ ? *primary_direct_ : relay_primary_;
      case HostStream::file_op:
        // execute queues commands until the stream exists, so the optional is set whenever a
        // command reaches this point.
        return *file_op_;
      case HostStream::audio:
        return *audio_;
      case HostStream::direct_audio:
        return *direct_audio_;
    }
    return relay_primary_;
  }

  awaitable<void> perform(const HostCommand& c) {
    switch (c.kind) {
      case HostCommand::Kind::plaintext:
      case HostCommand::Kind::tampered: {
        auto sealed = proto::seal_frame(key_for(c.stream), c.bytes);
        if (!sealed) {
          host_->fault(s_->index, "seal: " + std::string(proto::to_string(sealed.error())));
          co_return;
        }
        // Flips the lowest bit of the last sealed byte after sealing, so the frame goes out whole
        // but altered.
        if (c.kind == HostCommand::Kind::tampered) sealed->back() ^= 0x01;
        if (c.stream == HostStream::primary) {
          // Primary frames go through write_sealed_primary, so a failed direct write falls back to
          // the relay.
          co_await write_sealed_primary(*sealed);
        } else {
          auto w = co_await transport::write_frame(stream_for(c.stream), *sealed);
          if (!w) host_->fault(s_->index, fmt_write_error(c.stream, w.error()));
        }
        co_return;
      }
      // The bytes go on the stream as given, with no framing and no sealing.
      case HostCommand::Kind::raw: {
        auto w = co_await stream_for(c.stream).write_all(c.bytes);
        if (!w) host_->fault(s_->index, fmt_write_error(c.stream, w.error()));
        co_return;
      }
      case HostCommand::Kind::cut: {
        auto& send = stream_for(c.stream);
        if (c.cut == CutMode::reset) {
          // A reset uses error code 0. A failed finish is recorded as a fault.
          send.reset(0);
        } else {
          auto f = co_await send.finish();
          if (!f) host_->fault(s_->index, fmt_write_error(c.stream, f.error()));
        }
        co_return;
      }
      // migrate and fail_direct never reach perform.
      default:
        co_return;
    }
  }

  static std::string fmt_write_error(HostStream s, const Error& e) {
    return "write on " + std::string(stream_name(s)) + " stream: " + e.to_string();
  }

  awaitable<void> write_primary(const std::vector<std::uint8_t>& plaintext) {
    auto sealed = proto::seal_frame(keys_.primary, plaintext);
    if (!sealed) {
      host_->fault(s_->index, "seal: " + std::string(proto::to_string(sealed.error())));
      co_return;
    }
    co_await write_sealed_primary(*sealed);
  }

  // On the direct path a failed write goes back to the relay with the same sealed bytes: the
  // viewer, falling back too, expects exactly that counter value next.
  awaitable<void> write_sealed_primary(const std::vector<std::uint8_t>& sealed) {
    if (primary_direct_) {
      auto w = co_await transport::write_frame(*primary_direct_, sealed);
      if (w) co_return;
      // fall_back clears primary_direct_, so the write below goes to the relay with the same
      // counter value.
      fall_back();
    }
    auto w = co_await transport::write_frame(relay_primary_, sealed);
    if (!w) host_->fault(s_->index, fmt_write_error(HostStream::primary, w.error()));
  }

  // Acts only while a direct connection is held. fell_back is recorded only if primary frames had
  // moved, but fell_back_ is set either way, so later direct audio is dropped. Direct audio still
  // queued can never go out, so it is counted as done here.
  void fall_back() {
    if (!direct_) return;
    const bool was_direct = primary_direct_.has_value();
    direct_.reset();
    primary_direct_.reset();
    direct_audio_.reset();
    fell_back_ = true;
    if (was_direct) host_->with_record(s_->index, [](HostSessionRecord& r) { r.fell_back = true; });
    if (!deferred_direct_audio_.empty()) {
      host_->fault(s_->index, "direct audio frames dropped: the direct path failed before its stream opened");
      host_->count_done(deferred_direct_audio_.size());
      deferred_direct_audio_.clear();
    }
  }

  awaitable<void> handle_internal(Internal m) {
    if (auto* f = std::get_if<FileOpReady>(&m)) {
      // Deferred commands go out as soon as their stream is known, in the order they were issued.
      file_op_ = std::move(f->send);
      co_await flush(deferred_file_);
    } else if (auto* a = std::get_if<AudioReady>(&m)) {
      audio_ = std::move(a->send);
      co_await flush(deferred_audio_);
    } else if (auto* r = std::get_if<FileReply>(&m)) {
      // A FileOp input on the primary stream can be answered before the viewer opens its file-op
      // stream. That reply is dropped with a fault, not deferred.
      if (!file_op_) {
        host_->fault(s_->index, "file-op reply before the stream was open");
        co_return;
      }
      const HostCommand reply{.stream = HostStream::file_op, .bytes = std::move(r->plaintext), .from_test = false};
      co_await perform(reply);
    } else if (auto* d = std::get_if<DirectConnected>(&m)) {
      // A session holds one direct connection at a time and takes none after migration. Any other
      // connection is closed at once.
      if (direct_ || migrated_) {
        d->conn.close(0, "host has its direct connection");
        co_return;
      }
      direct_ = d->conn;
      // Each connection that is taken gets a new generation for its watcher.
      ++generation_;
      spawn_in(host_, std::make_shared<DirectWatcher>(s_, d->conn, generation_));
      bool automatic = false;
      {
        std::lock_guard lock(host_->mu);
        automatic = host_->options.auto_migrate;
      }
      // With auto_migrate on, primary frames move as soon as the direct connection arrives,
      // without a test command.
      if (automatic) co_await migrate();
    } else if (std::holds_alternative<ViewerSwitched>(m)) {
      co_await open_direct_audio();
    } else if (auto* l = std::get_if<DirectLost>(&m)) {
      // A report about an older generation is ignored. After fail_direct, the watcher's report
      // finds direct_ empty, and fall_back returns at once.
      if (l->generation == generation_) fall_back();
    }
  }

  // Closes only the direct connection; the relay connection is not touched here.
  bool stopping(const Internal& m) {
    if (!std::holds_alternative<Stop>(m)) return false;
    if (direct_) direct_->close(0, "host session over");
    return true;
  }

  // Host frames (from_test false) are sent but not counted, matching command(), which counts only
  // test commands.
  awaitable<void> flush(std::deque<HostCommand>& queue) {
    while (!queue.empty()) {
      HostCommand c = std::move(queue.front());
      queue.pop_front();
      co_await perform(c);
      if (c.from_test) host_->count_done();
    }
  }

  // A second migrate does nothing and records no fault. After the marker, the receive half goes to
  // the InputReader and primary_direct_ is set even if the opener write failed; a later failed
  // primary write then falls back.
  awaitable<void> migrate() {
    if (migrated_) co_return;
    if (!direct_) {
      host_->fault(s_->index, "migrate: no direct connection");
      co_return;
    }
    QuicConnection direct = *direct_;
    auto bi = co_await direct.open_bi();
    if (!bi) {
      host_->fault(s_->index, "open_bi on the direct connection: " + bi.error().to_string());
      co_return;
    }
    // The marker and the opener are consecutive frames under the one primary key: the viewer reads
    // the marker on the relay and the next counter value on the direct stream.
    auto marker = proto::seal_frame(keys_.primary, swap_marker_frame().encode());
    if (!marker) {
      host_->fault(s_->index, "seal swap marker");
      co_return;
    }
    auto opener = proto::seal_frame(keys_.primary, opener_frame(0));
    if (!opener) {
      host_->fault(s_->index, "seal the direct stream's first frame");
      co_return;
    }
    auto w = co_await transport::write_frame(relay_primary_, *marker);
    if (!w) {
      host_->fault(s_->index, fmt_write_error(HostStream::primary, w.error()));
      co_return;
    }
    auto o = co_await transport::write_frame(bi->send, *opener);
    if (!o) host_->fault(s_->index, "write the direct stream's first frame: " + o.error().to_string());
    (void)std::move(direct_tx_).send(std::move(bi->recv));
    primary_direct_ = std::move(bi->send);
    migrated_ = true;
    host_->with_record(s_->index, [](HostSessionRecord& r) { r.migrated = true; });
    log::info(kHostLogTarget, "test host: primary frames moved to the direct connection",
              {log::field("session", s_->index)});
  }

  // Called when the viewer reports its switch, not on migrate. It does nothing without a direct
  // connection or when the stream is already open, and it flushes queued direct audio once the
  // stream is open.
  awaitable<void> open_direct_audio() {
    if (!direct_ || direct_audio_) co_return;
    QuicConnection direct = *direct_;
    auto bi = co_await direct.open_bi();
    if (!bi) {
      host_->fault(s_->index, "open_bi for direct audio: " + bi.error().to_string());
      co_return;
    }
    // An empty audio frame makes the stream known to the viewer, which drops it silently.
    auto sealed = proto::seal_frame(keys_.audio_direct, opener_frame(host_flag::audio));
    if (!sealed) co_return;
    auto w = co_await transport::write_frame(bi->send, *sealed);
    if (!w) {
      host_->fault(s_->index, "write the direct audio stream's first frame: " + w.error().to_string());
      co_return;
    }
    direct_audio_ = std::move(bi->send);
    direct_audio_recv_ = std::move(bi->recv);
    host_->with_record(s_->index, [](HostSessionRecord& r) { r.direct_audio_open = true; });
    co_await flush(deferred_direct_audio_);
  }

  std::shared_ptr<HostImpl> host_;
  std::shared_ptr<Session> s_;
  QuicSendStream relay_primary_;
  std::optional<QuicSendStream> primary_direct_{};  // set while primary frames go on the direct connection
  std::optional<QuicSendStream> file_op_{};
  std::optional<QuicSendStream> audio_{};
  std::optional<QuicSendStream> direct_audio_{};
  std::optional<QuicRecvStream> direct_audio_recv_{};  // held open; the viewer never writes on it
  std::optional<QuicConnection> direct_{};
  std::uint64_t generation_ = 0;  // of the direct connection held
  bool migrated_ = false;
  bool fell_back_ = false;
  bool inflight_ = false;
  SendKeys keys_;
  rt::Receiver<Internal> internal_rx_;
  rt::OneshotSender<QuicRecvStream> direct_tx_;
  std::optional<rt::Task<void>> previous_{};
  std::deque<HostCommand> deferred_file_{};
  std::deque<HostCommand> deferred_audio_{};
  std::deque<HostCommand> deferred_direct_audio_{};
};

// Seven keys: both directions for the primary, file-op and relay audio streams, plus the
// host-to-viewer direct audio key. Direct input from the viewer reuses primary_v2h.
struct DerivedKeys {
  proto::FrameKey primary_v2h, primary_h2v, fileop_v2h, fileop_h2v, audio_v2h, audio_h2v, audio_direct_h2v;
};

// Session keys come from the host's secret and the viewer's public key. Each stream key is its own
// FrameKey, derived from one direction's key and the stream's label.
Result<DerivedKeys> derive(const proto::E2ePublicKey& viewer_key, proto::E2eKeyPair host_keys) {
  namespace labels = proto::e2e_labels;
  // The viewer's key comes first in the transcript, whoever computes it.
  auto transcript = proto::transcript_hasher(proto::kE2eProtocolVersion, viewer_key, host_keys.public_key);
  auto sk = proto::derive_session_keys(std::move(host_keys.secret), viewer_key, std::move(transcript));
  // The host's key pair was moved in, so it is used up whether or not derivation succeeds.
  if (!sk) return fail(sk.error().to_error().context("derive session keys"));
  auto k = [](const proto::FrameKey& parent, std::string_view label) {
    return proto::derive_stream_key(parent, label);
  };
  auto p_v = k(sk->v2h, labels::primary);
  auto p_h = k(sk->h2v, labels::primary);
  auto f_v = k(sk->v2h, labels::fileop);
  auto f_h = k(sk->h2v, labels::fileop);
  auto a_v = k(sk->v2h, labels::audio);
  auto a_h = k(sk->h2v, labels::audio);
  auto d_h = k(sk->h2v, labels::audio_direct);
  // One failed stream key fails the whole derivation.
  if (!p_v || !p_h || !f_v || !f_h || !a_v || !a_h || !d_h) return fail("derive stream keys");
  return DerivedKeys{std::move(*p_v), std::move(*p_h), std::move(*f_v), std::move(*f_h),
                     std::move(*a_v), std::move(*a_h), std::move(*d_h)};
}

}  // namespace

TestHost::TestHost(asio::any_io_executor executor, std::shared_ptr<TaskCount> count, HostOptions options)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(count), std::move(options))) {}

// Runs shutdown, which marks the host stopped and sends Stop to the current session.
TestHost::~TestHost() { shutdown(); }

void TestHost::send(HostFrame frame) { send_on(HostStream::primary, std::move(frame)); }
void TestHost::send_video(std::vector<std::uint8_t> payload, bool keyframe, std::uint64_t pts_us) {
  send(video_frame(std::move(payload), keyframe, pts_us));
}
void TestHost::send_audio(std::vector<std::uint8_t> opus_packet, std::uint64_t pts_us, HostStream stream) {
  send_on(stream, audio_frame(std::move(opus_packet), pts_us));
}
// Every send path becomes a HostCommand queued for whichever session writer is reading; nothing is
// written on the caller's thread.
void TestHost::send_on(HostStream stream, HostFrame frame) { send_plaintext(stream, frame.encode()); }
void TestHost::send_file_message(const proto::FileStreamServer& message) {
  send_plaintext(HostStream::file_op, json_bytes(message));
}
void TestHost::send_plaintext(HostStream stream, std::vector<std::uint8_t> plaintext) {
  impl_->command(HostCommand{.kind = HostCommand::Kind::plaintext, .stream = stream, .bytes = std::move(plaintext)});
}
// The writer seals this normally and then flips one bit of the sealed bytes.
void TestHost::send_tampered(HostStream stream, std::vector<std::uint8_t> plaintext) {
  impl_->command(HostCommand{.kind = HostCommand::Kind::tampered, .stream = stream, .bytes = std::move(plaintext)});
}
void TestHost::send_raw(HostStream stream, std::vector<std::uint8_t> bytes) {
  impl_->command(HostCommand{.kind = HostCommand::Kind::raw, .stream = stream, .bytes = std::move(bytes)});
}
void TestHost::cut(HostStream stream, CutMode mode) {
  impl_->command(HostCommand{.kind = HostCommand::Kind::cut, .stream = stream, .cut = mode});
}
// Has an effect only once a direct connection is attached; otherwise the writer records a fault.
void TestHost::migrate() { impl_->command(HostCommand{.kind = HostCommand::Kind::migrate}); }
void TestHost::fail_direct(std::uint64_t code, std::string reason) {
  impl_->command(HostCommand{.kind = HostCommand::Kind::fail_direct, .code = code, .reason = std::move(reason)});
}

// Applies to sessions whose writer starts afterwards.
void TestHost::set_greeting(std::vector<HostFrame> frames) {
  std::lock_guard lock(impl_->mu);
  impl_->options.greeting = std::move(frames);
}
void TestHost::set_auto_migrate(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->options.auto_migrate = on;
}

// The tree locks itself, so tests may change it while session readers use it.
MemoryFileTree& TestHost::files() { return impl_->tree; }

std::vector<ReceivedInput> TestHost::inputs() const {
  std::lock_guard lock(impl_->mu);
  return impl_->inputs;
}
std::vector<ReceivedFileMessage> TestHost::file_messages() const {
  std::lock_guard lock(impl_->mu);
  return impl_->file_messages;
}
// A `from` past the end yields an empty vector instead of an iterator out of range.
std::vector<ReceivedInput> TestHost::inputs_from(std::size_t from) const {
  std::lock_guard lock(impl_->mu);
  const auto& all = impl_->inputs;
  return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
}
std::vector<ReceivedFileMessage> TestHost::file_messages_from(std::size_t from) const {
  std::lock_guard lock(impl_->mu);
  const auto& all = impl_->file_messages;
  return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
}
std::vector<HostSessionRecord> TestHost::sessions() const {
  std::lock_guard lock(impl_->mu);
  return impl_->records;
}

// Each call hands out the next input not yet returned, across all sessions and in arrival order,
// or nullopt when none arrives in time. The cursor is separate from inputs_from.
std::optional<ReceivedInput> TestHost::expect_input(std::chrono::milliseconds timeout) {
  std::optional<ReceivedInput> out{};
  eventually(
      [&] {
        std::lock_guard lock(impl_->mu);
        if (impl_->expect_cursor >= impl_->inputs.size()) return false;
        out = impl_->inputs[impl_->expect_cursor++];
        return true;
      },
      timeout);
  return out;
}

// True once every command issued so far has been carried out or dropped. Commands queued while no
// writer reads keep it false until one takes them.
bool TestHost::drain(std::chrono::milliseconds timeout) const {
  return eventually(
      [&] {
        std::lock_guard lock(impl_->mu);
        return impl_->done >= impl_->issued;
      },
      timeout);
}

void TestHost::start_session(std::size_t relay_id, QuicConnection relay, BiStream primary,
                             const proto::E2ePublicKey& viewer_key, proto::E2eKeyPair host_keys) {
  auto host = impl_;
  const proto::E2ePublicKey host_public = host_keys.public_key;
  auto s = std::make_shared<Session>();
  auto [internal_tx, internal_rx] = rt::unbounded_channel<Internal>();
  s->relay_id = relay_id;
  s->relay = relay;
  s->internal_tx = std::move(internal_tx);
  std::shared_ptr<Session> previous;
  std::optional<rt::Task<void>> previous_writer{};
  {
    std::lock_guard lock(host->mu);
    // After shutdown a new pairing is ignored, and its relay connection is left as it is.
    if (host->stopped) return;
    // Records are 1-based and never removed, so an index stays valid for the host's lifetime.
    s->index = host->records.size() + 1;
    host->records.push_back(HostSessionRecord{.index = s->index, .viewer_key = viewer_key, .host_key = host_public});
    // The new session becomes current before the old one stops, so end_session for the old relay
    // id no longer matches.
    previous = std::exchange(host->current, s);
    // The previous writer's task is passed to the new writer, which joins it before reading
    // commands.
    previous_writer = std::exchange(host->last_writer, std::nullopt);
  }
  if (previous) {
    // A new pairing replaces the old one, as the viewer's new attempt does.
    previous->relay.close(0, "replaced by a newer pairing");
    previous->stop();
  }
  auto keys = derive(viewer_key, std::move(host_keys));
  // When key derivation fails no task starts, and the previous writer is put back so the next
  // session still waits for it.
  if (!keys) {
    host->fault(s->index, keys.error().to_string());
    std::lock_guard lock(host->mu);
    host->last_writer = std::move(previous_writer);
    return;
  }
  log::info(kHostLogTarget, "test host: paired", {log::field("session", s->index)});
  // This oneshot links the writer's migrate() to the InputReader waiting after a SwapMarker.
  auto [direct_tx, direct_rx] = rt::oneshot_channel<QuicRecvStream>();
  auto writer = spawn_in(
      host, std::make_shared<Writer>(host, s, std::move(primary.send),
                                     SendKeys{std::move(keys->primary_h2v), std::move(keys->fileop_h2v),
                                              std::move(keys->audio_h2v), std::move(keys->audio_direct_h2v)},
                                     std::move(internal_rx), std::move(direct_tx), std::move(previous_writer)));
  spawn_in(host, std::make_shared<InputReader>(host, s, std::move(primary.recv), std::move(keys->primary_v2h),
                                               std::move(direct_rx)));
  spawn_in(host, std::make_shared<StreamAcceptor>(host, s, std::move(keys->fileop_v2h), std::move(keys->audio_v2h)));
  std::lock_guard lock(host->mu);
  // Becomes the writer that the next session joins.
  host->last_writer = std::move(writer);
}

// Marks the record ended and sends Stop to the writer; the relay connection is not closed here.
void TestHost::end_session(std::size_t relay_id) {
  std::shared_ptr<Session> ending;
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->current) return;
    // Only the connection of the current session ends it; an older one was replaced already.
    if (impl_->current->relay_id != relay_id) return;
    ending = std::exchange(impl_->current, nullptr);
    impl_->records[ending->index - 1].ended = true;
  }
  ending->stop();
}

void TestHost::attach_direct(QuicConnection direct) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(impl_->mu);
    s = impl_->current;
  }
  // With no current session, or when the writer's queue does not take the message, the connection
  // is closed at once.
  if (!s || !s->internal_tx.send(DirectConnected{direct})) direct.close(0, "no session");
}

// Sets stopped so later start_session calls do nothing, takes the current session out of Impl and
// sends it Stop.
void TestHost::shutdown() {
  std::shared_ptr<Session> s;
  std::optional<rt::Task<void>> writer{};
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopped = true;
    s = std::exchange(impl_->current, nullptr);
    writer = std::exchange(impl_->last_writer, std::nullopt);
  }
  if (s) s->stop();
}

}  // namespace pv::test
