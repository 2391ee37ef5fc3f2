#pragma once
// The local WebSocket frame server: JPEG pictures of natively decoded video for the web front end,
// on 127.0.0.1 at a port the OS chooses. A client connects with the query keys `session` and
// `token`; every binary message is one NativeWsFrame; a newer connection for a session takes the
// pictures over from an older one.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>

#include "pv/viewer_app/native_ws/client_frame_queue.h"

namespace pv::viewer_app {

// One per process; shared by the application's managed state, the accept loop, every connection
// task and the encode threads. `port` and `token` never change and are read without locking.
class NativeWsState {
 public:
  NativeWsState(std::uint16_t bound_port, std::string access_token)
      : port(bound_port), token(std::move(access_token)) {}

  const std::uint16_t port;  // 0: the server is not reachable
  const std::string token;   // never logged

  // A clone of the queue registered for `session_id` (exact text comparison), or nothing.
  std::shared_ptr<ClientFrameQueue> client_sender(std::string_view session_id) const;
  // Registers `queue` for `session_id`, replacing (not closing) an earlier one.
  void register_client(const std::string& session_id, std::shared_ptr<ClientFrameQueue> queue);
  // Removes the entry for `session_id` only if it is `queue` itself, so an older connection that
  // ends late never removes a newer one's entry; logs "native ws: client disconnected" under the
  // lock either way. True when it removed the entry.
  bool remove_client(const std::string& session_id, const ClientFrameQueue* queue);
  [[nodiscard]] std::size_t client_count() const;

 private:
  mutable std::mutex clients_mu_;  // held for one map operation at a time, from tasks and encode threads
  std::unordered_map<std::string, std::shared_ptr<ClientFrameQueue>> clients_;  // guarded by clients_mu_
};

// The free form used by the encode thread.
inline std::shared_ptr<ClientFrameQueue> client_sender(const NativeWsState& state, std::string_view session_id) {
  return state.client_sender(session_id);
}

// Binds 127.0.0.1:0 and starts the accept loop on `executor`. Never fails: when binding fails it
// logs "native ws: bind failed; fallback disabled" and returns a state with port 0.
std::shared_ptr<NativeWsState> start_native_ws(const boost::asio::any_io_executor& executor, std::string token);

// How long the accept loop waits after a failed accept before it tries again, so a persistent
// failure (no file descriptors left) does not spin a runtime thread.
inline constexpr std::chrono::milliseconds kAcceptRetryDelay{50};

// How long a connection has to send its whole upgrade request; one that is slower is closed (with
// the warning "native ws: handshake failed").
inline constexpr std::chrono::seconds kFrameRequestTimeout{5};

// How many accepted connections may be waiting for their upgrade request at once. Anyone on the
// machine can connect: beyond this a connection is closed as it is accepted, before anything is
// read, so a flood holds a handful of descriptors rather than all the process has.
inline constexpr std::size_t kMaxWaitingRequests = 16;

// A failure that repeats (accepts, handshakes, rejections) is written at most once per this.
inline constexpr std::chrono::seconds kRepeatedWarningInterval{1};

// Paces one kind of warning: the first is written, later ones at most once per interval, each
// written line saying how many were left out since the line before (the field `suppressed`, when
// there were any). Any thread.
class WarningPacer {
 public:
  using Clock = std::chrono::steady_clock;
  explicit WarningPacer(Clock::duration interval = kRepeatedWarningInterval) : interval_(interval) {}
  // Whether the warning at `now` is written; when it is, how many were left out before it.
  std::optional<std::uint64_t> admit(Clock::time_point now);

 private:
  const Clock::duration interval_;
  std::mutex mu_;
  std::optional<Clock::time_point> last_written_;  // guarded by mu_
  std::uint64_t left_out_ = 0;                     // guarded by mu_
};

// What the handshake's query says: the last `token` matched exactly, the last `session` value.
struct FrameQuery {
  bool token_ok = false;
  std::string session_id;
};
// Reads the request target's query without decoding it: pieces split at "&", key and value at the
// first "=", pieces without "=" skipped.
FrameQuery check_frame_query(std::string_view target, std::string_view token);

// The result of the command `native_ws_info`.
struct NativeWsInfo {
  std::uint16_t port = 0;
  std::string token;
};
NativeWsInfo native_ws_info(const NativeWsState& state);
// {"port":n,"token":"..."}
std::string native_ws_info_json(const NativeWsInfo& info);

}  // namespace pv::viewer_app
