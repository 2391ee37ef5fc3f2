#pragma once
// Helpers shared by the modules: reading a call's arguments with the dispatcher's argument-error
// texts, reading an "options" object, a module's commands as a table of argument records and their
// handlers, writing JSON values, and answering from the blocking pool.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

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
                                                                   : bridge::keyed_args(inv.body)) {}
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

// ---------------------------------------------------------------------------------------------
// A module's commands as a table: each name with its argument record and the member that serves
// it. A record declares its keys in the order they are read (as the dispatcher's records do); the
// first that fails rejects the call with its text and the member is not called.

// A keyed argument (as bridge::arg): required, or absent-or-null when the member is optional; a
// data channel when the member is one.
template <class A, class M>
struct KeyArg {
  std::string_view key;
  M A::*field;
};
// A field of the object under `key` ("options": {"recursive": true}); absent reads as nothing.
template <class A, class M>
struct FieldArg {
  std::string_view key;
  std::string_view field;
  std::optional<M> A::*member;
};
// The call's binary body, moved out of the invocation.
template <class A>
struct BodyArg {
  std::vector<std::uint8_t> A::*field;
};
// A handle of the page's resource table under `key`; one that names no resource of type R fails
// with unknown(rid).
template <class A, class R>
struct ResourceArg {
  std::string_view key;
  std::shared_ptr<R> A::*field;
  std::string (*unknown)(std::uint64_t rid);
};

// A value a module reads its own way from the call (the window a call names).
template <class A, class M>
struct ReadArg {
  M A::*field;
  Result<M> (*read)(const Args& args, PluginContext& ctx);
};

template <class A, class M>
constexpr KeyArg<A, M> key_arg(std::string_view key, M A::*field) {
  return {key, field};
}
template <class A, class M>
constexpr FieldArg<A, M> field_arg(std::string_view key, std::string_view field, std::optional<M> A::*member) {
  return {key, field, member};
}
template <class A>
constexpr BodyArg<A> body_arg(std::vector<std::uint8_t> A::*field) {
  return {field};
}
template <class A, class M>
constexpr ReadArg<A, M> read_arg(M A::*field, Result<M> (*read)(const Args&, PluginContext&)) {
  return {field, read};
}
template <class A, class R>
constexpr ResourceArg<A, R> resource_arg(std::string_view key, std::shared_ptr<R> A::*field,
                                         std::string (*unknown)(std::uint64_t)) {
  return {key, field, unknown};
}

// A key's name as a template argument.
template <std::size_t N>
struct KeyName {
  char text[N]{};
  constexpr KeyName(const char (&s)[N]) {  // NOLINT(google-explicit-constructor): written as a literal
    for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
  }
  [[nodiscard]] constexpr std::string_view view() const { return {text, N - 1}; }
};

// The record of a command with one keyed argument, read into `value`.
template <KeyName Key, class T>
struct OneKey {
  T value{};
  static constexpr auto keys = std::tuple{KeyArg<OneKey, T>{Key.view(), &OneKey::value}};
};

// The record of a command without arguments.
struct NoArgs {
  static constexpr auto keys = std::tuple{};
};

// What a handler is given besides its record; `args` for values a record does not type (any JSON
// value, a target of several shapes).
struct Call {
  std::string_view command;
  Invocation& inv;
  PluginContext& ctx;
  const Args& args;
};

// A field of an object argument, read through the call's Args (a reader of the JSON body alone
// has no such read, and no record read that way has such a field). A function template of its
// own so that the member is looked up only for a reader that is asked for it.
template <class M, class Reader>
Result<std::optional<M>> field_of(const Reader& args, std::string_view key, std::string_view field) {
  return args.template option<M>(key, field);
}

