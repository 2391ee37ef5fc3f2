// The native events the front end listens to, with their payloads. Every per-session event carries
// `session_id`; a field that does not apply may be missing, and a missing field counts as null.
// Pages subscribe through the bridge's `listen` by these names; the names and payload keys are
// checked against the core's own description (contract.json).

import type { ClipboardFileEntry, FileOpResult, MonitorInfo } from './records';

export type LifecycleStatus = 'idle' | 'connecting' | 'connected' | 'disconnected' | 'error';

export interface EffectivePolicy {
  remove_remote_wallpaper?: boolean;
  show_remote_cursor?: boolean;
  allow_audio?: boolean;
  allow_input_blocking?: boolean;
  allow_blackout?: boolean;
  allow_clipboard?: boolean;
  allow_file_transfer?: boolean;
}

export interface SessionLifecyclePayload {
  session_id: string;
  status: LifecycleStatus;
  target_device_id?: string | null;
  target_label?: string | null;
  error?: string | null;
  effective_policy?: EffectivePolicy | null;
}

export type SessionEventStatus = 'idle' | 'awaiting' | 'connecting' | 'paired' | 'reconnecting' | 'error';

export interface SessionEventPayload {
  session_id: string;
  status: SessionEventStatus;
  message?: string | null;
  path?: 'relay' | 'direct' | null;
  relay?: { display_name: string; region: string } | null;
  reconnect_remaining_secs?: number | null;
}

export interface SessionEventPayloads {
  'multi-session-lifecycle': SessionLifecyclePayload;
  'multi-session-event': SessionEventPayload;
  'multi-monitors-event': { session_id: string; list: { monitors: MonitorInfo[] } };
  'multi-host-control-event': { session_id: string; cmd: string; error?: string | null };
  'multi-control-state-event': {
    session_id: string;
    has_control: boolean;
    controller_name?: string | null;
    multi_viewer: boolean;
  };
  'multi-control-request-event': { session_id: string; requester_id?: number; requester_name?: string };
  'multi-join-state-event': {
    session_id: string;
    kind: 'requested' | 'pending' | 'admitted' | 'denied' | 'withdrawn';
    requester_id?: number;
    requester_name?: string;
  };
  'multi-cursor-event': { session_id: string; cursor: string };
  'multi-cursor-image-event': { session_id: string; png: number[]; hotspot_x: number; hotspot_y: number };
  'multi-cursor-position-event': { session_id: string; x: number; y: number };
  'multi-netstats-event': { session_id: string; rtt_ms: number; loss_pct: number };
  'multi-encoder-event': { session_id: string; backend: string; hardware: boolean };
  'multi-host-info-event': {
    session_id: string;
    os: string;
    version: string;
    edition: string;
    build: number;
    has_wifi: boolean;
  };
  'multi-host-locked-event': { session_id: string; locked: boolean };
  'multi-audio-event': {
    session_id: string;
    data_b64: string;
    pts_us: number;
    pcm?: boolean;
    rate?: number;
    channels?: number;
  };
  'multi-clipboard-file-list-event': { session_id: string; files: ClipboardFileEntry[] };
  'multi-file-op-event': { session_id: string; resp: { request_id: number; result: FileOpResult } };
  'multi-file-transfer-ack-event': { session_id: string; transfer_id: number; written_through: number };
  'multi-file-transfer-chunk-event': {
    session_id: string;
    transfer_id: number;
    offset: number;
    bytes_b64: string;
    eof: boolean;
  };
  'multi-file-transfer-pressure-event': { session_id: string; level: number };
  'keyboard-capture-changed': boolean;
}

export type NativeEventName = keyof SessionEventPayloads;

/** The cursor kinds the host sends, by number, as CSS cursor names. */
export const HOST_CURSORS = [
  'default',
  'pointer',
  'text',
  'wait',
  'crosshair',
  'move',
  'not-allowed',
  'help',
  'ns-resize',
  'ew-resize',
  'nesw-resize',
  'nwse-resize',
  'progress',
  'none'
] as const;
