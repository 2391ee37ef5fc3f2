// The application's own commands, one typed function each: the front end calls the core through
// these. Argument keys are camelCase as the native dispatcher reads them; failures reject with the
// command's error text. Names, keys and their JSON types are checked against the core's own
// description (contract.json), so a function here cannot drift from the command it calls.

import { Channel, invoke, type InvokeArgs } from '$lib/shell/core';
import type { AppBridge } from './bridge';
import type {
  AuthState,
  ConnectArgs,
  FileOpRequest,
  HostControlCmd,
  InputEvent,
  NativeWsInfo,
  VideoMessage
} from './records';

// ---- Account --------------------------------------------------------------------------------

export function authState(): Promise<AuthState> {
  return invoke('auth_state');
}

/** Hands the sign-in token to the native side; null for both signs it out there. */
export function syncAuthToken(token: string | null, email: string | null): Promise<null> {
  return invoke('sync_auth_token', { token, email });
}

// ---- Sessions -------------------------------------------------------------------------------

export interface MultiOpenRequest {
  sessionId: string;
  targetDeviceId: string | null;
  targetLabel: string | null;
  args: ConnectArgs;
  onVideo: Channel<VideoMessage>;
}

export function multiOpen(request: MultiOpenRequest): Promise<null> {
  return invoke('multi_open', { ...request });
}

export function multiClose(sessionId: string): Promise<null> {
  return invoke('multi_close', { sessionId });
}

export function multiHostControl(sessionId: string, cmd: HostControlCmd): Promise<null> {
  return invoke('multi_host_control', { sessionId, cmd });
}

export function setNativeDecode(sessionId: string, enabled: boolean): Promise<null> {
  return invoke('set_native_decode', { sessionId, enabled });
}

export function multiSendInput(sessionId: string, event: InputEvent): Promise<null> {
  return invoke('multi_send_input', { sessionId, event });
}

export function multiSetNativeAudio(enabled: boolean): Promise<null> {
  return invoke('multi_set_native_audio', { enabled });
}

export function nativeWsInfo(): Promise<NativeWsInfo> {
  return invoke('native_ws_info');
}

/** Always fails on this platform: keyboard capture uses the web view's Keyboard Lock. */
export function setKeyboardCapture(sessionId: string, enabled: boolean): Promise<null> {
  return invoke('set_keyboard_capture', { sessionId, enabled });
}

/** One line of target `clipboard_diag` in the application log. */
export function logDiagnostic(msg: string): Promise<null> {
  return invoke('log_diagnostic', { msg });
}

export function deleteToTrash(paths: string[]): Promise<number> {
  return invoke('delete_to_trash', { paths });
}

// ---- Files and clipboard ----------------------------------------------------------------------

// The transfer engine is handed its bridge (a test hands it one over scripted hosts): these go through
// that bridge when given one, else straight to the shell.

function through<T>(via: AppBridge | undefined, cmd: string, args: InvokeArgs): Promise<T> {
  return via ? via.invoke<T>(cmd, args) : invoke<T>(cmd, args);
}

export function multiFileOp(sessionId: string, req: FileOpRequest, via?: AppBridge): Promise<null> {
  return through(via, 'multi_file_op', { sessionId, req });
}

/** `bytes` travel as a JSON array of byte values. */
export function multiFileUploadChunk(
  sessionId: string,
  transferId: number,
  offset: number,
  bytes: Uint8Array,
  via?: AppBridge
): Promise<null> {
  return through(via, 'multi_file_upload_chunk', { sessionId, transferId, offset, bytes: byteValues(bytes) });
}

export function multiFileDownloadCredit(
  sessionId: string,
  transferId: number,
  bytes: number,
  via?: AppBridge
): Promise<null> {
  return through(via, 'multi_file_download_credit', { sessionId, transferId, bytes });
}

/** The bytes as the bridge carries them: a list of numbers. */
function byteValues(bytes: Uint8Array): number[] {
  const out = new Array<number>(bytes.length);
  for (let i = 0; i < bytes.length; i++) out[i] = bytes[i]!;
  return out;
}

export function readLocalClipboardFiles(): Promise<string[]> {
  return invoke('read_local_clipboard_files');
}

export function setClipboardFiles(paths: string[]): Promise<null> {
  return invoke('set_clipboard_files', { paths });
}

// ---- Saved-host passwords (kept in the credential store, never in web storage) --------------------

export function savedHostPasswordSet(key: string, password: string | null): Promise<null> {
  return invoke('saved_host_password_set', { key, password });
}

export function savedHostPasswordGet(key: string): Promise<string | null> {
  return invoke('saved_host_password_get', { key });
}
