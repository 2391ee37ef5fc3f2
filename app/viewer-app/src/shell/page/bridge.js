// The page side of the window shell's bridge. Injected at document start into pages of the
// pv://localhost origin in the window "main", before any script of the page runs.
//
// window.__PV_INTERNALS__:
//   invoke(cmd, args = {}, options)  -> Promise: the command's JSON result, or a rejection with its
//                                       error text (a plain string)
//   transformCallback(fn, once)      -> a numeric id the native side calls back through runCallback
//   unregisterCallback(id)
//   runCallback(id, data)            (the native side delivers events and channel messages here)
//   metadata                         {currentWindow, currentWebview}
//
// Underneath, each call is one message {cmd, args: <JSON text>, headers: <JSON text>} to the "pv"
// script message handler, whose reply is "o" + the result's JSON text or "e" + the error text. The
// shell sends that text as the reply's error message (it then enters no script engine of its own),
// so the message's promise rejects with an Error whose message is the reply.
// Calls that carry bytes (a binary argument, or a command that answers with bytes) take the binary
// path instead: __pvBinaryCall(cmd, argsJson, headersJson, bytes), which the shell's web-process
// module defines for our pages and this script takes away from the page's globals; it moves the
// bytes through shared memory and resolves with the same reply texts or with an ArrayBuffer
// (src/shell/binary_call_protocol.h). Arguments whose `bytes` is a typed array (a file chunk)
// take the same path: the other arguments as JSON text, the bytes beside them. Without that
// module, bytes travel inside the messages as base64 text: {cmd, raw64, headers} towards the
// shell ({cmd, args, raw64, headers} for arguments with bytes), "b" + base64 back.
(function () {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__PV_INTERNALS__')) return;

  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers ? handlers.pv : undefined;

  let binaryCall;
  if (typeof window.__pvBinaryCall === 'function') {
    binaryCall = window.__pvBinaryCall;
    delete window.__pvBinaryCall;
  }
  // The commands whose answer is bytes.
  const BYTE_ANSWERS = new Set(['plugin:fs|read_file', 'plugin:fs|read']);
  const callbacks = new Map();
  let nextCallback = 1;

  function transformCallback(fn, once) {
    const id = nextCallback++;
    callbacks.set(id, { fn: typeof fn === 'function' ? fn : () => {}, once: once === true });
    return id;
  }

  function unregisterCallback(id) {
    callbacks.delete(id);
  }

  function runCallback(id, data) {
    const entry = callbacks.get(id);
    if (entry === undefined) return;
    if (entry.once) callbacks.delete(id);
    entry.fn(data);
  }

  function headerObject(headers) {
    const out = {};
    if (headers === undefined || headers === null) return out;
    if (typeof headers.forEach === 'function' && !Array.isArray(headers)) {
      headers.forEach((value, key) => {
        if (value !== undefined) out[key] = typeof value === 'string' ? value : JSON.stringify(value);
      });
      return out;
    }
    const entries = Array.isArray(headers) ? headers : Object.entries(headers);
    for (const [key, value] of entries) {
      if (value === undefined) continue;
      // Texts stay as they are; other values go as their JSON text (an options object keeps its fields).
      out[key] = typeof value === 'string' ? value : JSON.stringify(value);
    }
    return out;
  }

  function asBytes(args) {
    if (args instanceof ArrayBuffer) return new Uint8Array(args);
    if (ArrayBuffer.isView(args)) return new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
    return undefined;
  }

  // Arguments whose `bytes` is a typed array: {rest, bytes}, the rest the other arguments.
  function keyedBytes(args) {
    if (args === null || typeof args !== 'object' || Array.isArray(args) || asBytes(args) !== undefined) {
      return undefined;
    }
    const bytes = asBytes(args.bytes);
    if (bytes === undefined) return undefined;
    const rest = Object.assign({}, args);
    delete rest.bytes;
    return { rest, bytes };
  }

  // The script message channel does not carry typed arrays (they arrive as plain objects), so
  // bytes travel as base64 text both ways: "raw64" towards the shell, "b" + base64 back.
  function bytesToBase64(bytes) {
    if (typeof bytes.toBase64 === 'function') return bytes.toBase64();
    let binary = '';
    for (let i = 0; i < bytes.length; i += 0x8000) {
      binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(binary);
  }

  function base64ToBuffer(text) {
    if (typeof Uint8Array.fromBase64 === 'function') return Uint8Array.fromBase64(text).buffer;
    const binary = atob(text);
    const out = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
    return out.buffer;
  }

  function errorText(e) {
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string') return e.message;
    return String(e);
  }

  // The shell's reply as WebKit hands it over: a plain Error whose message is the reply text.
  // Anything else (WebKit's own refusal of the message) is a failure of the call.
  function isShellReply(e) {
    return e instanceof Error && e.name === 'Error' && /^[oeb]/.test(e.message);
  }

  function settle(reply, resolve, reject) {
    if (reply instanceof ArrayBuffer) {
      resolve(reply);
    } else if (typeof reply === 'string' && reply.startsWith('b')) {
      try {
        resolve(base64ToBuffer(reply.slice(1)));
      } catch (e) {
        reject(errorText(e));
      }
    } else if (typeof reply === 'string' && reply.startsWith('o')) {
      try {
        resolve(JSON.parse(reply.slice(1)));
      } catch (e) {
        reject(errorText(e));
      }
    } else if (typeof reply === 'string' && reply.startsWith('e')) {
      reject(reply.slice(1));
    } else {
      reject('malformed reply from the window shell');
    }
  }

  function invoke(cmd, args, options) {
    return new Promise((resolve, reject) => {
      if (channel === undefined) {
        reject('the window shell bridge is not available');
        return;
      }
      let sent;
      try {
        const name = String(cmd);
        const headers = JSON.stringify(headerObject(options ? options.headers : undefined));
        const bytes = asBytes(args);
        const keyed = bytes === undefined ? keyedBytes(args) : undefined;
        if (keyed !== undefined) {
          const text = JSON.stringify(keyed.rest);
          sent =
            binaryCall !== undefined
              ? binaryCall(name, text, headers, keyed.bytes)
              : channel.postMessage({ cmd: name, args: text, raw64: bytesToBase64(keyed.bytes), headers });
        } else if (binaryCall !== undefined && (bytes !== undefined || BYTE_ANSWERS.has(name))) {
          const text = bytes !== undefined ? '' : JSON.stringify(args === undefined ? {} : args);
          sent = binaryCall(name, text === undefined ? 'null' : text, headers, bytes === undefined ? null : bytes);
        } else if (bytes !== undefined) {
          sent = channel.postMessage({ cmd: name, raw64: bytesToBase64(bytes), headers });
        } else {
          const text = JSON.stringify(args === undefined ? {} : args);
          sent = channel.postMessage({ cmd: name, args: text === undefined ? 'null' : text, headers });
        }
      } catch (e) {
        reject(errorText(e));
        return;
      }
      sent.then(
        (reply) => settle(reply, resolve, reject),
        (e) => (isShellReply(e) ? settle(e.message, resolve, reject) : reject(errorText(e))),
      );
    });
  }

  const metadata = Object.freeze({
    currentWindow: Object.freeze({ label: 'main' }),
    currentWebview: Object.freeze({ windowLabel: 'main', label: 'main' }),
  });

  Object.defineProperty(window, '__PV_INTERNALS__', {
    value: Object.freeze({ invoke, transformCallback, unregisterCallback, runCallback, metadata }),
    writable: false,
    enumerable: false,
    configurable: false,
  });
})();
