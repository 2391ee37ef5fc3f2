// Reading the page's session store from a browser test (test builds expose it).

import { expect } from 'vitest';
import type { AppPage } from './app';

export interface RecordView {
  id: string;
  targetDeviceId: string | null;
  targetLabel: string;
  publicId: string | null;
  status: string;
  [field: string]: unknown;
}

type Hooks = { __PV_TEST_HOOKS__: { sessionStore: Record<string, unknown> & { list: RecordView[] } } };

export function sessionList(a: AppPage): Promise<RecordView[]> {
  return a.page.evaluate(() => (window as unknown as Hooks).__PV_TEST_HOOKS__.sessionStore.list);
}

export async function sessionRecord(a: AppPage, id: string): Promise<RecordView | null> {
  return (await sessionList(a)).find((r) => r.id === id) ?? null;
}

/** A field of the store itself (`activeId`, `connecting`, `connectError`, `keyboardCapture`). */
export function storeField<T = unknown>(a: AppPage, field: string): Promise<T> {
  return a.page.evaluate((f) => (window as unknown as Hooks).__PV_TEST_HOOKS__.sessionStore[f], field) as Promise<T>;
}

export const TICKET = { mode: 'ticket', org_id: '6a0d5a4e-0000-4000-8000-00000000000a', device_id: 'dev-1' };

/** Opens a ticket-mode session for `deviceId` through the store; resolves with its id. */
export async function openTicket(
  a: AppPage,
  deviceId: string,
  label: string,
  extra: Record<string, unknown> = {}
): Promise<string> {
  const record = await a.store<RecordView>('sessionStore', 'open', {
    deviceId,
    label,
    publicId: `pub-${deviceId}`,
    connect: { ...TICKET, device_id: deviceId },
    ...extra
  });
  return record.id;
}

/**
 * Opens a session and runs it to "connected" on the relay path the way the native side does
 * (lifecycle "disconnected", "connected", then the session's own "connecting" and "paired").
 */
export async function openConnected(a: AppPage, deviceId: string, label: string): Promise<string> {
  const id = await openTicket(a, deviceId, label, { track: false });
  const s = a.bridge.session(id);
  await s.lifecycle('disconnected');
  await s.lifecycle('connected');
  await s.event('connecting', { message: 'connecting' });
  await s.event('paired', { path: 'relay', message: 'paired', relay: { display_name: 'Prague 1', region: 'eu-central' } });
  return id;
}

/**
 * A page in a context of its own loads the whole application with a cold cache: on a machine
 * whose cores are all busy that alone has taken over eight seconds. A minute guards against a
 * page that never comes up without failing one that is merely slow.
 */
export const APP_LOAD_WAIT = { timeout: 60_000 };

/** Waits until the page's session store listens to every session event (the page is up). */
export async function waitForSessionListeners(a: AppPage): Promise<void> {
  await expect.poll(() => SESSION_EVENTS.every((e) => a.bridge.listenedEvents().includes(e)), APP_LOAD_WAIT).toBe(true);
}

export const SESSION_EVENTS = [
  'multi-session-lifecycle',
  'multi-session-event',
  'multi-monitors-event',
  'multi-host-control-event',
  'multi-control-state-event',
  'multi-control-request-event',
  'multi-join-state-event',
  'multi-cursor-event',
  'multi-cursor-image-event',
  'multi-cursor-position-event',
  'multi-netstats-event',
  'multi-encoder-event',
  'multi-host-info-event',
  'multi-host-locked-event',
  'multi-audio-event',
  'keyboard-capture-changed',
  'multi-clipboard-file-list-event'
];
