#pragma once
// The two tasks of the file-operation stream, which stays on the relay connection for the whole
// attempt. Each frame there is one sealed JSON record without a host frame header.
//
//   auto [queue_tx, queue_rx] = make_file_op_queue();
//   guard.emplace_back(pv::rt::spawn(ex, file_op_reader_task(event_sink, std::move(fileop_h2v),
//   std::move(recv))).abort_handle()); guard.emplace_back(pv::rt::spawn(ex, file_op_writer_task(std::move(fileop_v2h),
//   std::move(send), std::move(queue_rx))).abort_handle());

#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "pv/base/error.h"
#include "pv/proto/e2e.h"
#include "pv/proto/file_stream.h"
#include "pv/runtime/channel.h"
#include "pv/transport/stream.h"
#include "pv/viewer_core/sinks.h"

namespace pv::viewer_core {

// The largest plaintext of one file-operation frame (0x1556554: a 16 MiB chunk in base64 and its
// record); the tag is added on top when the length prefix is checked.
inline constexpr std::size_t kFileOpFrameMax = 22'373'716;
// The bounded queue between the attempt's main loop (its only sender) and the writer: the main
// loop waits when the writer falls this far behind.
inline constexpr std::size_t kFileOpQueueCapacity = 128;

using FileOpQueueSender = rt::BoundedSender<proto::FileStreamClient>;
using FileOpQueueReceiver = rt::Receiver<proto::FileStreamClient>;

inline std::pair<FileOpQueueSender, FileOpQueueReceiver> make_file_op_queue() {
  return rt::bounded_channel<proto::FileStreamClient>(kFileOpQueueCapacity);
}

// One FileStreamServer record: a sealed frame of at most kFileOpFrameMax plaintext bytes read as
// exactly one JSON value. Decode errors carry the context "deserialize JSON from decrypted frame".
boost::asio::awaitable<Result<proto::FileStreamServer>> recv_file_stream_server(transport::RecvStream& recv,
                                                                                proto::FrameKey& key);

// Reads the host's messages until the stream fails or a record does not decode, then logs
// "viewer file-op reader: recv_json failed; ending task" and ends. Answers, acknowledgements,
// chunks and pressure become session events in arrival order; Hello is only logged (debug), an
// unknown kind is dropped with a warning. Owns (this task alone) the key, the stream and its
// reference to the sink.
boost::asio::awaitable<void> file_op_reader_task(EventSinkPtr event_sink, proto::FrameKey key,
                                                 std::unique_ptr<transport::RecvStream> recv);

// Sends the queued messages in order, each written before the next is taken, until the queue
// ends (no log) or a send fails ("viewer file-op writer: encrypted send_json failed; ending
// task"). On its way out it closes the queue, so the main loop's next send fails. Owns (this task
// alone) the key, the send half and the queue's receiving end.
boost::asio::awaitable<void> file_op_writer_task(proto::FrameKey key, std::unique_ptr<transport::SendStream> send,
                                                 FileOpQueueReceiver queue);

}  // namespace pv::viewer_core
