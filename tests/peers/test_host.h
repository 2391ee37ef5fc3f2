#pragma once
// The test host behind the test relay: plays the host's side of a paired viewer's sealed streams.
//
// Per pairing (a "session") it derives the keys from the viewer's public key and its own fresh key
// pair with the shared labels, checks the viewer's first frames (the file-operation Hello, the
// audio wake frame), records every decrypted input event and file-stream message, answers file
// operations from its in-memory tree, and sends what the test asks for: host frames with the
// 16-byte header on the primary and audio streams, file-stream messages, and the faults
// (a tampered frame, raw bytes such as an over-long length prefix or a truncated frame, a
// finished or reset stream). With a direct connection it moves its primary frames there: it opens
// the direct primary stream, writing first, sends the swap marker on the relay, and opens the
// direct audio stream once the viewer's own marker arrives; when the direct path fails it goes
// back to the relay, and can be told to fail it.
//
// Threads: the host's tasks run on the peers' thread (LoopbackPeers). Every public method may be
// called from any thread. Commands are queued in order and carried out by the current session's
// writer task; a command given before any pairing waits for the first one. The getters return
// copies of what has been recorded so far.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include "host_frame.h"
#include "memory_file_tree.h"
#include "pv/proto/e2e.h"
#include "pv/proto/file_stream.h"
#include "pv/proto/input_event.h"
#include "pv/transport/quic.h"

namespace pv::test {

class TaskCount;

// Which of the session's host-to-viewer streams a command goes to.
enum class HostStream : std::uint8_t {
  primary,       // the primary stream on the path in use: the relay, or the direct connection after the move
  file_op,       // the file-operation stream (always on the relay)
  audio,         // the relay audio stream
  direct_audio,  // the audio stream on the direct connection (waits until it is open)
};

enum class Path : std::uint8_t { relay, direct };

enum class CutMode : std::uint8_t {
  finish,  // a clean end of the stream
  reset,   // RESET_STREAM
};

struct ReceivedInput {
  std::size_t session = 0;  // 1-based, in pairing order
  Path path = Path::relay;  // the connection it arrived on
  proto::InputEvent event{};
};

struct ReceivedFileMessage {
  std::size_t session = 0;
  proto::FileStreamClient message{};
};

// What the host saw of one pairing.
struct HostSessionRecord {
  std::size_t index = 0;
  proto::E2ePublicKey viewer_key{};
  proto::E2ePublicKey host_key{};
  bool file_op_hello = false;      // the viewer's first file-operation frame was a sealed Hello
  bool audio_wake = false;         // the viewer's first audio frame was the 16-byte wake frame
  bool migrated = false;           // the host moved its primary frames to the direct connection
  bool viewer_switched = false;    // the viewer's SwapMarker came: its input moved to the direct connection
  bool direct_audio_open = false;  // the direct audio stream is open
  bool fell_back = false;          // the direct path ended while in use (failed, or closed by the viewer)
  bool ended = false;              // the relay connection has closed
  // Everything the host found wrong on the viewer's side (a frame that did not open, a malformed
  // record, a missing first frame) and every stream operation of its own that failed.
  std::vector<std::string> faults{};
};

struct HostOptions {
  bool send_file_op_hello = true;  // the host's own Hello first on the file-operation stream
  bool auto_migrate = true;        // move to a direct connection as soon as one is there
  std::size_t download_chunk_size = 64 * 1024;
  // After a failed direct path the viewer may have sealed input frames that never arrived; the
  // host then tries that many counter values ahead before it calls a relay frame broken.
  std::size_t input_resync_window = 8;
  // Sent on the primary stream right after every pairing, before any queued command.
  std::vector<HostFrame> greeting{};
};

class TestHost {
 public:
  // `count` counts the host's tasks for the peers' shutdown.
  TestHost(boost::asio::any_io_executor executor, std::shared_ptr<TaskCount> count, HostOptions options);
  ~TestHost();
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;

  // --- Commands (queued in order) -----------------------------------------------------------
  void send(HostFrame frame);  // on the primary stream
  void send_video(std::vector<std::uint8_t> payload, bool keyframe, std::uint64_t pts_us = 0);
  void send_audio(std::vector<std::uint8_t> opus_packet, std::uint64_t pts_us = 0,
                  HostStream stream = HostStream::audio);
  void send_on(HostStream stream, HostFrame frame);
  void send_file_message(const proto::FileStreamServer& message);
  // Any plaintext sealed as one frame on the stream (a malformed file-stream record, say).
  void send_plaintext(HostStream stream, std::vector<std::uint8_t> plaintext);
  // Sealed with the next counter value, then one byte of the ciphertext (or, for an empty
  // plaintext, of the tag) flipped.
  void send_tampered(HostStream stream, std::vector<std::uint8_t> plaintext);
  // Bytes written as they are, unsealed and unframed: an over-long length prefix, half a frame.
  void send_raw(HostStream stream, std::vector<std::uint8_t> bytes);
  void cut(HostStream stream, CutMode mode);
  // Moves the primary frames to the direct connection (needed only with auto_migrate off).
  void migrate();
  // Closes the direct connection with this code and reason and goes back to the relay.
  void fail_direct(std::uint64_t code, std::string reason);

  void set_greeting(std::vector<HostFrame> frames);
  void set_auto_migrate(bool on);

  // The host's files; seed them before the viewer asks.
  MemoryFileTree& files();

  // --- Records ---------------------------------------------------------------------------------
  [[nodiscard]] std::vector<ReceivedInput> inputs() const;
  [[nodiscard]] std::vector<ReceivedFileMessage> file_messages() const;
  // The records from index `from` on: a poller that keeps its place copies only what is new (a
  // big upload's chunks, copied whole each time under the host's lock, starve its network thread).
  [[nodiscard]] std::vector<ReceivedInput> inputs_from(std::size_t from) const;
  [[nodiscard]] std::vector<ReceivedFileMessage> file_messages_from(std::size_t from) const;
  [[nodiscard]] std::vector<HostSessionRecord> sessions() const;
  // The next input event not yet returned by expect_input; nullopt after `timeout`.
  std::optional<ReceivedInput> expect_input(std::chrono::milliseconds timeout);
  // Waits until every command given so far has been carried out (written, or dropped with a fault).
  [[nodiscard]] bool drain(std::chrono::milliseconds timeout) const;

  // --- Wiring, called by the relay and the direct peer on the peers' thread --------------------
  // Takes over a paired viewer: the relay's number for its connection, the connection, its primary stream (the
  // PeerCandidate already written on it), its public key and the host's own key pair whose public half the relay sent.
  void start_session(std::size_t relay_id, transport::QuicConnection relay, transport::BiStream primary,
                     const proto::E2ePublicKey& viewer_key, proto::E2eKeyPair host_keys);
  // The relay's connection number `relay_id` has closed; ends the session it carried, if current.
  void end_session(std::size_t relay_id);
  // A direct connection to the viewer for the current session.
  void attach_direct(transport::QuicConnection direct);
  // Ends the current session's writer; the readers end as the peers' endpoints close.
  void shutdown();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace pv::test
