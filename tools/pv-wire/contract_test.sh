#!/usr/bin/env bash
# The pv-wire command-line contract: outputs, exit codes and the three reading modes.
set -u
wire=$1
failures=0

check() {  # check <expected exit> <expected stdout> <input> <args...>
  local want_rc=$1 want_out=$2 input=$3
  shift 3
  local out rc
  out=$(printf '%s' "$input" | "$wire" "$@" 2>/dev/null)
  rc=$?
  if [ "$rc" != "$want_rc" ] || [ "$out" != "$want_out" ]; then
    echo "FAIL: pv-wire $* <<< '$input'"
    echo "  want ($want_rc): $want_out"
    echo "  got  ($rc): $out"
    failures=$((failures + 1))
  fi
}

check 0 'OK [49,50,51,52,53,54,55,56,57]' '[49,50,51,52,53,54,55,56,57]' decode SessionCode
check 0 'OK [49,50,51,52,53,54,55,56,57]' ' [49,50,51,52,53,54,55,56,57] ' decode SessionCode --buffered
check 1 'ERR invalid length 8, expected an array of length 9' '[1,2,3,4,5,6,7,8]' decode SessionCode
check 0 'OK {"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","email":"a@b","email_verified":true,"is_admin":false,"default_org_id":null}' \
  '{"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","email":"a@b","email_verified":true}' decode UserView
# a frame refuses a repeated member; a command argument's value tree has already collapsed it
check 1 'ERR duplicate field `email`' \
  '{"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","email":"x","email":"a@b","email_verified":true}' decode UserView
check 0 'OK {"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","email":"a@b","email_verified":true,"is_admin":false,"default_org_id":null}' \
  '{"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","email":"x","email":"a@b","email_verified":true}' decode UserView --value
check 1 'ERR trailing characters at line 1 column 5' '[1] x' decode SessionCode
# in-session records: an integer tag selects only inside a variant record's members
check 0 'OK {"kind":"HostControl","cmd":{"kind":"reboot"}}' '{"kind":"HostControl","cmd":{"kind":3}}' decode InputEvent --value
check 1 'ERR invalid type: integer `3`, expected variant identifier' '{"kind":3}' decode HostControlCmd --value
check 0 'OK {"kind":"reboot"}' '{"kind":3}' decode HostControlCmd --buffered
check 1 'ERR invalid type: integer `3`, expected variant identifier' '{"request_id":1,"op":{"kind":3}}' decode FileOpRequest --value
check 0 'OK {"kind":"Response","resp":{"request_id":7,"result":{"kind":"Unknown"}}}' \
  '{"kind":"Response","resp":{"request_id":7,"result":{"kind":13}}}' decode FileStreamServer
check 1 'ERR invalid length 1, expected struct variant FileStreamServer::UploadAck with 2 elements' '["UploadAck",7]' decode FileStreamServer
check 1 'ERR unknown variant `Requested`, expected `requested` or `denied`' '{"kind":"Requested","requester":3}' decode ControlRequest
check 0 'OK {"os":"w","version":"10","build":1,"edition":"Core","has_wifi":true}' '["w","10",1,"Core"]' decode HostInfo
check 1 'ERR invalid type: string "iQ==", expected a sequence' '{"png":"iQ==","hotspot_x":0,"hotspot_y":0}' decode CursorImage
check 0 'OK [{"name":"a","path":"/a","size":1}]' '[["a","/a",1]]' decode ClipboardFileList
check 0 'OK "Unknown"' '"Numpad0"' decode KeyCode
check 2 '' '' decode NoSuchType
check 2 '' '' decode SessionCode --bogus
check 2 '' ''

# the settings file record: unknown members skipped, an absent token left out, the short array form
check 0 'OK {"conductor_url":"https://c","auth_token":"t","user_email":null}' \
  '{"auth_token":"t","conductor_url":"https://c","other":{"x":[1]}}' decode Persisted
check 0 'OK {"conductor_url":"u","user_email":null}' '["u"]' decode Persisted
check 1 'ERR invalid length 4, expected 3 elements in sequence' '["u",null,null,"x"]' decode Persisted
check 1 'ERR duplicate field `user_email`' '{"user_email":"a","user_email":"b"}' decode Persisted
check 1 'ERR invalid type: null, expected struct Persisted' 'null' decode Persisted
grep -qx Persisted <<<"$("$wire" types)" || { echo "FAIL: types lacks Persisted"; failures=$((failures + 1)); }

# conductor records: the status tag anywhere and only "ready", objects only; connect arguments
check 0 'OK {"status":"ready","relay_addr":"r:1","ticket":"t","session_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","expires_at":"2026-12-12T18:00:00Z","relay":{"display_name":"R","region":"eu","tls_fingerprint":null},"effective_policy":null}' \
  '{"relay":{"display_name":"R","region":"eu","x":1},"ticket":"t","relay_addr":"r:1","session_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","expires_at":"2026-12-12T19:00:00+01:00","status":"ready"}' \
  decode DeviceSessionResp
check 1 'ERR unknown variant `Ready`, expected `ready`' '{"status":"Ready"}' decode DeviceSessionResp
check 1 'ERR invalid type: integer `1`, expected a boolean' '{"allow_blackout":1}' decode ViewerPolicySnapshot
check 1 'ERR invalid type: sequence, expected struct ErrEnvelope' '["x"]' decode ErrEnvelope
check 1 'ERR invalid date-time separator' '{"token":"t","expires_at":"2026-12-12","user":{}}' decode LoginResp
check 0 'OK {"email":"e","password":"p"}' '{"password":"p","email":"e"}' decode CredentialsReq
check 0 'OK {"mode":"code","relay_addr":"r:1","code":"123-456-789","password":null,"viewer_user_id":null,"viewer_org_id":null,"relay_tls_fingerprint":null}' \
  '{"code":"123-456-789","relay_addr":"r:1","mode":"code"}' decode ConnectArgs --value
