#pragma once
// The commands that carry the page's traffic to one open session's host: input events on the
// session's input channel (`multi_send_input`), file operations, upload chunks and download credits
// on its file channel (`multi_file_op`, `multi_file_upload_chunk`, `multi_file_download_credit`).
// They route, after the one check the session's policy asks for: the file commands refuse with "file
// transfer not allowed by policy" while the policy does not allow file transfer, and input carrying
// clipboard contents or a file operation is refused likewise. The registry lock is held for one
// lookup and one send that never waits, nothing is checked against any transfer's state, and
// nothing is logged. Success means queued; while the
// session reconnects the values wait in the channel for the next attempt.

#include <string_view>

#include "pv/viewer_app/bridge/command_args.h"
#include "pv/viewer_app/bridge/dispatcher.h"
#include "pv/viewer_app/sessions/session_registry.h"

namespace pv::viewer_app::bridge {

// "session file-op channel not ready"
inline constexpr std::string_view file_channel_not_ready_text = "session file-op channel not ready";

// Each resolves "null", or fails with "session not running" (no such session, or its driver has
// ended and closed the channel), the policy's refusal or the channel's not-ready text.
CommandResult multi_send_input(sessions::SessionRegistry& registry, MultiSendInputArgs args);
CommandResult multi_file_op(sessions::SessionRegistry& registry, MultiFileOpArgs args);
CommandResult multi_file_upload_chunk(sessions::SessionRegistry& registry, MultiFileUploadChunkArgs args);
CommandResult multi_file_download_credit(sessions::SessionRegistry& registry, MultiFileDownloadCreditArgs args);

// Installs the four over the SessionRegistry of managed state, run where the page's calls reach the
// dispatcher so that each session's channels take them in the page's order.
void install_routing_commands(CommandDispatcher& dispatcher);

}  // namespace pv::viewer_app::bridge
