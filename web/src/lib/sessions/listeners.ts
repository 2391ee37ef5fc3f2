// The session event intake: seventeen native events, each checked and handed to the session store.
// Two owners attach the set while they stand (the signed-in layout, the connect-by-code page); the
// detach operation removes them all, in the order they were made.
//
// Payloads come from the native side as it is, which may be older or newer than this page: each
// handler checks the fields it reads and ignores an event that does not have them.

import { getAppBridge } from '$lib/native/bridge';
import type { NativeEventName, SessionEventPayload, SessionLifecyclePayload } from '$lib/native/events';
import type { MonitorInfo } from '$lib/native/records';
import type { UnlistenFn } from '$lib/shell/event';
import { sessionStore } from '$lib/stores/session.svelte';
import { deliverHostClipboardFiles } from './host-clipboard';

type Payload = Record<string, unknown>;

/** A session id or kind: a non-empty text. */
function presentText(v: unknown): v is string {
  return typeof v === 'string' && v !== '';
}

/** Any value other than absent or null. */
function present(v: unknown): boolean {
  return v !== undefined && v !== null;
}

function isNumber(v: unknown): v is number {
  return typeof v === 'number';
}

function isBool(v: unknown): v is boolean {
  return typeof v === 'boolean';
}

function textOrNull(v: unknown): string | null {
  return typeof v === 'string' ? v : null;
}

function asPayload(v: unknown): Payload {
  return v !== null && typeof v === 'object' ? (v as Payload) : {};
}

interface Subscription {
  event: NativeEventName;
  handle(payload: unknown): void;
}

