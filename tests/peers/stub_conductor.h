#pragma once
// A scripted HTTP/1.1 server on loopback standing in for the conductor in tests.
//
// It records every request exactly as received (method, request target, version, header lines
// in order with their names as sent, body) and answers each with the next scripted response, or
// with the default response once the script is used up. A response may also be scripted to hang
// (the request is read, the connection held open and never answered) or to close the connection
// unanswered.
//
// Because it keeps the request target as sent, it also serves as a recording forward proxy: a
// proxied request arrives with an absolute-form target ("POST http://host:port/path HTTP/1.1"),
// a tunnel request as "CONNECT host:port HTTP/1.1".
//
// Threads: the server runs on a thread of its own; every public method may be called from any
// thread. The destructor stops the server, closes every connection and joins the thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pv/base/error.h"

namespace pv::test {

struct RecordedRequest {
  std::string method;   // "POST", "CONNECT"
  std::string target;   // "/auth/login", or the absolute or authority form a proxy gets
  std::string version;  // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order, names as sent
  std::string body;

  // The value of the first header with this name (compared without regard to case).
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
  // The header names in arrival order, lower-cased.
  [[nodiscard]] std::vector<std::string> header_names() const;
};

struct ScriptedResponse {
  enum class Action : std::uint8_t {
    answer,  // send the response below
    hang,    // never answer; hold the connection open until the server stops
    close,   // close the connection without answering
  };
  Action action = Action::answer;
  unsigned status = 200;  // any number from 100 to 999
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent with a matching content-length

  static ScriptedResponse answer(unsigned status, std::string body = {},
                                 std::vector<std::pair<std::string, std::string>> headers = {});
  // With `content-type: application/json`.
  static ScriptedResponse json(unsigned status, std::string body);
  static ScriptedResponse hang_up();
  static ScriptedResponse close_unanswered();
};

class StubConductor {
 public:
  // Listens on 127.0.0.1 with a port the OS picks.
  static Result<std::unique_ptr<StubConductor>> start();
  ~StubConductor();
  StubConductor(const StubConductor&) = delete;
  StubConductor& operator=(const StubConductor&) = delete;

  [[nodiscard]] std::uint16_t port() const;
  // "http://127.0.0.1:<port>"
  [[nodiscard]] std::string base_url() const;

  // Queues a response for the next request not yet answered.
  void push_response(ScriptedResponse response);
  // The answer once the queue is empty; at first a 404 with an empty body.
  void set_default_response(ScriptedResponse response);

  // Every request received so far, in arrival order.
  [[nodiscard]] std::vector<RecordedRequest> requests() const;
  // Waits until at least `count` requests have arrived; false on timeout.
  [[nodiscard]] bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  explicit StubConductor(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pv::test
