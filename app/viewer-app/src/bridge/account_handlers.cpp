/*
 * Registers the account command bodies on a dispatcher, and a failing placeholder body for every
 * command in CommandTable. AppAccountStore forwards token and conductor-URL reads and writes to
 * the viewer_app state functions over a shared AppData. Each handler that does more than read
 * memory copies what it needs into an AccountJob and runs it on the runtime's blocking pool
 * through run_blocking. The handler then turns the Result into a reply: JSON null or the user's
 * JSON on success, a failure otherwise. The dispatcher installs the placeholders first, so the
 * account bodies installed afterwards replace them for their commands.
 */
#include "pv/viewer_app/bridge/account_handlers.h"

#include <utility>

#include "pv/conductor/account_requests.h"
#include "pv/viewer_app/bridge/dispatcher.h"
#include "pv/viewer_app/state/account_state.h"

namespace pv::viewer_app::bridge {

namespace asio = boost::asio;

std::optional<std::string> AppAccountStore::current_auth_token() const { return viewer_app::current_auth_token(*app_); }

std::string AppAccountStore::resolve_conductor_url() const { return viewer_app::resolve_conductor_url(*app_); }

Result<void> AppAccountStore::set_auth_token(std::optional<std::string> token, std::optional<std::string> email) {
  return viewer_app::set_auth_token(context_, *app_, std::move(token), std::move(email));
}

namespace {

// The reply for commands that have no value to return: the JSON literal null, held as a string.
const CommandResult json_null = std::string("null");

// Turns a void Result into a reply: an error is moved into fail, and success answers json_null.
CommandResult null_or_error(Result<void> r) {
  if (!r) return fail(std::move(r.error()));
  return json_null;
}

// What a blocking body needs, copied so it never refers into the awaiting task's frame.
struct AccountJob {
  StateContext context;
  // Shared ownership keeps the AppData alive for as long as the job holds it, even after the
  // awaiting coroutine's frame is gone.
  std::shared_ptr<AppData> app;
  // Taken from the runtime; options() hands it to the conductor calls, so the stop request made by
  // AsyncRuntime::shutdown reaches an account call that is in flight.
  std::stop_token stop;

  // Builds a fresh store over the job's own copies on each call, so no store outlives the job that
  // made it.
  [[nodiscard]] AppAccountStore store() const { return AppAccountStore(context, app); }
  // Only the stop token is set; every other ClientOptions field keeps its default.
  [[nodiscard]] conductor::ClientOptions options() const {
    conductor::ClientOptions o;
    o.stop = stop;
    return o;
  }
};

// Snapshots the state context, the managed AppData pointer and the runtime's stop token from the
// invocation's context.
AccountJob job_for(const CommandContext& ctx) {
  return AccountJob{ctx.app.state_context, ctx.managed.get<AppData>(), ctx.runtime.stop_token()};
}

}  // namespace

// Bodies hand the blocking pool a named job, never a temporary inside the co_await expression: GCC 12
// may destroy such a temporary twice.
void install_account_commands(CommandDispatcher& dispatcher) {
  // Reads memory and the environment only, so it stays on the worker.
  dispatcher.set_handler<AuthStateArgs, AppData>(
      [](const CommandContext&, AppData& app, AuthStateArgs) -> asio::awaitable<CommandResult> {
        // Answered straight from memory, without going through the blocking pool; the reply is the
        // JSON form of auth_state.
        co_return json::to_json(auth_state(app));
      });

  dispatcher.set_handler<SetConductorUrlArgs, AppData>(
      [](const CommandContext& ctx, AppData&, SetConductorUrlArgs args) -> asio::awaitable<CommandResult> {
        // The URL is moved into the capture, so the body owns its copy after the handler's args go
        // away.
        auto work = [job = job_for(ctx), url = std::move(args.url)] {
          return set_conductor_url(job.context, *job.app, url);
        };
        co_return null_or_error(co_await run_blocking(ctx.runtime, std::move(work)));
      });

  dispatcher.set_handler<SignupArgs, AppData>(
      [](const CommandContext& ctx, AppData&, SignupArgs args) -> asio::awaitable<CommandResult> {
        auto work = [job = job_for(ctx), args = std::move(args)]() {
          auto store = job.store();
          return conductor::signup(store, args.email, args.password, job.options());
        };
        // A failed signup answers with its error; otherwise the reply is the user record's own
        // JSON text.
        auto user = co_await run_blocking(ctx.runtime, std::move(work));
        if (!user) co_return fail(std::move(user.error()));
        co_return user->to_json_string();
      });

  dispatcher.set_handler<LoginArgs, AppData>(
      [](const CommandContext& ctx, AppData&, LoginArgs args) -> asio::awaitable<CommandResult> {
        auto work = [job = job_for(ctx), args = std::move(args)]() {
          auto store = job.store();
          return conductor::login(store, args.email, args.password, job.options());
        };
        auto user = co_await run_blocking(ctx.runtime, std::move(work));
        if (!user) co_return fail(std::move(user.error()));
        co_return user->to_json_string();
      });

  dispatcher.set_handler<LogoutArgs, AppData>(
      [](const CommandContext& ctx, AppData&, LogoutArgs) -> asio::awaitable<CommandResult> {
        auto work = [job = job_for(ctx)]() {
          auto store = job.store();
          return conductor::logout(store, job.options());
        };
        co_return null_or_error(co_await run_blocking(ctx.runtime, std::move(work)));
      });

  dispatcher.set_handler<SyncAuthTokenArgs, AppData>(
      [](const CommandContext& ctx, AppData&, SyncAuthTokenArgs args) -> asio::awaitable<CommandResult> {
        auto work = [job = job_for(ctx), args = std::move(args)] {
          return sync_auth_token(job.context, *job.app, args.token, args.email);
        };
        co_return null_or_error(co_await run_blocking(ctx.runtime, std::move(work)));
      });
}

namespace {

// A compile-time branch picks the body's shape from A::runs: a plain function for sync commands, a
// coroutine otherwise. Both fail with not_available_text naming A::command.
template <class A>
void install_unavailable(CommandDispatcher& dispatcher) {
  if constexpr (A::runs == Runs::sync) {
    dispatcher.set_handler<A>(
        [](const CommandContext&, A) -> CommandResult { return fail(not_available_text(A::command)); });
  } else {
    dispatcher.set_handler<A>([](const CommandContext&, A) -> asio::awaitable<CommandResult> {
      co_return fail(not_available_text(A::command));
    });
  }
}

}  // namespace

void install_unavailable_commands(CommandDispatcher& dispatcher) {
  // CommandTable is a tuple with one argument type per command. std::apply unpacks it, and the
  // fold installs one unavailable body per type, in table order.
  std::apply([&](auto... args) { (install_unavailable<decltype(args)>(dispatcher), ...); }, CommandTable{});
}

}  // namespace pv::viewer_app::bridge
