// The host's file-operation stream and clipboard file lists on their way to the front end. These
// events exist only per session: the file-transfer engine of the page keys everything by session,
// so without a session id there is nobody to tell and the data are dropped silently.

#include "event_payload.h"
#include "pv/base/log.h"
#include "pv/json/base64.h"
#include "pv/json/codec.h"
#include "pv/json/writer.h"
#include "pv/viewer_app/bridge/session_events.h"

namespace pv::viewer_app::bridge {

using detail::emit_or_log;

// Writes an object holding session_id and resp, with resp serialized by the record's codec. The
// reserve is only a starting size.
std::string serialize_file_op_response(std::string_view session_id, const proto::FileOpResponse& resp) {
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  w.begin_object();
  w.key("session_id");
  w.string(session_id);
  w.key("resp");
  // The record's own writer: `request_id`, then the result tagged by `kind` with its fields in
  // declared order, the same text the host's answer was read from.
  json::Codec<proto::FileOpResponse>::write(w, resp);
  w.end_object();
  return out;
}

void emit_file_op_event(const AppHandle& app, const proto::FileOpResponse& resp,
                        const std::optional<std::string>& session_id) {
  // With no session id nothing is sent, not even a log line.
  if (!session_id) return;
  emit_or_log(app, "multi-file-op-event", serialize_file_op_response(*session_id, resp),
              "emit multi-file-op-event failed");
}

void emit_file_transfer_ack_event(const AppHandle& app, std::uint64_t transfer_id, std::uint64_t written_through,
                                  const std::optional<std::string>& session_id) {
  if (!session_id) return;
  std::string out;
  // 96 bytes covers the keys and two 64-bit numbers, so only the session id's length is added on
  // top.
  out.reserve(96 + session_id->size());
  json::Writer w(out);
  w.begin_object();
  w.key("session_id");
  w.string(*session_id);
  w.key("transfer_id");
  w.u64(transfer_id);
  w.key("written_through");
  w.u64(written_through);
  w.end_object();
  emit_or_log(app, "multi-file-transfer-ack-event", std::move(out), "emit multi-file-transfer-ack-event failed");
}

void emit_file_transfer_chunk_event(const AppHandle& app, std::uint64_t transfer_id, std::uint64_t offset,
                                    std::span<const std::uint8_t> bytes, bool eof,
                                    const std::optional<std::string>& session_id) {
  if (!session_id) return;
  std::string out;
  // Reserves room for the base64 text plus keys and ids, so a large chunk never forces a regrow.
  // For example, 3000 bytes encode to 4000 characters, and the reserve is 4128 plus the id length.
  out.reserve(base64::encoded_size(bytes.size()) + 128 + session_id->size());
  json::Writer w(out);
  w.begin_object();
  w.key("session_id");
  w.string(*session_id);
  w.key("transfer_id");
  w.u64(transfer_id);
  w.key("offset");
  w.u64(offset);
  w.key("bytes_b64");
  // The chunk travels as one base64 string, not as an array of numbers.
  w.base64(bytes);
  w.key("eof");
  w.boolean(eof);
  w.end_object();
  emit_or_log(app, "multi-file-transfer-chunk-event", std::move(out), "emit multi-file-transfer-chunk-event failed");
}

void emit_file_transfer_pressure_event(const AppHandle& app, std::uint8_t level,
                                       const std::optional<std::string>& session_id) {
  if (!session_id) return;
  std::string out;
  out.reserve(64 + session_id->size());
  json::Writer w(out);
  w.begin_object();
  w.key("session_id");
  w.string(*session_id);
  w.key("level");
  // The one-byte level is widened to an unsigned JSON number.
  w.u64(level);
  w.end_object();
  emit_or_log(app, "multi-file-transfer-pressure-event", std::move(out),
              "emit multi-file-transfer-pressure-event failed");
}

void emit_clipboard_file_list_event(const AppHandle& app, std::span<const proto::ClipboardFileEntry> files,
                                    const std::optional<std::string>& session_id) {
  if (!session_id) return;
  // Logged at info with only the session id and the entry count, never the names or paths.
  log::info(log::target::app, "emit multi-clipboard-file-list-event (host→viewer announcement)",
            {log::field("session_id", *session_id), log::field("n", files.size())});
  std::string out;
  // 96 bytes per entry is an estimate for name, path and size; longer entries simply make the
  // string grow.
  out.reserve(64 + session_id->size() + 96 * files.size());
  json::Writer w(out);
  w.begin_object();
  w.key("session_id");
  w.string(*session_id);
  w.key("files");
  w.begin_array();
  // Each entry writes name, path and size in that order; an empty list still yields an empty files
  // array.
  for (const auto& f : files) {
    w.begin_object();
    w.key("name");
    w.string(f.name);
    w.key("path");
    w.string(f.path);
    w.key("size");
    w.u64(f.size);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  emit_or_log(app, "multi-clipboard-file-list-event", std::move(out), "emit multi-clipboard-file-list-event failed");
}

}  // namespace pv::viewer_app::bridge
