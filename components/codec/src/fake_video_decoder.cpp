/*
 * A scripted decoder for tests. It shares one FakeDecoderScript with the test through a
 * shared_ptr, and one mutex guards both sides. initialize() counts each call and may be told to
 * fail. decode() logs each tag, can block on a chosen tag until the test calls release(), and can
 * refuse tags. It returns a grey YUV420P picture of the script's size.
 */
#include "pv/codec/fake_video_decoder.h"

#include <cstring>

namespace pv::codec {

bool FakeDecoderScript::wait_holding(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu);
  // Returns the predicate's value, so it is true only if a decode reached the held tag before
  // `limit`.
  return changed.wait_for(lock, limit, [&] { return holding; });
}

void FakeDecoderScript::release() {
  {
    std::lock_guard lock(mu);
    released = true;
  }
  // Notifies after the lock is dropped. Once released, a later decode of the held tag no longer
  // blocks.
  changed.notify_all();
}

std::vector<std::uint8_t> FakeDecoderScript::tags() {
  std::lock_guard lock(mu);
  return decoded_tags;
}

int FakeDecoderScript::initialization_count() {
  std::lock_guard lock(mu);
  return initializations;
}

VideoDecoderFactory FakeDecoderScript::factory(std::shared_ptr<FakeDecoderScript> script) {
  return [script] { return std::make_unique<FakeVideoDecoder>(script); };
}

Result<void> FakeVideoDecoder::initialize() {
  std::lock_guard lock(script_->mu);
  ++script_->initializations;
  if (script_->fail_initialize) return fail("fake decoder refused to open");
  open_ = true;
  return {};
}

Result<std::optional<Picture>> FakeVideoDecoder::decode(std::span<const std::uint8_t> access_unit) {
  if (!open_) return fail("fake decoder not initialised");
  // An empty access unit counts as tag 0.
  const std::uint8_t tag = access_unit.empty() ? 0 : access_unit[0];
  int width = 0;
  int height = 0;
  {
    std::unique_lock lock(script_->mu);
    // Recorded before the hold and the reject check, so refused units also appear in tags().
    script_->decoded_tags.push_back(tag);
    if (script_->hold_tag == tag && !script_->released) {
      // Sets `holding` and wakes wait_holding() before blocking on `released`; the wait gives up
      // `mu` so the test can call release().
      script_->holding = true;
      script_->changed.notify_all();
      script_->changed.wait(lock, [&] { return script_->released; });
    }
    if (script_->reject_tags.count(tag)) return fail("fake decoder refused the access unit");
    width = script_->width;
    height = script_->height;
  }
  auto picture = Picture::allocate(AV_PIX_FMT_YUV420P, width, height);
  if (!picture) return fail(picture.error());
  AVFrame* f = picture->frame();
  std::memset(f->data[0], 0x80, static_cast<std::size_t>(f->linesize[0]) * static_cast<std::size_t>(height));
  // Chroma planes of 4:2:0 have half the rows, rounded up: 48 rows give 24. 0x80 in every plane
  // gives mid luma and neutral chroma.
  std::memset(f->data[1], 0x80, static_cast<std::size_t>(f->linesize[1]) * static_cast<std::size_t>((height + 1) / 2));
  std::memset(f->data[2], 0x80, static_cast<std::size_t>(f->linesize[2]) * static_cast<std::size_t>((height + 1) / 2));
  return std::optional<Picture>(std::move(*picture));
}

}  // namespace pv::codec
