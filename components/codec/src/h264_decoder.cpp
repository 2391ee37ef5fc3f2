#include "pv/codec/h264_decoder.h"

#include <cstring>
#include <limits>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavdevice/avdevice.h>
}

namespace pv::codec {

namespace {

struct PacketDeleter {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};

}  // namespace

H264Decoder::~H264Decoder() { avcodec_free_context(&context_); }

Result<std::unique_ptr<H264Decoder>> H264Decoder::create() {
  auto decoder = std::make_unique<H264Decoder>();
  if (auto r = decoder->initialize(); !r) return fail(std::move(r.error()));
  return decoder;
}

Result<void> H264Decoder::initialize() {
  if (context_) return {};
  // Safe to call from several decode threads at once: it only publishes static tables.
  avdevice_register_all();
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (!codec) return fail("h264 decoder not found");
  AVCodecContext* context = avcodec_alloc_context3(codec);
  if (!context) return fail(av_error(AVERROR(ENOMEM), "failed to open H.264 decoder"));
  if (int rc = avcodec_open2(context, codec, nullptr); rc < 0) {
    avcodec_free_context(&context);
    return fail(av_error(rc, "failed to open H.264 decoder"));
  }
  context_ = context;
  return {};
}

Result<std::optional<Picture>> H264Decoder::decode(std::span<const std::uint8_t> access_unit) {
  if (!context_) return fail("h264 decoder not initialised");
  if (access_unit.size() > static_cast<std::size_t>(std::numeric_limits<int>::max() - AV_INPUT_BUFFER_PADDING_SIZE)) {
    return fail(av_error(AVERROR(EINVAL)));
  }
  // No timestamp or flag goes with the packet: the decoder works from the bitstream alone.
  std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
  if (!packet) return fail(av_error(AVERROR(ENOMEM)));
  if (int rc = av_new_packet(packet.get(), static_cast<int>(access_unit.size())); rc < 0) return fail(av_error(rc));
  if (!access_unit.empty()) std::memcpy(packet->data, access_unit.data(), access_unit.size());

  if (int rc = avcodec_send_packet(context_, packet.get()); rc < 0) return fail(av_error(rc));

  std::unique_ptr<AVFrame, FrameDeleter> work(av_frame_alloc());
  if (!work) return fail(av_error(AVERROR(ENOMEM)));
  std::optional<Picture> newest;
  // Any receive failure (EAGAIN, EOF or a decoding error) ends the loop unreported.
  while (avcodec_receive_frame(context_, work.get()) >= 0) {
    auto copy = Picture::copy_of(*work);
    av_frame_unref(work.get());
    if (!copy) return fail(std::move(copy.error()));
    newest = std::move(*copy);  // an older picture of the same call is released here
  }
  return newest;
}

}  // namespace pv::codec
