/*
 * Builds the one name-to-decoder table that pv-wire and the fuzzer share. Each entry pairs a type
 * name with decode_as<T> for that record, enum or list type, so decoding by name needs no switch.
 * pv-wire's main scans the table for a matching name and calls the stored function with the input
 * text and mode, which returns that type's compact re-encoding. The names are string literals, so
 * the string_views in the table never dangle. An entry's place in the vector is its fuzzer index,
 * and a duplicated name would resolve to the later entry, since main's scan keeps the last match.
 */
#include "wire_types.h"

#include "pv/conductor/connect_args.h"
#include "pv/conductor/records.h"
#include "pv/proto/file_op.h"
#include "pv/proto/file_stream.h"
#include "pv/proto/host_control.h"
#include "pv/proto/host_notices.h"
#include "pv/proto/input_event.h"
#include "pv/proto/relay_messages.h"
#include "pv/proto/session_code.h"
#include "pv/proto/user_view.h"
#include "pv/viewer_app/bridge/session_records.h"
#include "pv/viewer_app/state/account_state.h"
#include "pv/viewer_app/state/persisted.h"

namespace pv::wire {

// The function-local static is built on the first call, and C++ guarantees it is initialised once
// even when first calls race. Every later call returns the same vector, which nothing modifies, so
// pointers into it, such as main's `type`, stay valid until exit.
const std::vector<WireType>& all_types() {
  static const std::vector<WireType> types = {
      // session code and account record
      wire_type<proto::SessionCode>("SessionCode"),
      wire_type<proto::UserView>("UserView"),
      // conductor records and the connect arguments
      wire_type<conductor::DeviceSessionResp>("DeviceSessionResp"),
      wire_type<conductor::RelayBriefInfo>("RelayBriefInfo"),
      wire_type<conductor::ViewerPolicySnapshot>("ViewerPolicySnapshot"),
      wire_type<conductor::ErrEnvelope>("ErrEnvelope"),
      wire_type<conductor::LoginResp>("LoginResp"),
      wire_type<conductor::CredentialsReq>("CredentialsReq"),
      wire_type<conductor::ConnectArgs>("ConnectArgs"),
      // input events and host-control commands
      wire_type<proto::InputEvent>("InputEvent"),
      wire_type<proto::KeyCode>("KeyCode"),
      wire_type<proto::MouseButtonKind>("MouseButtonKind"),
      wire_type<proto::KeyModifiers>("KeyModifiers"),
      wire_type<proto::HostControlCmd>("HostControlCmd"),
      wire_type<proto::QualityLevel>("QualityLevel"),
      wire_type<proto::SystemPanel>("SystemPanel"),
      // file operations and the file-operation stream
      wire_type<proto::FileOpRequest>("FileOpRequest"),
      wire_type<proto::FileOp>("FileOp"),
      wire_type<proto::FileOpResponse>("FileOpResponse"),
      wire_type<proto::FileOpResult>("FileOpResult"),
      wire_type<proto::DirEntry>("DirEntry"),
      wire_type<proto::RecursiveDirEntry>("RecursiveDirEntry"),
      wire_type<proto::FileKind>("FileKind"),
      wire_type<proto::FileOpErrorCode>("FileOpErrorCode"),
      wire_type<proto::FileStreamServer>("FileStreamServer"),
      wire_type<proto::FileStreamClient>("FileStreamClient"),
      // host notices
      wire_type<proto::MonitorList>("MonitorList"),
      wire_type<proto::MonitorInfo>("MonitorInfo"),
      wire_type<proto::DisplayMode>("DisplayMode"),
      wire_type<proto::HostLockState>("HostLockState"),
      wire_type<proto::ClipboardFileList>("ClipboardFileList"),
      wire_type<proto::ClipboardFileEntry>("ClipboardFileEntry"),
      wire_type<proto::CursorImage>("CursorImage"),
      wire_type<proto::HostInfo>("HostInfo"),
      wire_type<proto::EncoderInfo>("EncoderInfo"),
      wire_type<proto::ControlState>("ControlState"),
      wire_type<proto::ControlRequest>("ControlRequest"),
      wire_type<proto::JoinState>("JoinState"),
      wire_type<proto::HostControlResult>("HostControlResult"),
      // the relay handshake
      wire_type<proto::PeerHello>("PeerHello"),
      wire_type<proto::RelayHello>("RelayHello"),
      // the settings file
      wire_type<viewer_app::Persisted>("Persisted"),
      // appended, so the fuzzer's existing seeds keep picking the types they were made for:
      // a list of texts (the local clipboard's file paths), the sign-in state, and the records
      // that tell the front end where a session stands
      wire_type<std::vector<std::string>>("StringList"),
      wire_type<viewer_app::AuthStateView>("AuthStateView"),
      wire_type<viewer_app::bridge::SessionSummary>("SessionSummary"),
      wire_type<viewer_app::bridge::SessionSummaryStatus>("SessionSummaryStatus"),
      wire_type<viewer_app::bridge::SessionPolicyFlags>("SessionPolicyFlags"),
      wire_type<viewer_app::bridge::SessionEventPayload>("SessionEventPayload"),
      wire_type<viewer_app::bridge::SessionStatus>("SessionStatus"),
      wire_type<viewer_app::bridge::SessionEventRelay>("SessionEventRelay"),
  };
  // A new type goes at the end of the list. Inserting or reordering shifts every later index, so a
  // stored fuzzer seed would then decode its input as a different type.
  return types;
}

}  // namespace pv::wire
