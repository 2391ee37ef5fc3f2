#pragma once
// The session commands of the front end: multi_open, multi_close, multi_list, multi_host_control
// and set_native_decode. None suspends or waits for a session's tasks, so each runs where the
// page's call reaches the dispatcher, in the order the page made them.

#include <string>

#include "pv/viewer_app/bridge/command_args.h"
#include "pv/viewer_app/bridge/dispatcher.h"
#include "pv/viewer_app/sessions/session_registry.h"
#include "pv/viewer_app/sessions/session_services.h"

namespace pv::viewer_app::sessions {

// "session_id is empty"
inline constexpr std::string_view session_id_empty_text = "session_id is empty";

bridge::CommandResult multi_open(const bridge::CommandContext& ctx, SessionRegistry& registry,
                                 bridge::MultiOpenArgs args, const SessionServices& services);
bridge::CommandResult multi_close(SessionRegistry& registry, const bridge::MultiCloseArgs& args);
bridge::CommandResult multi_list(const SessionRegistry& registry);
bridge::CommandResult multi_host_control(SessionRegistry& registry, bridge::MultiHostControlArgs args);
bridge::CommandResult set_native_decode(SessionRegistry& registry, const bridge::SetNativeDecodeArgs& args);

// Installs the five commands. They take the SessionRegistry from managed state (multi_open also
// AppData and NativeWsState), which setup registers before the first command.
void install_session_commands(bridge::CommandDispatcher& dispatcher, SessionServices services);

}  // namespace pv::viewer_app::sessions