check 1 'ERR duplicate field `mode`' '{"mode":"code","mode":"code","code":"1","relay_addr":"r"}' decode ConnectArgs
for t in DeviceSessionResp RelayBriefInfo ViewerPolicySnapshot ErrEnvelope LoginResp CredentialsReq ConnectArgs; do
  grep -qx "$t" <<<"$("$wire" types)" || { echo "FAIL: types lacks $t"; failures=$((failures + 1)); }
done

# a list of texts (the local clipboard's file paths)
check 0 'OK ["C:\\a b\\c.txt","line\nbreak",""]' '[ "C:\\a b\\c.txt", "line\nbreak", "" ]' decode StringList
check 0 'OK []' '[]' decode StringList
check 1 'ERR invalid type: integer `1`, expected a string' '["a",1]' decode StringList
check 1 'ERR invalid type: string "a", expected a sequence' '"a"' decode StringList
# the sign-in state: members in order, absent texts as null
check 0 'OK {"logged_in":true,"email":null,"conductor_url":"https://c","token":"t"}' \
  '{"token":"t","conductor_url":"https://c","logged_in":true}' decode AuthStateView
check 1 'ERR missing field `conductor_url`' '{"logged_in":false}' decode AuthStateView

# where a session stands: the lifecycle summary (an absent policy left out, policy flags written
# only when known) and the status payload (session id and seconds left written only when present)
check 0 'OK {"session_id":"s1","status":"error","target_device_id":null,"target_label":"Desk","error":"Lost connection to host (tried reconnecting for 15s): x"}' \
  '{"status":"error","error":"Lost connection to host (tried reconnecting for 15s): x","target_label":"Desk","session_id":"s1"}' \
  decode SessionSummary
check 0 'OK {"session_id":"s1","status":"connected","target_device_id":"d","target_label":null,"error":null,"effective_policy":{"allow_audio":false}}' \
  '{"session_id":"s1","status":"connected","target_device_id":"d","effective_policy":{"show_remote_cursor":null,"allow_audio":false}}' \
  decode SessionSummary
check 0 'OK {"session_id":"s1","status":"disconnected","target_device_id":null,"target_label":null,"error":null}' \
  '["s1","disconnected",null,null,null,null]' decode SessionSummary
check 1 'ERR missing field `status`' '{"session_id":"s1"}' decode SessionSummary
check 1 'ERR unknown variant `paired`, expected one of `idle`, `connecting`, `connected`, `disconnected`, `error`' \
  '{"session_id":"s1","status":"paired"}' decode SessionSummary
check 0 'OK "disconnected"' '"disconnected"' decode SessionSummaryStatus
check 1 'ERR unknown variant `Connected`, expected one of `idle`, `connecting`, `connected`, `disconnected`, `error`' \
  '"Connected"' decode SessionSummaryStatus
check 0 'OK {}' '{}' decode SessionPolicyFlags
check 1 'ERR invalid type: integer `1`, expected a boolean' '{"allow_audio":1}' decode SessionPolicyFlags
check 0 'OK {"status":"reconnecting","message":"read length prefix: closed by peer: 42 (relay shutting down)","path":null,"relay":{"display_name":"R","region":"eu"},"session_id":"s1","reconnect_remaining_secs":14}' \
  '{"reconnect_remaining_secs":14,"session_id":"s1","relay":{"region":"eu","display_name":"R"},"message":"read length prefix: closed by peer: 42 (relay shutting down)","status":"reconnecting"}' \
  decode SessionEventPayload
check 0 'OK {"status":"paired","message":null,"path":"direct","relay":null}' '{"status":"paired","path":"direct"}' \
  decode SessionEventPayload
check 1 'ERR invalid value: integer `4294967296`, expected u32' '{"status":"idle","reconnect_remaining_secs":4294967296}' \
  decode SessionEventPayload
check 1 'ERR unknown variant `connected`, expected one of `idle`, `awaiting`, `connecting`, `paired`, `reconnecting`, `error`' \
  '"connected"' decode SessionStatus
check 1 'ERR missing field `region`' '{"display_name":"R"}' decode SessionEventRelay

types=$("$wire" types)
for t in SessionCode UserView InputEvent KeyCode MouseButtonKind KeyModifiers HostControlCmd QualityLevel SystemPanel \
  FileOpRequest FileOp FileOpResponse FileOpResult DirEntry RecursiveDirEntry FileKind FileOpErrorCode FileStreamServer \
  FileStreamClient MonitorList MonitorInfo DisplayMode HostLockState ClipboardFileList ClipboardFileEntry CursorImage \
  HostInfo EncoderInfo ControlState ControlRequest JoinState HostControlResult PeerHello RelayHello StringList \
  AuthStateView SessionSummary SessionSummaryStatus SessionPolicyFlags SessionEventPayload SessionStatus \
  SessionEventRelay; do
  grep -qx "$t" <<<"$types" || { echo "FAIL: types lacks $t"; failures=$((failures + 1)); }
done

[ "$failures" -eq 0 ] && echo "pv-wire contract: all checks passed"
exit $((failures > 0))
