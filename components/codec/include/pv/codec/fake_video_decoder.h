#pragma once
// A stand-in for the H.264 decoder: it records the first byte (a tag chosen by the test) of every
// access unit it is handed and yields a small grey picture for each, with knobs to fail opening,
// to refuse chosen tags and to hold one decode until the test releases it (to fill the queue
// behind a busy decoder).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "pv/codec/video_decoder.h"

namespace pv::codec {

// Shared between the test and the decoders it makes; every member is guarded by `mu`.
struct FakeDecoderScript {
  std::mutex mu;
  std::condition_variable changed;
  bool fail_initialize = false;
  std::set<std::uint8_t> reject_tags;    // decode() fails for these
  std::optional<std::uint8_t> hold_tag;  // decode() of this tag waits for release()
  bool holding = false;
  bool released = false;
  int width = 64;
  int height = 48;
  int initializations = 0;
  std::vector<std::uint8_t> decoded_tags;

  // Blocks until a decode is held, or `limit` passes; true when held.
  bool wait_holding(std::chrono::milliseconds limit);
  void release();
  std::vector<std::uint8_t> tags();
  int initialization_count();

  // A factory for NativeDecodeConfig-style injection.
  static VideoDecoderFactory factory(std::shared_ptr<FakeDecoderScript> script);
};

class FakeVideoDecoder final : public VideoDecoder {
 public:
  explicit FakeVideoDecoder(std::shared_ptr<FakeDecoderScript> script) : script_(std::move(script)) {}
  Result<void> initialize() override;
  Result<std::optional<Picture>> decode(std::span<const std::uint8_t> access_unit) override;

 private:
  std::shared_ptr<FakeDecoderScript> script_;
  bool open_ = false;
};

}  // namespace pv::codec
