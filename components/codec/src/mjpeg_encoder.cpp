/*
 * Turns decoded pictures into JPEG bytes. bounded_size picks the output size. encode() rebuilds
 * the scaler and encoder through rebuild() when the source size, the source format or the output
 * size differs from the last build. It then scales into a fresh YUVJ420P picture and sends it
 * through the MJPEG encoder as one frame per call. The scaler's own source fields are tracked
 * apart from the encoder's, because rebuild() replaces the scaler before it knows whether the
 * encoder will open. builds_ and frame_number_ expose how often that happened and the numbering
 * since.
 */
#include "pv/codec/mjpeg_encoder.h"

#include <cmath>
#include <limits>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/avutil.h>
#include <libswscale/swscale.h>
}

namespace pv::codec {

namespace {

struct EncodedPacketDeleter {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};

// Example: a 10-pixel side at scale 0.256 gives trunc(2.56) = 2. Clearing bit 0 makes it even, and
// any result below 3 (0 or 2) becomes 2.
std::uint32_t scaled_side(std::uint32_t side, double s) {
  double v = std::trunc(static_cast<double>(side) * s);
  if (!(v >= 0.0)) v = 0.0;  // NaN and negatives clamp to 0
  const double top = static_cast<double>(std::numeric_limits<std::uint32_t>::max());
  // Saturates at the uint32 maximum rather than converting an out-of-range double, which would be
  // undefined.
  auto out = v >= top ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(v);
  out &= ~std::uint32_t{1};
  return out < 3 ? 2 : out;
}

}  // namespace

Size bounded_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_width, std::uint32_t max_height) {
  // A picture that fits is kept as it is, odd sides included: 1279x719 stays 1279x719, and 0x0
  // gives 0x0.
  if (width <= max_width && height <= max_height) return {width, height};
  // fmin takes the other operand when one is NaN.
  const double s = std::fmin(static_cast<double>(max_width) / static_cast<double>(width),
                             static_cast<double>(max_height) / static_cast<double>(height));
  // One ratio for both sides keeps the aspect. 1024x768 into 1280x720 uses min(1.25, 0.9375) and
  // gives 960x720. 5000x10 uses 0.256 and gives 1280x2.
  return {scaled_side(width, s), scaled_side(height, s)};
}

MjpegEncoder::~MjpegEncoder() {
  avcodec_free_context(&encoder_);
  sws_freeContext(scaler_);
}

