// The update requests of the device administration page without a page: a device is busy from the
// request until its update runs, a refused request frees it, and the faster refresh ends after
// three minutes.

import { afterEach, beforeEach, expect, test, vi } from 'vitest';
import { RECENT_REQUEST_MS, UpdateRequests } from './admin-devices-page.svelte';
import type { DeviceRecord } from './device-rules';

const device = (id: string, extra: Partial<DeviceRecord> = {}): DeviceRecord => ({
  id,
  display_name: id,
  public_id: id,
  ...extra
});

let accepted: string[];
let reported: (string | null)[];
let refuse: boolean;
let updates: UpdateRequests;

beforeEach(() => {
  vi.useFakeTimers();
  accepted = [];
  reported = [];
  refuse = false;
  updates = new UpdateRequests({
    triggerUpdate: async (id) => {
      if (refuse) throw new Error(`no update for ${id}`);
    },
    accepted: (id) => void accepted.push(id),
    report: (text) => void reported.push(text)
  });
});

afterEach(() => {
  updates.dispose();
  vi.useRealTimers();
});

test('a requested device is busy until the list shows its update running, and the fast refresh ends after three minutes', async () => {
  const d = device('d1');
  const asked = updates.updateNow(d);
  expect([updates.inFlight, updates.busy(d), updates.offersUpdate(d)]).toEqual(['d1', true, true]);
  await asked;
  expect([updates.inFlight, updates.busy(d), updates.recentlyRequested, accepted]).toEqual([null, true, true, ['d1']]);

  updates.seen([device('d1', { update_in_progress: false })]);
  expect(updates.requested.has('d1')).toBe(true);
  updates.seen([device('d1', { update_in_progress: true })]);
  expect([updates.requested.has('d1'), updates.offersUpdate(d), updates.busy(d)]).toEqual([false, false, false]);

  await updates.updateNow(device('d2'));
  vi.advanceTimersByTime(RECENT_REQUEST_MS - 1);
  expect(updates.recentlyRequested).toBe(true);
  vi.advanceTimersByTime(1);
  expect([updates.recentlyRequested, updates.requested.size]).toEqual([false, 0]);
});

test('a refused request frees the device and shows why', async () => {
  refuse = true;
  const d = device('d1', { update_available: true });
  await updates.updateNow(d);
  expect(reported).toEqual([null, 'no update for d1']);
  expect([updates.busy(d), updates.offersUpdate(d), updates.recentlyRequested, accepted]).toEqual([false, true, false, []]);
});

test.each([
  ['nothing to offer', {}, false, false],
  ['an update available', { update_available: true }, true, false],
  ['an update running', { update_in_progress: true }, true, true]
])('a device with %s: offered %s, busy %s', (_name, extra, offered, busy) => {
  const d = device('d1', extra);
  expect([updates.offersUpdate(d), updates.busy(d)]).toEqual([offered, busy]);
});
