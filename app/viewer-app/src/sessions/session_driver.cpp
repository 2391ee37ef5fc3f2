/*
 * Runs one multi-session as a coroutine from its connect arguments to its end. It first resolves
 * the arguments as a blocking job, then decides the policy gate with the result and reports the
 * session connected, then hands over to the reconnecting runner and reports how that ended. The
 * reporter carries every lifecycle change to the page; a session closed while resolving reports
 * nothing more and starts no connection.
 */
#include "pv/viewer_app/sessions/session_driver.h"

#include <utility>

#include "pv/viewer_app/bridge/account_handlers.h"
#include "pv/viewer_app/sessions/session_runner.h"

namespace pv::viewer_app::sessions {

namespace asio = boost::asio;
using bridge::SessionSummaryStatus;

// Copies the effective policy's flags into the flag type the page receives.
bridge::SessionPolicyFlags policy_flags(const conductor::EffectivePolicy& policy) {
  return conductor::copy_policy_flags<bridge::SessionPolicyFlags>(policy);
}

asio::awaitable<void> drive_multi_session(DriverParams params, SessionServices services,
                                          bridge::AsyncRuntime& runtime, std::shared_ptr<SessionReporter> reporter) {
  conductor::ClientOptions options;
  options.stop = runtime.stop_token();
  // Code mode only checks the session code, ticket mode asks the conductor: either way off the
  // runtime's threads, as one job.
  auto resolve = [store = bridge::AppAccountStore(params.app.state_context, params.app_data),
                  args = std::move(params.args), options]() mutable {
    return conductor::resolve_connect_args(store, std::move(args), options);
  };
  Result<conductor::ResolvedConnect> resolved = co_await bridge::run_blocking(runtime, std::move(resolve));
  // Close silences the reporter; a session closed or replaced during the resolve must neither
  // report nor connect.
  if (reporter->silenced()) co_return;

  // A failed resolve is shown twice to the page: as an error in the lifecycle summary and as an
  // error status event carrying the same text.
  if (!resolved) {
    const std::string text = resolved.error().to_string();
    reporter->lifecycle(SessionSummaryStatus::error, text);
    bridge::SessionEventPayload payload;
    payload.status = bridge::SessionStatus::error;
    payload.message = text;
    payload.session_id = params.session_id;
    reporter->status(payload);
    co_return;
  }

  // The gate is decided before connected is reported, so governed input waiting on it sees the
  // conductor's answer first.
  if (params.policy_gate) params.policy_gate->decide(allowances_of(resolved->effective_policy));
  std::optional<bridge::SessionPolicyFlags> policy;
  if (resolved->effective_policy) policy = policy_flags(*resolved->effective_policy);
  reporter->lifecycle(SessionSummaryStatus::connected, std::nullopt, std::move(policy));

  RunnerParams runner_params{params.app,
                             std::move(*resolved),
                             std::move(params.refresh_args),
                             params.session_id,
                             params.app_data,
                             std::move(params.input),
                             std::move(params.files),
                             std::move(params.media)};
  // The runner gets refresh_args, the copy kept for refreshing tickets, since args was moved into
  // the resolve job.
  auto run = run_session_with_reconnect(std::move(runner_params), std::move(services), runtime, reporter);
  Result<void> ended = co_await std::move(run);
  // A clean end reports disconnected; any failure reports error, which a reporter already silenced
  // by close drops.
  if (ended) {
    reporter->lifecycle(SessionSummaryStatus::disconnected);
  } else {
    reporter->lifecycle(SessionSummaryStatus::error, ended.error().to_string());
  }
}

}  // namespace pv::viewer_app::sessions
