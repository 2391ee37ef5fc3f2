/*
 * Moves file-operation traffic between viewer and host over one encrypted stream pair, with one
 * coroutine per direction. The reader decrypts each frame, parses it as a FileStreamServer message
 * and hands every variant except Hello and unknown ones to the event sink as a SessionEvent. The
 * writer drains a queue of FileStreamClient messages and sends each one encrypted. Each task owns
 * its stream and its own copy of the frame key. On a transport or parse failure, either task logs
 * a warning and returns rather than reporting an error.
 */
#include "pv/viewer_core/file_op_tasks.h"

#include <optional>
#include <type_traits>
#include <variant>

#include "pv/base/log.h"
#include "pv/transport/encrypted.h"

namespace pv::viewer_core {

namespace asio = boost::asio;
namespace fss = proto::file_stream_server;

// A decryption failure is passed up unchanged, while a parse failure gets a context line naming
// the JSON step, so the two can be told apart in the error text.
asio::awaitable<Result<proto::FileStreamServer>> recv_file_stream_server(transport::RecvStream& recv,
                                                                         proto::FrameKey& key) {
  auto plaintext = co_await transport::encrypted::recv_encrypted_frame(recv, key, kFileOpFrameMax);
  if (!plaintext) co_return fail(std::move(plaintext.error()));
  co_return with_context(proto::FileStreamServer::deserialize(*plaintext), "deserialize JSON from decrypted frame");
}

asio::awaitable<void> file_op_reader_task(EventSinkPtr event_sink, proto::FrameKey key,
                                          std::unique_ptr<transport::RecvStream> recv) {
  // The only way out of this loop is a failed receive, and a bad frame or bad JSON also counts as
  // one.
  for (;;) {
    auto msg = co_await recv_file_stream_server(*recv, key);
    if (!msg) {
      log::warn(log::target::core, "viewer file-op reader: recv_json failed; ending task",
                {log::field("error", msg.error().to_string())});
      co_return;
    }
    // Every payload field is moved out of `m`, which is safe because `msg` is replaced on the next
    // iteration. Hello is only logged, and an unknown variant is dropped without ending the task.
    std::visit(
        [&event_sink](auto& m) {
          using M = std::remove_cvref_t<decltype(m)>;
          if constexpr (std::is_same_v<M, fss::Hello>) {
            log::debug(log::target::core, "viewer: host file-op Hello received");
          } else if constexpr (std::is_same_v<M, fss::Response>) {
            event_sink->on_event(SessionEvent::FileOpResponse{std::move(m.resp)});
          } else if constexpr (std::is_same_v<M, fss::UploadAck>) {
            event_sink->on_event(SessionEvent::UploadAck{m.transfer_id, m.written_through});
          } else if constexpr (std::is_same_v<M, fss::DownloadChunk>) {
            event_sink->on_event(SessionEvent::DownloadChunk{m.transfer_id, m.offset, std::move(m.bytes.data), m.eof});
          } else if constexpr (std::is_same_v<M, fss::Pressure>) {
            event_sink->on_event(SessionEvent::Pressure{m.level});
          } else {
            log::warn(log::target::core, "viewer: dropping Unknown FileStreamServer variant");
          }
        },
        msg->base());
  }
}

asio::awaitable<void> file_op_writer_task(proto::FrameKey key, std::unique_ptr<transport::SendStream> send,
                                          FileOpQueueReceiver queue) {
  for (;;) {
    std::optional<proto::FileStreamClient> msg = co_await queue.recv();
    // An empty optional from the queue ends the writer quietly, with no warning logged.
    if (!msg) break;
    auto sent = co_await transport::encrypted::send_encrypted_json(*send, key, *msg);
    if (!sent) {
      log::warn(log::target::core, "viewer file-op writer: encrypted send_json failed; ending task",
                {log::field("error", sent.error().to_string())});
      break;
    }
  }
  // Both exits reach this point, the queue running dry and a failed send, so the stream is always
  // released and the key wiped before the queue is closed.
  send.reset();
  proto::wipe_frame_key(key);
  // Closing the queue now, not when the frame is destroyed, makes the main loop's next send fail
  // at once; what is still queued is dropped with it.
  queue = FileOpQueueReceiver();
}

}  // namespace pv::viewer_core