// Reads a command's record, key after key in its declared order; the first failure ends it.
// `Reader` is the call's Args, or a bridge::ArgReader over the JSON body alone.
template <class A, class Reader = Args>
Result<A> read_record(const Reader& args, Call& call) {
  A out{};
  std::optional<Error> failure;
  auto read_one = [&]<class D>(const D& desc) {
    if (failure) return;
    auto keep = [&](auto&& value, auto& target) {
      if (!value) {
        failure = std::move(value.error());
      } else {
        target = std::move(*value);
      }
    };
    if constexpr (requires { desc.read; }) {
      keep(desc.read(args, call.ctx), out.*(desc.field));
    } else if constexpr (requires { desc.unknown; }) {
      auto rid = args.template required<std::uint32_t>(desc.key);
      if (!rid) {
        failure = std::move(rid.error());
        return;
      }
      using R = typename std::remove_cvref_t<decltype(out.*(desc.field))>::element_type;
      auto found = call.ctx.resources.template get_as<R>(*rid);
      if (!found) {
        failure = Error(desc.unknown(*rid));
      } else {
        out.*(desc.field) = std::move(found);
      }
    } else if constexpr (requires { desc.member; }) {
      using M = typename std::remove_cvref_t<decltype(out.*(desc.member))>::value_type;
      keep(field_of<M>(args, desc.key, desc.field), out.*(desc.member));
    } else if constexpr (requires { desc.key; }) {
      using M = std::remove_cvref_t<decltype(out.*(desc.field))>;
      if constexpr (std::is_same_v<M, std::shared_ptr<bridge::DataChannel>>) {
        keep(args.channel(desc.key), out.*(desc.field));
      } else if constexpr (bridge::is_optional_arg<M>::value) {
        keep(args.template optional<typename M::value_type>(desc.key), out.*(desc.field));
      } else {
        keep(args.template required<M>(desc.key), out.*(desc.field));
      }
    } else {
      auto body = raw_body(call.inv, call.command);
      if (!body) {
        failure = std::move(body.error());
      } else {
        out.*(desc.field) = std::move(std::get<bridge::RawBody>(call.inv.body).bytes);
      }
    }
  };
  std::apply([&](const auto&... desc) { (read_one(desc), ...); }, A::keys);
  if (failure) return fail(std::move(*failure));
  return out;
}

// One row of a module's table: a command name and the handler of its record.
template <class P>
struct CommandRow {
  std::string_view name;
  void (*serve)(P& plugin, const Args& args, Call& call);
};

// The module and the record of a handler `void (P::*)(A, Call&)`.
template <class H>
struct HandlerOf;
template <class P, class A>
struct HandlerOf<void (P::*)(A, Call&)> {
  using Plugin = P;
  using Record = A;
};

// Reads the handler's record with `reader`; the first failure rejects the call, else the handler runs.
template <auto Handler, class Reader>
void read_and_serve(typename HandlerOf<decltype(Handler)>::Plugin& plugin, const Reader& reader, Call& call) {
  auto record = read_record<typename HandlerOf<decltype(Handler)>::Record, Reader>(reader, call);
  if (!record) {
    call.inv.reply.reject(record.error().to_string());
    return;
  }
  (plugin.*Handler)(std::move(*record), call);
}

// The row for `name`: reads the handler's record from the call, then calls the handler.
template <auto Handler, class P = typename HandlerOf<decltype(Handler)>::Plugin>
constexpr CommandRow<P> row(std::string_view name) {
  return {name, [](P& plugin, const Args& args, Call& call) { read_and_serve<Handler>(plugin, args, call); }};
}

// As row(), for a command whose keys come from the JSON body only: a binary body is refused as the
// dispatcher refuses one, not read from the call's headers.
template <auto Handler, class P = typename HandlerOf<decltype(Handler)>::Plugin>
constexpr CommandRow<P> body_row(std::string_view name) {
  return {name, [](P& plugin, const Args& /*headers or body*/, Call& call) {
            read_and_serve<Handler>(plugin, bridge::ArgReader(call.command, call.inv.body, call.inv.channels), call);
          }};
}

// A module whose commands are a table: P::commands, an array of its rows.
template <class P>
class TablePlugin : public shell::Plugin {
 public:
  using Row = CommandRow<P>;

  bool handle(std::string_view command, Invocation& inv, PluginContext& ctx) override;

  // Whether `command` is one of the module's.
  static bool serves(std::string_view command) {
    for (const Row& r : P::commands) {
      if (r.name == command) return true;
    }
    return false;
  }
};

// Serves `command` from `table`; false (the reply left unanswered) for a name not in it.
template <class P>
bool serve_from(P& plugin, std::span<const CommandRow<P>> table, std::string_view command, Invocation& inv,
                PluginContext& ctx) {
  for (const auto& r : table) {
    if (r.name != command) continue;
    const Args args(command, inv, ctx);
    Call call{command, inv, ctx, args};
    r.serve(plugin, args, call);
    return true;
  }
  return false;
}

template <class P>
bool TablePlugin<P>::handle(std::string_view command, Invocation& inv, PluginContext& ctx) {
  return serve_from<P>(static_cast<P&>(*this), P::commands, command, inv, ctx);
}

}  // namespace pv::viewer_app::plugins::detail