/** The events and what each drives, in the order they are subscribed. */
export const SESSION_SUBSCRIPTIONS: readonly Subscription[] = [
  {
    event: 'multi-session-lifecycle',
    handle: (p) => sessionStore.applyLifecycle(asPayload(p) as unknown as SessionLifecyclePayload)
  },
  {
    event: 'multi-session-event',
    handle: (p) => sessionStore.applySessionEvent(asPayload(p) as unknown as SessionEventPayload)
  },
  {
    event: 'multi-monitors-event',
    handle: (raw) => {
      const p = asPayload(raw);
      const monitors = asPayload(p.list).monitors;
      if (presentText(p.session_id) && present(monitors)) {
        sessionStore.applyMonitors(p.session_id, monitors as MonitorInfo[]);
      }
    }
  },
  {
    event: 'multi-host-control-event',
    handle: (raw) => {
      const p = asPayload(raw);
      if (presentText(p.session_id)) sessionStore.applyHostControlResult(p.session_id, textOrNull(p.error));
    }
  },
  {
    event: 'multi-control-state-event',
    handle: (raw) => {
      const p = asPayload(raw);
      if (!presentText(p.session_id) || !isBool(p.has_control)) return;
      sessionStore.applyControlState(
        p.session_id,
        p.has_control,
        textOrNull(p.controller_name),
        isBool(p.multi_viewer) ? p.multi_viewer : true
      );
    }
  },
  {
    event: 'multi-control-request-event',
    handle: (raw) => {
      const p = asPayload(raw);
      if (!presentText(p.session_id)) return;
      // Without a requester the event is the host refusing this viewer's own request.
      const requester = isNumber(p.requester_id) ? p.requester_id : null;
      sessionStore.applyControlRequest(p.session_id, requester, textOrNull(p.requester_name));
    }
  },
  {
    event: 'multi-join-state-event',
    handle: (raw) => {
      const p = asPayload(raw);
      if (!presentText(p.session_id) || !presentText(p.kind)) return;
      sessionStore.applyJoinState(
        p.session_id,
        p.kind,
        isNumber(p.requester_id) ? p.requester_id : null,
        textOrNull(p.requester_name)
      );
    }
  },
  {
    event: 'multi-cursor-event',
    handle: (raw) => {
      const p = asPayload(raw);
      if (presentText(p.session_id) && typeof p.cursor === 'string') sessionStore.applyCursor(p.session_id, p.cursor);
    }
  },
  {
    event: 'multi-cursor-image-event',
    handle: (raw) => {
      const p = asPayload(raw);
      if (!presentText(p.session_id) || !Array.isArray(p.png) || !isNumber(p.hotspot_x) || !isNumber(p.hotspot_y)) {
        return;
      }
      sessionStore.applyCursorImage(p.session_id, p.png as number[], p.hotspot_x, p.hotspot_y);
    }
  },
  {
    event: 'multi-cursor-position-event',
    handle: (raw) => {
      const p = asPayload(raw);
      if (presentText(p.session_id) && isNumber(p.x) && isNumber(p.y)) sessionStore.applyCursorPos(p.session_id, p.x, p.y);
    }
  },
  {
    event: 'multi-netstats-event',
    handle: (raw) => {
      const p = asPayload(raw);
      if (presentText(p.session_id) && isNumber(p.rtt_ms) && isNumber(p.loss_pct)) {
        sessionStore.applyNetStats(p.session_id, p.rtt_ms, p.loss_pct);
      }
    }
  },
  {
    event: 'multi-encoder-event',
    handle: (raw) => {
      const p = asPayload(raw);
      if (presentText(p.session_id) && typeof p.backend === 'string' && isBool(p.hardware)) {
        sessionStore.applyEncoder(p.session_id, p.backend, p.hardware);
      }
    }
  },
  {
    event: 'multi-host-info-event',
    handle: (raw) => {
      const p = asPayload(raw);
      if (!presentText(p.session_id) || typeof p.os !== 'string') return;
      sessionStore.applyHostInfo(p.session_id, {
        os: p.os,
        version: typeof p.version === 'string' ? p.version : '',
        build: isNumber(p.build) ? p.build : 0,
        edition: typeof p.edition === 'string' ? p.edition : '',
        hasWifi: isBool(p.has_wifi) ? p.has_wifi : true
      });
    }
  },
  {
    event: 'multi-host-locked-event',
    handle: (raw) => {
      const p = asPayload(raw);
      if (presentText(p.session_id) && isBool(p.locked)) sessionStore.applyHostLocked(p.session_id, p.locked);
    }
  },
  {
    event: 'multi-audio-event',
    handle: (raw) => {
      const p = asPayload(raw);
      if (!presentText(p.session_id) || typeof p.data_b64 !== 'string' || !isNumber(p.pts_us)) return;
      sessionStore.applyAudio(p.session_id, {
        data_b64: p.data_b64,
        pts_us: p.pts_us,
        ...(isBool(p.pcm) ? { pcm: p.pcm } : {}),
        ...(isNumber(p.rate) ? { rate: p.rate } : {}),
        ...(isNumber(p.channels) ? { channels: p.channels } : {})
      });
    }
  },
  {
    event: 'keyboard-capture-changed',
    handle: (p) => {
      sessionStore.keyboardCapture = p === true;
    }
  },
  {
    event: 'multi-clipboard-file-list-event',
    handle: (raw) => {
      const p = asPayload(raw);
      if (presentText(p.session_id) && Array.isArray(p.files)) void deliverHostClipboardFiles(p.session_id, p.files);
    }
  }
];

/**
 * Subscribes to every session event, one after the other, and resolves with the detach operation.
 * Without a bridge there is nothing to subscribe to. When one subscription fails, the call rejects
 * and those made before it stay.
 */
export async function attachSessionListeners(): Promise<() => void> {
  const bridge = await getAppBridge();
  if (!bridge) return () => {};
  const unlisteners: UnlistenFn[] = [];
  for (const { event, handle } of SESSION_SUBSCRIPTIONS) {
    unlisteners.push(await bridge.listen(event, handle));
  }
  return () => {
    for (const unlisten of unlisteners) void unlisten().catch(() => {});
  };
}

/**
 * Keeps the listener set attached for an owner's lifetime: call it when the owner mounts and call
 * what it returns when the owner goes. A set whose attachment completes after that is detached at once.
 */
export function holdSessionListeners(): () => void {
  let released = false;
  let detach: (() => void) | null = null;
  attachSessionListeners()
    .then((d) => {
      if (released) d();
      else detach = d;
    })
    .catch((err) => console.error('attachSessionListeners failed', err));
  return () => {
    released = true;
    detach?.();
    detach = null;
  };
}
