/*
 * Builds media for codec tests. It runs the ffmpeg command to render an H.264 Annex B clip into a
 * TempDir, reads the bytes back, and cuts them into access units at the delimiter NALs, marking
 * each unit that holds an IDR slice. h264_clip_units chains these steps, and the directory's
 * destructor removes the clip once its bytes are in memory. probe_jpeg decodes one JPEG with
 * FFmpeg's MJPEG decoder to report its size and pixel format. test_picture fills every plane of a
 * newly allocated picture with a byte gradient.
 */
#include "pv/codec_test/media_fixtures.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/pixdesc.h>
}

namespace pv::codec_test {

TempDir::TempDir() {
  std::random_device rd;
  // Draws another random suffix until create_directory reports that it made a new directory, so a
  // name that already exists is never reused.
  for (;;) {
    path_ = std::filesystem::temp_directory_path() /
            ("pv-media-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    if (std::filesystem::create_directory(path_)) break;
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing, and a failed removal is ignored.
  std::filesystem::remove_all(path_, ec);
}

Result<void> run_ffmpeg(const std::string& arguments) {
  const std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -y " + arguments;
  // The number put into the message is std::system's raw return value, not a decoded exit code.
  const int status = std::system(command.c_str());
  if (status != 0) return fail("ffmpeg exited with status " + std::to_string(status) + ": " + command);
  return {};
}

Result<void> make_h264_clip(const std::filesystem::path& path, int width, int height, int frames, int gop) {
  // -bf 0 and -sc_threshold 0 with equal -g and -keyint_min place IDR frames exactly every gop
  // frames, and aud=1 emits the type-9 delimiters that split_access_units cuts on.
  return run_ffmpeg("-f lavfi -i testsrc=size=" + std::to_string(width) + "x" + std::to_string(height) +
                    ":rate=30 -frames:v " + std::to_string(frames) + " -c:v libx264 -pix_fmt yuv420p -g " +
                    std::to_string(gop) + " -keyint_min " + std::to_string(gop) +
                    " -sc_threshold 0 -bf 0 -x264-params aud=1 -bsf:v h264_mp4toannexb -f h264 '" + path.string() +
                    "'");
}

Result<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot open " + path.string());
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<AccessUnit> split_access_units(const std::vector<std::uint8_t>& stream) {
  // Positions of every start code (00 00 01, with a leading 00 counted in) and its NAL type.
  struct Nal {
    std::size_t start;  // first byte of the start code
    int type;
  };
  std::vector<Nal> nals;
  // Stopping at i + 3 < size keeps the NAL header byte stream[i + 3] in range, so a start code in
  // the last three bytes is ignored.
  for (std::size_t i = 0; i + 3 < stream.size(); ++i) {
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
      // For 00 00 00 01 at offsets 10 to 13, the match is at i = 11 and start becomes 10, so the
      // extra zero travels with the NAL it precedes.
      const std::size_t start = (i > 0 && stream[i - 1] == 0) ? i - 1 : i;
      nals.push_back({start, stream[i + 3] & 0x1f});
      i += 2;
    }
  }
  std::vector<AccessUnit> units;
  for (std::size_t n = 0; n < nals.size(); ++n) {
    // NALs before the first delimiter still land in an initial unit instead of being dropped.
    if (nals[n].type == 9 || units.empty()) units.emplace_back();
    const std::size_t end = n + 1 < nals.size() ? nals[n + 1].start : stream.size();
    auto& unit = units.back();
    unit.data.insert(unit.data.end(), stream.begin() + static_cast<std::ptrdiff_t>(nals[n].start),
                     stream.begin() + static_cast<std::ptrdiff_t>(end));
    if (nals[n].type == 5) unit.keyframe = true;
  }
  return units;
}

Result<std::vector<AccessUnit>> h264_clip_units(int width, int height, int frames, int gop) {
  TempDir dir;
  const auto path = dir.path() / "clip.h264";
  if (auto r = make_h264_clip(path, width, height, frames, gop); !r) return fail(r.error());
  auto bytes = read_file(path);
  if (!bytes) return fail(bytes.error());
  return split_access_units(*bytes);
}

Result<JpegInfo> probe_jpeg(const std::vector<std::uint8_t>& jpeg) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
  if (!codec) return fail("no mjpeg decoder");
  auto free_context = [](AVCodecContext* c) { avcodec_free_context(&c); };
  std::unique_ptr<AVCodecContext, decltype(free_context)> context(avcodec_alloc_context3(codec), free_context);
  if (!context || avcodec_open2(context.get(), codec, nullptr) < 0) return fail("cannot open mjpeg decoder");
  auto free_packet = [](AVPacket* p) { av_packet_free(&p); };
  std::unique_ptr<AVPacket, decltype(free_packet)> packet(av_packet_alloc(), free_packet);
  if (av_new_packet(packet.get(), static_cast<int>(jpeg.size())) < 0) return fail("no packet");
  std::copy(jpeg.begin(), jpeg.end(), packet->data);
  if (int rc = avcodec_send_packet(context.get(), packet.get()); rc < 0) return fail(av_error(rc, "send jpeg"));
  // Only one frame is received after one packet, and any negative code from avcodec_receive_frame
  // fails the probe.
  Picture frame(av_frame_alloc());
  if (int rc = avcodec_receive_frame(context.get(), frame.frame()); rc < 0) return fail(av_error(rc, "receive jpeg"));
  return JpegInfo{frame.width(), frame.height(), frame.format()};
}

Picture test_picture(AVPixelFormat format, int width, int height) {
  auto picture = Picture::allocate(format, width, height);
  // Aborts because the Picture return type has no way to report an allocation failure.
  if (!picture) std::abort();
  AVFrame* f = picture->frame();
  for (int plane = 0; plane < AV_NUM_DATA_POINTERS && f->data[plane]; ++plane) {
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
    const bool chroma = plane == 1 || plane == 2;
    // Chroma planes use the subsampled height, rounded up: yuv420p with height 5 and log2_chroma_h
    // 1 gives 3 rows.
    const int rows = chroma ? AV_CEIL_RSHIFT(height, desc->log2_chroma_h) : height;
    for (int y = 0; y < rows; ++y) {
      // Writes across the whole linesize, including padding past the visible width, and x + y
      // wraps modulo 256.
      for (int x = 0; x < f->linesize[plane]; ++x) {
        f->data[plane][static_cast<std::ptrdiff_t>(y) * f->linesize[plane] + x] = static_cast<std::uint8_t>(x + y);
      }
    }
  }
  return std::move(*picture);
}

}  // namespace pv::codec_test
