#include "pv/viewer_app/bridge/routing_commands.h"

#include <string>
#include <utility>

#include "pv/proto/file_stream.h"

namespace pv::viewer_app::bridge {

using sessions::SessionRegistry;

namespace {

const CommandResult json_null = std::string("null");

// The file channel's road: one lookup and one non-waiting send under the registry lock, so the
// messages of one session enter its channel in the order their commands took the lock.
CommandResult send_file_message(SessionRegistry& registry, const std::string& session_id,
                                proto::FileStreamClient message) {
  return registry.with_session(session_id, [&](sessions::SessionEntry* entry) -> CommandResult {
    if (entry == nullptr) return fail(std::string(sessions::session_not_running_text));
    // Enforced here, not only by the page: a page that offers no transfer is a second line.
    if (!sessions::file_transfer_let_through(entry->policy.get())) {
      return fail(std::string(sessions::file_transfer_not_allowed_text));
    }
    if (!entry->file_tx) return fail(std::string(file_channel_not_ready_text));
    // Closed: the session's driver has ended while the page still holds the session open.
    if (!entry->file_tx->send(std::move(message))) return fail(std::string(sessions::session_not_running_text));
    return json_null;
  });
}

}  // namespace

CommandResult multi_send_input(SessionRegistry& registry, MultiSendInputArgs args) {
  auto sent = registry.send_input(args.session_id, std::move(args.event));
  if (!sent) return fail(std::move(sent.error()));
  return json_null;
}

CommandResult multi_file_op(SessionRegistry& registry, MultiFileOpArgs args) {
  proto::FileStreamClient message(proto::file_stream_client::Request{std::move(args.req)});
  return send_file_message(registry, args.session_id, std::move(message));
}

CommandResult multi_file_upload_chunk(SessionRegistry& registry, MultiFileUploadChunkArgs args) {
  proto::FileStreamClient message(
      proto::file_stream_client::UploadChunk{args.transfer_id, args.offset, Bytes{std::move(args.bytes)}});
  return send_file_message(registry, args.session_id, std::move(message));
}

CommandResult multi_file_download_credit(SessionRegistry& registry, MultiFileDownloadCreditArgs args) {
  proto::FileStreamClient message(proto::file_stream_client::DownloadCredit{args.transfer_id, args.bytes});
  return send_file_message(registry, args.session_id, std::move(message));
}

void install_routing_commands(CommandDispatcher& dispatcher) {
  // Each pushes into the session's channel where the page's call arrives, so that what the host
  // receives keeps the page's order.
  dispatcher.set_ordered_handler<MultiSendInputArgs, SessionRegistry>(
      [](const CommandContext&, SessionRegistry& registry, MultiSendInputArgs args) {
        return multi_send_input(registry, std::move(args));
      });
  dispatcher.set_ordered_handler<MultiFileOpArgs, SessionRegistry>(
      [](const CommandContext&, SessionRegistry& registry, MultiFileOpArgs args) {
        return multi_file_op(registry, std::move(args));
      });
  dispatcher.set_ordered_handler<MultiFileUploadChunkArgs, SessionRegistry>(
      [](const CommandContext&, SessionRegistry& registry, MultiFileUploadChunkArgs args) {
        return multi_file_upload_chunk(registry, std::move(args));
      });
  dispatcher.set_ordered_handler<MultiFileDownloadCreditArgs, SessionRegistry>(
      [](const CommandContext&, SessionRegistry& registry, MultiFileDownloadCreditArgs args) {
        return multi_file_download_credit(registry, std::move(args));
      });
}

}  // namespace pv::viewer_app::bridge
