// A session's record as the session store keeps it, and the pure rules that turn native statuses,
// session policies and host-control commands into record changes.

import type { EffectivePolicy } from '$lib/native/events';
import type { ConnectArgs, HostControlCmd, MonitorInfo, Quality } from '$lib/native/records';
import type { QualitySetting } from './policy';

export type SessionStatus = 'connecting' | 'connected' | 'reconnecting' | 'disconnected' | 'error' | 'idle';

export interface Size {
  width: number;
  height: number;
}

export interface ViewerRef {
  id: number;
  name: string | null;
}

export interface CursorImage {
  /** The PNG as a data URL. */
  url: string;
  hx: number;
  hy: number;
}

/** One open session. Fields never set are absent. */
export interface SessionRecord {
  readonly id: string;
  readonly targetDeviceId: string | null;
  readonly targetLabel: string;
  readonly publicId: string | null;
  readonly status: SessionStatus;
  readonly args?: ConnectArgs;
  readonly everConnected?: boolean;
  readonly connectedAt?: number;
  readonly error?: string;
  readonly path?: 'relay' | 'direct';
  readonly relay?: { display_name: string; region: string };
  readonly reconnectRemainingSecs?: number;
  readonly quality: QualitySetting;
  readonly autoTier: Quality;
  readonly runningInBackground?: boolean;
  readonly pausedByBackground?: boolean;
  readonly inputDisabled?: boolean;
  readonly blackoutEnabled?: boolean;
  readonly wallpaperRemoved?: boolean;
  readonly showHostCursor?: boolean;
  readonly displayResolution?: Size | null;
  readonly captureScale?: Size | null;
  readonly allowInputBlocking?: boolean;
  readonly allowBlackout?: boolean;
  readonly allowClipboard?: boolean;
  readonly allowFileTransfer?: boolean;
  readonly allowAudio?: boolean;
  readonly hostControlError?: string;
  readonly controlStatus?: 'controlling' | 'viewing' | 'requesting';
  readonly controllerName?: string;
  readonly pendingControlRequest?: ViewerRef;
  readonly pendingJoinRequests?: readonly ViewerRef[];
  readonly joinStatus?: 'pending' | 'admitted' | 'denied';
  readonly monitors?: readonly MonitorInfo[];
  readonly encoderBackend?: string;
  readonly encoderHardware?: boolean;
  readonly hostOs?: string;
  readonly hostVersion?: string;
  readonly hostBuild?: number;
  readonly hostEdition?: string;
  readonly hostHasWifi?: boolean;
  readonly hostLocked?: boolean;
  readonly cursorCss?: string;
  readonly cursorImage?: CursorImage | null;
  readonly cursorX?: number;
  readonly cursorY?: number;
  readonly rttMs?: number;
  readonly lossPct?: number;
  readonly frameCount?: number;
  readonly bytesReceived?: number;
  readonly decoderName?: string;
  readonly decoderHardware?: boolean;
  readonly audioMuted?: boolean;
  readonly idleWarningSeconds?: number;
}

type Mutable<T> = { -readonly [K in keyof T]: T[K] };
export type Change = Partial<Mutable<SessionRecord>>;

/** A copy of `record` with `change` applied; keys set to undefined are removed (absent again). */
export function withChange(record: SessionRecord, change: Change): SessionRecord {
  const next: Record<string, unknown> = { ...record, ...change };
  for (const [key, value] of Object.entries(change)) if (value === undefined) delete next[key];
  return next as unknown as SessionRecord;
}

/** The record status a native session status leads to, from the record's current status. */
export function mapSessionStatus(native: string, current: SessionStatus): SessionStatus {
  switch (native) {
    case 'idle':
      return 'disconnected';
    case 'awaiting':
    case 'connecting':
      return current === 'reconnecting' ? 'reconnecting' : 'connecting';
    case 'reconnecting':
      return 'reconnecting';
    case 'paired':
      return 'connected';
    case 'error':
      return 'error';
    default:
      return 'idle';
  }
}

/** The policy flags a "connected" lifecycle carries onto the record; non-boolean flags are skipped. */
export function policyChange(policy: EffectivePolicy): Change {
  const map: [keyof EffectivePolicy, keyof SessionRecord][] = [
    ['show_remote_cursor', 'showHostCursor'],
    ['remove_remote_wallpaper', 'wallpaperRemoved'],
    ['allow_input_blocking', 'allowInputBlocking'],
    ['allow_blackout', 'allowBlackout'],
    ['allow_clipboard', 'allowClipboard'],
    ['allow_file_transfer', 'allowFileTransfer'],
    ['allow_audio', 'allowAudio']
  ];
  const change: Record<string, boolean> = {};
  for (const [from, to] of map) {
    const v = (policy as Record<string, unknown>)[from];
    if (typeof v === 'boolean') change[to] = v;
  }
  return change as Change;
}

/** The state a host-control command shows at once, before the host has answered. */
export function optimisticChange(cmd: HostControlCmd): Change | null {
  const size = (w: number, h: number): Size | null => (w === 0 && h === 0 ? null : { width: w, height: h });
  switch (cmd.kind) {
    case 'set_quality':
      return { quality: cmd.quality };
    case 'set_input_disabled':
      return { inputDisabled: cmd.disabled };
    case 'set_blackout':
      return { blackoutEnabled: cmd.enabled };
    case 'set_wallpaper_removed':
      return { wallpaperRemoved: cmd.removed };
    case 'set_show_host_cursor':
      return { showHostCursor: cmd.shown };
    case 'set_paused':
      return { pausedByBackground: cmd.paused };
    case 'set_display_resolution':
      return { displayResolution: size(cmd.width, cmd.height) };
    case 'set_capture_scale':
      return { captureScale: size(cmd.width, cmd.height) };
    case 'request_control':
      return { controlStatus: 'requesting' };
    default:
      return null;
  }
}

