#include "pv/viewer_app/media/native_decode.h"

#include <chrono>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include "pv/base/log.h"
#include "pv/codec/h264_decoder.h"

namespace pv::viewer_app {

namespace {

constexpr auto kNoClientPoll = std::chrono::milliseconds(5);
constexpr auto kNoRoomPoll = std::chrono::milliseconds(2);

std::unique_ptr<codec::VideoDecoder> make_decoder(const NativeDecodeConfig& config) {
  return config.make_decoder ? config.make_decoder() : codec::H264Decoder::make();
}

}  // namespace

NativeWsFrame make_native_ws_frame(std::uint64_t count, const std::vector<std::uint8_t>& jpeg) {
  const auto saturated =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(count, std::numeric_limits<std::uint32_t>::max()));
  NativeWsFrame frame;
  frame.reserve(jpeg.size() + 4);
  for (int i = 0; i < 4; ++i) frame.push_back(static_cast<std::uint8_t>(saturated >> (8 * i)));
  frame.insert(frame.end(), jpeg.begin(), jpeg.end());
  return frame;
}

void native_decode_jpeg_loop(std::string session_id, std::shared_ptr<NativeWsState> ws_state,
                             std::shared_ptr<DecodeShared> shared, codec::JpegEncoderFactory make_encoder) {
  // Built lazily by the first picture, kept for the thread's life.
  std::unique_ptr<codec::JpegEncoder> encoder;
  for (;;) {
    if (shared->encoder_stop.load()) break;
    auto client = client_sender(*ws_state, session_id);
    if (!client) {
      std::this_thread::sleep_for(kNoClientPoll);
      continue;
    }
    // Reserve before taking the picture: while the client has no room, the newest picture stays
    // in the slot, where the decoder keeps replacing it.
    auto slot = client->try_reserve();
    if (!slot) {
      std::this_thread::sleep_for(kNoRoomPoll);
      continue;
    }
    std::optional<codec::Picture> picture;
    {
      std::lock_guard lock(shared->slot_mu);
      picture.swap(shared->latest);
    }
    if (!picture) {
      std::this_thread::sleep_for(kNoRoomPoll);
      continue;  // the slot is given back by its destructor
    }
    if (!encoder) encoder = make_encoder ? make_encoder() : codec::MjpegEncoder::make();
    auto jpeg = encoder->encode(*picture, kJpegMaxWidth, kJpegMaxHeight, kJpegQuality);
    if (!jpeg) {
      // The bytes stay counted towards the next picture that is sent.
      log::warn(log::target::app, "native decode fallback: jpeg encode error", {log::field("error", jpeg.error())});
      continue;
    }
    const std::uint64_t count = shared->decoder_input_bytes.exchange(0);
    std::move(*slot).fill(make_native_ws_frame(count, *jpeg));
  }
  log::info(log::target::app, "native decode fallback: encode loop ended");
}

void native_decode_loop(DecodeReceiver frames, std::string session_id, std::shared_ptr<NativeWsState> ws_state,
                        std::shared_ptr<std::atomic<bool>> frames_dropped, NativeDecodeConfig config) {
  auto decoder = make_decoder(config);
  if (auto opened = decoder->initialize(); !opened) {
    log::error(log::target::app, "native decode fallback: decoder init failed", {log::field("error", opened.error())});
    return;  // releasing `frames` closes the queue; the sink notices at its next frame
  }
  log::info(log::target::app, "native decode fallback: software decoder started");

  auto shared = std::make_shared<DecodeShared>();
  MediaThread encode_thread;
  try {
    encode_thread = MediaThread("native-encode", [session_id, ws_state, shared,
                                                  make_encoder = config.make_encoder]() mutable {
      native_decode_jpeg_loop(std::move(session_id), std::move(ws_state), std::move(shared), std::move(make_encoder));
    });
  } catch (const std::system_error&) {
    // Decoding goes on without an encoder; no picture is ever sent.
  }

  bool need_keyframe = true;
  while (auto frame = frames.recv()) {
    if (frames_dropped->exchange(false)) {
      // Behind the wire: what waits refers to frames that were dropped, so skip all of it.
      while (frames.try_recv()) {
      }
      log::debug(log::target::app, "native decode fallback: behind the wire — dropping to next keyframe");
      if (!frame->keyframe) {
        need_keyframe = true;
        continue;
      }
    } else if (need_keyframe && !frame->keyframe) {
      continue;
    }
    shared->decoder_input_bytes.fetch_add(frame->data.size());
    auto decoded = decoder->decode(frame->data);
    if (!decoded) {
      log::warn(log::target::app, "native decode fallback: decode error", {log::field("error", decoded.error())});
    } else if (*decoded) {
      std::optional<codec::Picture> replaced;  // an untaken older picture, released outside the lock
      {
        std::lock_guard lock(shared->slot_mu);
        replaced = std::exchange(shared->latest, std::move(**decoded));
      }
    }
    need_keyframe = false;
  }

  shared->encoder_stop.store(true);
  log::info(log::target::app, "native decode fallback: decoder loop ended");
  if (encode_thread.joinable()) encode_thread.join();
}

NativeDecodePipeline::NativeDecodePipeline(std::string session_id, std::shared_ptr<NativeWsState> ws_state,
                                           NativeDecodeConfig config)
    : frames_dropped_(std::make_shared<std::atomic<bool>>(false)) {
  auto [sender, receiver] = make_decode_queue(kDecodeQueueSlots);
  sender_ = std::move(sender);
  try {
    decode_thread_ = MediaThread("native-decode", [receiver = std::move(receiver), session_id = std::move(session_id),
                                                   ws_state = std::move(ws_state), dropped = frames_dropped_,
                                                   config = std::move(config)]() mutable {
      native_decode_loop(std::move(receiver), std::move(session_id), std::move(ws_state), std::move(dropped),
                         std::move(config));
    });
  } catch (const std::system_error&) {
    // The receiver went with the thread's start data, so the queue is closed: offer() says so
    // and the sink starts over at a later frame.
  }
}

NativeDecodePipeline::~NativeDecodePipeline() {
  sender_.close();
  if (decode_thread_.joinable()) decode_thread_.join();
}

TrySend NativeDecodePipeline::offer(VideoFrame&& frame) {
  const TrySend result = sender_.try_send(std::move(frame));
  if (result == TrySend::full) frames_dropped_->store(true);
  return result;
}

}  // namespace pv::viewer_app
