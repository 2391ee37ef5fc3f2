#pragma once
// The message between the window shell and its web-process module (web_extension/) that carries
// the bridge's binary calls: calls whose argument or answer is bytes (file writes and reads). Both
// sides include this header; the module links nothing else of ours.
//
// The page's bridge script calls __pvBinaryCall(cmd, argsJson, headersJson, bytes) (bytes a
// Uint8Array or null), which the module defines for the application's own pages only and the
// bridge script takes away from the page's globals at document start. The module sends the view
// one user message:
//   name        binary_call::message_name
//   parameters  binary_call::call_type: (command, the arguments' JSON text, the headers' JSON
//               text, whether it has bytes, their count); with bytes, an empty arguments text
//               makes the bytes the whole body (a file write), and a JSON object makes them that
//               object's `bytes` argument (an upload chunk)
//   descriptors one: shared memory (a memfd) holding the call's bytes; the answer's bytes are
//               written into the same memory
// and the shell replies with
//   parameters  binary_call::answer_type: (kind, text, byte count) where the kind is 'o' (text is
//               the result's JSON text), 'e' (text is the error text) or 'b' (the answer is the
//               first byte-count bytes of the shared memory).
// The function's promise resolves as the script message reply does ("o" + JSON text, "e" + error
// text) or with an ArrayBuffer of the answer's bytes; it rejects only when the message could not
// be delivered.

namespace pv::viewer_app::shell::binary_call {

inline constexpr const char* message_name = "pv-binary-call";
inline constexpr const char* call_type = "(sssbt)";
inline constexpr const char* answer_type = "(yst)";
inline constexpr const char* page_function = "__pvBinaryCall";
// The origin whose pages get the function (the window shell's app_origin).
inline constexpr const char* page_origin = "pv://localhost";

}  // namespace pv::viewer_app::shell::binary_call
