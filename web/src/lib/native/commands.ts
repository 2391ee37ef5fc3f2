// The application's own commands, one typed function each: the front end calls the core through
// these. Argument keys are camelCase as the native dispatcher reads them; failures reject with the
// command's error text. Names, keys and their JSON types are checked against the core's own
// description (contract.json), so a function here cannot drift from the command it calls.
// The commands of files and the clipboard are in file-commands.ts: the pages that use them load
// later, and so does that module.

import { Channel, invoke } from '$lib/shell/core';
import type {
  AuthState,
  ConnectArgs,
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

// ---- Saved-host passwords (kept in the credential store, never in web storage) --------------------

export function savedHostPasswordSet(key: string, password: string | null): Promise<null> {
  return invoke('saved_host_password_set', { key, password });
}

export function savedHostPasswordGet(key: string): Promise<string | null> {
  return invoke('saved_host_password_get', { key });
}
