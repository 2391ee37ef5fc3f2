// Texts and small rules of the sessions page: labels, the recent list's formats, the connection
// panel's figures, the screenshot's file name and the code dialog's reading of a session code.

import type { SessionRecord } from '$lib/sessions/session-record';

type LabelSource = Pick<SessionRecord, 'targetLabel' | 'targetDeviceId' | 'publicId'>;

/** The name a session goes by in tabs, the toolbar and file names. */
export function sessionDisplayLabel(r: LabelSource | null | undefined): string {
  return r?.targetLabel || r?.targetDeviceId || r?.publicId || 'Untitled';
}

/** The host's encoder backend is the only sign of its platform the viewer gets before the host info. */
export function isMacHost(r: Pick<SessionRecord, 'encoderBackend'> | null | undefined): boolean {
  return r?.encoderBackend === 'h264_videotoolbox';
}

const STATUS_KEYS: Record<string, string> = {
  connecting: 'common.connecting',
  reconnecting: 'common.reconnecting',
  connected: 'common.connected',
  disconnected: 'common.disconnected',
  error: 'common.error'
};

/** The dictionary key of a session status; anything unknown (or none) reads as idle. */
export function statusKey(status: string | null | undefined): string {
  return (status && STATUS_KEYS[status]) || 'common.idle';
}

export function formatDuration(ms: number): string {
  if (ms < 1000) return '<1s';
  const s = Math.floor(ms / 1000);
  if (s < 60) return `${s}s`;
  const m = Math.floor(s / 60);
  if (m < 60) return `${m}m ${s % 60}s`;
  return `${Math.floor(m / 60)}h ${m % 60}m`;
}

export function formatBytes(bytes: number): string {
  const K = 1024;
  if (bytes < K) return `${bytes} B`;
  if (bytes < K * K) return `${(bytes / K).toFixed(1)} KB`;
  if (bytes < K * K * K) return `${(bytes / (K * K)).toFixed(1)} MB`;
  return `${(bytes / (K * K * K)).toFixed(2)} GB`;
}

/** How long ago `text` was, coarsely; a text that is not a time is shown as it is. */
export function formatRelative(text: string, now: number, localDateTime: (d: Date) => string): string {
  const at = Date.parse(text);
  if (Number.isNaN(at)) return text;
  const secs = (now - at) / 1000;
  if (secs < 60) return 'just now';
  if (secs < 3600) return `${Math.floor(secs / 60)}m ago`;
  if (secs < 86_400) return `${Math.floor(secs / 3600)}h ago`;
  return localDateTime(new Date(at));
}

export function formatLatency(rttMs: number, lossPct: number | undefined): string {
  const loss = lossPct ?? 0;
  const rtt = `${Math.round(rttMs)} ms`;
  return loss >= 0.1 ? `${rtt} · ${loss.toFixed(1)}% loss` : rtt;
}

export function formatMbps(mbps: number): string {
  return `${mbps.toFixed(1)} Mbps`;
}

/** A whole percent of a transfer, 0 while the size is unknown and never above 100. */
export function transferPercent(transferred: number, total: number): number {
  if (!(total > 0)) return 0;
  return Math.min(100, Math.round((transferred / total) * 100));
}

/** "pellwick-<label>-<UTC time>.png", safe as a file name on every system. */
export function screenshotFileName(label: string, nowMs: number): string {
  const name = label.replace(/[^A-Za-z0-9_.-]+/g, '_').slice(0, 40) || 'session';
  const time = new Date(nowMs).toISOString().replace(/[:.]/g, '-').slice(0, 19);
  return `pellwick-${name}-${time}.png`;
}

/** The digits of a typed session code, or null unless there are exactly nine. */
export function sessionCodeDigits(text: string): string | null {
  const digits = text.replace(/\D/g, '');
  return digits.length === 9 ? digits : null;
}

/** "Code 123 456 789": the tab label of a session opened by code. */
export function codeSessionLabel(digits: string): string {
  return `Code ${digits.slice(0, 3)} ${digits.slice(3, 6)} ${digits.slice(6, 9)}`;
}

/** One second of the bandwidth meter: what it shows and what it remembers for the next tick. */
export interface MeterState {
  lastBytes: number;
  lastSession: string | null;
  mbps: number;
}

export const METER_START: MeterState = { lastBytes: 0, lastSession: null, mbps: 0 };

export function meterTick(
  state: MeterState,
  active: Pick<SessionRecord, 'id' | 'status' | 'bytesReceived'> | null
): MeterState {
  const bytes = active?.bytesReceived ?? 0;
  if (!active || active.status !== 'connected') return { lastBytes: bytes, lastSession: active?.id ?? null, mbps: 0 };
  if (active.id !== state.lastSession) return { lastBytes: bytes, lastSession: active.id, mbps: 0 };
  const diff = Math.max(0, bytes - state.lastBytes);
  return { lastBytes: bytes, lastSession: active.id, mbps: (diff * 8) / 1_000_000 };
}

export interface TabKey {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
}

/**
 * The session a tab-switching key combination makes active, or null when the keys are not one
 * (then the key is left alone). Wraps at either end of the list.
 */
export function tabSwitchTarget(e: TabKey, ids: readonly string[], activeId: string | null): string | null {
  if (!e.ctrlKey && !e.metaKey) return null;
  if (ids.length < 2 || activeId === null) return null;
  const at = ids.indexOf(activeId);
  if (at < 0) return null;
  let step = 0;
  if (e.key === ']' || (e.key === 'Tab' && !e.shiftKey)) step = 1;
  else if (e.key === '[' || (e.key === 'Tab' && e.shiftKey)) step = -1;
  if (step === 0) return null;
  return ids[(at + step + ids.length) % ids.length]!;
}

interface TransferLike {
  readonly sessionId: string;
  readonly targetDeviceId?: string;
  readonly state: string;
}

/** Transfers that ending the session would cut: running, starting or paused ones on it. */
export function activeTransfersOf<T extends TransferLike>(list: readonly T[], sessionId: string): T[] {
  return list.filter(
    (x) => x.sessionId === sessionId && (x.state === 'running' || x.state === 'starting' || x.state === 'paused')
  );
}

/**
 * The Files button's counts. Paused transfers also count by device: a transfer paused on an
 * earlier session of the same device is resumed from this one.
 */
export function filesCounts(
  list: readonly TransferLike[],
  session: Pick<SessionRecord, 'id' | 'targetDeviceId'>
): { running: number; paused: number } {
  let running = 0;
  let paused = 0;
  for (const x of list) {
    if (x.sessionId === session.id && (x.state === 'running' || x.state === 'starting')) running++;
    if (
      x.state === 'paused' &&
      (x.sessionId === session.id || (!!session.targetDeviceId && x.targetDeviceId === session.targetDeviceId))
    ) {
      paused++;
    }
  }
  return { running, paused };
}
