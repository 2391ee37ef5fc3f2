#pragma once
// One command call as a transport (the window shell, the harness) hands it to the dispatcher: the
// name, the argument body, how to turn a channel argument into a data channel, and the reply
// handle that carries the one answer back to the page.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "pv/base/error.h"
#include "pv/json/value.h"

namespace pv::viewer_app::bridge {

// The answer of a command: the JSON text of its value (the page's call resolves with it), or its
// error text (the call rejects with it as a JSON string).
using Answer = tl::expected<std::string, std::string>;

// A per-call data channel the page passed as an argument (`onVideo`): each message is one JSON
// text and reaches the page's handler for that channel as one message. Implemented by the
// transport; send() may be called from any thread and fails once the page side is gone.
class DataChannel {
 public:
  virtual ~DataChannel() = default;
  virtual Result<void> send(std::string json) = 0;
};

// Turns the argument value the page passed for a channel into the transport's channel. The error
// is a description of the mismatch, placed in the invalid-args frame by the reader.
using ChannelResolver = std::function<Result<std::shared_ptr<DataChannel>>(const json::Value&)>;

// The transport's end of a reply: called exactly once with the answer, from whichever thread
// answers (the main thread for synchronous commands, a runtime worker for task commands).
using ReplySink = std::function<void(Answer)>;

// Sends exactly one answer. Move-only; owned by the invocation, then by the task running the
// command. A reply dropped without an answer (its task was cancelled at shutdown, or ended by an
// exception) rejects with `cancelled_text`, so the page never waits forever; only release() leaves
// it unanswered, for the transport to answer itself.
class Reply {
 public:
  static constexpr std::string_view cancelled_text = "command cancelled before it answered";

  Reply() = default;
  explicit Reply(ReplySink sink) : sink_(std::move(sink)) {}
  Reply(Reply&& other) noexcept : sink_(std::exchange(other.sink_, nullptr)) {}
  Reply& operator=(Reply&& other) noexcept;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  // The first answer wins; later ones are ignored.
  void answer(Answer a);
  void resolve(std::string json) { answer(Answer(std::move(json))); }
  void reject(std::string text) { answer(tl::unexpected(std::move(text))); }
  // Gives up the reply without answering.
  void release() { sink_ = nullptr; }
  [[nodiscard]] bool answered() const { return !sink_; }

 private:
  ReplySink sink_;  // empty once answered or released
};

// A body that is raw bytes rather than a JSON object (a call that posted binary data).
struct RawBody {
  std::vector<std::uint8_t> bytes;
};

// Keyed arguments whose `bytes` key came beside the JSON as raw bytes (a file chunk that took the
// binary road instead of a JSON array of numbers). A command reads it as it reads the JSON form.
struct KeyedBytes {
  static constexpr std::string_view key = "bytes";
  json::Value args;
  std::vector<std::uint8_t> bytes;
};

// The arguments: the JSON value the page passed (an object with camelCase keys), raw bytes, or the
// JSON value with its `bytes` as raw bytes.
using CommandBody = std::variant<json::Value, RawBody, KeyedBytes>;

// The JSON arguments of a body that is not raw bytes (a raw body holds none: null).
inline const json::Value* keyed_args(const CommandBody& body) {
  if (const auto* keyed = std::get_if<KeyedBytes>(&body)) return &keyed->args;
  return std::get_if<json::Value>(&body);
}

struct Invocation {
  std::string command;
  CommandBody body = json::Value(json::Object{});
  ChannelResolver channels;  // empty: this transport has no data channels
  Reply reply;
};

}  // namespace pv::viewer_app::bridge
