// The transfers page's pure rules: its two sections and the label of the session a transfer ran on.

import type { TransferRecord } from '$lib/transfers/types';

export interface LabelSession {
  id: string;
  targetLabel: string;
  targetDeviceId: string | null;
  runningInBackground?: boolean;
}

export type SessionLabel =
  | { kind: 'session'; label: string; background: boolean }
  | { kind: 'closed'; device: string }
  | { kind: 'unknown' };

const ACTIVE = new Set(['running', 'starting', 'paused']);

function newestFirst(list: readonly TransferRecord[]): TransferRecord[] {
  return [...list].sort((a, b) => b.startedAt - a.startedAt || b.id - a.id);
}

export function splitTransfers(list: readonly TransferRecord[]): { active: TransferRecord[]; recent: TransferRecord[] } {
  return {
    active: newestFirst(list.filter((r) => ACTIVE.has(r.state))),
    recent: newestFirst(list.filter((r) => !ACTIVE.has(r.state)))
  };
}

/**
 * The transfer's own session when it still has a label; else an open session of the same device;
 * else the device it ran on, shown as closed.
 */
export function sessionLabel(t: Pick<TransferRecord, 'sessionId' | 'targetDeviceId'>, sessions: readonly LabelSession[]): SessionLabel {
  const of = (s: LabelSession): SessionLabel => ({ kind: 'session', label: s.targetLabel, background: s.runningInBackground === true });
  const own = sessions.find((s) => s.id === t.sessionId);
  if (own?.targetLabel) return of(own);
  if (t.targetDeviceId) {
    const same = sessions.find((s) => s.targetDeviceId === t.targetDeviceId && s.targetLabel);
    return same ? of(same) : { kind: 'closed', device: t.targetDeviceId.slice(0, 8) };
  }
  return { kind: 'unknown' };
}
