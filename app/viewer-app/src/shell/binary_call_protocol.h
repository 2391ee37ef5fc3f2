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
//
// The other way, a download's chunk events go to the page with their bytes beside the script
// rather than inside it (a script's text is copied, converted, scanned and its string literals
// interned, which costs the page's main thread more than the picture can spare). The shell sends
// the page one user message:
//   name        binary_call::bulk_message_name
//   parameters  binary_call::bulk_type: (a script that evaluates to a function of one argument, the
//               lengths of the texts that argument holds)
//   descriptors one: shared memory holding those texts one after another (base64, so ASCII)
// The module calls the function, in the application's page only, with an array of those texts as
// strings, and replies with an empty message (bulk_done_name) once it has run. A page that is not
// ours gets the same reply and nothing runs (the bytes are not its to see); a message the module
// cannot read or run (its memory, or the page's script context, missing) gets an empty
// bulk_refused_name reply, and the shell sends that batch as a whole script instead.

namespace pv::viewer_app::shell::binary_call {

inline constexpr const char* message_name = "pv-binary-call";
inline constexpr const char* call_type = "(sssbt)";
inline constexpr const char* answer_type = "(yst)";
inline constexpr const char* bulk_message_name = "pv-bulk-deliveries";
inline constexpr const char* bulk_type = "(sat)";
inline constexpr const char* bulk_done_name = "pv-bulk-ran";
inline constexpr const char* bulk_refused_name = "pv-bulk-refused";
inline constexpr const char* page_function = "__pvBinaryCall";
// The origin whose pages get the function (the window shell's app_origin).
inline constexpr const char* page_origin = "pv://localhost";

}  // namespace pv::viewer_app::shell::binary_call