Result<void> MjpegEncoder::rebuild(const Picture& picture, Size destination, int quality) {
  // avcodec and swscale take int sizes, so larger sides fail here instead of wrapping.
  if (destination.width > static_cast<std::uint32_t>(std::numeric_limits<int>::max()) ||
      destination.height > static_cast<std::uint32_t>(std::numeric_limits<int>::max())) {
    return fail(av_error(AVERROR_INVALIDDATA, "failed to build YUV->YUVJ420P sws context"));
  }
  const int dst_w = static_cast<int>(destination.width);
  const int dst_h = static_cast<int>(destination.height);
  SwsContext* scaler = sws_getContext(picture.width(), picture.height(), picture.format(), dst_w, dst_h,
                                      AV_PIX_FMT_YUVJ420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (!scaler) return fail(av_error(AVERROR_INVALIDDATA, "failed to build YUV->YUVJ420P sws context"));
  // The old scaler is freed only once the new one exists. A failure after this point leaves the
  // new scaler with the old encoder, and source_ keeps its old value, so the next encode() tries
  // the rebuild again.
  sws_freeContext(scaler_);
  scaler_ = scaler;
  scaler_source_width_ = picture.width();
  scaler_source_height_ = picture.height();
  scaler_source_format_ = picture.format();

  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
  if (!codec) return fail("mjpeg encoder not present in this ffmpeg build");
  AVCodecContext* context = avcodec_alloc_context3(codec);
  if (!context) return fail(av_error(AVERROR(ENOMEM), "failed to create mjpeg encoder context"));
  // Nothing is configured until the context is known to be a video context.
  if (context->codec_type == AVMEDIA_TYPE_UNKNOWN) context->codec_type = AVMEDIA_TYPE_VIDEO;
  if (context->codec_type != AVMEDIA_TYPE_VIDEO) {
    avcodec_free_context(&context);
    return fail(av_error(AVERROR_INVALIDDATA, "failed to create mjpeg encoder context"));
  }
  context->width = dst_w;
  context->height = dst_h;
  context->pix_fmt = AV_PIX_FMT_YUVJ420P;
  context->time_base = AVRational{1, 30};
  // With QSCALE the encoder uses global_quality as a fixed quantiser instead of a bitrate target.
  // A later change of `quality` alone does not cause a rebuild; it reaches the frames only through
  // their quality field.
  context->flags |= AV_CODEC_FLAG_QSCALE;
  context->global_quality = quality * FF_QP2LAMBDA;
  AVDictionary* options = nullptr;
  // A null codec here uses the one the context was allocated for.
  const int rc = avcodec_open2(context, nullptr, &options);
  av_dict_free(&options);
  if (rc < 0) {
    avcodec_free_context(&context);
    return fail(av_error(rc, "failed to open mjpeg encoder"));
  }
  // The old encoder is released only after the new one opened, so a failed rebuild leaves the
  // previous encoder in place.
  avcodec_free_context(&encoder_);
  encoder_ = context;
  source_ = {static_cast<std::uint32_t>(picture.width()), static_cast<std::uint32_t>(picture.height())};
  source_format_ = picture.format();
  destination_ = destination;
  frame_number_ = 0;
  ++builds_;
  return {};
}

Result<std::vector<std::uint8_t>> MjpegEncoder::encode(const Picture& picture, std::uint32_t max_width,
                                                       std::uint32_t max_height, int quality) {
  // The width and height casts below rely on this check against negative sizes.
  if (picture.empty() || picture.width() < 0 || picture.height() < 0) return fail(av_error(AVERROR(EINVAL)));
  const Size source{static_cast<std::uint32_t>(picture.width()), static_cast<std::uint32_t>(picture.height())};
  const Size destination = bounded_size(source.width, source.height, max_width, max_height);

  // The pixel format belongs to the comparison: a stream that changes format at the same size
  // would otherwise fail every picture from then on.
  if (!encoder_ || source != source_ || picture.format() != source_format_ || destination != destination_) {
    if (auto r = rebuild(picture, destination, quality); !r) return fail(std::move(r.error()));
  }

  // Refuses to scale with a scaler made for other input, which a partly failed rebuild can leave
  // behind.
  if (picture.width() != scaler_source_width_ || picture.height() != scaler_source_height_ ||
      picture.format() != scaler_source_format_) {
    return fail(av_error(AVERROR_INPUT_CHANGED));
  }
  // A new picture each call, because the encoder may still reference the frame it was sent.
  auto scaled = Picture::allocate(AV_PIX_FMT_YUVJ420P, static_cast<int>(destination_.width),
                                  static_cast<int>(destination_.height));
  if (!scaled) return fail(std::move(scaled.error()));
  const AVFrame* src = picture.frame();
  AVFrame* dst = scaled->frame();
  if (int rc = sws_scale(scaler_, src->data, src->linesize, 0, picture.height(), dst->data, dst->linesize); rc < 0) {
    return fail(av_error(rc));
  }
  // Numbering restarts at 0 after each rebuild and counts up from there.
  dst->pts = static_cast<std::int64_t>(frame_number_++);
  dst->quality = quality * FF_QP2LAMBDA;

  if (int rc = avcodec_send_frame(encoder_, dst); rc < 0) return fail(av_error(rc));
  std::unique_ptr<AVPacket, EncodedPacketDeleter> packet(av_packet_alloc());
  // One frame sent and exactly one packet expected back. EAGAIN, an empty packet or a failed
  // allocation all give the same error.
  if (!packet || avcodec_receive_packet(encoder_, packet.get()) < 0 || !packet->data || packet->size <= 0) {
    return fail("mjpeg encoder produced no packet");
  }
  // Copies the bytes into the vector, and the packet is freed when `packet` goes out of scope.
  return std::vector<std::uint8_t>(packet->data, packet->data + packet->size);
}

}  // namespace pv::codec
