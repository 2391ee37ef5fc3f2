#pragma once
// The session driver: one task per open session. It resolves the session's connect arguments
// (asking the conductor for a ticket in ticket mode), reports `connected` with the session policy,
// runs the session runner and reports how the session ended. The only source of a session's
// `connected` and of its final `disconnected` or `error` lifecycle events; a driver aborted by
// multi_close or by a replacing multi_open says nothing more.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "pv/conductor/connect_args.h"
#include "pv/viewer_app/bridge/async_runtime.h"
#include "pv/viewer_app/bridge/dispatcher.h"
#include "pv/viewer_app/sessions/session_reporter.h"
#include "pv/viewer_app/sessions/session_services.h"
#include "pv/viewer_app/sessions/session_sinks.h"
#include "pv/viewer_app/state/app_data.h"

namespace pv::viewer_app::sessions {

struct DriverParams {
  bridge::AppHandle app;
  std::string session_id;
  conductor::ConnectArgs args;          // consumed by the resolution
  conductor::ConnectArgs refresh_args;  // handed to the runner for its ticket refreshes
  std::shared_ptr<AppData> app_data;
  SessionInputReceiver input;
  SessionFileReceiver files;
  SessionMedia media;
  // Decided by the driver from the resolved policy; the session's clipboard watcher reads it.
  std::shared_ptr<SessionPolicyGate> policy_gate;
};

// The policy flags the front end sees: every flag the conductor gave.
bridge::SessionPolicyFlags policy_flags(const conductor::EffectivePolicy& policy);

boost::asio::awaitable<void> drive_multi_session(DriverParams params, SessionServices services,
                                                 bridge::AsyncRuntime& runtime,
                                                 std::shared_ptr<SessionReporter> reporter);

}  // namespace pv::viewer_app::sessions
