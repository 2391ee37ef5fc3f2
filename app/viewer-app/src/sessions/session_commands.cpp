#include "pv/viewer_app/sessions/session_commands.h"

#include <utility>

#include "pv/base/log.h"
#include "pv/viewer_app/media/native_audio.h"
#include "pv/viewer_app/native_ws/native_ws.h"
#include "pv/viewer_app/sessions/session_driver.h"
#include "pv/viewer_app/state/app_data.h"

namespace pv::viewer_app::sessions {

using bridge::CommandResult;

namespace {

const CommandResult json_null = std::string("null");

std::string debug_optional(const std::optional<std::string>& text) {
  return text ? "Some(" + log::debug_quote(*text) + ")" : std::string("None");
}

// A session that is gone for good: silenced, and its Opus decoder released so that a session
// opened again under the id starts afresh.
void retire(SessionEntry& entry, const std::string& session_id, bool announce) {
  if (entry.reporter) entry.reporter->close(announce);
  release_opus_decoder(session_id);
}

}  // namespace

CommandResult multi_open(const bridge::CommandContext& ctx, SessionRegistry& registry, bridge::MultiOpenArgs args,
                         const SessionServices& services) {
  log::info(log::target::multi_session, "multi_open invoked",
            {log::field("session_id", args.session_id),
             log::field("target_device_id", debug_optional(args.target_device_id)),
             log::field("target_label", debug_optional(args.target_label))});
  if (args.session_id.empty()) return fail(std::string(session_id_empty_text));
  auto app_data = ctx.managed.get<AppData>();
  if (!app_data) return fail(bridge::unmanaged_state_text("appData", args.command));
  auto native_ws = ctx.managed.get<NativeWsState>();
  if (!native_ws) return fail(bridge::unmanaged_state_text("state", args.command));

  if (auto replaced = registry.remove(args.session_id)) retire(*replaced, args.session_id, false);

  auto reporter =
      std::make_shared<SessionReporter>(ctx.app, args.session_id, args.target_device_id, args.target_label);
  // The page learns first that whatever ran under the id is gone, replaced or not, then that the
  // new session is on its way.
  reporter->lifecycle(bridge::SessionSummaryStatus::disconnected);
  reporter->lifecycle(bridge::SessionSummaryStatus::connecting);

  auto [input_tx, input_rx] = rt::unbounded_channel<proto::InputEvent>();
  auto [file_tx, file_rx] = rt::unbounded_channel<proto::FileStreamClient>();
  const auto ex = ctx.runtime.executor();

  // A code session has no policy, so everything a policy governs is allowed from the start; a
  // ticket session waits for the conductor's answer.
  auto policy_gate = std::make_shared<SessionPolicyGate>();
  if (std::holds_alternative<conductor::connect_args::Code>(args.args.base())) {
    policy_gate->decide(allowances_of(std::nullopt));
  }
  auto watch = [watcher = services.clipboard, app = ctx.app, input = input_tx, files = file_tx,
                gate = std::shared_ptr<const SessionPolicyGate>(policy_gate)]() mutable {
    return watcher->watch(app, std::move(input), std::move(files), std::move(gate));
  };
  auto clipboard_task = rt::spawn(ex, std::move(watch));

  auto native_decode = std::make_shared<std::atomic<bool>>(false);
  conductor::ConnectArgs refresh_args = args.args;
  DriverParams driver_params{ctx.app,
                             args.session_id,
                             std::move(args.args),
                             std::move(refresh_args),
                             std::move(app_data),
                             std::move(input_rx),
                             std::move(file_rx),
                             SessionMedia{std::move(args.on_video), native_decode, std::move(native_ws)},
                             policy_gate};
  auto drive = drive_multi_session(std::move(driver_params), services, ctx.runtime, reporter);
  auto driver_task = rt::spawn(ex, std::move(drive));

  SessionEntry entry{driver_task.abort_handle(),
                     clipboard_task.abort_handle(),
                     std::move(input_tx),
                     std::move(file_tx),
                     std::move(args.target_device_id),
                     std::move(args.target_label),
                     std::move(native_decode),
                     std::move(reporter),
                     std::move(policy_gate)};
  // Another open of the same id may have registered in between: one live session per id.
  if (auto displaced = registry.insert(args.session_id, std::move(entry))) retire(*displaced, args.session_id, false);
  return json_null;
}

CommandResult multi_close(SessionRegistry& registry, const bridge::MultiCloseArgs& args) {
  auto removed = registry.remove(args.session_id);
  if (!removed) return json_null;
  // Dropped before the announcement: the session's channels close as soon as its tasks are gone.
  removed->input_tx.reset();
  removed->file_tx.reset();
  retire(*removed, args.session_id, true);
  return json_null;
}

CommandResult multi_list(const SessionRegistry& registry) {
  std::string out = "[";
  for (const auto& summary : registry.summaries()) {
    if (out.size() > 1) out.push_back(',');
    bridge::serialize_session_summary(summary, out);
  }
  out.push_back(']');
  return out;
}

CommandResult multi_host_control(SessionRegistry& registry, bridge::MultiHostControlArgs args) {
  proto::InputEvent event(proto::input_event::HostControl{std::move(args.cmd)});
  auto sent = registry.send_input(args.session_id, std::move(event));
  if (!sent) return fail(std::move(sent.error()));
  return json_null;
}

CommandResult set_native_decode(SessionRegistry& registry, const bridge::SetNativeDecodeArgs& args) {
  if (registry.set_native_decode(args.session_id, args.enabled)) {
    log::info(log::target::multi_session, "set_native_decode",
              {log::field("session_id", args.session_id), log::field("enabled", args.enabled)});
  }
  return json_null;
}

void install_session_commands(bridge::CommandDispatcher& dispatcher, SessionServices services) {
  using bridge::CommandContext;
  // None of them waits, and each runs where the page's call arrives: an open and the close after
  // it, or two switches of one session, take effect in the order the page made them.
  dispatcher.set_ordered_handler<bridge::MultiOpenArgs, SessionRegistry>(
      [services = std::move(services)](const CommandContext& ctx, SessionRegistry& registry,
                                       bridge::MultiOpenArgs args) {
        return multi_open(ctx, registry, std::move(args), services);
      });
  dispatcher.set_ordered_handler<bridge::MultiCloseArgs, SessionRegistry>(
      [](const CommandContext&, SessionRegistry& registry, const bridge::MultiCloseArgs& args) {
        return multi_close(registry, args);
      });
  dispatcher.set_ordered_handler<bridge::MultiListArgs, SessionRegistry>(
      [](const CommandContext&, SessionRegistry& registry, bridge::MultiListArgs) { return multi_list(registry); });
  dispatcher.set_ordered_handler<bridge::MultiHostControlArgs, SessionRegistry>(
      [](const CommandContext&, SessionRegistry& registry, bridge::MultiHostControlArgs args) {
        return multi_host_control(registry, std::move(args));
      });
  dispatcher.set_ordered_handler<bridge::SetNativeDecodeArgs, SessionRegistry>(
      [](const CommandContext&, SessionRegistry& registry, const bridge::SetNativeDecodeArgs& args) {
        return set_native_decode(registry, args);
      });
}

}  // namespace pv::viewer_app::sessions
