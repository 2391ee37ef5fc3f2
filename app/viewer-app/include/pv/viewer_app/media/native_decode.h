#pragma once
// The native decode fallback of one video sink: a "native-decode" thread that drains the
// DecodeQueue into an H.264 decoder and keeps only the newest picture, and its "native-encode"
// thread that turns that picture into a JPEG whenever the session's frame-server client has room.
// Nothing waits for a slower stage: frames that do not fit the queue are dropped (and decoding
// resumes at the next keyframe), and pictures the encoder had no room for are replaced.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "pv/viewer_app/media/media_thread.h"

#include "pv/codec/mjpeg_encoder.h"
#include "pv/codec/picture.h"
#include "pv/codec/video_decoder.h"
#include "pv/viewer_app/media/decode_queue.h"
#include "pv/viewer_app/native_ws/native_ws.h"

namespace pv::viewer_app {

// The JPEG bound and quantiser of the pictures sent to the front end.
inline constexpr std::uint32_t kJpegMaxWidth = 1280;
inline constexpr std::uint32_t kJpegMaxHeight = 720;
inline constexpr int kJpegQuality = 7;

// The codecs the threads use; tests stand fakes in.
struct NativeDecodeConfig {
  codec::VideoDecoderFactory make_decoder;  // empty: the FFmpeg H.264 decoder
  codec::JpegEncoderFactory make_encoder;   // empty: the FFmpeg MJPEG encoder
};

// What the decode thread shares with its encode thread; each holds one reference.
struct DecodeShared {
  std::mutex slot_mu;                                 // held only to swap a picture in or out
  std::optional<codec::Picture> latest;               // guarded by slot_mu; written by decode, taken by encode
  std::atomic<std::uint64_t> decoder_input_bytes{0};  // added to by decode, exchanged for 0 by encode
  std::atomic<bool> encoder_stop{false};              // set by decode when its loop ends
};

// The body of "native-decode": runs until the queue is closed and drained, then stops and joins
// its encode thread.
void native_decode_loop(DecodeReceiver frames, std::string session_id, std::shared_ptr<NativeWsState> ws_state,
                        std::shared_ptr<std::atomic<bool>> frames_dropped, NativeDecodeConfig config);

// The body of "native-encode": runs until `shared->encoder_stop` is set.
void native_decode_jpeg_loop(std::string session_id, std::shared_ptr<NativeWsState> ws_state,
                             std::shared_ptr<DecodeShared> shared, codec::JpegEncoderFactory make_encoder);

// Builds one NativeWsFrame: `count` saturated to 32 bits, little-endian, then the JPEG.
NativeWsFrame make_native_ws_frame(std::uint64_t count, const std::vector<std::uint8_t>& jpeg);

// The decode thread of one video sink with the sending end of its DecodeQueue. Owned by the sink
// (under its decode-link mutex); offer() is called from the network reader's task. Destroying it
// closes the queue and joins the decode thread, which first decodes what is still queued and then
// stops and joins the encode thread: both threads are gone when the destructor returns.
class NativeDecodePipeline {
 public:
  NativeDecodePipeline(std::string session_id, std::shared_ptr<NativeWsState> ws_state, NativeDecodeConfig config = {});
  ~NativeDecodePipeline();
  NativeDecodePipeline(const NativeDecodePipeline&) = delete;
  NativeDecodePipeline& operator=(const NativeDecodePipeline&) = delete;

  // Hands `frame` over without waiting. `full`: the frame was dropped and the decoder will skip
  // to the next keyframe. `closed`: the decode thread has ended (its decoder did not open).
  TrySend offer(VideoFrame&& frame);

 private:
  DecodeSender sender_;
  std::shared_ptr<std::atomic<bool>> frames_dropped_;  // set here (network task), cleared by the decode thread
  MediaThread decode_thread_;                          // joined by the destructor
};

}  // namespace pv::viewer_app
