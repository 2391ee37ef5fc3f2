#pragma once
// The command dispatcher: the one handler every transport (the window shell, the harness) calls for
// each command the page invokes. It knows the 22 commands of the table in command_args.h, runs the
// synchronous ones on the calling thread and hands each of the others to a task of its own on the
// asynchronous runtime, except the commands about one session (see set_ordered_handler), which run
// on the calling thread too. It knows nothing of windows: what it needs of the application comes in
// through AppHandle (events, the settings context) and ManagedState (shared objects).
//
// Every command has a body from the start: the synchronous commands, the account commands, and for
// the subsystems still to come a body that reads and checks the arguments and then rejects with
// "command {} is not available yet". Those subsystems replace the body with set_handler().

#include <concepts>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "pv/base/error.h"
#include "pv/viewer_app/bridge/async_runtime.h"
#include "pv/viewer_app/bridge/command_args.h"
#include "pv/viewer_app/bridge/event_emitter.h"
#include "pv/viewer_app/bridge/invocation.h"
#include "pv/viewer_app/bridge/managed_state.h"
#include "pv/viewer_app/state/state_file.h"

namespace pv::viewer_app::bridge {

// What a command body produces: the JSON text of its value, or an error whose whole text is the
// page's error.
using CommandResult = Result<std::string>;

// The application handle the commands that emit events or reach the settings take. Immutable once
// made; shared by every command.
struct AppHandle {
  std::shared_ptr<EventEmitter> events;
  StateContext state_context;
};

// Handed to every command body. The dispatcher, its handle, managed state and runtime outlive every
// command task (the owner shuts the runtime down before releasing them).
struct CommandContext {
  const AppHandle& app;
  const ManagedState& managed;
  AsyncRuntime& runtime;
};

// A synchronous body: runs on the dispatcher's caller's thread and must not wait.
template <class A, class... State>
using SyncHandler = std::function<CommandResult(const CommandContext&, State&..., A)>;
// A task body: a coroutine on a runtime worker; blocking work goes through run_blocking.
template <class A, class... State>
using TaskHandler = std::function<boost::asio::awaitable<CommandResult>(const CommandContext&, State&..., A)>;

// "Command {} not found": what a transport answers when dispatch_command returns false.
std::string command_not_found_text(std::string_view command);
// "command {} is not available yet"
std::string not_available_text(std::string_view command);
// The text when a command's managed state was never registered.
std::string unmanaged_state_text(std::string_view param, std::string_view command);

class CommandDispatcher {
 public:
  CommandDispatcher(AppHandle app, std::shared_ptr<ManagedState> managed, AsyncRuntime& runtime);
  CommandDispatcher(const CommandDispatcher&) = delete;
  CommandDispatcher& operator=(const CommandDispatcher&) = delete;

  // Called by the transport on its main thread, in the order the page made its calls. True for the
  // 22 names of the table (exact bytes): a synchronous or ordered command has answered by the time
  // it returns, a task command answers later from its task. False for any other name: the reply is
  // released unanswered and the transport rejects the call with command_not_found_text.
  bool dispatch_command(Invocation invocation);

  // Replaces the body of command A. The managed state types State... are fetched, in order, before
  // the keys are read; a type not registered fails the call with unmanaged_state_text. Call at
  // setup, before the first dispatch_command: the table is not locked.
  template <CommandArgs A, class... State, class F>
  requires(A::runs == Runs::sync &&
           std::is_invocable_r_v<CommandResult, F&, const CommandContext&, State&..., A>) void set_handler(F handler) {
    install(A::command, SyncEntry(make_sync_body<A, State...>(SyncHandler<A, State...>(std::move(handler)))));
  }

  template <CommandArgs A, class... State, class F>
  requires(A::runs == Runs::task &&
           std::is_invocable_r_v<boost::asio::awaitable<CommandResult>, F&, const CommandContext&, State&...,
                                 A>) void set_handler(F handler) {
    install(A::command, TaskEntry(std::make_shared<TaskFn>(
                            [h = TaskHandler<A, State...>(std::move(handler))](
                                const CommandContext& ctx, Invocation& inv) -> boost::asio::awaitable<Answer> {
                              return run_task_body<A, State...>(h, ctx, inv);
                            })));
  }

