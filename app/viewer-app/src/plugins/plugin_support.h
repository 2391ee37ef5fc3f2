#pragma once
// Helpers shared by the modules: reading a call's arguments with the dispatcher's argument-error
// texts, reading an "options" object, writing JSON values, and answering from the blocking pool.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pv/json/codec.h"
#include "pv/json/writer.h"
#include "pv/viewer_app/bridge/async_runtime.h"
#include "pv/viewer_app/bridge/command_args.h"
#include "pv/viewer_app/shell/plugin.h"

namespace pv::viewer_app::plugins::detail {

using bridge::Invocation;
using shell::PluginContext;

// The call's headers as values: the page's bridge sends every header value as a text, so the ones
// that are not texts ("rid", "options") are read from their JSON text.
json::Value header_values(const json::Value& headers);

// The call's keyed values: the JSON body, or for a binary body the call's headers.
class Args {
 public:
  Args(std::string_view command, const Invocation& inv, const PluginContext& ctx)
      : command_(command),
        body_(std::holds_alternative<bridge::RawBody>(inv.body) ? bridge::CommandBody(header_values(ctx.headers))
                                                                 : bridge::CommandBody()),
        reader_(command, std::holds_alternative<bridge::RawBody>(inv.body) ? body_ : inv.body, inv.channels),
        object_(std::holds_alternative<bridge::RawBody>(inv.body) ? &std::get<json::Value>(body_)
                                                                   : &std::get<json::Value>(inv.body)) {}
  Args(const Args&) = delete;
  Args& operator=(const Args&) = delete;

  template <class T>
  Result<T> required(std::string_view key) const {
    return reader_.required<T>(key);
  }
  template <class T>
  Result<std::optional<T>> optional(std::string_view key) const {
    return reader_.optional<T>(key);
  }
  Result<std::shared_ptr<bridge::DataChannel>> channel(std::string_view key) const { return reader_.channel(key); }
  // The raw value under `key`, or null when absent.
  [[nodiscard]] const json::Value* raw(std::string_view key) const {
    return object_->is_object() ? object_->find(key) : nullptr;
  }
  [[nodiscard]] std::string_view command() const { return command_; }

  // A field of the object under `key` (absent or null object: every field absent).
  template <class T>
  Result<std::optional<T>> option(std::string_view key, std::string_view field) const {
    const json::Value* obj = raw(key);
    if (obj == nullptr || obj->is_null()) return std::optional<T>();
    if (!obj->is_object()) {
      return fail(bridge::invalid_args_text(key, command_, "invalid type: " + json::describe(*obj) + ", expected an object"));
    }
    const json::Value* v = obj->find(field);
    if (v == nullptr || v->is_null()) return std::optional<T>();
    auto read = json::from_value<T>(*v);
    if (!read) {
      return fail(bridge::invalid_args_text(key, command_, "field `" + std::string(field) + "`: " + read.error().to_string()));
    }
    return std::optional<T>(std::move(*read));
  }

 private:
  std::string_view command_;
  bridge::CommandBody body_;  // the headers, for a binary body
  bridge::ArgReader reader_;
  const json::Value* object_;
};

// The bytes of a binary body; an error naming the command when the body is JSON.
inline Result<const std::vector<std::uint8_t>*> raw_body(const Invocation& inv, std::string_view command) {
  if (const auto* raw = std::get_if<bridge::RawBody>(&inv.body)) return &raw->bytes;
  return fail("command " + std::string(command) + " takes its bytes as the call's body");
}

// Any JSON value's compact text.
std::string value_json(const json::Value& v);

template <class T>
std::string to_json_text(const T& v) {
  return json::to_json(v);
}
inline std::string null_json() { return "null"; }

// Answers with a result: its JSON text, or its error's whole text.
inline void answer(bridge::Reply& reply, Result<std::string> r) {
  if (r) {
    reply.resolve(std::move(*r));
  } else {
    reply.reject(r.error().to_string());
  }
}

template <class F>
boost::asio::awaitable<void> run_and_answer(bridge::AsyncRuntime& runtime, bridge::Reply reply, F f) {
  Result<std::string> r = co_await bridge::run_blocking(runtime, std::move(f));
  answer(reply, std::move(r));
}

// Runs `f` (returning Result<std::string>, the answer's JSON) on the blocking pool and answers
// from there. The reply leaves the invocation at once.
template <class F>
void answer_blocking(PluginContext& ctx, Invocation& inv, F f) {
  boost::asio::co_spawn(ctx.runtime.executor(), run_and_answer(ctx.runtime, std::move(inv.reply), std::move(f)),
                        boost::asio::detached);
}

// Rejects with the first failed argument's text; true when the call was answered that way.
template <class... R>
bool reject_bad_args(Invocation& inv, const R&... results) {
  bool failed = false;
  auto check = [&](const auto& r) {
    if (!failed && !r) {
      inv.reply.reject(r.error().to_string());
      failed = true;
    }
  };
  (check(results), ...);
  return failed;
}

}  // namespace pv::viewer_app::plugins::detail