  // Replaces the body of task command A with one that never waits and runs here, at dispatch, on
  // the caller's thread, like a synchronous command. For the commands about one session: tasks of
  // their own could overtake one another on the runtime's threads, so a button's release could
  // reach the host before its press, or a close run before the open it follows and leave that
  // session running. The transport calls in the page's order, so running them here keeps it.
  template <CommandArgs A, class... State, class F>
  requires(A::runs == Runs::task && std::is_invocable_r_v<CommandResult, F&, const CommandContext&, State&...,
                                                          A>) void set_ordered_handler(F handler) {
    install(A::command, SyncEntry(make_sync_body<A, State...>(SyncHandler<A, State...>(std::move(handler)))));
  }

  // The 22 command names in the table's order.
  [[nodiscard]] static const std::vector<std::string_view>& command_names();

 private:
  using SyncFn = std::function<Answer(const CommandContext&, Invocation&)>;
  using TaskFn = std::function<boost::asio::awaitable<Answer>(const CommandContext&, Invocation&)>;
  struct SyncEntry {
    std::shared_ptr<const SyncFn> fn;
  };
  struct TaskEntry {
    std::shared_ptr<const TaskFn> fn;
  };
  struct Entry {
    std::string_view name;
    std::shared_ptr<const SyncFn> sync;  // set: runs inside dispatch_command
    std::shared_ptr<const TaskFn> task;  // set: runs as a task of its own
  };

  // H is a SyncHandler<A, State...>: taken as its own parameter, since a pack given explicitly
  // cannot also be deduced from the handler's type.
  template <class A, class... State, class H>
  static std::shared_ptr<const SyncFn> make_sync_body(H h) {
    return std::make_shared<SyncFn>([h = std::move(h)](const CommandContext& ctx, Invocation& inv) -> Answer {
      auto states = fetch_state<State...>(ctx.managed, A::command);
      if (!states) return tl::unexpected(std::move(states.error()));
      auto args = read_args<A>(ArgReader(A::command, inv.body, inv.channels));
      if (!args) return tl::unexpected(args.error().to_string());
      return to_answer(std::apply([&](auto&... s) { return h(ctx, *s..., std::move(*args)); }, *states));
    });
  }

  static Answer to_answer(CommandResult r) {
    if (!r) return tl::unexpected(r.error().to_string());
    return std::move(*r);
  }

  template <class... State>
  static tl::expected<std::tuple<std::shared_ptr<State>...>, std::string> fetch_state(const ManagedState& managed,
                                                                                      std::string_view command) {
    std::tuple<std::shared_ptr<State>...> states{managed.get<State>()...};
    std::string missing;
    auto check = [&]<class T>(const std::shared_ptr<T>& s) {
      if (!s && missing.empty()) missing = unmanaged_state_text(managed_param_name<T>, command);
    };
    std::apply([&](const auto&... s) { (check(s), ...); }, states);
    if (!missing.empty()) return tl::unexpected(std::move(missing));
    return states;
  }

  // The frame holds the managed objects and the arguments while the body runs.
  template <class A, class... State, class H>
  static boost::asio::awaitable<Answer> run_task_body(const H& h, const CommandContext& ctx, Invocation& inv) {
    auto states = fetch_state<State...>(ctx.managed, A::command);
    if (!states) co_return tl::unexpected(std::move(states.error()));
    auto args = read_args<A>(ArgReader(A::command, inv.body, inv.channels));
    if (!args) co_return tl::unexpected(args.error().to_string());
    CommandResult r = co_await std::apply([&](auto&... s) { return h(ctx, *s..., std::move(*args)); }, *states);
    co_return to_answer(std::move(r));
  }

  void install(std::string_view name, SyncEntry entry);
  void install(std::string_view name, TaskEntry entry);
  Entry* find(std::string_view name);

  AppHandle app_;
  std::shared_ptr<ManagedState> managed_;
  AsyncRuntime& runtime_;
  CommandContext context_;
  std::vector<Entry> table_;  // the 22 commands; bodies replaced only at setup, read by the main thread
};

}  // namespace pv::viewer_app::bridge
